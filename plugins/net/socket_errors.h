// Texts for socket error codes, for a program that shows them to the user: each is the code's
// name, a colon, a blank and a description.
#ifndef OVALIN_PLUGINS_NET_SOCKET_ERRORS_H_
#define OVALIN_PLUGINS_NET_SOCKET_ERRORS_H_

#include <cstdint>
#include <string>

namespace qb7net {

// Codes of a refused server certificate (the trust codes of the system's certificate checks).
inline constexpr int32_t kCertErrorExpired = static_cast<int32_t>(0x800B0101);
inline constexpr int32_t kCertErrorUntrustedRoot = static_cast<int32_t>(0x800B0109);
inline constexpr int32_t kCertErrorChaining = static_cast<int32_t>(0x800B010A);
inline constexpr int32_t kCertErrorNameMismatch = static_cast<int32_t>(0x800B010F);
inline constexpr int32_t kCertErrorOther = static_cast<int32_t>(0x800B010B);

// The text of `code` as system text (CP932); empty for a code with no text.
std::string SocketErrorText(int32_t code);

}  // namespace qb7net

#endif  // OVALIN_PLUGINS_NET_SOCKET_ERRORS_H_
