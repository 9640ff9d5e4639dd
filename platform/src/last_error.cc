#include "platform/last_error.h"

namespace platform {
namespace {
// Initial-exec: set by every operation; the platform library is always loaded with the program.
__attribute__((tls_model("initial-exec"))) thread_local uint32_t t_last_error = 0;
}  // namespace

uint32_t GetLastError() { return t_last_error; }
void SetLastError(uint32_t error) { t_last_error = error; }

}  // namespace platform
