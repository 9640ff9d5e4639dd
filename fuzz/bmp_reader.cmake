ovalin_fuzz_target(NAME bmp_reader
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bmp_reader_fuzz.cc
  LIBS picbmp)
