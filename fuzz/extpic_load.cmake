ovalin_fuzz_target(NAME extpic_load
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/extpic_load_fuzz.cc
  LIBS extpiccodec)
