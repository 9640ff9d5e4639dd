/*
 * Keeps a tab table in one file as nested part containers. The root holds a version, a sealed
 * client id, a sealed password, and three nested containers for display settings, items and
 * actions. Each public operation goes through Run, which takes the shared file lock, reloads the
 * root, runs the step, and then commits or rolls back the journal. BeginChange and EndChange hold
 * one write lock across several such operations. Item and action records are small containers of
 * tagged parts: text is sealed with the client id as second key, and numbers and times are
 * little-endian 32-bit values. Create or Open must succeed before any other call.
 */
#include "store/qb7_tab_file.h"

#include <new>
#include <string_view>
#include <utility>

#include "byteorder/byte_order.h"
#include "cache/divide_part_devices.h"
#include "platform/path.h"
#include "store/link_equal.h"
#include "store/sealed_body.h"

namespace {

// Both thumbnail sides must lie in 1..399; if either does not, both become 100, so 400x50 is
// stored as 100x100.
constexpr int kDefaultThumbnail = 100;
constexpr int kMaxThumbnail = 399;

// Each tag names one part inside an item or action record; FieldBit maps item tags to mask bits.
constexpr uint32_t kTagPath = DividePartTag("PATH");
constexpr uint32_t kTagPage = DividePartTag("PAGE");
constexpr uint32_t kTagLast = DividePartTag("LAST");
constexpr uint32_t kTagRegi = DividePartTag("REGI");
constexpr uint32_t kTagPass = DividePartTag("PASS");
constexpr uint32_t kTagSpan = DividePartTag("SPAN");
constexpr uint32_t kTagPicture = DividePartTag("_DIB");
constexpr uint32_t kTagStat = DividePartTag("STAT");
constexpr uint32_t kTagLinks = DividePartTag("CACH");
constexpr uint32_t kTagLastQB7 = DividePartTag("QB7L");
constexpr uint32_t kTagSchedule = DividePartTag("SCHE");
constexpr uint32_t kTagFlag = DividePartTag("FLAG");
constexpr uint32_t kTagTitle = DividePartTag("TITL");
// Action parts.
constexpr uint32_t kTagData = DividePartTag("DATA");
constexpr uint32_t kTagType = DividePartTag("TYPE");
constexpr uint32_t kTagCookie = DividePartTag("COOK");

// The thirteen parts of a new item, in their order, with their mask bits.
struct ItemField {
  uint32_t tag;
  uint32_t bit;
};
// ItemBody builds every new record with its parts in this order, while ReadItemAt and UpdateItem
// look parts up by tag rather than by position.
constexpr ItemField kItemFields[] = {
    {kTagPath, kQB7ObjPath},         {kTagPage, kQB7ObjPage},       {kTagLast, kQB7ObjLastTime},
    {kTagRegi, kQB7ObjRegisterTime}, {kTagPass, kQB7ObjPass},       {kTagSpan, kQB7ObjSpan},
    {kTagPicture, kQB7ObjPicture},   {kTagStat, kQB7ObjStatus},     {kTagLinks, kQB7ObjLinks},
    {kTagLastQB7, kQB7ObjLastQB7},   {kTagSchedule, kQB7ObjSchedule}, {kTagFlag, kQB7ObjFlag},
    {kTagTitle, kQB7ObjTitle},
};

// Linear lookup; a tag not in the table gives 0, so every mask test skips it.
uint32_t FieldBit(uint32_t tag) {
  for (const ItemField& field : kItemFields) {
    if (field.tag == tag) return field.bit;
  }
  return 0;
}

// A lock for containers built in memory, which nobody else sees.
class PrivateLock : public DividePartLock {
 public:
  // Grants every read and write, since the memory container is reached only through this one
  // object.
  bool CanRead() const override { return true; }
  bool CanWrite() const override { return true; }
};

// A four-byte little-endian body; for example, 5 gives 05 00 00 00.
std::vector<uint8_t> U32Body(uint32_t value) {
  std::vector<uint8_t> body(4);
  byte_order::StoreLE32(body.data(), value);
  return body;
}

// LAST and REGI: { size 4, time }. -1 is "never"; other values are unsigned seconds.
std::vector<uint8_t> TimeBody(long time) {
  std::vector<uint8_t> body(8);
  byte_order::StoreLE32(body.data(), 4);
  byte_order::StoreLE32(body.data() + 4, time < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(time));
  return body;
}

long ReadTime(const std::vector<uint8_t>& body) {
  // A body shorter than eight bytes or without a leading size of 4 reads as kQB7NoTime, so an
  // empty LAST or REGI part means no time.
  if (body.size() < 8 || byte_order::LoadLE32(body.data()) != 4) return kQB7NoTime;
  const uint32_t value = byte_order::LoadLE32(body.data() + 4);
  return value == 0xFFFFFFFFu ? kQB7NoTime : static_cast<long>(value);
}

uint32_t ReadU32(const std::vector<uint8_t>& body) {
  uint8_t bytes[4] = {};
  // Short bodies are zero-padded: an empty body reads 0, and a two-byte body 07 01 reads 0x0107,
  // which is 263.
  for (size_t i = 0; i < 4 && i < body.size(); ++i) bytes[i] = body[i];
  return byte_order::LoadLE32(bytes);
}

// Writes `body` as the whole body of part `index`.
void ReplacePart(CDividePartFile* container, int index, const std::vector<uint8_t>& body) {
  // The length is set first so the part ends up exactly as long as the body; an empty body leaves
  // a zero-length part.
  container->SetPartLength(index, static_cast<uint32_t>(body.size()));
  if (!body.empty())
    container->WritePart(index, 0, body.data(), static_cast<uint32_t>(body.size()));
}

// A nested container built in memory from (tag, body) pairs: the body of a QB7O or QB7M part.
std::vector<uint8_t> BuildContainer(uint32_t tag,
                                    const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& parts) {
  // Builds the container in a private memory device and returns a copy of its bytes, taken after
  // Detach, for use as one part body.
  DividePartMemory memory;
  PrivateLock lock;
  CDividePartFile container;
  container.Attach(&memory, &lock);
  container.Create(tag, 0);
  std::vector<DividePartHeader> headers;
  for (const auto& [part_tag, body] : parts)
    headers.push_back(MakeDividePartHeader(part_tag, static_cast<uint32_t>(body.size())));
  // All headers are inserted in one call at the end with their final sizes, so part i lines up
  // with parts[i] in the loop below.
  container.Insert(-1, headers.data(), static_cast<int>(headers.size()));
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!parts[i].second.empty()) {
      container.WritePart(static_cast<int>(i), 0, parts[i].second.data(),
                          static_cast<uint32_t>(parts[i].second.size()));
    }
  }
  container.Detach();
  const std::string& bytes = memory.bytes();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Appends a part holding `body` to `container`; its index.
