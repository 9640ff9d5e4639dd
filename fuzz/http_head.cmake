# Request heads as the content service reads them: the end of a head and the head parser.
ovalin_fuzz_target(NAME http_head SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_head_fuzz.cc
  LIBS qb7serv_core)
