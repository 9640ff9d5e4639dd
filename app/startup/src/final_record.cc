/*
 * Reads and writes the FinalRecord section of the user's ini: the skin, ipf and layout texts, the
 * window position and flags, the tab order and the first tab. The tab order is stored as one text
 * in which every name is followed by ';'. JoinTabOrder builds that text and SplitTabOrder takes it
 * apart again.
 */
#include "startup/final_record.h"

#include "platform/profile.h"

namespace ovalin {
namespace {

// Cuts over-long values to kFinalRecordTextMax bytes; the test reads 300 bytes back as 259.
std::string ReadText(std::string_view ini, const char* key) {
  std::string value = platform::GetProfileString(ini, kFinalRecordSection, key, "");
  if (value.size() > kFinalRecordTextMax) value.resize(kFinalRecordTextMax);
  return value;
}

int32_t ReadInt(std::string_view ini, const char* key, int32_t fallback) {
  return platform::GetProfileInt(ini, kFinalRecordSection, key, fallback);
}

}  // namespace

std::string JoinTabOrder(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    text += name;
    text += ';';
  }
  return text;
}

// Empty pieces are dropped and the last ';' is optional: ";;a;;" and "a" both give {"a"}.
std::vector<std::string> SplitTabOrder(std::string_view text) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) names.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

void ReadFinalRecord(std::string_view user_ini, FinalRecord* record) {
  record->skin = ReadText(user_ini, "Skin");
  record->ipf = ReadText(user_ini, "Ipf");
  record->layout = ReadText(user_ini, "Layout");
  // Missing position keys give -1 and a missing TopMost gives 1, whatever the record held.
  // Minimize, DisableCategory and FirstTab fall back to the record's own values instead.
  record->window_x = ReadInt(user_ini, "WindowPosX", -1);
  record->window_y = ReadInt(user_ini, "WindowPosY", -1);
  record->top_most = ReadInt(user_ini, "TopMost", 1);
  record->minimize = ReadInt(user_ini, "Minimize", record->minimize);
  record->disable_category = ReadInt(user_ini, "DisableCategory", record->disable_category);
  std::string order = platform::GetProfileString(user_ini, kFinalRecordSection, "TabOrder", "");
  if (order.size() > kTabOrderMax) {
    order.resize(kTabOrderMax);
    // Keep whole names only: the cut must not invent a tab with half a name.
    const size_t last = order.rfind(';');
    // If no ';' falls within the cut, the order reads as empty.
    order.resize(last == std::string::npos ? 0 : last + 1);
  }
  record->tab_order = SplitTabOrder(order);
  record->first_tab = ReadInt(user_ini, "FirstTab", record->first_tab);
}

bool WriteFinalRecord(std::string_view user_ini, const FinalRecord& record) {
  auto text = [&](const char* key, std::string_view value) {
    return platform::WriteProfileString(user_ini, kFinalRecordSection, key, value);
  };
  auto number = [&](const char* key, int32_t value) {
    return platform::WriteProfileInt(user_ini, kFinalRecordSection, key, value);
  };
  // The && chain stops at the first failed write, so keys before it may already be written when
  // false is returned.
  return text("Skin", record.skin) && text("Ipf", record.ipf) && text("Layout", record.layout) &&
         number("WindowPosX", record.window_x) && number("WindowPosY", record.window_y) &&
         number("TopMost", record.top_most) && number("Minimize", record.minimize) &&
         number("DisableCategory", record.disable_category) &&
         text("TabOrder", JoinTabOrder(record.tab_order)) && number("FirstTab", record.first_tab);
}

}  // namespace ovalin
