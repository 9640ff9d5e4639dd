// QB7Http: the byte transport under the request layer. It connects (optionally through TLS),
// sends a request head and body, reads the response head up to its blank line without taking a
// byte of the body, and reads a body into memory, a file or a file object. It knows nothing of
// HTTP itself.
#ifndef OVALIN_PLUGINS_NET_QB7_HTTP_H_
#define OVALIN_PLUGINS_NET_QB7_HTTP_H_

#include <cstdint>
#include <optional>
#include <string>

#include "plugin/qb7_interfaces.h"
#include "plugin/qb7_objects.h"
#include "tls_session.h"
#include "transport.h"

namespace qb7net {

class CQB7Http final : public qb7::Object<QB7Http>, public Transport {
 public:
  explicit CQB7Http(qb7::Lifetime lifetime);
  ~CQB7Http() override;

  bool QueryInterface(const char* name, QB7Base** out) override;
  bool Connect(const char* host, uint16_t port, const char* local_address, uint16_t local_port,
               void* abort_event, void* completion_event, bool* done, uint32_t timeout_ms) override;
  bool StartClientTls(const char* trusted_file, const char* cert_key_file, void* abort_event,
                      void* completion_event, bool* done, uint32_t timeout_ms) override;
  bool StartServerTls(const char* trusted_file, const char* cert_key_file, void* abort_event,
                      void* completion_event, bool* done, uint32_t timeout_ms) override;
  bool SendRequest(const char* head, QB7Malloc* response_head, void* abort_event,
                   void* completion_event, bool* done, uint32_t timeout_ms) override;
  bool SendRequestWithFile(const char* head, const char* body_path, QB7Malloc* response_head,
                           void* abort_event, void* completion_event, bool* done,
                           uint32_t timeout_ms) override;
  bool SendRequestWithMemory(const char* head, const void* body, uint32_t body_length,
                             QB7Malloc* response_head, void* abort_event, void* completion_event,
                             bool* done, uint32_t timeout_ms) override;
  bool ReceiveToFile(const char* path, uint32_t expected_size, void* abort_event,
                     void* completion_event, bool* done, uint32_t timeout_ms) override;
  bool ReceiveToMemory(QB7Malloc* memory, uint32_t expected_size, void* abort_event,
                       void* completion_event, bool* done, uint32_t timeout_ms) override;
  bool ReceiveToFileObject(QB7File* file, uint32_t expected_size, void* abort_event,
                           void* completion_event, bool* done, uint32_t timeout_ms) override;
  void Disconnect() override;
  void DeleteObject() override;
  void SetTlsHostName(const char* host) override;

  // A head as it is sent: ended by a blank line.
  static std::string CompleteHead(const std::string& head);
  // A response head that grows beyond this without its blank line fails with 10040, so that a
  // peer cannot make the block grow without end.
  static constexpr uint32_t kMaxHeadLength = 1u << 20;

 private:
  enum Kind { kConnect = 1, kClientTls = 2, kServerTls = 3, kSendRequest = 4, kReceiveBody = 5 };

  bool Run(int kind) override;
  void DisconnectAll() override { Disconnect(); }
  void ClearArguments() override;
  bool StartTls(int kind, const char* trusted_file, const char* cert_key_file, void* abort_event,
                void* completion_event, bool* done, uint32_t timeout_ms);
  bool StartSend(const char* head, const char* body_path, const void* body, uint32_t body_length,
                 QB7Malloc* response_head, void* abort_event, void* completion_event, bool* done,
                 uint32_t timeout_ms);
  bool StartReceive(const ReceiveTarget& target, void* abort_event, void* completion_event,
                    bool* done, uint32_t timeout_ms);

  bool RunConnect();
  bool RunTls(TlsSession::Role role);
  bool Handshake(TlsSession::Role role);
  bool RunSendRequest();
  bool RunReceiveBody();
  int32_t ReceiveHead(Channel& channel, QB7Malloc* head);

  LastErrorPart<CQB7Http> last_error_part_{this};
  TlsSession tls_;

  // Arguments of the recorded operation.
  std::optional<std::string> trusted_file_;
  std::string cert_key_file_;
  std::string head_;
  std::optional<std::string> body_path_;
  const void* body_ = nullptr;
  uint32_t body_length_ = 0;
  QB7Malloc* response_head_ = nullptr;
  ReceiveTarget target_;
  // The name a client handshake verifies; empty: host_.
  std::string tls_host_;
};

}  // namespace qb7net

#endif  // OVALIN_PLUGINS_NET_QB7_HTTP_H_
