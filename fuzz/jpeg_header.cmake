ovalin_fuzz_target(NAME jpeg_header
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/jpeg_header_fuzz.cc
  LIBS jpegdec platform)