int AppendPart(CDividePartFile* container, uint32_t tag, const std::vector<uint8_t>& body, int at = -1) {
  // With at of -1 the part is appended; otherwise it goes where Insert places it, and the index
  // Insert reports is returned.
  const int index = container->Insert(at, tag, static_cast<uint32_t>(body.size()));
  if (!body.empty()) container->WritePart(index, 0, body.data(), static_cast<uint32_t>(body.size()));
  return index;
}

}  // namespace

// crypt_ seals and unseals every text part; mode_ is passed on to the journal device that OpenFile
// makes.
CQB7TabFile::CQB7TabFile(QB7Cryptogram* crypt, CDividePartJournalFile::Mode mode)
    : crypt_(crypt), mode_(mode) {}

// Close rolls back any change still open.
CQB7TabFile::~CQB7TabFile() { Close(); }

void CQB7TabFile::Close() {
  // A change still open is rolled back first, while the device and the lock are still there.
  if (in_change_) EndChange(false);
  // The nested containers are attached to root_, so they are detached before it.
  actions_.Detach();
  items_.Detach();
  display_.Detach();
  root_.Detach();
  device_.reset();
  // The lock is only set up once open_ is true, so it is released only in that case.
  if (open_) lock_.Uninit();
  file_.Close();
  client_id_.clear();
  path_.clear();
  open_ = false;
}

// Throws CDividePartFileException when the file cannot be opened or the lock cannot be set up; in
// the second case the file is closed first. made_file_ tells Create whether this call made the
// file.
void CQB7TabFile::OpenFile(const std::string& path, uint32_t mode) {
  made_file_ = false;
  if (!file_.Open(path, mode)) throw CDividePartFileException(static_cast<int32_t>(file_.LastError()));
  made_file_ = (mode & platform::kModeCreateNew) != 0;
  char name[kQB7ShareLockMaxName + 1];
  // A process-scope lock needs no name; otherwise the shared lock is named after the file path.
  const bool locked =
      lock_scope_ == LockScope::kProcess
          ? lock_.Init(nullptr, 0, nullptr) == 0
          : CQB7ShareRWLock::CreateQB7DBShareName(path.c_str(), name, sizeof name) &&
                lock_.Init(kQB7ShareLockTableName, kQB7ShareLockSlotCount, name) == 0;
  if (!locked) {
    file_.Close();
    throw CDividePartFileException(static_cast<int32_t>(platform::FileError::kGeneric));
  }
  // Every part read and write goes through this journal device, which wraps file_.
  device_ = std::make_unique<CDividePartJournalFile>(&file_, DividePartJournalPath(path), mode_);
  path_ = path;
  open_ = true;
}

