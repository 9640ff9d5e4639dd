// The network plug-in module: the classes QB7Http and QB7Ftp over the socket layer. The
// process's socket event service stops its thread when the module is unloaded.
#include "plugin/qb7_interfaces.h"
#include "plugin/qb7_objects.h"
#include "qb7_ftp.h"
#include "qb7_http.h"
#include "transport.h"

extern "C" {

__attribute__((visibility("default"))) int qb7_create_object(const char* class_name,
                                                             QB7Base** out) {
  if (qb7::NameIs(class_name, "QB7Http")) {
    return qb7::CreateObject<qb7net::CQB7Http>(class_name, out);
  }
  if (qb7::NameIs(class_name, "QB7Ftp")) {
    return qb7::CreateObject<qb7net::CQB7Ftp>(class_name, out);
  }
  if (out != nullptr) *out = nullptr;
  return -2;
}

__attribute__((visibility("default"))) bool qb7_can_unloadnow() {
  return qb7net::NetLiveObjects().CanUnloadNow();
}

}  // extern "C"
