# The tab database reader: the file, its sealed bodies, items and menu actions, a live journal.
ovalin_fuzz_target(NAME tab_database SOURCES tab_database_fuzz.cc LIBS qb7db cryptogram platform)
