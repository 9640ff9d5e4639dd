#include "online/qb7_download.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "cache/cache_record.h"
#include "net_wait.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/url.h"
#include "platform/work_folder.h"
#include "plugin/qb7_objects.h"
#include "plugin/qb7_plugin.h"

namespace {

using platform::kInfinite;

constexpr uint32_t kBodyReadMode = platform::kModeRead | platform::kShareDenyNone;
constexpr uint32_t kBodyWriteMode = platform::kModeReadWrite | platform::kModeCreate |
                                    platform::kModeNoTruncate | platform::kShareDenyNone;

// Where the fetched resource goes: the caller's destination, or a working file of our own that
// is removed when the download ends.
class Target {
 public:
  ~Target() {
    if (owned_) platform::RemoveFile(path_);
  }
  bool Make(const char* destination) {
    if (destination != nullptr && *destination != '\0') {
      path_ = destination;
      return true;
    }
    const std::string folder = platform::PrivateWorkFolder();
    platform::File file;
    if (folder.empty() || !platform::CreateWorkFile(folder, "tmp", platform::kModeReadWrite,
                                                    &file, &path_))
      return false;
    owned_ = true;
    return true;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool owned_ = false;
};

// The item data blob stored beside the entry, loaded into `data` (left empty when there is none).
void LoadStoredItemData(CQB7Cache* cache, const char* url, CQB7Data* data,
                        platform::Handle abort_handle) {
  if (data == nullptr) return;
  std::vector<uint8_t> blob;
  uint32_t references = 0;
  if (cache->IsCacheFile(url, &references, &blob, abort_handle, kInfinite) && !blob.empty())
    data->Load(reinterpret_cast<const char*>(blob.data()), blob.size());
}

// The cached body copied out (deciphered) to the destination, or with none only a reference
// taken; either way the entry gains a reference. Nothing is written to the entry: the body is
// only read here.
uint32_t CopyOut(CQB7Cache* cache, const QB7DownloadRequest& request) {
  bool done;
  if (request.destination != nullptr && *request.destination != '\0') {
    done = cache->GetFile(request.url, request.destination, kBodyReadMode, 1,
                          request.abort_handle, kInfinite) != 0;
  } else {
    CQB7CacheFile body;
    done = cache->CreateFileA(request.url, &body, kBodyReadMode, 1, request.abort_handle,
                              kInfinite, nullptr) != 0;
  }
  if (done) LoadStoredItemData(cache, request.url, request.item_data, request.abort_handle);
  return done ? 1 : 0;
}

// The cached body's length and last-write time, for a conditional request; false when there is
// no cached body worth asking about.
bool CachedCopyOf(CQB7Cache* cache, const char* url, platform::Handle abort_handle,
                  QB7CachedCopy* copy) {
  CQB7CacheFile body;
  if (!cache->CreateFileA(url, &body, kBodyReadMode, 0, abort_handle, kInfinite, nullptr))
    return false;
  const uint32_t length = body.GetLength();
  FILETIME write{};
  if (length == 0 || length == 0xFFFFFFFFu || !body.GetFileTime(nullptr, nullptr, &write))
    return false;
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  platform::UnixFromFileTime(write, &seconds, &nanoseconds);
  copy->time = seconds;
  copy->length = length;
  return true;
}

void SetTimesFromHeader(const QB7HttpResponse& response, const std::string& path) {
  int64_t seconds = 0;
  if (!QB7ParseHttpDate(response.Field("LAST-MODIFIED").c_str(), &seconds)) return;
  const FILETIME time = platform::FileTimeFromUnix(seconds, 0);
  platform::File file;
  if (file.Open(path, platform::kModeReadWrite | platform::kShareDenyNone))
    file.SetTimes(nullptr, &time, &time);
}

enum class Fetch { kFailed, kFetched, kNotModified };

// The download's one abort handle (or none) as the exchanges' wait.
struct RequestWait {
  explicit RequestWait(platform::Handle abort_handle) : abort_handles{abort_handle} {
    if (abort_handle != nullptr) {
      wait.abort_count = 1;
      wait.abort_handles = abort_handles;
    }
  }
  RequestWait(const RequestWait&) = delete;
  RequestWait& operator=(const RequestWait&) = delete;

