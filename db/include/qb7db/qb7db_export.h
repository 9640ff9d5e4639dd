// Marks the classes and functions that libqb7db.so exports; everything else stays hidden.
#ifndef OVALIN_DB_QB7DB_EXPORT_H_
#define OVALIN_DB_QB7DB_EXPORT_H_

#define QB7DB_EXPORT __attribute__((visibility("default")))

#endif  // OVALIN_DB_QB7DB_EXPORT_H_
