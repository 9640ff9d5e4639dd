// The last-run record: section "FinalRecord" of User.ini in the user folder, read when the main
// window opens and written back, every key in this order, when it closes.
#ifndef OVALIN_APP_STARTUP_FINAL_RECORD_H_
#define OVALIN_APP_STARTUP_FINAL_RECORD_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ovalin {

inline constexpr char kFinalRecordSection[] = "FinalRecord";
inline constexpr char kUserIniName[] = "User.ini";
inline constexpr size_t kFinalRecordTextMax = 259;   // Skin, Ipf, Layout
inline constexpr size_t kTabOrderMax = 1151;

struct FinalRecord {
  std::string skin;
  std::string ipf;     // the tab that was selected
  std::string layout;  // "[LAYOUT_L]", "[LAYOUT_M]" or "[LAYOUT_S]"
  int32_t window_x = -1;  // -1: where the window system puts it
  int32_t window_y = -1;
  int32_t top_most = 1;
  int32_t minimize = 0;
  int32_t disable_category = 0;
  std::vector<std::string> tab_order;  // tab names in display order
  int32_t first_tab = 0;
};

// Reads the section into *record. Skin, Ipf, Layout, the window position and TopMost take their
// defaults when absent; Minimize, DisableCategory and FirstTab keep the values *record holds.
// Texts are cut at 259 bytes; TabOrder at 1151, where a name that the cut split is dropped.
void ReadFinalRecord(std::string_view user_ini, FinalRecord* record);

// Writes every key (integers in decimal; TabOrder as names each followed by ";"). Each value
// is written atomically. False when any write fails.
bool WriteFinalRecord(std::string_view user_ini, const FinalRecord& record);

// TabOrder text and back.
std::string JoinTabOrder(const std::vector<std::string>& names);
std::vector<std::string> SplitTabOrder(std::string_view text);

}  // namespace ovalin

#endif  // OVALIN_APP_STARTUP_FINAL_RECORD_H_
