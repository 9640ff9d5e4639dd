// The interfaces shared by every library of the system.
//
// Every object that crosses a library boundary is reached through one of these abstract
// interfaces, asked for by name (exact, case-sensitive text). The order of the virtual
// operations in each interface is the calling contract between separately built libraries:
// never reorder, insert or remove an operation, and never add a virtual destructor (it would
// take table slots). Slot numbers are given in the comments.
//
// Reference counting: a counted object starts at 0; QueryInterface adds one for every pointer
// it hands out and Destroy takes one away, destroying the object at 0. An uncounted object
// (a member or local of its owner) ignores both.
#ifndef OVALIN_PLUGIN_QB7_INTERFACES_H_
#define OVALIN_PLUGIN_QB7_INTERFACES_H_

#include <cstdint>

// A Windows-style BOOL: int-sized, non-zero is true. Used where the interfaces say BOOL.
typedef int BOOL;

// A 64-bit count of 100-nanosecond intervals since 1601-01-01 UTC, split in two halves.
#ifndef OVALIN_FILETIME_DEFINED
#define OVALIN_FILETIME_DEFINED
struct FILETIME {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
};
#endif

// Root of every interface.
class QB7Base {
 public:
  // 0: sets *out to null, then to the sub-object for `name`; true when one was found.
  virtual bool QueryInterface(const char* name, QB7Base** out) = 0;
  // 1: gives up one reference.
  virtual void Destroy() = 0;

 protected:
  ~QB7Base() = default;
};

// An ordered list of text strings. Accepts "QB7StringArray" and "QB7Base".
class QB7StringArray : public QB7Base {
 public:
  virtual int GetCount() = 0;                          // 2
  virtual BOOL SetCount(int count) = 0;                // 3: grows with empty strings or cuts
  virtual const char* Get(int index) = 0;              // 4: null outside 0 .. count-1
  virtual BOOL Set(int index, const char* text) = 0;   // 5
  virtual BOOL Remove(int index) = 0;                  // 6
  virtual BOOL Insert(const char* text, int index) = 0;  // 7: index < 0 or past the end appends

 protected:
  ~QB7StringArray() = default;
};

// Progress callback for long operations. Accepts "QB7ProgressCall" and "QB7Base".
class QB7ProgressCall : public QB7Base {
 public:
  // 2: true to go on, false to make the operation stop and fail.
  virtual bool Progress(int32_t done, int32_t total) = 0;

 protected:
  ~QB7ProgressCall() = default;
};

// One growable memory block. Accepts "QB7Malloc", "QB7ProgressCall" (its second sub-object,
// which always answers true) and "QB7Base".
class QB7Malloc : public QB7Base {
 public:
  virtual void* Alloc(uint32_t size) = 0;      // 2: frees the old block first
  virtual void Free() = 0;                     // 3
  virtual void* ReAlloc(uint32_t size) = 0;    // 4: keeps contents; nothing without a block
  virtual void* GetData() = 0;                 // 5
  virtual uint32_t GetSize() = 0;              // 6

 protected:
  ~QB7Malloc() = default;
};

// The last error code of a plug-in object. Accepts "QB7LastError".
class QB7LastError : public QB7Base {
 public:
  virtual int32_t GetLastError() = 0;                  // 2: 0 after success
  virtual void SetLastError(int32_t code) = 0;         // 3
  virtual int32_t Reserved(uint32_t a, uint32_t b) = 0;  // 4: always 0

 protected:
  ~QB7LastError() = default;
};

// A byte stream in a named file. Accepts "QB7File" only.
class QB7File : public QB7Base {
 public:
  // Open mode bits.
  enum Mode : uint32_t {
    modeRead = 0x0000,
    modeWrite = 0x0001,
    modeReadWrite = 0x0002,
    shareExclusive = 0x0010,
    shareDenyWrite = 0x0020,
    shareDenyRead = 0x0030,
    shareDenyNone = 0x0040,
    modeNoInherit = 0x0080,
    modeCreate = 0x1000,
    modeNoTruncate = 0x2000,
    typeText = 0x4000,
    typeBinary = 0x8000,
  };
  enum SeekPos : uint32_t { begin = 0, current = 1, end = 2 };
  enum Error : int32_t {
    none = 0,
    generic = 1,
    fileNotFound = 2,
    badPath = 3,
    tooManyOpenFiles = 4,
    accessDenied = 5,
    invalidFile = 6,
    directoryFull = 7,
    badSeek = 8,
    hardIO = 9,
    sharingViolation = 10,
    lockViolation = 11,
    diskFull = 12,
    endOfFile = 13,
  };

