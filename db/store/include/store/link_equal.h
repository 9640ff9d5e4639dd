// The one rule by which the item store tells whether two links name the same thing, for items and
// for cache entries alike (a reference taken under one spelling must be given back under it).
#ifndef OVALIN_DB_STORE_LINK_EQUAL_H_
#define OVALIN_DB_STORE_LINK_EQUAL_H_

#include <string_view>

#include "qb7db/qb7db_export.h"

// When both texts hold "://", the schemes before it are compared without regard to ASCII letter
// case and the rest (from "://" on) exactly; otherwise (file paths, which are case-sensitive on
// Linux) the texts are compared exactly.
QB7DB_EXPORT bool QB7LinkEqual(std::string_view a, std::string_view b);

#endif  // OVALIN_DB_STORE_LINK_EQUAL_H_
