# The part container reader (and its writers on whatever it could read).
ovalin_fuzz_target(NAME part_container SOURCES part_container_fuzz.cc LIBS qb7db)
