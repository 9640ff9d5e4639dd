# Item data blobs: the blob check, the header codec, the trunk and record readers, the item data
# schema and finding a blob at the end of a picture.
ovalin_fuzz_target(NAME item_data SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/item_data_fuzz.cc
  LIBS qb7db platform byteorder)
