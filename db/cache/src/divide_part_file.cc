/*
 * Implements a nested container format: a container header (size, tag, data length, block unit,
 * count) followed by parts, each a header (size, tag, length) and a body, and a body may itself
 * hold a container. CDividePartFile reads the index into parts_ and answers queries from it. A
 * change splices bytes in the device, then patches the lengths of every enclosing container up to
 * the root. Nested containers and CDividePart streams link into their parent, so inserts and
 * removals can renumber them and resizes can close stale copies. A failed change closes the whole
 * tree, and every access first checks attachment, the open index and the lock's read or write
 * permission.
 */
#include "cache/divide_part_file.h"

#include <algorithm>
#include <cstring>

#include "byteorder/byte_order.h"

namespace {

// Bytes moved per read/write pair when a part grows or shrinks.
constexpr uint64_t kMoveChunk = uint64_t{1} << 20;
// The largest zero buffer FillZero allocates; longer runs reuse it chunk by chunk.
constexpr uint64_t kZeroChunk = uint64_t{64} << 10;

// Every format error leaves through this; device errors use CDividePartFileException instead.
[[noreturn]] void Throw(int32_t code) { throw CDividePartException(code); }


}  // namespace

// The highest byte becomes the first character, so a tag reads in the order it is spelled.
std::string DividePartTagText(uint32_t tag) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) text[i] = static_cast<char>(tag >> (24 - 8 * i));
  return text;
}

// ---- Attachment ---------------------------------------------------------------------------------

CDividePartFile::CDividePartFile() = default;

// Detaching on destruction closes the container and unlinks it, so a parent never keeps a pointer
// to a destroyed child.
CDividePartFile::~CDividePartFile() { Detach(); }

// A root has no parent and index -1, so Base() is 0 and lengths are checked against the device
// itself.
void CDividePartFile::Attach(DividePartDevice* device, const DividePartLock* lock) {
  if (attached_) Throw(CDividePartException::kAttached);
  if (device == nullptr) Throw(CDividePartException::kNotAttached);
  device_ = device;
  lock_ = lock;
  parent_ = nullptr;
  index_ = -1;
  attached_ = true;
}

// The parent must be open and readable and the index valid. The child registers with the parent so
// the parent can renumber, close or detach it; it still has to Open itself.
void CDividePartFile::Attach(CDividePartFile* parent, int index) {
  if (attached_) Throw(CDividePartException::kAttached);
  if (parent == nullptr || !parent->attached_) Throw(CDividePartException::kNotAttached);
  parent->CheckRead();
  parent->CheckPart(index);
  parent->Link(this);
  device_ = parent->device_;
  lock_ = parent->lock_;
  parent_ = parent;
  index_ = index;
  attached_ = true;
}

// Closing first detaches this container's own children before it leaves its parent's list.
void CDividePartFile::Detach() {
  Close();
  if (parent_ != nullptr) parent_->Unlink(this);
  parent_ = nullptr;
  device_ = nullptr;
  lock_ = nullptr;
  index_ = -1;
  attached_ = false;
}

// The lists are swapped out and each child's parent_ cleared first, so a child's Detach skips
// Unlink and never edits a list that is being walked. Streams are not destroyed, only cut off with
// index -1.
void CDividePartFile::Close() {
  open_ = false;
  tag_ = 0;
  block_unit_ = 0;
  data_length_ = 0;
  parts_.clear();
  std::vector<CDividePartFile*> nested;
  nested.swap(nested_);
  for (CDividePartFile* child : nested) {
    child->parent_ = nullptr;
    child->Detach();
  }
  std::vector<CDividePart*> streams;
  streams.swap(streams_);
  for (CDividePart* stream : streams) {
    stream->container_ = nullptr;
    stream->index_ = -1;
    stream->position_ = 0;
  }
}

// Lengths in enclosing containers may be partly written after a failed change, so every object in
// the tree must re-read its index.
void CDividePartFile::CloseTree() { Root()->Close(); }

// Others on the part are closed, not detached: they stay linked and can Open again to read the
// changed bytes.
void CDividePartFile::CloseNestedAt(int index, const CDividePartFile* keep) {
  for (CDividePartFile* child : nested_) {
    if (child->index_ == index && child != keep) child->Close();
  }
}

void CDividePartFile::Link(CDividePartFile* child) { nested_.push_back(child); }
void CDividePartFile::Link(CDividePart* stream) { streams_.push_back(stream); }