// Returns kQB7TabLockFailed when a lock cannot be had and kQB7TabFailed when recovery or the
// journal start fails. On success the lock stays held until Unlock.
int CQB7TabFile::Lock(Access access) {
  if (access == Access::kRead) {
    if (lock_.AcquireReadLock() != 0) return kQB7TabLockFailed;
    // A live journal under a read lock: its writer died. Roll it back under the write lock.
    if (!platform::FileExists(DividePartJournalPath(path_))) return kQB7TabOk;
    // Recovery needs the write lock, so the read lock is dropped, the journal is recovered, and
    // the read lock is taken again.
    lock_.ReleaseReadLock();
    if (lock_.AcquireWriteLock() != 0) return kQB7TabLockFailed;
    const DividePartRecovery recovery = RecoverDividePartJournal(&file_, DividePartJournalPath(path_));
    lock_.ReleaseWriteLock();
    if (recovery == DividePartRecovery::kFailed) return kQB7TabFailed;
    return lock_.AcquireReadLock() == 0 ? kQB7TabOk : kQB7TabLockFailed;
  }
  if (lock_.AcquireWriteLock() != 0) return kQB7TabLockFailed;
  // A write first recovers any leftover journal, then starts a new one; on failure the lock is
  // released so the caller holds nothing.
  if (RecoverDividePartJournal(&file_, DividePartJournalPath(path_)) == DividePartRecovery::kFailed ||
      !device_->Begin()) {
    lock_.ReleaseWriteLock();
    return kQB7TabFailed;
  }
  return kQB7TabOk;
}

void CQB7TabFile::Unlock(Access access) {
  if (access == Access::kRead) {
    lock_.ReleaseReadLock();
  } else {
    lock_.ReleaseWriteLock();
  }
}

// Returns the body's result, kQB7TabFailed when the body throws or the commit fails, or Lock's
// code. own is false inside BeginChange; there the lock is already held and the root already
// loaded, so both steps are skipped.
template <class Body>
int CQB7TabFile::Run(Access access, Body&& body) {
  if (!open_) return kQB7TabFailed;
  // last_code_ keeps the error code of the last thrown exception and is cleared on each call.
  last_code_ = 0;
  const bool own = !in_change_;
  if (own) {
    const int locked = Lock(access);
    if (locked != kQB7TabOk) return locked;
  }
  int result = kQB7TabFailed;
  bool threw = true;
  try {
    // Another process may have changed the file since the last operation.
    if (own) LoadRoot();
    result = body();
    threw = false;
  } catch (const CDividePartException& e) {
    last_code_ = e.code();
  } catch (const CDividePartFileException& e) {
    last_code_ = e.error();
  } catch (...) {
  }
  if (own) {
    if (access == Access::kWrite) {
      // A step that threw may have left a change half made: drop all of it.
      if (threw) {
        device_->Rollback();
      } else if (!device_->Commit()) {
        result = kQB7TabFailed;
      }
    }
    Unlock(access);
  } else if (threw && access == Access::kWrite) {
    change_failed_ = true;
  }
  return result;
}

// Changes do not nest: a second BeginChange fails. The write lock is held from here until
// EndChange, and if the root cannot be loaded the journal is rolled back and the lock released.
int CQB7TabFile::BeginChange() {
  if (!open_ || in_change_) return kQB7TabFailed;
  const int locked = Lock(Access::kWrite);
  if (locked != kQB7TabOk) return locked;
  try {
    LoadRoot();
  } catch (...) {
    device_->Rollback();
    Unlock(Access::kWrite);
    return kQB7TabFailed;
  }
  in_change_ = true;
  change_failed_ = false;
  return kQB7TabOk;
}

// in_change_ is cleared first, so Close cannot end the same change twice. Asking to commit after a
// failed step rolls back and returns kQB7TabFailed; the lock is released in every case.
int CQB7TabFile::EndChange(bool commit) {
  if (!in_change_) return kQB7TabFailed;
  in_change_ = false;
  int result = kQB7TabOk;
  if (commit && !change_failed_) {
    if (!device_->Commit()) result = kQB7TabFailed;
  } else {
    if (commit) result = kQB7TabFailed;
    device_->Rollback();
  }
  Unlock(Access::kWrite);
  return result;
}