  virtual int Open(const char* path, uint32_t mode) = 0;   // 2: non-zero on success
  virtual void Close() = 0;                                // 3
  virtual int IsOpen() = 0;                                // 4
  virtual const char* GetPath() = 0;                       // 5
  virtual uint32_t Read(void* buffer, uint32_t count) = 0;   // 6: 0 on failure
  virtual uint32_t Write(void* buffer, uint32_t count) = 0;  // 7: count on success, 0 on failure
  virtual int32_t Seek(int32_t offset, uint32_t origin) = 0;  // 8: new position
  virtual uint32_t GetLength() = 0;                        // 9
  virtual int SetLength(uint32_t length) = 0;              // 10
  virtual int Flush() = 0;                                 // 11
  virtual int GetFileTime(FILETIME* creation, FILETIME* access, FILETIME* write) = 0;  // 12
  virtual int SetFileTime(FILETIME* creation, FILETIME* access, FILETIME* write) = 0;  // 13
  virtual Error GetLastError() = 0;                        // 14

 protected:
  ~QB7File() = default;
};

// The system's reversible cipher under three text keys. Accepts "QB7Cryptogram" only.
class QB7Cryptogram : public QB7Base {
 public:
  // 2, 3: in place; false (buffer untouched) only when memory for the key blocks ran out.
  virtual bool Encrypt(const char* key1, const char* key2, const char* key3, unsigned char* buffer,
                       uint32_t length) = 0;
  virtual bool Decrypt(const char* key1, const char* key2, const char* key3, unsigned char* buffer,
                       uint32_t length) = 0;
  // 4, 5: reserved; nothing calls them.
  virtual bool Reserved4(const char* text) = 0;
  virtual bool Reserved5(unsigned char* buffer, uint32_t count, uint32_t value1, uint32_t value2,
                         BOOL flag) = 0;

 protected:
  ~QB7Cryptogram() = default;
};

// ---- Network plug-in (qb7net) -----------------------------------------------------------------
// Transport operations take four trailing arguments: `abort_event`, a kernel-object event that
// ends the running wait when signalled (required); `completion_event`, null to run on the
// caller's thread, else the operation runs on the object's worker thread and the event is
// signalled when it ends; `done`, a flag set to true when the operation succeeded (may be null);
// and `timeout_ms` for each single wait. Results: true when done (synchronous) or started
// (asynchronous); failures leave a code in the object's QB7LastError.

// Byte transport for HTTP. Accepts "QB7Http", "QB7Base" and "QB7LastError".
class QB7Http : public QB7Base {
 public:
  // 2: `local_address` dotted text or null for any.
  virtual bool Connect(const char* host, uint16_t port, const char* local_address,
                       uint16_t local_port, void* abort_event, void* completion_event, bool* done,
                       uint32_t timeout_ms) = 0;
  // 3, 4: `trusted_file` empty for the system's store, null to drop TLS; `cert_key_file` or null.
  virtual bool StartClientTls(const char* trusted_file, const char* cert_key_file,
                              void* abort_event, void* completion_event, bool* done,
                              uint32_t timeout_ms) = 0;
  virtual bool StartServerTls(const char* trusted_file, const char* cert_key_file,
                              void* abort_event, void* completion_event, bool* done,
                              uint32_t timeout_ms) = 0;
  // 5, 6, 7: sends the head (completed to end in a blank line) and a body, then reads the
  // response head, up to and including its blank line, into `response_head` (zero-terminated).
  virtual bool SendRequest(const char* head, QB7Malloc* response_head, void* abort_event,
                           void* completion_event, bool* done, uint32_t timeout_ms) = 0;
  virtual bool SendRequestWithFile(const char* head, const char* body_path,
                                   QB7Malloc* response_head, void* abort_event,
                                   void* completion_event, bool* done, uint32_t timeout_ms) = 0;
  virtual bool SendRequestWithMemory(const char* head, const void* body, uint32_t body_length,
                                     QB7Malloc* response_head, void* abort_event,
                                     void* completion_event, bool* done, uint32_t timeout_ms) = 0;
  // 8, 9, 10: `expected_size` 0 reads until the peer closes.
  virtual bool ReceiveToFile(const char* path, uint32_t expected_size, void* abort_event,
                             void* completion_event, bool* done, uint32_t timeout_ms) = 0;
  virtual bool ReceiveToMemory(QB7Malloc* memory, uint32_t expected_size, void* abort_event,
                               void* completion_event, bool* done, uint32_t timeout_ms) = 0;
  virtual bool ReceiveToFileObject(QB7File* file, uint32_t expected_size, void* abort_event,
                                   void* completion_event, bool* done, uint32_t timeout_ms) = 0;
  virtual void Disconnect() = 0;  // 11
  // 12: ends the object whatever its count (the last slot of the table; callers use Destroy).
  virtual void DeleteObject() = 0;
  // 13, after the table's slots: the host name that the next client TLS handshake checks the
  // server's certificate against (and names to the server). Through a proxy's tunnel that is the
  // target, not the proxy that was connected to. Null or empty: the host of the last connect.
  // Kept until disconnect; set it between operations.
  virtual void SetTlsHostName(const char* host) = 0;