void CDividePartFile::Unlink(CDividePartFile* child) {
  nested_.erase(std::remove(nested_.begin(), nested_.end(), child), nested_.end());
}
void CDividePartFile::Unlink(CDividePart* stream) {
  streams_.erase(std::remove(streams_.begin(), streams_.end(), stream), streams_.end());
}

// ---- Checks and positions -----------------------------------------------------------------------

void CDividePartFile::CheckIndex() const {
  if (!attached_) Throw(CDividePartException::kNotAttached);
  if (!open_) Throw(CDividePartException::kNoIndex);
}

// Reading needs an open index and a lock that currently grants reading; writing needs the same
// with write permission.
void CDividePartFile::CheckRead() const {
  CheckIndex();
  if (lock_ == nullptr || !lock_->CanRead()) Throw(CDividePartException::kNotLocked);
}

void CDividePartFile::CheckWrite() const {
  CheckIndex();
  if (lock_ == nullptr || !lock_->CanWrite()) Throw(CDividePartException::kNotLocked);
}

void CDividePartFile::CheckPart(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= parts_.size()) {
    Throw(CDividePartException::kIndexRange);
  }
}

// Follows parent_ links upward; a root returns itself.
CDividePartFile* CDividePartFile::Root() {
  CDividePartFile* root = this;
  while (root->parent_ != nullptr) root = root->parent_;
  return root;
}

// The absolute device offset of this container's header: the parent's body offset for this part,
// or 0 for a root.
uint64_t CDividePartFile::Base() const {
  return parent_ != nullptr ? parent_->BodyOffset(index_) : 0;
}

// ---- File access --------------------------------------------------------------------------------

void CDividePartFile::ReadHeader(uint64_t offset, void* buffer, uint32_t count) {
  // A failed header read counts as a short container (format error), while Read below passes on
  // the device's own error.
  if (!device_->ReadAt(offset, buffer, count)) Throw(CDividePartException::kShortRead);
}

void CDividePartFile::Read(uint64_t offset, void* buffer, uint32_t count) {
  if (!device_->ReadAt(offset, buffer, count)) throw CDividePartFileException(device_->LastError());
}

void CDividePartFile::Write(uint64_t offset, const void* buffer, uint32_t count) {
  if (!device_->WriteAt(offset, buffer, count)) {
    throw CDividePartFileException(device_->LastError());
  }
}

void CDividePartFile::WriteU32(uint64_t offset, uint32_t value) {
  uint8_t bytes[4];
  byte_order::StoreLE32(bytes, value);
  Write(offset, bytes, sizeof bytes);
}

// Writes in chunks of at most kZeroChunk, so a 200 KiB gap takes four writes.
void CDividePartFile::FillZero(uint64_t offset, uint64_t count) {
  if (count == 0) return;
  const std::vector<uint8_t> zeros(std::min(count, kZeroChunk), 0);
  while (count > 0) {
    const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(count, zeros.size()));
    Write(offset, zeros.data(), chunk);
    offset += chunk;
    count -= chunk;
  }
}

// ---- Reading the index --------------------------------------------------------------------------

void CDividePartFile::Open() {
  // Open needs only read permission; it fails on an object that is already open.
  if (!attached_) Throw(CDividePartException::kNotAttached);
  if (open_) Throw(CDividePartException::kAlreadyOpen);
  if (lock_ == nullptr || !lock_->CanRead()) Throw(CDividePartException::kNotLocked);
  ReadIndex();
}

// On a tag mismatch the object is closed again, so it is never left open on the wrong kind of
// container.
void CDividePartFile::Open(uint32_t tag) {
  Open();
  if (tag_ != tag) {
    Close();
    Throw(CDividePartException::kShortRead);
  }
}