// Throws CDividePartException when display, items or actions is missing. For each tag only the
// first matching part is attached; any later part with the same tag is ignored, because the
// container is already attached.
void CQB7TabFile::LoadRoot() {
  actions_.Detach();
  items_.Detach();
  display_.Detach();
  root_.Detach();
  root_.Attach(device_.get(), &part_lock_);
  root_.Open(kQB7TagRoot);
  struct Nested {
    uint32_t tag;
    CDividePartFile* container;
  } nested[] = {{kQB7TagDisplay, &display_}, {kQB7TagItems, &items_}, {kQB7TagActions, &actions_}};
  const int count = root_.GetCount();
  for (int i = 0; i < count; ++i) {
    const uint32_t tag = root_.GetPartTag(i);
    for (Nested& n : nested) {
      if (tag == n.tag && !n.container->IsAttached()) {
        // ReadAllItems reads the items container through this root index.
        if (tag == kQB7TagItems) items_part_ = i;
        n.container->Attach(&root_, i);
        n.container->Open(n.tag);
      }
    }
  }
  for (const Nested& n : nested) {
    if (!n.container->IsAttached()) throw CDividePartException(CDividePartException::kNotAttached);
  }
  client_id_.clear();
  const int client = root_.FindPart(kQB7TagClientId);
  // The client id is sealed with an empty second key; if it cannot be unsealed it is left empty.
  if (client >= 0) client_id_ = ReadSealed(&root_, client, "").value_or(std::string());
}

// Adds an empty size part and an empty user data part when either is missing; an empty size part
// reads back as 0 by 0.
void CQB7TabFile::RepairDisplay() {
  if (display_.FindPart(kQB7TagSize) < 0) display_.Insert(-1, kQB7TagSize, 0);
  if (display_.FindPart(kQB7TagUserData) < 0) display_.Insert(-1, kQB7TagUserData, 0);
}

// Returns kQB7TabExists and leaves the file alone when it already exists. Any later failure closes
// the table and removes the file made here.
int CQB7TabFile::Create(const std::string& path, const char* client_id, const char* password,
                        int width, int height) {
  Close();
  last_code_ = 0;
  try {
    OpenFile(path, platform::kModeReadWrite | platform::kModeCreateNew | platform::kShareDenyNone);
  } catch (const CDividePartFileException& e) {
    last_code_ = e.error();
    if (e.error() == static_cast<int32_t>(platform::FileError::kAlreadyExists)) return kQB7TabExists;
    // The file was made but its lock could not be had: take the empty file away again.
    if (made_file_) platform::RemoveFile(path);
    return kQB7TabFailed;
  }
  int result = kQB7TabFailed;
  // If the write lock cannot be had, result stays failed and the file is removed below.
  if (Lock(Access::kWrite) == kQB7TabOk) {
    try {
      FinishCreate(client_id, password, width, height);
      result = kQB7TabOk;
    } catch (const CDividePartException& e) {
      last_code_ = e.code();
    } catch (const CDividePartFileException& e) {
      last_code_ = e.error();
    } catch (...) {
    }
    if (result == kQB7TabOk) {
      if (!device_->Commit()) result = kQB7TabFailed;
    } else {
      device_->Rollback();
    }
    Unlock(Access::kWrite);
  }
  if (result != kQB7TabOk) {
    const std::string made = path;
    Close();
    platform::RemoveFile(made);
  }
  return result;
}

// Root layout: version at 0, client id at 1, password at 2, then display, items and actions. The
// password is sealed with the client id as second key, so it can only be read back with the same
// client id.
void CQB7TabFile::FinishCreate(const char* client_id, const char* password, int width, int height) {
  root_.Attach(device_.get(), &part_lock_);
  root_.Create(kQB7TagRoot, 0);
  AppendPart(&root_, kQB7TagVersion, U32Body(kQB7TabVersion), 0);
  root_.Insert(1, kQB7TagClientId, 0);
  root_.Insert(2, kQB7TagPassword, 0);
  client_id_ = client_id != nullptr ? client_id : "";
  // A null client id is stored as an empty string.
  WriteSealedText(&root_, 1, client_id_.c_str(), "");
  WriteSealedText(&root_, 2, password != nullptr ? password : "", client_id_.c_str());
  // Indexes 4, 5 and 6 lie past the end: they append.
  const int display = root_.Insert(4, kQB7TagDisplay, 0);
  const int items = root_.Insert(5, kQB7TagItems, 0);
  const int actions = root_.Insert(6, kQB7TagActions, 0);
  display_.Attach(&root_, display);
  display_.Create(kQB7TagDisplay, kQB7TabBlockUnit);
  items_part_ = items;
  items_.Attach(&root_, items);
  items_.Create(kQB7TagItems, kQB7TabBlockUnit);
  actions_.Attach(&root_, actions);
  actions_.Create(kQB7TagActions, kQB7TabBlockUnit);
  RepairDisplay();
  WriteThumbnailSize(width, height);
}

// Returns kQB7TabFailed with last_code_ set when the file cannot be opened or the first step
// fails; in that case the table is closed.
int CQB7TabFile::Open(const std::string& path) {
  Close();
  last_code_ = 0;
  try {
    OpenFile(path, platform::kModeReadWrite | platform::kShareDenyNone);
  } catch (const CDividePartFileException& e) {
    last_code_ = e.error();
    file_.Close();
    return kQB7TabFailed;
  }
  // Under the write lock: the display repair may change the file.
  const int result = Run(Access::kWrite, [this] {
    RepairDisplay();
    return kQB7TabOk;
  });
  if (result != kQB7TabOk) {
    // last_code_ is saved around Close so the caller still sees the error from the failed step.
    const int32_t code = last_code_;
    Close();
    last_code_ = code;
  }
  return result;
}

