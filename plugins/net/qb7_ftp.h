// QB7Ftp: downloads one file over FTP in active mode (connect, log in, retrieve into a file, a
// memory block or a file object), with the operation model of QB7Http.
#ifndef OVALIN_PLUGINS_NET_QB7_FTP_H_
#define OVALIN_PLUGINS_NET_QB7_FTP_H_

#include <cstdint>
#include <initializer_list>
#include <string>

#include "plugin/qb7_interfaces.h"
#include "plugin/qb7_objects.h"
#include "qb7_socket.h"
#include "transport.h"

namespace qb7net {

class CQB7Ftp final : public qb7::Object<QB7Ftp>, public Transport {
 public:
  explicit CQB7Ftp(qb7::Lifetime lifetime);
  ~CQB7Ftp() override;

  bool QueryInterface(const char* name, QB7Base** out) override;
  bool Connect(const char* host, uint16_t port, const char* local_address, uint16_t local_port,
               void* abort_event, void* completion_event, bool* done, uint32_t timeout_ms) override;
  bool Login(const char* user, const char* password, void* abort_event, void* completion_event,
             bool* done, uint32_t timeout_ms) override;
  bool RetrieveToFile(const char* remote_path, const char* path, uint32_t expected_size,
                      void* abort_event, void* completion_event, bool* done,
                      uint32_t timeout_ms) override;
  bool RetrieveToMemory(const char* remote_path, QB7Malloc* memory, uint32_t expected_size,
                        void* abort_event, void* completion_event, bool* done,
                        uint32_t timeout_ms) override;
  bool RetrieveToFileObject(const char* remote_path, QB7File* file, uint32_t expected_size,
                            void* abort_event, void* completion_event, bool* done,
                            uint32_t timeout_ms) override;
  void Disconnect() override;
  void DeleteObject() override;

  // The longest control reply accepted, all lines together.
  static constexpr size_t kMaxReplyLength = 64 * 1024;

 private:
  enum Kind { kConnect = 1, kLogin = 2, kRetrieve = 3 };

  bool Run(int kind) override;
  void DisconnectAll() override { Disconnect(); }
  void ClearArguments() override;
  bool StartRetrieve(const char* remote_path, const ReceiveTarget& target, void* abort_event,
                     void* completion_event, bool* done, uint32_t timeout_ms);

  bool RunConnect();
  bool RunLogin();
  bool RunRetrieve();
  // Sends one command line. 0 or the error.
  int32_t SendCommand(const std::string& line);
  // Reads one reply (all its lines) and answers its code; 0 when it could not be read (the
  // error is then the last error) or its first line is shorter than 3 characters.
  int ReadReply();
  // Sends a command and reads its reply; true when the code is one of `expected`.
  bool Command(const std::string& line, std::initializer_list<int> expected);

  LastErrorPart<CQB7Ftp> last_error_part_{this};
  QB7Socket data_socket_;

  std::string user_;
  std::string password_;
  std::string remote_path_;
  ReceiveTarget target_;
  bool transfer_ok_ = false;
};

}  // namespace qb7net

#endif  // OVALIN_PLUGINS_NET_QB7_FTP_H_