// A nested container's room is exactly its part's length; a root's room is the device length,
// capped at the maximum file length.
void CDividePartFile::ReadIndex() {
  uint64_t base = 0;
  uint64_t room = 0;  // bytes the container may take
  if (parent_ != nullptr) {
    parent_->CheckRead();
    base = parent_->BodyOffset(index_);
    room = parent_->parts_[index_].length;
  } else {
    if (!device_->GetLength(&room)) throw CDividePartFileException(device_->LastError());
    room = std::min(room, kDividePartMaxFileLength);
  }
  if (room < kDividePartContainerHeaderSize) Throw(CDividePartException::kShortRead);
  uint8_t header[kDividePartContainerHeaderSize];
  ReadHeader(base, header, sizeof header);
  // The stored header size must equal the fixed size, or the container is refused.
  if (byte_order::LoadLE32(header) != kDividePartContainerHeaderSize) Throw(CDividePartException::kBadHeaderSize);
  const uint32_t tag = byte_order::LoadLE32(header + 4);
  const uint32_t data_length = byte_order::LoadLE32(header + 8);
  const uint32_t block_unit = byte_order::LoadLE32(header + 12);
  const int count = byte_order::LoadLE16(header + 16);
  // For a header of size H with data length 100, the parts must end exactly at H + 100.
  const uint64_t end = uint64_t{kDividePartContainerHeaderSize} + data_length;
  // A nested container fills its part exactly. A root may be followed by bytes that a shrink
  // interrupted before the file was cut; they are dropped by the next change.
  if (parent_ != nullptr ? end != room : end > room) Throw(CDividePartException::kShortRead);

  std::vector<Entry> parts;
  parts.reserve(count);
  uint64_t offset = kDividePartContainerHeaderSize;
  for (int i = 0; i < count; ++i) {
    // Comparing against end - offset cannot wrap, since offset never passes end here.
    if (end - offset < kDividePartHeaderSize) Throw(CDividePartException::kShortRead);
    uint8_t bytes[kDividePartHeaderSize];
    ReadHeader(base + offset, bytes, sizeof bytes);
    if (byte_order::LoadLE32(bytes) != kDividePartHeaderSize) Throw(CDividePartException::kBadHeaderSize);
    const uint32_t length = byte_order::LoadLE32(bytes + 8);
    if (end - offset - kDividePartHeaderSize < length) Throw(CDividePartException::kShortRead);
    // Offsets are kept relative to the container's start, so a container that moves needs only a
    // new Base().
    parts.push_back(Entry{static_cast<uint32_t>(offset), byte_order::LoadLE32(bytes + 4), length});
    offset += kDividePartHeaderSize + length;
  }
  // The count must account for every byte of the container.
  if (offset != end) Throw(CDividePartException::kShortRead);

  // The object's state is set only after every check has passed, so a failed read leaves it
  // closed.
  tag_ = tag;
  block_unit_ = block_unit;
  data_length_ = data_length;
  parts_ = std::move(parts);
  open_ = true;
}

// ---- Queries ------------------------------------------------------------------------------------

uint32_t CDividePartFile::GetTag() {
  CheckRead();
  return tag_;
}

uint32_t CDividePartFile::GetBlockUnit() {
  CheckRead();
  return block_unit_;
}

int CDividePartFile::GetCount() {
  CheckRead();
  return static_cast<int>(parts_.size());
}

uint32_t CDividePartFile::GetDataLength() {
  CheckRead();
  return data_length_;
}

uint32_t CDividePartFile::GetPartTag(int index) {
  CheckRead();
  CheckPart(index);
  return parts_[index].tag;
}

uint32_t CDividePartFile::GetPartLength(int index) {
  CheckRead();
  CheckPart(index);
  return parts_[index].length;
}

// A negative start counts as 0; -1 means no part from start on carries the tag.
int CDividePartFile::FindPart(uint32_t tag, int start) {
  CheckRead();
  for (size_t i = std::max(start, 0); i < parts_.size(); ++i) {
    if (parts_[i].tag == tag) return static_cast<int>(i);
  }
  return -1;
}

// Returns the bytes actually read, short at the part's end: length 10, offset 6, count 8 reads 4.
// A zero count returns 0 before the offset check, and any other read at or past the end throws.
uint32_t CDividePartFile::ReadPart(int index, uint32_t offset, void* buffer, uint32_t count) {
  CheckRead();
  CheckPart(index);
  if (count == 0) return 0;
  const uint32_t length = parts_[index].length;
  if (offset >= length) Throw(CDividePartException::kEndOfPart);
  const uint32_t n = std::min(count, length - offset);
  Read(BodyOffset(index) + offset, buffer, n);
  return n;
}

// An empty part gives an empty vector without touching the device.
std::vector<uint8_t> CDividePartFile::ReadWholePart(int index) {
  CheckRead();
  CheckPart(index);
  // The length was checked against the file when the index was read.
  std::vector<uint8_t> bytes(parts_[index].length);
  if (!bytes.empty()) Read(BodyOffset(index), bytes.data(), static_cast<uint32_t>(bytes.size()));
  return bytes;
}

// ---- Changes ------------------------------------------------------------------------------------

