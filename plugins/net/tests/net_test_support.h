// Support for the network tests: peer processes on 127.0.0.1 (Python's http.server, a real
// FTP server, scripted peers, openssl s_server), a loopback peer driven by the test itself,
// certificates made for the run, and small plug-in objects (a file object, a memory block).
// Temporary folders and whole files come from test_support/files.h.
#ifndef OVALIN_PLUGINS_NET_TESTS_NET_TEST_SUPPORT_H_
#define OVALIN_PLUGINS_NET_TESTS_NET_TEST_SUPPORT_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel_objects.h"
#include "platform/socket.h"
#include "plugin/qb7_interfaces.h"
#include "plugin/qb7_objects.h"
#include "test_support/files.h"

namespace net_test {

// A temporary folder of the network tests, removed with everything in it at the end.
class TempDir : public test_support::TempFolder {
 public:
  TempDir() : test_support::TempFolder("qb7net-test") {}
};

// `size` bytes of a repeating pattern, so that a shifted or dropped byte shows.
std::string Pattern(size_t size);

// A child process that prints a line "PORT <n>" (or openssl's "ACCEPT 127.0.0.1:<n>") once it
// listens. Stopped (terminated and reaped) when destroyed.
class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Starts the command and waits (at most 15 s) for its port line. False with a message when it
  // did not come.
  // `folder`, when not empty, is the child's working folder.
  bool Start(const std::vector<std::string>& argv, std::string* message,
             const std::string& folder = std::string());
  void Stop();
  uint16_t port() const { return port_; }
  // What the process wrote besides the port line, read so far.
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  uint16_t port_ = 0;
  std::string output_;
};

// The Python peers of peers.py: "http", "ftp" or "script" with their arguments.
std::vector<std::string> PythonPeer(const std::vector<std::string>& args);

// Certificates for the TLS tests, made with the openssl tool in a folder of their own:
// ca.pem (the trusted authority), server.pem (+ key) for localhost and 127.0.0.1 signed by it,
// self.pem (+ key) self-signed for localhost, other.pem (+ key) signed by the authority for
// another host name only, named.pem (+ key) signed by the authority for the name localhost only
// (no address).
bool MakeCertificates(const std::string& folder, std::string* message);

// A TCP peer on 127.0.0.1 that the test drives itself (non-blocking sockets, waits bounded to a
// few seconds).
class LoopbackPeer {
 public:
  LoopbackPeer();
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  // Listens with `backlog` (0 keeps the accept queue to one connection).
  bool Listen(int backlog = 8);
  uint16_t port() const { return port_; }
  platform::SocketHandle listener() const { return listener_; }
  // Accepts the next connection (waiting up to 5 s); -1 when none came.
  platform::SocketHandle Accept();
  static bool SendAll(platform::SocketHandle socket, const std::string& data);
  // Reads until `count` bytes arrived, the peer closed, or 5 s passed.
  static std::string Receive(platform::SocketHandle socket, size_t count);
  // Closes a socket that Accept gave (it is not closed again at the end).
  void CloseAccepted(platform::SocketHandle socket);
  // A client socket connected (or connecting) to `port`; the caller closes it.
  static platform::SocketHandle ConnectTo(uint16_t port);
  static void Close(platform::SocketHandle socket);

 private:
  platform::SocketHandle listener_ = platform::kInvalidSocket;
  std::vector<platform::SocketHandle> accepted_;
  uint16_t port_ = 0;
};

// A file object over an in-memory string; Write fails with `fail_error` once `fail_after` bytes
// were written.
class MemoryFile final : public qb7::Object<QB7File> {
 public:
  explicit MemoryFile(qb7::Lifetime lifetime) : Object(lifetime) {}
  bool QueryInterface(const char* name, QB7Base** out) override {
    return Answer(name, out, {{"QB7File", this}});
  }
  int Open(const char*, uint32_t) override { return open_ = true; }
  void Close() override {
    open_ = false;
    ++close_count;
  }
  int IsOpen() override { return open_; }
  const char* GetPath() override { return nullptr; }
  uint32_t Read(void*, uint32_t) override { return 0; }
  uint32_t Write(void* buffer, uint32_t count) override;
  int32_t Seek(int32_t, uint32_t) override { return 0; }
  uint32_t GetLength() override { return static_cast<uint32_t>(contents.size()); }
  int SetLength(uint32_t) override { return 0; }
  int Flush() override { return 1; }
  int GetFileTime(FILETIME*, FILETIME*, FILETIME*) override { return 0; }
  int SetFileTime(FILETIME*, FILETIME*, FILETIME*) override { return 0; }
  Error GetLastError() override { return error_; }

  std::string contents;
  size_t fail_after = SIZE_MAX;
  Error fail_error = diskFull;
  int close_count = 0;

 private:
  bool open_ = true;
  Error error_ = none;
};

// Signals `event` after `delay_ms` on a thread of its own; joined when destroyed.
class DelayedSignal {
 public:
  DelayedSignal(platform::Handle event, uint32_t delay_ms);
  ~DelayedSignal() { thread_.join(); }

 private:
  std::thread thread_;
};

}  // namespace net_test

#endif  // OVALIN_PLUGINS_NET_TESTS_NET_TEST_SUPPORT_H_