// A null text leaves a zero-length part rather than a sealed empty string.
void CQB7TabFile::WriteSealedText(CDividePartFile* container, int index, const char* text,
                                  const char* key2) {
  if (text == nullptr) {
    container->SetPartLength(index, 0);
    return;
  }
  ReplacePart(container, index, SealBody(crypt_, SealedKind::kText, text, key2));
}

// Unseals the whole body of the part; the result is whatever UnsealBody gives for that body and
// key2.
std::optional<std::string> CQB7TabFile::ReadSealed(CDividePartFile* container, int index,
                                                   const char* key2) {
  return UnsealBody(crypt_, container->ReadWholePart(index), key2);
}

int CQB7TabFile::GetVersion(uint32_t* version) {
  return Run(Access::kRead, [&] {
    const int index = root_.FindPart(kQB7TagVersion);
    // A file without a version part gives kQB7TabNoVersion; a version body shorter than four bytes
    // is zero-padded.
    if (index < 0) return kQB7TabNoVersion;
    if (version != nullptr) *version = ReadU32(root_.ReadWholePart(index));
    return kQB7TabOk;
  });
}

// The client id can be set only while it is empty: if one is already set, the call returns 0 and
// writes nothing. Otherwise it returns the new id's length, and a missing part is inserted at the
// front of the root.
int CQB7TabFile::SetClientId(const char* client_id) {
  if (client_id == nullptr) return kQB7TabFailed;
  return Run(Access::kWrite, [&] {
    if (!client_id_.empty()) return 0;
    int index = root_.FindPart(kQB7TagClientId);
    if (index < 0) index = root_.Insert(0, kQB7TagClientId, 0);
    WriteSealedText(&root_, index, client_id, "");
    client_id_ = client_id;
    return static_cast<int>(client_id_.size());
  });
}

int CQB7TabFile::GetClientId(std::string* client_id) {
  return Run(Access::kRead, [&] {
    // Answers from the id that LoadRoot read in Run, without reading the part again.
    if (client_id != nullptr) *client_id = client_id_;
    return static_cast<int>(client_id_.size());
  });
}

// A null password is stored as an empty one. It is sealed under the current client id and the call
// returns its length.
int CQB7TabFile::SetPassword(const char* password) {
  if (password == nullptr) password = "";
  return Run(Access::kWrite, [&] {
    int index = root_.FindPart(kQB7TagPassword);
    if (index < 0) index = root_.Insert(0, kQB7TagPassword, 0);
    WriteSealedText(&root_, index, password, client_id_.c_str());
    return static_cast<int>(std::string_view(password).size());
  });
}

int CQB7TabFile::GetPassword(std::string* password) {
  return Run(Access::kRead, [&] {
    const int index = root_.FindPart(kQB7TagPassword);
    std::string text;
    // A missing part or a body that cannot be unsealed gives an empty password and length 0.
    if (index >= 0) text = ReadSealed(&root_, index, client_id_.c_str()).value_or(std::string());
    const int length = static_cast<int>(text.size());
    if (password != nullptr) *password = std::move(text);
    return length;
  });
}

void CQB7TabFile::WriteThumbnailSize(int width, int height) {
  if (width < 1 || width > kMaxThumbnail || height < 1 || height > kMaxThumbnail)
    width = height = kDefaultThumbnail;
  // Body layout: width, then height, each a little-endian 32-bit value.
  std::vector<uint8_t> body(8);
  byte_order::StoreLE32(body.data(), static_cast<uint32_t>(width));
  byte_order::StoreLE32(body.data() + 4, static_cast<uint32_t>(height));
  int index = display_.FindPart(kQB7TagSize);
  if (index < 0) index = display_.Insert(-1, kQB7TagSize, 0);
  ReplacePart(&display_, index, body);
}

int CQB7TabFile::SetThumbnailSize(int width, int height) {
  return Run(Access::kWrite, [&] {
    WriteThumbnailSize(width, height);
    return kQB7TabOk;
  });
}

int CQB7TabFile::GetThumbnailSize(int* width, int* height) {
  return Run(Access::kRead, [&] {
    // The buffer starts zeroed, so a missing or empty size part gives a width and height of 0.
    uint8_t bytes[8] = {};
    const int index = display_.FindPart(kQB7TagSize);
    if (index >= 0 && display_.GetPartLength(index) != 0) display_.ReadPart(index, 0, bytes, 8);
    if (width != nullptr) *width = static_cast<int32_t>(byte_order::LoadLE32(bytes));
    if (height != nullptr) *height = static_cast<int32_t>(byte_order::LoadLE32(bytes + 4));
    return kQB7TabOk;
  });
}

