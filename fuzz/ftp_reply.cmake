# FTP control replies: the reply reader of the network plug-in's FTP transport.
ovalin_fuzz_target(NAME ftp_reply SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ftp_reply_fuzz.cc
  LIBS qb7net_core)
