# The registry file reader, through the registry's own calls on a file in a temporary folder.
ovalin_fuzz_target(NAME registry SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/registry_fuzz.cc
  LIBS platform test_support)