void CDividePartFile::Create(uint32_t tag, uint32_t block_unit) {
  // Writes a fresh header with zero data length and no parts. A nested container first resizes its
  // part to exactly the header, dropping the old body; a root cuts the device to the header.
  if (!attached_) Throw(CDividePartException::kNotAttached);
  if (open_) Throw(CDividePartException::kAlreadyOpen);
  if (lock_ == nullptr || !lock_->CanWrite()) Throw(CDividePartException::kNotLocked);
  uint8_t header[kDividePartContainerHeaderSize] = {};
  byte_order::StoreLE32(header, kDividePartContainerHeaderSize);
  byte_order::StoreLE32(header + 4, tag);
  byte_order::StoreLE32(header + 12, block_unit);
  if (parent_ != nullptr) {
    parent_->CheckWrite();
    // On failure the whole tree is closed, this container with it.
    parent_->ResizePart(index_, kDividePartContainerHeaderSize, this);
    Write(parent_->BodyOffset(index_), header, sizeof header);
  } else {
    Write(0, header, sizeof header);
    if (!device_->SetLength(kDividePartContainerHeaderSize)) {
      throw CDividePartFileException(device_->LastError());
    }
  }
  tag_ = tag;
  block_unit_ = block_unit;
  data_length_ = 0;
  parts_.clear();
  open_ = true;
}

// Shifts every byte from `from` up to the root's end by delta, in chunks of at most kMoveChunk;
// nothing moves when from is at or past the end.
void CDividePartFile::MoveTail(uint64_t from, int64_t delta) {
  const uint64_t end = Root()->End();
  if (delta == 0 || from >= end) return;
  const uint64_t size = end - from;
  std::vector<uint8_t> buffer(std::min(size, kMoveChunk));
  // Like memmove: backwards when the bytes move up, forwards when they move down.
  for (uint64_t done = 0; done < size;) {
    const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(size - done, buffer.size()));
    // Growing by delta over 3 MiB: the first chunk is the last MiB, written delta higher, so no
    // byte is overwritten before it is read.
    const uint64_t source = delta > 0 ? end - done - chunk : from + done;
    Read(source, buffer.data(), chunk);
    Write(source + delta, buffer.data(), chunk);
    done += chunk;
  }
}

// Climbs from this container to the root. Each level's data length changes by delta in the file
// and in memory; in the parent, the part holding it changes length, later parts shift by delta,
// and other container objects on that part are closed.
void CDividePartFile::AddLength(int64_t delta) {
  for (CDividePartFile* c = this; c != nullptr; c = c->parent_) {
    const uint32_t data_length = static_cast<uint32_t>(c->data_length_ + delta);
    c->WriteU32(c->Base() + 8, data_length);
    c->data_length_ = data_length;
    CDividePartFile* parent = c->parent_;
    if (parent == nullptr) break;
    Entry& entry = parent->parts_[c->index_];
    const uint32_t length = static_cast<uint32_t>(entry.length + delta);
    parent->WriteU32(parent->Base() + entry.offset + 8, length);
    entry.length = length;
    for (size_t j = c->index_ + 1; j < parent->parts_.size(); ++j) {
      parent->parts_[j].offset = static_cast<uint32_t>(parent->parts_[j].offset + delta);
    }
    parent->CloseNestedAt(c->index_, c);
  }
}

// Opens a zeroed gap at the absolute offset `at` for a positive delta, or removes -delta bytes
// starting there. With end 1000, at 400 and delta -50, bytes 450..999 move down to 400..949 and
// the device is cut to 950.
void CDividePartFile::Splice(uint64_t at, int64_t delta) {
  DividePartDevice* device = device_;
  CDividePartFile* root = Root();
  // Taken before any move or length update, so it is the final size of the device.
  const uint64_t new_end = root->End() + delta;
  if (delta > 0) {
    MoveTail(at, delta);
    FillZero(at, static_cast<uint64_t>(delta));
  } else {
    MoveTail(at - delta, delta);
  }
  AddLength(delta);
  uint64_t length = 0;
  if (!device->GetLength(&length)) throw CDividePartFileException(device->LastError());
  if (length != new_end && !device->SetLength(new_end)) {
    throw CDividePartFileException(device->LastError());
  }
}

