ovalin_fuzz_target(NAME jpeg_decoder
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/jpeg_decoder_fuzz.cc
          ${PROJECT_SOURCE_DIR}/plugins/pic/jpeg/tests/reference_decoder.cc
  LIBS jpegdec)
foreach(t jpeg_decoder_seeds jpeg_decoder_fuzzer)
  if(TARGET ${t})
    target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/plugins/pic/jpeg/tests)
  endif()
endforeach()
