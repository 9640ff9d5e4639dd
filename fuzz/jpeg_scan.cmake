ovalin_fuzz_target(NAME jpeg_scan
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/jpeg_scan_fuzz.cc
  LIBS jpegscan)
