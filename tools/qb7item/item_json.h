// The readable form of item data: JSON with UTF-8 texts, read into and written from the blob
// writer's item description. docs/item-data.md shows the shape.
#ifndef OVALIN_TOOLS_QB7ITEM_ITEM_JSON_H_
#define OVALIN_TOOLS_QB7ITEM_ITEM_JSON_H_

#include <string>

#include <nlohmann/json.hpp>

#include "itemwriter/item_data_writer.h"

namespace qb7item {

// The description and write options that `json` gives. False with a reason when a field has the
// wrong kind, a number is out of range or a text cannot become code page 932.
bool ItemFromJson(const nlohmann::ordered_json& json, qb7writer::ItemFields* item,
                  qb7writer::WriteOptions* options, std::string* error);

// The readable form of a blob: the description, its ciphers and what the item store makes of
// it ("status", ignored when read back). False when the blob does not decode.
bool BlobToJson(const uint8_t* blob, size_t length, int64_t now, nlohmann::ordered_json* json,
                std::string* error);

}  // namespace qb7item

#endif  // OVALIN_TOOLS_QB7ITEM_ITEM_JSON_H_
