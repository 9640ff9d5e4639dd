// The sealed body: how a tab database file keeps its secret and text fields.
//
//   seed r (unsigned 32-bit, 0 .. 32767) | block of B bytes, enciphered with QB7Cryptogram under
//   key 1 = r as "%011ld", key 2 = the field's key (empty, or the client id), key 3 = "".
//   The plain block is { payload length n (signed 32-bit), n bytes, zero filler up to B }.
//
// B is 260 for a text shorter than 256 bytes and n + 4 for a longer one; for a byte payload it is
// the larger of n and 256, plus 4. A new seed comes from the secure random source for every write,
// so two writes of one text never give the same bytes.
#ifndef OVALIN_DB_STORE_SEALED_BODY_H_
#define OVALIN_DB_STORE_SEALED_BODY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/qb7_interfaces.h"
#include "qb7db/qb7db_export.h"

enum class SealedKind { kText, kBytes };

// B, the block length for a payload of `n` bytes.
QB7DB_EXPORT uint32_t SealedBlockLength(SealedKind kind, uint32_t n);

// The whole body (4 + B bytes). Throws std::bad_alloc when memory runs out (the cipher's too).
QB7DB_EXPORT std::vector<uint8_t> SealBody(QB7Cryptogram* crypt, SealedKind kind, std::string_view payload,
                              const char* key2);

// The payload of a whole body. An empty body is absent (nullopt). A body of 1 .. 8 bytes cannot
// be read whole: CDividePartException 14. A block whose length word is out of range is absent.
QB7DB_EXPORT std::optional<std::string> UnsealBody(QB7Cryptogram* crypt, const std::vector<uint8_t>& body,
                                      const char* key2);

#endif  // OVALIN_DB_STORE_SEALED_BODY_H_
