// The ciphers and the digest of item data blobs, for the reader and for the tools that write
// blobs. Every operation answers false on a defect and leaves its output empty.
#ifndef OVALIN_DB_STORE_ITEM_CIPHER_H_
#define OVALIN_DB_STORE_ITEM_CIPHER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qb7db/qb7db_export.h"

namespace qb7data {

// Turns the stored bytes of a header section or trunk into its plain bytes by cipher id. An id
// other than 1, 2 and 3 is copied and reported on the standard error stream. False when the
// stored form is too short for the plain length it announces, when a key schedule is refused or
// when memory runs out.
QB7DB_EXPORT bool Decipher(uint16_t cipher_id, const uint8_t* stored, size_t length,
                           std::vector<uint8_t>* plain);

// The inverse: the stored form of `plain` under a cipher id (any id but 2 and 3 is a copy).
// Ids 2 and 3 carry a 16-bit plain length, so they take at most 65535 bytes. Filler bytes of the
// last block are zero.
QB7DB_EXPORT bool Encipher(uint16_t cipher_id, const uint8_t* plain, size_t length,
                           std::vector<uint8_t>* stored);

// The MD5 digest that blobs carry; false when the digest cannot be computed.
QB7DB_EXPORT bool Md5Digest(const void* data, size_t length, uint8_t digest[16]);

}  // namespace qb7data

#endif  // OVALIN_DB_STORE_ITEM_CIPHER_H_