 protected:
  ~QB7Http() = default;
};

// FTP download in active mode. Accepts "QB7Ftp", "QB7Base" and "QB7LastError".
class QB7Ftp : public QB7Base {
 public:
  virtual bool Connect(const char* host, uint16_t port, const char* local_address,
                       uint16_t local_port, void* abort_event, void* completion_event, bool* done,
                       uint32_t timeout_ms) = 0;  // 2
  virtual bool Login(const char* user, const char* password, void* abort_event,
                     void* completion_event, bool* done, uint32_t timeout_ms) = 0;  // 3
  // 4, 5, 6: `expected_size` 0 reads until the server closes the data connection.
  virtual bool RetrieveToFile(const char* remote_path, const char* path, uint32_t expected_size,
                              void* abort_event, void* completion_event, bool* done,
                              uint32_t timeout_ms) = 0;
  virtual bool RetrieveToMemory(const char* remote_path, QB7Malloc* memory,
                                uint32_t expected_size, void* abort_event,
                                void* completion_event, bool* done, uint32_t timeout_ms) = 0;
  virtual bool RetrieveToFileObject(const char* remote_path, QB7File* file,
                                    uint32_t expected_size, void* abort_event,
                                    void* completion_event, bool* done, uint32_t timeout_ms) = 0;
  virtual void Disconnect() = 0;    // 7
  virtual void DeleteObject() = 0;  // 8: as QB7Http's slot 12

 protected:
  ~QB7Ftp() = default;
};

// Dial-up connections. Accepts "QB7Ras" and "QB7Base".
class QB7Ras : public QB7Base {
 public:
  virtual const char* CurrentEntry() = 0;  // 2: null when not connected
  virtual bool HasConnection() = 0;        // 3
  // 4: with a completion event the dial runs on and the event tells its end.
  virtual bool Dial(const char* entry, const char* user, const char* password,
                    void* abort_event, void* completion_event) = 0;
  virtual bool IsConnected() = 0;                                   // 5
  virtual uint32_t IpAddress(char* buffer, uint32_t size) = 0;      // 6: 16 for a null buffer
  virtual bool HangUp() = 0;                                        // 7
  virtual bool FindConnection(const char* entry) = 0;               // 8
  virtual uint32_t EntryIpAddress(const char* entry, char* buffer, uint32_t size) = 0;  // 9
  virtual void DeleteObject() = 0;  // 10: as QB7Http's slot 12
  // 11, added after the last slot: the names of the entries that can be dialled, each followed
  // by a zero byte, as many whole names as fit in `size`; answers the bytes all names need.
  virtual uint32_t EntryNames(char* buffer, uint32_t size) = 0;

 protected:
  ~QB7Ras() = default;
};

// ---- Picture plug-ins (qb7pic, extpic) --------------------------------------------------------
// Both picture plug-ins implement these two interfaces with these tables.

// The handle of a movable global memory block (platform/global_memory.h declares the same type
// under the same guard, with the functions that allocate, lock and free it).
#ifndef OVALIN_HGLOBAL_DEFINED
#define OVALIN_HGLOBAL_DEFINED
typedef struct OvalinGlobalBlock* HGLOBAL;
#endif

