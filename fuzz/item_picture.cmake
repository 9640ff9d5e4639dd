# Finding the item data at the end of a picture: Load against the walk of the compressed image.
ovalin_fuzz_target(NAME item_picture SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/item_picture_fuzz.cc
  LIBS qb7db jpegscan platform)
