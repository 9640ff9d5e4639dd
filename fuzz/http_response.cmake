# Response heads as the request layer reads them: the head parser and the HTTP date reader, with
# the date writer checked against the reader.
ovalin_fuzz_target(NAME http_response SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_response_fuzz.cc
  LIBS qb7db platform)
