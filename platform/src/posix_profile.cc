// Profile (INI) files. A file is kept as its lines with their own line endings, so a write
// changes only the lines it must and every other byte stays as it was.
#include "platform/profile.h"

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cp932_names.h"
#include "file_util.h"
#include "native_path.h"

namespace platform {
namespace {

using internal::EqualsIgnoringAsciiCase;

constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Blanks and tabs are below 0x40, so they are never a CP932 trail byte.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view Unquote(std::string_view s) {
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    return s.substr(1, s.size() - 2);
  }
  return s;
}

enum class LineKind { kOther, kSection, kKey };

struct LineInfo {
  LineKind kind = LineKind::kOther;
  std::string_view name;  // a section's or key's name, trimmed
  size_t value_offset = 0;  // a key line: where the value starts (after '=' and blanks)
  std::string_view value;  // a key line: the value as read (trimmed, unquoted)
};

// Comments (';'), blank lines, a '[' without its ']' and text without '=' are kept but mean
// nothing.
LineInfo Classify(std::string_view text) {
  LineInfo info;
  size_t start = 0;
  while (start < text.size() && IsBlank(text[start])) ++start;
  if (start == text.size() || text[start] == ';') return info;
  if (text[start] == '[') {
    size_t close = internal::FindCp932Char(text, ']', start + 1);
    if (close == std::string_view::npos) return info;
    info.kind = LineKind::kSection;
    info.name = TrimBlanks(text.substr(start + 1, close - start - 1));
    return info;
  }
  size_t equals = text.find('=', start);  // '=' is never a CP932 trail byte
  if (equals == std::string_view::npos) return info;
  info.kind = LineKind::kKey;
  info.name = TrimBlanks(text.substr(start, equals - start));
  size_t value = equals + 1;
  while (value < text.size() && IsBlank(text[value])) ++value;
  info.value_offset = value;
  info.value = Unquote(TrimBlanks(text.substr(value)));
  return info;
}

struct Line {
  std::string text;
  std::string eol;  // "\n", "\r\n", or empty on a last line without one
};

class ProfileText {
 public:
  explicit ProfileText(std::string_view contents) {
    size_t pos = 0;
    while (pos < contents.size()) {
      size_t newline = contents.find('\n', pos);
      Line line;
      if (newline == std::string_view::npos) {
        line.text.assign(contents.substr(pos));
        if (!line.text.empty() && line.text.back() == '\r') {
          line.text.pop_back();
          line.eol = "\r";
        }
        pos = contents.size();
      } else {
        line.text.assign(contents.substr(pos, newline - pos));
        line.eol = "\n";
        if (!line.text.empty() && line.text.back() == '\r') {
          line.text.pop_back();
          line.eol = "\r\n";
        }
        pos = newline + 1;
      }
      lines_.push_back(std::move(line));
    }
    for (const Line& line : lines_) {
      if (line.eol == "\n" || line.eol == "\r\n") {
        newline_ = line.eol;
        break;
      }
    }
  }

  std::string Serialize() const {
    std::string out;
    for (const Line& line : lines_) {
      out += line.text;
      out += line.eol;
    }
    return out;
  }

  // The first section of that name; later ones of the same name are shadowed.
  std::optional<size_t> FindSection(std::string_view section) const {
    for (size_t i = 0; i < lines_.size(); ++i) {
      LineInfo info = Classify(lines_[i].text);
      if (info.kind == LineKind::kSection && EqualsIgnoringAsciiCase(info.name, section)) return i;
    }
    return std::nullopt;
  }

  // The line after the last line of the section whose header is at `header`.
  size_t SectionEnd(size_t header) const {
    size_t i = header + 1;
    while (i < lines_.size() && Classify(lines_[i].text).kind != LineKind::kSection) ++i;
    return i;
  }