// The limit is checked before any byte moves. Growing opens the gap at the part's end; shrinking
// drops the part's last bytes, so a 100-byte part cut to 60 loses body bytes 60..99.
void CDividePartFile::ResizePart(int index, uint32_t length, const CDividePartFile* via) {
  const int64_t delta = int64_t{length} - parts_[index].length;
  if (delta > 0 && Root()->End() + delta > kDividePartMaxFileLength) {
    Throw(CDividePartException::kFileTooLong);
  }
  // Another container object on this part would hold a stale index.
  CloseNestedAt(index, via);
  // Even a resize to the same length closes the other objects on the part first.
  if (delta == 0) return;
  const Entry entry = parts_[index];
  try {
    const uint64_t part_end = BodyOffset(index) + entry.length;
    Splice(delta > 0 ? part_end : part_end + delta, delta);
    // Splice has already patched this container's data length and every level above; only this
    // part's own header length is left.
    WriteU32(Base() + entry.offset + 8, length);
  } catch (...) {
    CloseTree();
    throw;
  }
  // Memory is updated only once every write has succeeded; on failure the closed tree is re-read
  // instead.
  parts_[index].length = length;
  for (size_t j = index + 1; j < parts_.size(); ++j) {
    parts_[j].offset = static_cast<uint32_t>(parts_[j].offset + delta);
  }
}

// Inserts count parts before index (an index out of range appends) with zeroed bodies and returns
// where the first one landed. Every check runs before any write: a positive count, the part limit,
// each header size and the file length.
int CDividePartFile::Insert(int index, const DividePartHeader* headers, int count) {
  CheckWrite();
  if (count <= 0 || headers == nullptr) Throw(CDividePartException::kZeroInsert);
  const size_t size = parts_.size();
  if (static_cast<uint64_t>(count) > kDividePartMaxCount - size) {
    Throw(CDividePartException::kTooManyParts);
  }
  uint64_t added = 0;
  for (int i = 0; i < count; ++i) {
    if (headers[i].header_size != kDividePartHeaderSize) {
      Throw(CDividePartException::kBadHeaderSize);
    }
    added += kDividePartHeaderSize + uint64_t{headers[i].length};
  }
  if (Root()->End() + added > kDividePartMaxFileLength) Throw(CDividePartException::kFileTooLong);
  if (index < 0 || static_cast<size_t>(index) > size) index = static_cast<int>(size);

  // The new parts take the offset of the part now at index, or start right after the data when
  // appending.
  const uint32_t position =
      static_cast<size_t>(index) < size ? parts_[index].offset
                                        : kDividePartContainerHeaderSize + data_length_;
  std::vector<Entry> entries;
  entries.reserve(count);
  uint64_t offset = position;
  for (int i = 0; i < count; ++i) {
    entries.push_back(Entry{static_cast<uint32_t>(offset), headers[i].tag, headers[i].length});
    offset += kDividePartHeaderSize + headers[i].length;
  }
  parts_.reserve(size + count);

  try {
    // One splice opens room for all headers and bodies together; its zero fill is what leaves the
    // new bodies empty.
    Splice(Base() + position, static_cast<int64_t>(added));
    const uint64_t base = Base();
    for (const Entry& entry : entries) {
      uint8_t bytes[kDividePartHeaderSize];
      byte_order::StoreLE32(bytes, kDividePartHeaderSize);
      byte_order::StoreLE32(bytes + 4, entry.tag);
      byte_order::StoreLE32(bytes + 8, entry.length);
      Write(base + entry.offset, bytes, sizeof bytes);
    }
    WriteU32(base + 16, static_cast<uint32_t>(size + count));  // count, and reserved 0
  } catch (...) {
    CloseTree();
    throw;
  }

  // Parts, nested containers and streams at or after index move up by count, so each object keeps
  // pointing at the same bytes.
  for (size_t j = index; j < size; ++j) {
    parts_[j].offset = static_cast<uint32_t>(parts_[j].offset + added);
  }
  parts_.insert(parts_.begin() + index, entries.begin(), entries.end());
  for (CDividePartFile* child : nested_) {
    if (child->index_ >= index) child->index_ += count;
  }
  for (CDividePart* stream : streams_) {
    if (stream->index_ >= index) stream->index_ += count;
  }
  return index;
}

int CDividePartFile::Insert(int index, uint32_t tag, uint32_t length) {
  const DividePartHeader header = MakeDividePartHeader(tag, length);
  return Insert(index, &header, 1);
}