int CQB7TabFile::SetDisplayData(const void* bytes, uint32_t size) {
  // Null bytes store an empty body; the call returns the stored size.
  if (bytes == nullptr) size = 0;
  return Run(Access::kWrite, [&] {
    int index = display_.FindPart(kQB7TagUserData);
    if (index < 0) index = display_.Insert(-1, kQB7TagUserData, 0);
    const auto* begin = static_cast<const uint8_t*>(bytes);
    ReplacePart(&display_, index, std::vector<uint8_t>(begin, begin + size));
    return static_cast<int>(size);
  });
}

int CQB7TabFile::GetDisplayData(std::vector<uint8_t>* bytes) {
  return Run(Access::kRead, [&] {
    const int index = display_.FindPart(kQB7TagUserData);
    std::vector<uint8_t> data;
    if (index >= 0) data = display_.ReadWholePart(index);
    const int size = static_cast<int>(data.size());
    if (bytes != nullptr) *bytes = std::move(data);
    return size;
  });
}

int CQB7TabFile::GetItemCount() {
  return Run(Access::kRead, [&] { return items_.GetCount(); });
}

// Fills only the fields in both mask and the item's own mask, so a bit missing from either leaves
// that field as it was. The register time is reset first, so a record without a REGI part gives
// kQB7NoTime instead of a stale value. A text that cannot be unsealed sets its field to null, and
// a links or schedule part that cannot be unsealed empties that list.
void CQB7TabFile::ReadItemAt(CDividePartFile* items, int index, CQB7Obj* item, uint32_t mask) {
  const uint32_t wanted = mask & item->GetMask();
  if (wanted & kQB7ObjRegisterTime) item->SetRegisterTime(kQB7NoTime);
  CDividePartFile record;
  record.Attach(items, index);
  record.Open(kQB7TagItem);
  // The record index is kept in the item as a 16-bit value.
  item->SetIndex(static_cast<int16_t>(index));
  const char* key = client_id_.c_str();
  const int count = record.GetCount();
  for (int i = 0; i < count; ++i) {
    const uint32_t tag = record.GetPartTag(i);
    const uint32_t bit = FieldBit(tag);
    if ((wanted & bit) == 0) continue;
    std::vector<uint8_t> body = record.ReadWholePart(i);
    auto text = [&]() -> std::optional<std::string> { return UnsealBody(crypt_, body, key); };
    auto set_text = [&](bool (CQB7Obj::*setter)(const char*)) {
      const std::optional<std::string> value = text();
      (item->*setter)(value ? value->c_str() : nullptr);
    };
    switch (tag) {
      case kTagPath: set_text(&CQB7Obj::SetPath); break;
      case kTagPage: set_text(&CQB7Obj::SetUrlPag); break;
      case kTagPass: set_text(&CQB7Obj::SetPass); break;
      case kTagLastQB7: set_text(&CQB7Obj::SetLastQB7); break;
      case kTagTitle: set_text(&CQB7Obj::SetTitle); break;
      case kTagLast: item->SetLastTime(ReadTime(body)); break;
      case kTagRegi: item->SetRegisterTime(ReadTime(body)); break;
      case kTagSpan: item->SetUpdateSpan(ReadU32(body)); break;
      case kTagStat: item->SetStatus(static_cast<CQB7Obj::Status>(ReadU32(body))); break;
      case kTagFlag: item->SetFlag(ReadU32(body)); break;
      // The picture is stored raw, without sealing, so its bytes are moved in as they are.
      case kTagPicture: item->SetPictureBytes(std::move(body)); break;
      case kTagLinks: {
        const std::optional<std::string> payload = text();
        item->DecodeLinks(payload ? std::string_view(*payload) : std::string_view());
        break;
      }
      case kTagSchedule: {
        const std::optional<std::string> payload = text();
        item->DecodeScheduleLast(payload ? std::string_view(*payload) : std::string_view());
        break;
      }
      default: break;
    }
  }
}

// Returns the item's index on success and kQB7TabNotFound for an index outside 0..count-1.
int CQB7TabFile::ReadItem(int index, CQB7Obj* item, uint32_t mask) {
  if (item == nullptr) return kQB7TabFailed;
  return Run(Access::kRead, [&] {
    if (index < 0 || index >= items_.GetCount()) return kQB7TabNotFound;
    ReadItemAt(&items_, index, item, mask);
    return index;
  });
}

