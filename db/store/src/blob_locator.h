// Finding the blob that ends an item picture.
#ifndef OVALIN_DB_STORE_SRC_BLOB_LOCATOR_H_
#define OVALIN_DB_STORE_SRC_BLOB_LOCATOR_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "plugin/qb7_interfaces.h"

namespace qb7data {

// Whether the rest of `data` from `at` has a blob's magic, version and total length. Cheap: no
// digest.
bool IsBlobCandidate(const uint8_t* data, size_t length, size_t at);

// The first position at or after `from` where the rest of `data` is a whole blob (digest
// checked); `length` when there is none. Positions are rejected by their header fields before
// any digest is computed.
size_t FindBlob(const uint8_t* data, size_t length, size_t from);

// The length of the compressed image at the start of `data`, or 0 when it cannot be walked.
size_t CompressedImageEnd(const uint8_t* data, size_t length);

// Where a whole blob after the end-of-image marker that closes the scan starts; `length` when
// there is no such marker or no blob after it. The marker search costs a small part of the
// walk, and on a picture that walks it finds the blob that the walk finds: the walk ends before
// that marker, and the blob's digest covers everything up to the end of the file, so a second
// place holding a blob would need two inputs with one MD5.
size_t FindBlobAfterEndMarker(const uint8_t* data, size_t length);

// A whole file's bytes. The buffer is not cleared first: the file fills every byte.
struct FileContents {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;
};

// Seeks to 0 and reads the whole file into `contents`.
bool ReadWholeFile(QB7File* file, FileContents* contents);

}  // namespace qb7data

#endif  // OVALIN_DB_STORE_SRC_BLOB_LOCATOR_H_
