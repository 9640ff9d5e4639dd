// The calling thread's last error, in the system's numbering: set by the kernel objects, the
// sockets and the plug-ins, read by whoever reports the failure.
#ifndef OVALIN_PLATFORM_LAST_ERROR_H_
#define OVALIN_PLATFORM_LAST_ERROR_H_

#include <cstdint>

namespace platform {

// Thread last error, in the system's numbering.
uint32_t GetLastError();
void SetLastError(uint32_t error);

inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorFileNotFound = 2;        // no object of that name
inline constexpr uint32_t kErrorAccessDenied = 5;        // the namespace belongs to someone else
inline constexpr uint32_t kErrorInvalidHandle = 6;       // bad handle, or a name of another kind
inline constexpr uint32_t kErrorNotEnoughMemory = 8;     // memory, a table or /dev/shm is full
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorBufferOverflow = 111;    // name longer than kMaxObjectNameLength
inline constexpr uint32_t kErrorInvalidEventCount = 151;
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorNotOwner = 288;          // release of a mutex not owned
inline constexpr uint32_t kErrorTooManyPosts = 298;      // semaphore beyond its maximum
inline constexpr uint32_t kErrorNoSystemResources = 1450;  // the namespace cannot be used

}  // namespace platform

#endif  // OVALIN_PLATFORM_LAST_ERROR_H_