int CQB7TabFile::ReadAllItems(std::vector<CQB7Obj>* items) {
  if (items == nullptr) return kQB7TabFailed;
  return Run(Access::kRead, [&] {
    // Every byte of the item container is needed: one read of it, then the records from memory.
    const std::vector<uint8_t> body = root_.ReadWholePart(items_part_);
    DividePartMemory memory(std::string(body.begin(), body.end()));
    PrivateLock lock;
    CDividePartFile container;
    container.Attach(&memory, &lock);
    container.Open(kQB7TagItems);
    // Every object gets the full mask, because ReadItemAt fills only the fields allowed by both
    // masks.
    std::vector<CQB7Obj> all(static_cast<size_t>(container.GetCount()));
    for (size_t i = 0; i < all.size(); ++i) {
      all[i].SetMask(kQB7ObjAll);
      ReadItemAt(&container, static_cast<int>(i), &all[i], kQB7ObjAll);
    }
    *items = std::move(all);
    return static_cast<int>(items->size());
  });
}

// Takes no lock itself; it runs inside Run bodies. Only the path of each record is read, and the
// index of the first path that QB7LinkEqual matches is returned, else kQB7TabNotFound.
int CQB7TabFile::FindItemIndex(const char* link) {
  const int count = items_.GetCount();
  for (int i = 0; i < count; ++i) {
    CQB7Obj item;
    item.SetMask(kQB7ObjPath);
    ReadItemAt(&items_, i, &item, kQB7ObjPath);
    if (item.GetPath() != nullptr && QB7LinkEqual(item.GetPath(), link)) return i;
  }
  return kQB7TabNotFound;
}

int CQB7TabFile::FindItem(const char* link) {
  if (link == nullptr) return kQB7TabNotFound;
  return Run(Access::kRead, [&] { return FindItemIndex(link); });
}

// Text fields and the two lists are sealed with the client id; the lists are first encoded as
// bytes. Times and numbers go in plain. A null text and any unknown tag give an empty body.
std::vector<uint8_t> CQB7TabFile::FieldBody(const CQB7Obj& item, uint32_t tag) {
  const char* key = client_id_.c_str();
  auto sealed = [&](const char* text) {
    return text == nullptr ? std::vector<uint8_t>() : SealBody(crypt_, SealedKind::kText, text, key);
  };
  switch (tag) {
    case kTagPath: return sealed(item.GetPath());
    case kTagPage: return sealed(item.GetUrlPag());
    case kTagPass: return sealed(item.GetPass());
    case kTagLastQB7: return sealed(item.GetLastQB7());
    case kTagTitle: return sealed(item.GetTitle());
    case kTagLast: return TimeBody(item.GetLastTime());
    case kTagRegi: return TimeBody(item.GetRegisterTime());
    case kTagSpan: return U32Body(item.GetUpdateSpan());
    case kTagStat: return U32Body(static_cast<uint32_t>(item.GetStatus()));
    case kTagFlag: return U32Body(item.GetFlag());
    case kTagPicture: {
      uint32_t size = 0;
      const uint8_t* bytes = item.GetPicture(&size);
      return bytes == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(bytes, bytes + size);
    }
    case kTagLinks: return SealBody(crypt_, SealedKind::kBytes, item.EncodeLinks(), key);
    case kTagSchedule: return SealBody(crypt_, SealedKind::kBytes, item.EncodeScheduleLast(), key);
    default: return {};
  }
}

// Every record gets all thirteen parts; a field outside the item's mask gets an empty body.
std::vector<uint8_t> CQB7TabFile::ItemBody(const CQB7Obj& item) {
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> parts;
  for (const ItemField& field : kItemFields) {
    parts.emplace_back(field.tag, (item.GetMask() & field.bit) ? FieldBody(item, field.tag)
                                                               : std::vector<uint8_t>());
  }
  return BuildContainer(kQB7TagItem, parts);
}

// Needs the path bit and a path. A path that matches an existing item under QB7LinkEqual gives
// kQB7TabDuplicate. New items go at the end, and their index is both returned and stored in the
// item.
int CQB7TabFile::AddItem(CQB7Obj* item) {
  if (item == nullptr || (item->GetMask() & kQB7ObjPath) == 0 || item->GetPath() == nullptr)
    return kQB7TabFailed;
  return Run(Access::kWrite, [&] {
    if (FindItemIndex(item->GetPath()) >= 0) return kQB7TabDuplicate;
    const int index = AppendPart(&items_, kQB7TagItem, ItemBody(*item));
    item->SetIndex(static_cast<int16_t>(index));
    return index;
  });
}