  std::optional<size_t> FindKey(size_t header, std::string_view key) const {
    size_t end = SectionEnd(header);
    for (size_t i = header + 1; i < end; ++i) {
      LineInfo info = Classify(lines_[i].text);
      if (info.kind == LineKind::kKey && EqualsIgnoringAsciiCase(info.name, key)) return i;
    }
    return std::nullopt;
  }

  std::vector<std::string> SectionNames() const {
    std::vector<std::string> names;
    for (const Line& line : lines_) {
      LineInfo info = Classify(line.text);
      if (info.kind == LineKind::kSection) AddOnce(&names, info.name);
    }
    return names;
  }

  std::vector<std::string> Keys(size_t header) const {
    std::vector<std::string> keys;
    size_t end = SectionEnd(header);
    for (size_t i = header + 1; i < end; ++i) {
      LineInfo info = Classify(lines_[i].text);
      if (info.kind == LineKind::kKey && !info.name.empty()) AddOnce(&keys, info.name);
    }
    return keys;
  }

  const Line& line(size_t i) const { return lines_[i]; }

  // Answers whether the text changed.
  bool Set(std::string_view section, std::string_view key, std::string_view value) {
    std::string key_line = std::string(key) + "=" + std::string(value);
    std::optional<size_t> header = FindSection(section);
    if (!header) {
      EndLastLine();
      lines_.push_back({"[" + std::string(section) + "]", newline_});
      lines_.push_back({std::move(key_line), newline_});
      return true;
    }
    if (std::optional<size_t> found = FindKey(*header, key)) {
      Line& line = lines_[*found];
      // Keep the key's spelling and the layout around '='.
      std::string text = line.text.substr(0, Classify(line.text).value_offset) + std::string(value);
      if (text == line.text) return false;
      line.text = std::move(text);
      return true;
    }
    // After the section's last key line, or right after its header when it has none.
    size_t after = *header;
    size_t end = SectionEnd(*header);
    for (size_t i = *header + 1; i < end; ++i) {
      if (Classify(lines_[i].text).kind == LineKind::kKey) after = i;
    }
    if (lines_[after].eol.empty() || lines_[after].eol == "\r") lines_[after].eol = newline_;
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(after + 1), Line{std::move(key_line), newline_});
    return true;
  }

  // Removes every line of that key in the section that reads see. Answers whether any went.
  bool RemoveKey(std::string_view section, std::string_view key) {
    std::optional<size_t> header = FindSection(section);
    if (!header) return false;
    bool removed = false;
    while (std::optional<size_t> found = FindKey(*header, key)) {
      lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(*found));
      removed = true;
    }
    return removed;
  }

  // Removes every section of that name with all its lines.
  bool RemoveSection(std::string_view section) {
    bool removed = false;
    while (std::optional<size_t> header = FindSection(section)) {
      lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(*header),
                   lines_.begin() + static_cast<std::ptrdiff_t>(SectionEnd(*header)));
      removed = true;
    }
    return removed;
  }

 private:
  static void AddOnce(std::vector<std::string>* names, std::string_view name) {
    for (const std::string& known : *names) {
      if (EqualsIgnoringAsciiCase(known, name)) return;
    }
    names->emplace_back(name);
  }

  void EndLastLine() {
    if (!lines_.empty() && (lines_.back().eol.empty() || lines_.back().eol == "\r")) {
      lines_.back().eol = newline_;
    }
  }

  std::vector<Line> lines_;
  std::string newline_ = "\n";  // the style of the file's first line ending; LF for a new file
};

bool HasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Names that would read back as something else, or break the file's structure, are refused.
bool ValidSection(std::string_view section) {
  return !section.empty() && !HasLineBreakOrNul(section) &&
         internal::FindCp932Char(section, ']') == std::string_view::npos;
}

bool ValidKey(std::string_view key) {
  return !key.empty() && !HasLineBreakOrNul(key) && key.find('=') == std::string_view::npos &&
         key.front() != ';' && key.front() != '[';
}