  platform::Handle abort_handles[1];
  QB7NetWait wait;
};

Fetch FetchHttp(const platform::UrlParts& parts, const QB7CachedCopy* cached,
                const QB7DownloadRequest& request, const std::string& path) {
  QB7Ptr<QB7Http> http;
  if (QB7CreateClassObject(nullptr, "QB7Http", http.out_void()) != 0 || !http.get())
    return Fetch::kFailed;
  const RequestWait request_wait(request.abort_handle);
  const QB7NetWait& wait = request_wait.wait;
  QB7HttpResponse response;
  const int32_t status = QB7HttpResourceRequest(
      http.get(), parts.scheme == platform::UrlScheme::kHttps, parts.host.c_str(), parts.port,
      parts.path.c_str(), cached, request.settings_file, wait, request.on_error, &response);
  if (status == 304) return cached != nullptr ? Fetch::kNotModified : Fetch::kFailed;
  if (status != 200) return Fetch::kFailed;

  // A length was announced: anything shorter is a peer that closed early, never a whole body.
  // None announced: read until the peer closes, and nothing at all is no resource.
  const bool announced = response.Has("CONTENT-LENGTH");
  const std::string length_text = response.Field("CONTENT-LENGTH");
  char* end = nullptr;
  const unsigned long long length = std::strtoull(length_text.c_str(), &end, 10);
  if (announced && (length_text.empty() || *end != '\0' || length > 0xFFFFFFFFull)) {
    http->Disconnect();
    return Fetch::kFailed;
  }
  const uint32_t send_recv = QB7ReadNetSettings(request.settings_file).send_recv_timeout_ms;
  bool received = true;
  if (!announced || length > 0) {
    qb7online::Waiter waiter(wait);
    received = waiter.Init() &&
               waiter.Run([&](platform::Handle cancel, platform::Handle completion, bool* done) {
                 return http->ReceiveToFile(path.c_str(), static_cast<uint32_t>(length), cancel,
                                            completion, done, send_recv);
               }) == qb7online::Outcome::kDone;
  }
  http->Disconnect();
  if (!received) return Fetch::kFailed;
  platform::File file;
  if (!file.Open(path, platform::kModeReadWrite | platform::kModeCreate |
                           platform::kModeNoTruncate | platform::kShareDenyNone))
    return Fetch::kFailed;
  const int64_t got = file.Length();
  if (announced ? got != static_cast<int64_t>(length) : got <= 0) return Fetch::kFailed;
  file.Close();
  SetTimesFromHeader(response, path);
  return Fetch::kFetched;
}

Fetch FetchFtp(const platform::UrlParts& parts, const QB7DownloadRequest& request,
               const std::string& path) {
  // The server's path is relative to the login folder: one leading '/' goes.
  const std::string remote = parts.path.size() > 1 ? parts.path.substr(1) : std::string();
  if (remote.empty()) return Fetch::kFailed;
  QB7Ptr<QB7Ftp> ftp;
  if (QB7CreateClassObject(nullptr, "QB7Ftp", ftp.out_void()) != 0 || !ftp.get())
    return Fetch::kFailed;
  const RequestWait request_wait(request.abort_handle);
  const QB7NetWait& wait = request_wait.wait;
  // A URL without a user logs in anonymously rather than sending an empty user name.
  const bool anonymous = parts.user.empty();
  if (QB7FtpSessionStart(ftp.get(), parts.host.c_str(), parts.port,
                         anonymous ? "anonymous" : parts.user.c_str(),
                         anonymous ? "guest@" : parts.password.c_str(), request.settings_file,
                         wait, request.on_error) != 1)
    return Fetch::kFailed;
  const uint32_t send_recv = QB7ReadNetSettings(request.settings_file).send_recv_timeout_ms;
  qb7online::Waiter waiter(wait);
  const bool received =
      waiter.Init() &&
      waiter.Run([&](platform::Handle cancel, platform::Handle completion, bool* done) {
        return ftp->RetrieveToFile(remote.c_str(), path.c_str(), 0, cancel, completion, done,
                                   send_recv);
      }) == qb7online::Outcome::kDone;
  ftp->Disconnect();
  return received ? Fetch::kFetched : Fetch::kFailed;
}

Fetch CopyLocalFile(const std::string& source, const std::string& path) {
  platform::File in;
  platform::File out;
  if (!in.Open(source, platform::kModeRead | platform::kShareDenyWrite) ||
      !out.Open(path, platform::kModeReadWrite | platform::kModeCreate | platform::kShareDenyNone))
    return Fetch::kFailed;
  std::vector<uint8_t> block(64 * 1024);
  for (;;) {
    const uint32_t count = in.Read(block.data(), static_cast<uint32_t>(block.size()));
    if (count == 0) break;
    if (!out.Write(block.data(), count)) return Fetch::kFailed;
  }
  if (in.Position() != in.Length()) return Fetch::kFailed;
  FILETIME write{};
  if (in.GetTimes(nullptr, nullptr, &write)) out.SetTimes(nullptr, &write, &write);
  return Fetch::kFetched;
}

}  // namespace

uint32_t QB7Download(CQB7Cache* cache, const QB7DownloadRequest& request) {
  if (cache == nullptr || request.url == nullptr || !QB7CacheUrlAccepted(request.url) ||
      !cache->IsInit())
    return 0;
  if (request.item_data != nullptr) request.item_data->Free();
  // The service-only modes complete items through the content service, which this does not
  // reach yet: they fail rather than fetch as an unconditional download would.
  if (request.mode == kQB7DownloadServiceCommand || request.mode == kQB7DownloadService) return 0;
  platform::UrlParts parts;
  if (!platform::SplitUrl(request.url, &parts)) return 0;

  uint32_t references = 0;
  const bool cached =
      cache->IsCacheFile(request.url, &references, nullptr, request.abort_handle, kInfinite) != 0;
  if (cached && request.only_if_new) return 0;
  if (request.mode == kQB7DownloadCachedCopy || request.mode == kQB7DownloadCacheOnly) {
    if (cached) return CopyOut(cache, request);
    if (request.mode == kQB7DownloadCacheOnly) return 0;
  }

  Target target;
  if (!target.Make(request.destination)) return 0;
  QB7CachedCopy copy;
  const bool conditional = cached && request.mode == kQB7DownloadConditional &&
                           CachedCopyOf(cache, request.url, request.abort_handle, &copy);
  Fetch fetch;
  if (parts.scheme == platform::UrlScheme::kFile)
    fetch = CopyLocalFile(parts.path, target.path());
  else if (parts.scheme == platform::UrlScheme::kFtp)
    fetch = FetchFtp(parts, request, target.path());
  else
    fetch = FetchHttp(parts, conditional ? &copy : nullptr, request, target.path());
  if (fetch == Fetch::kFailed) return 0;
  // Not modified: the cached body stands; with no destination there is nothing to hand over.
  if (fetch == Fetch::kNotModified) {
    if (request.destination == nullptr || *request.destination == '\0') return 0;
    return CopyOut(cache, request);
  }

  // The body is filed whole (PutFile replaces it only once the copy is complete), then its item
  // data; a failure there gives the reference back.
  CQB7Data data;
  data.Load(target.path().c_str());
  if (!cache->PutFile(request.url, target.path().c_str(), kBodyWriteMode, 1,
                      request.abort_handle, kInfinite))
    return 0;
  std::vector<uint8_t> blob;
  if (data.IsLoad()) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.GetQB7Data());
    blob.assign(bytes, bytes + data.GetLength());
  }
  if (!cache->SetQB7Data(request.url, &blob, request.abort_handle, kInfinite)) {
    cache->DeleteFileA(request.url, nullptr, kInfinite, nullptr);
    return 0;
  }
  if (request.item_data != nullptr && data.IsLoad())
    request.item_data->Load(data.GetQB7Data(), data.GetLength());
  return 1;
}
