// Where a settings file lives. Every part that reads settings names its file ("qb7win.ini") the
// same way, so that all of them read the one file beside the program, whatever the current
// folder is.
#ifndef OVALIN_PLATFORM_SETTINGS_FILE_H_
#define OVALIN_PLATFORM_SETTINGS_FILE_H_

#include <string>
#include <string_view>

namespace platform {

// A name that starts with '/' is used as it is; any other name ("qb7win.ini", "./qb7win.ini",
// "sys/x.ini") is taken inside ProgramFolder(). '\' counts as '/'. "" for an empty name; the
// name as it is when the program folder cannot be found.
std::string SettingsFilePath(std::string_view name);

}  // namespace platform

#endif  // OVALIN_PLATFORM_SETTINGS_FILE_H_