std::optional<ProfileText> Load(std::string_view path) {
  std::string contents;
  if (internal::ReadFsFile(internal::ToFsPath(path), &contents) != 0) return std::nullopt;
  return ProfileText(contents);
}

// One read-modify-write cycle under the file's lock. `change` answers whether it changed the
// text; an unchanged text is not written. With `create` false a missing file is left missing
// and counts as success (there is nothing to remove).
bool Rewrite(std::string_view path, bool create, const std::function<bool(ProfileText*)>& change) {
  const std::string fs_path = internal::ToFsPath(path);
  internal::PathLock lock(fs_path, create, 0666);
  if (!lock.locked()) return !create && lock.error() == ENOENT;
  std::string contents;
  if (internal::ReadFsFile(fs_path, &contents) != 0) return false;
  ProfileText text(contents);
  if (!change(&text)) return true;
  return internal::WriteFsFileAtomically(fs_path, text.Serialize());
}

}  // namespace

std::string GetProfileString(std::string_view path, std::string_view section,
                             std::string_view key, std::string_view default_value) {
  std::optional<ProfileText> text = Load(path);
  if (!text) return std::string(default_value);
  std::optional<size_t> header = text->FindSection(TrimBlanks(section));
  if (!header) return std::string(default_value);
  std::optional<size_t> line = text->FindKey(*header, TrimBlanks(key));
  if (!line) return std::string(default_value);
  return std::string(Classify(text->line(*line).text).value);
}

int32_t GetProfileInt(std::string_view path, std::string_view section, std::string_view key,
                      int32_t default_value) {
  // An empty value reads like a missing one, as the system's own reader does.
  std::string value = GetProfileString(path, section, key, "");
  if (value.empty()) return default_value;
  size_t i = 0;
  bool negative = false;
  if (value[i] == '+' || value[i] == '-') negative = value[i++] == '-';
  uint32_t base = 10;
  if (i + 1 < value.size() && value[i] == '0' && (value[i + 1] == 'x' || value[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Overflow wraps modulo 2^32, like the system's own conversion.
  uint32_t result = 0;
  for (; i < value.size(); ++i) {
    char c = value[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      break;
    }
    result = result * base + digit;
  }
  if (negative) result = 0u - result;
  return static_cast<int32_t>(result);
}

std::vector<std::string> GetProfileSectionNames(std::string_view path) {
  std::optional<ProfileText> text = Load(path);
  return text ? text->SectionNames() : std::vector<std::string>();
}

std::vector<std::string> GetProfileKeys(std::string_view path, std::string_view section) {
  std::optional<ProfileText> text = Load(path);
  if (!text) return {};
  std::optional<size_t> header = text->FindSection(TrimBlanks(section));
  return header ? text->Keys(*header) : std::vector<std::string>();
}

bool WriteProfileString(std::string_view path, std::string_view section, std::string_view key,
                        std::string_view value) {
  section = TrimBlanks(section);
  key = TrimBlanks(key);
  if (!ValidSection(section) || !ValidKey(key) || HasLineBreakOrNul(value)) return false;
  return Rewrite(path, true, [&](ProfileText* text) { return text->Set(section, key, value); });
}

bool WriteProfileInt(std::string_view path, std::string_view section, std::string_view key,
                     int32_t value) {
  return WriteProfileString(path, section, key, std::to_string(value));
}

bool DeleteProfileKey(std::string_view path, std::string_view section, std::string_view key) {
  section = TrimBlanks(section);
  key = TrimBlanks(key);
  return Rewrite(path, false, [&](ProfileText* text) { return text->RemoveKey(section, key); });
}

bool DeleteProfileSection(std::string_view path, std::string_view section) {
  section = TrimBlanks(section);
  return Rewrite(path, false, [&](ProfileText* text) { return text->RemoveSection(section); });
}

}  // namespace platform
