// What the user is told when a network operation fails.
#ifndef OVALIN_DB_ONLINE_NET_ERRORS_H_
#define OVALIN_DB_ONLINE_NET_ERRORS_H_

#include <cstdint>
#include <string>

#include "plugin/qb7_interfaces.h"
#include "qb7db/qb7db_export.h"

// The system's two error callbacks: they show the transport's error code in a message box,
// except 10004 (a cancelled call). The first is for resource requests and FTP, the second for
// requests to the online service.
QB7DB_EXPORT void QB7ResourceNetError(QB7LastError* error);
QB7DB_EXPORT void QB7ServiceNetError(QB7LastError* error);

// The texts those callbacks show for `code` (system text).
QB7DB_EXPORT std::string QB7ResourceNetErrorText(int32_t code);
QB7DB_EXPORT std::string QB7ServiceNetErrorText(int32_t code);

// The caption of the system's message boxes.
QB7DB_EXPORT const char* QB7MessageCaption();

#endif  // OVALIN_DB_ONLINE_NET_ERRORS_H_