// Nested containers and streams on the part are detached first, over copies of the lists because
// Detach unlinks from the originals. The header and body then go in one splice, and the count
// drops by one.
void CDividePartFile::Remove(int index) {
  CheckWrite();
  CheckPart(index);
  // Whatever views the part goes with it.
  std::vector<CDividePartFile*> nested = nested_;
  for (CDividePartFile* child : nested) {
    if (child->index_ == index) child->Detach();
  }
  std::vector<CDividePart*> streams = streams_;
  for (CDividePart* stream : streams) {
    if (stream->index_ == index) stream->Detach();
  }

  const Entry entry = parts_[index];
  const uint64_t removed = kDividePartHeaderSize + uint64_t{entry.length};
  try {
    Splice(Base() + entry.offset, -static_cast<int64_t>(removed));
    WriteU32(Base() + 16, static_cast<uint32_t>(parts_.size() - 1));
  } catch (...) {
    CloseTree();
    throw;
  }

  parts_.erase(parts_.begin() + index);
  for (size_t j = index; j < parts_.size(); ++j) {
    parts_[j].offset = static_cast<uint32_t>(parts_[j].offset - removed);
  }
  // Objects on later parts move down one index to follow their bytes.
  for (CDividePartFile* child : nested_) {
    if (child->index_ > index) --child->index_;
  }
  for (CDividePart* stream : streams_) {
    if (stream->index_ > index) --stream->index_;
  }
}

void CDividePartFile::SetPartLength(int index, uint32_t length) {
  CheckWrite();
  CheckPart(index);
  ResizePart(index, length, nullptr);
}

// Writing past the end grows the part first: a 10-byte part written at offset 8 with count 5
// becomes 13 bytes. Otherwise the part's length is unchanged, but other container objects on it
// are still closed because their index may be overwritten.
void CDividePartFile::WritePart(int index, uint32_t offset, const void* buffer, uint32_t count) {
  CheckWrite();
  CheckPart(index);
  if (count == 0) return;
  // Computed in 64 bits so that offset + count cannot wrap.
  const uint64_t end = uint64_t{offset} + count;
  if (end > kDividePartMaxFileLength) Throw(CDividePartException::kFileTooLong);
  if (end > parts_[index].length) {
    ResizePart(index, static_cast<uint32_t>(end), nullptr);
  } else {
    CloseNestedAt(index, nullptr);
  }
  Write(BodyOffset(index) + offset, buffer, count);
}

// ---- Part streams -------------------------------------------------------------------------------

CDividePart::~CDividePart() { Detach(); }

// The stream starts at position 0; the container must be readable and the index valid.
void CDividePart::Attach(CDividePartFile* container, int index) {
  if (container_ != nullptr) Throw(CDividePartException::kAttached);
  if (container == nullptr || !container->IsAttached()) Throw(CDividePartException::kNotAttached);
  container->CheckRead();
  container->CheckPart(index);
  container->Link(this);
  container_ = container;
  index_ = index;
  position_ = 0;
}

void CDividePart::Detach() {
  if (container_ != nullptr) container_->Unlink(this);
  container_ = nullptr;
  index_ = -1;
  position_ = 0;
}

CDividePartFile* CDividePart::Container() const {
  if (container_ == nullptr) Throw(CDividePartException::kNotAttached);
  return container_;
}

uint32_t CDividePart::GetTag() { return Container()->GetPartTag(index_); }

uint32_t CDividePart::GetLength() { return Container()->GetPartLength(index_); }

void CDividePart::SetLength(uint32_t length) { Container()->SetPartLength(index_, length); }

// Origin 0 counts from the start, 1 from the current position and 2 from the part's end; the
// result must fall between 0 and the maximum file length. On a 20-byte part, Seek(-5, 2) gives 15.
// A position past the end is allowed: a Read there throws, a Write grows the part.
uint32_t CDividePart::Seek(int64_t offset, uint32_t origin) {
  CDividePartFile* container = Container();
  container->CheckRead();
  int64_t base = 0;
  switch (origin) {
    case 0:
      break;
    case 1:
      base = position_;
      break;
    case 2:
      base = container->GetPartLength(index_);
      break;
    default:
      Throw(CDividePartException::kIndexRange);
  }
  if (offset < -base || offset > static_cast<int64_t>(kDividePartMaxFileLength) - base) {
    Throw(CDividePartException::kIndexRange);
  }
  position_ = static_cast<uint32_t>(base + offset);
  return position_;
}

// The position advances by the bytes actually read, which is less than count at the part's end.
uint32_t CDividePart::Read(void* buffer, uint32_t count) {
  const uint32_t n = Container()->ReadPart(index_, position_, buffer, count);
  position_ += n;
  return n;
}

// WritePart grows the part when the write runs past its end, so the position may pass the old
// length.
void CDividePart::Write(const void* buffer, uint32_t count) {
  Container()->WritePart(index_, position_, buffer, count);
  position_ += count;
}
