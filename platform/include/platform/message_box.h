// The system's message boxes. The desktop program installs the function that shows them; until
// then (and in programs without windows) the text goes to standard error. Tests install their
// own function to see what would have been shown.
#ifndef OVALIN_PLATFORM_MESSAGE_BOX_H_
#define OVALIN_PLATFORM_MESSAGE_BOX_H_

#include <cstdint>

namespace platform {

// Style bits of a message box, in the system's numbering.
inline constexpr uint32_t kMessageBoxOk = 0x00000000;
inline constexpr uint32_t kMessageBoxIconError = 0x00000010;
inline constexpr uint32_t kMessageBoxIconWarning = 0x00000030;
inline constexpr uint32_t kMessageBoxSystemModal = 0x00001000;

// Answer of a box closed with its OK button.
inline constexpr int kMessageBoxAnswerOk = 1;

// Shows `text` captioned `caption` (system text, CP932) with the style bits; answers the button
// that closed it.
using MessageBoxFunction = int (*)(const char* text, const char* caption, uint32_t style);

// Installs the function that shows message boxes (null: back to standard error). Thread-safe.
void SetMessageBoxFunction(MessageBoxFunction function);

// Shows a message box through the installed function; without one writes the caption and the
// text (as UTF-8) to standard error and answers kMessageBoxAnswerOk.
int MessageBox(const char* text, const char* caption, uint32_t style);

}  // namespace platform

#endif  // OVALIN_PLATFORM_MESSAGE_BOX_H_