namespace platform {
class DrawTarget;  // platform/draw_target.h
struct Rect;
}  // namespace platform

// A picture codec holding one picture as a packed device-independent bitmap. Accepts
// "QB7Picture" and "QB7Base"; its object also answers "QB7EnumPicType" and "QB7LastError".
// Operations that answer a bool set the last error (0 after success).
class QB7Picture : public QB7Base {
 public:
  virtual bool LoadFile(const char* path) = 0;                            // 2
  virtual bool LoadMemory(const void* data, uint32_t length) = 0;         // 3
  // 4: type 0 BMP; 1 or any negative JPEG; any other type writes nothing and answers true.
  virtual bool SaveFile(const char* path, int32_t type) = 0;
  // 5: *out_block (owned by the caller) and *out_size receive the file image.
  virtual bool SaveMemory(HGLOBAL* out_block, uint32_t* out_size, int32_t type) = 0;
  virtual bool SetDIB(HGLOBAL packed_bitmap) = 0;                         // 6: keeps its own copy
  virtual HGLOBAL GetDIB() = 0;                // 7: a new copy owned by the caller, or null
  virtual int32_t GetPictureType() = 0;        // 8: the type index of the loaded picture
  virtual int32_t GetWidth() = 0;              // 9
  virtual int32_t GetHeight() = 0;             // 10
  virtual int32_t GetBitCount() = 0;           // 11
  virtual bool Resize(int32_t width, int32_t height) = 0;                 // 12
  virtual bool ChangeBitCount(int32_t bit_count, int32_t option) = 0;     // 13
  virtual bool Draw(platform::DrawTarget* target, const platform::Rect* rect) = 0;  // 14
  // 15: answers the previous callback (neither is owned).
  virtual QB7ProgressCall* SetProgressCall(QB7ProgressCall* progress) = 0;
  virtual int32_t GetRevision() = 0;           // 16

 protected:
  ~QB7Picture() = default;
};

// The picture types of a picture plug-in, by index. Accepts "QB7EnumPicType".
class QB7EnumPicType : public QB7Base {
 public:
  // 2: with size 0 the name's length including its NUL; otherwise copies at most size - 1
  // characters and a NUL and answers the number copied.
  virtual int32_t GetTypeName(int32_t index, char* buffer, int32_t size) = 0;
  virtual int32_t GetTypeCount() = 0;                                      // 3
  virtual int32_t GetFileType(const char* path) = 0;                       // 4: index or < 0
  virtual int32_t GetMemoryType(const void* data, uint32_t length) = 0;    // 5: index or < 0

 protected:
  ~QB7EnumPicType() = default;
};

// The two exports of every plug-in module.
extern "C" {
// 0 on success; -2 unknown class (or the object refuses the class name as an interface name);
// -1 out of memory or construction failed; -6 the library refuses new objects.
typedef int (*QB7CreateObjectFunc)(const char* class_name, QB7Base** out);
// true when no object of the library is alive.
typedef bool (*QB7CanUnloadNowFunc)();
}

// Holds one reference to an interface and gives it back with Destroy.
template <class T>
class QB7Ptr {
 public:
  QB7Ptr() = default;
  explicit QB7Ptr(T* p) : p_(p) {}
  ~QB7Ptr() { reset(); }
  QB7Ptr(QB7Ptr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  QB7Ptr& operator=(QB7Ptr&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = other.p_;
      other.p_ = nullptr;
    }
    return *this;
  }
  QB7Ptr(const QB7Ptr&) = delete;
  QB7Ptr& operator=(const QB7Ptr&) = delete;

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives up the held reference and takes over `p`'s.
  void reset(T* p = nullptr) {
    T* old = p_;
    p_ = p;
    if (old) old->Destroy();
  }
  // For out-parameters of creating calls: gives up the held reference first.
  T** out() {
    reset();
    return &p_;
  }
  void** out_void() { return reinterpret_cast<void**>(out()); }
  T* release() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }

 private:
  T* p_ = nullptr;
};

#define QB7_CREATE_OBJECT_EXPORT "qb7_create_object"
#define QB7_CAN_UNLOADNOW_EXPORT "qb7_can_unloadnow"

#endif  // OVALIN_PLUGIN_QB7_INTERFACES_H_