// Finds the record by path, then rewrites only the masked fields that already have a part in it; a
// tag missing from the record is not added.
int CQB7TabFile::UpdateItem(CQB7Obj* item, uint32_t mask) {
  if (item == nullptr || item->GetPath() == nullptr) return kQB7TabFailed;
  return Run(Access::kWrite, [&] {
    const int index = FindItemIndex(item->GetPath());
    if (index < 0) return kQB7TabNotFound;
    // The path bit is dropped, so the path part, which FindItemIndex matched on, is never
    // rewritten.
    const uint32_t wanted = mask & item->GetMask() & ~kQB7ObjPath;
    CDividePartFile record;
    record.Attach(&items_, index);
    record.Open(kQB7TagItem);
    const int count = record.GetCount();
    for (int i = 0; i < count; ++i) {
      const uint32_t tag = record.GetPartTag(i);
      if (wanted & FieldBit(tag)) ReplacePart(&record, i, FieldBody(*item, tag));
    }
    item->SetIndex(static_cast<int16_t>(index));
    return index;
  });
}

int CQB7TabFile::RemoveItem(int index) {
  return Run(Access::kWrite, [&] {
    // The index is checked against the current count; an index outside it gives kQB7TabNotFound.
    if (index < 0 || index >= items_.GetCount()) return kQB7TabNotFound;
    items_.Remove(index);
    return kQB7TabOk;
  });
}

int CQB7TabFile::GetActionCount() {
  return Run(Access::kRead, [&] { return actions_.GetCount(); });
}

// Each field is read into a local object and moved out only after every part has been read. Text
// parts are unsealed with the client id, an empty type part reads as kNone, and unknown tags are
// skipped.
int CQB7TabFile::ReadAction(int index, CQB7MA* action) {
  if (action == nullptr) return kQB7TabFailed;
  return Run(Access::kRead, [&] {
    if (index < 0 || index >= actions_.GetCount()) return kQB7TabNotFound;
    CDividePartFile record;
    record.Attach(&actions_, index);
    record.Open(kQB7TagAction);
    CQB7MA read;
    const char* key = client_id_.c_str();
    const int count = record.GetCount();
    for (int i = 0; i < count; ++i) {
      const uint32_t tag = record.GetPartTag(i);
      if (tag == kTagPath) {
        read.path = ReadSealed(&record, i, key);
      } else if (tag == kTagData) {
        read.data = ReadSealed(&record, i, key);
      } else if (tag == kTagCookie) {
        read.cookie = ReadSealed(&record, i, key);
      } else if (tag == kTagType) {
        const std::vector<uint8_t> body = record.ReadWholePart(i);
        read.type = body.empty() ? CQB7MA::kNone : static_cast<CQB7MA::Type>(ReadU32(body));
      } else if (tag == kTagFlag) {
        read.flag = ReadU32(record.ReadWholePart(i));
      }
    }
    *action = std::move(read);
    return index;
  });
}

// Returns the new action's index. A negative index or one past the count appends at the end: with
// three actions, 5 appends, while 3 inserts at position 3. A missing text gets an empty part.
int CQB7TabFile::AddAction(const CQB7MA& action, int index) {
  return Run(Access::kWrite, [&] {
    const char* key = client_id_.c_str();
    auto sealed = [&](const std::optional<std::string>& text) {
      return text ? SealBody(crypt_, SealedKind::kText, *text, key) : std::vector<uint8_t>();
    };
    const std::vector<uint8_t> body = BuildContainer(
        kQB7TagAction, {{kTagPath, sealed(action.path)},
                        {kTagData, sealed(action.data)},
                        {kTagType, U32Body(static_cast<uint32_t>(action.type))},
                        {kTagCookie, sealed(action.cookie)},
                        {kTagFlag, U32Body(action.flag)}});
    const int count = actions_.GetCount();
    return AppendPart(&actions_, kQB7TagAction, body, index < 0 || index > count ? -1 : index);
  });
}

int CQB7TabFile::RemoveAction(int index) {
  return Run(Access::kWrite, [&] {
    if (index < 0 || index >= actions_.GetCount()) return kQB7TabNotFound;
    actions_.Remove(index);
    return kQB7TabOk;
  });
}

// Removes every action whose path matches under QB7LinkEqual and returns how many went. The scan
// runs from the last index down, so removing an action does not move any index still to be
// visited. Actions without a path part never match.
int CQB7TabFile::RemoveActions(const char* path) {
  if (path == nullptr) return kQB7TabFailed;
  return Run(Access::kWrite, [&] {
    int removed = 0;
    const char* key = client_id_.c_str();
    for (int i = actions_.GetCount() - 1; i >= 0; --i) {
      CDividePartFile record;
      record.Attach(&actions_, i);
      record.Open(kQB7TagAction);
      const int part = record.FindPart(kTagPath);
      std::optional<std::string> text;
      if (part >= 0) text = ReadSealed(&record, part, key);
      // The record is detached before its action is removed from the container.
      record.Detach();
      if (text && QB7LinkEqual(*text, path)) {
        actions_.Remove(i);
        ++removed;
      }
    }
    return removed;
  });
}
