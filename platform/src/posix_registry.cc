// The registry file. A text file a person can read and repair:
//
//   ovalin-registry 1
//   K<TAB>HKEY_LOCAL_MACHINE\Software\Ovalin\user
//   V<TAB>name<TAB>type<TAB>hex data
//
// The first line names the format. A K line opens a key (its path components joined by '\');
// each V line after it is one value of that key: its name, its type number (1 string, 3 binary,
// 4 DWORD) and its data as pairs of hexadecimal digits (a DWORD has exactly four bytes). In
// path components and names the bytes 0x00-0x20, 0x7F, '%', '/' and '\' are written as %xx; all
// other bytes, CP932 included, are written as they are. Every line ends with LF. Anything else
// (an unknown line, a V line before any K line, a repeated key or value, a bad escape, bad hex,
// a cut-off last line) makes the whole file unreadable: reads fail and writes are refused, so a
// damaged file is never overwritten. An empty file holds no keys.
#include "platform/registry.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

constexpr std::string_view kHeader = "ovalin-registry 1";
constexpr size_t kMaxValueBytes = 1 << 20;  // the system's own limit for one value
constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;

struct Value {
  std::string name;
  RegistryType type;
  std::string data;
};

struct Key {
  std::vector<std::string> path;
  std::vector<Value> values;
};

using Keys = std::vector<Key>;

// Components of a key path; '/' and '\' both separate (a '\' inside a double-byte character
// does not), and empty components are dropped.
std::vector<std::string> SplitKeyPath(std::string_view key) {
  std::vector<std::string> parts;
  std::string part;
  for (size_t i = 0; i < key.size();) {
    size_t n = internal::Cp932CharLength(key, i);
    if (n == 1 && (key[i] == '/' || key[i] == '\\')) {
      if (!part.empty()) parts.push_back(std::move(part));
      part.clear();
    } else {
      part.append(key.substr(i, n));
    }
    i += n;
  }
  if (!part.empty()) parts.push_back(std::move(part));
  return parts;
}

// True when `inner` is `outer` or lies below it.
bool IsWithin(const std::vector<std::string>& inner, const std::vector<std::string>& outer) {
  if (inner.size() < outer.size()) return false;
  for (size_t i = 0; i < outer.size(); ++i) {
    if (!EqualsIgnoringAsciiCase(inner[i], outer[i])) return false;
  }
  return true;
}

bool SamePath(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a.size() == b.size() && IsWithin(a, b);
}

Key* FindKey(Keys* keys, const std::vector<std::string>& path) {
  for (Key& key : *keys) {
    if (SamePath(key.path, path)) return &key;
  }
  return nullptr;
}

Value* FindValue(Key* key, std::string_view name) {
  for (Value& value : key->values) {
    if (EqualsIgnoringAsciiCase(value.name, name)) return &value;
  }
  return nullptr;
}

bool ValidType(uint32_t type) {
  return type == static_cast<uint32_t>(RegistryType::kString) ||
         type == static_cast<uint32_t>(RegistryType::kBinary) ||
         type == static_cast<uint32_t>(RegistryType::kDword);
}

bool ValidValue(const RegistryValue& value) {
  if (!ValidType(static_cast<uint32_t>(value.type)) || value.data.size() > kMaxValueBytes) return false;
  return value.type != RegistryType::kDword || value.data.size() == 4;
}

// --- the file format ---

constexpr char kHexDigits[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F || c == '%' || c == '/' || c == '\\') {
      out += '%';
      out += kHexDigits[b >> 4];
      out += kHexDigits[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

bool Unescape(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return false;
    if (s[i] != '%') {
      *out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return false;
    int high = HexValue(s[i + 1]);
    int low = HexValue(s[i + 2]);
    if (high < 0 || low < 0) return false;
    *out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

bool DecodeHex(std::string_view hex, std::string* out) {
  if (hex.size() % 2 != 0 || hex.size() / 2 > kMaxValueBytes) return false;
  out->clear();
  out->reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = HexValue(hex[i]);
    int low = HexValue(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    *out += static_cast<char>(high * 16 + low);
  }
  return true;
}

std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

bool ParseKeyLine(std::string_view field, Keys* keys) {
  Key key;
  size_t start = 0;
  while (true) {
    size_t slash = field.find('\\', start);
    std::string part;
    if (!Unescape(field.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start),
                  &part) ||
        part.empty()) {
      return false;
    }
    key.path.push_back(std::move(part));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (FindKey(keys, key.path) != nullptr) return false;
  keys->push_back(std::move(key));
  return true;
}

bool ParseValueLine(const std::vector<std::string_view>& fields, Keys* keys) {
  if (keys->empty() || fields.size() != 4) return false;
  Value value;
  if (!Unescape(fields[1], &value.name)) return false;
  if (fields[2].size() != 1 || !ValidType(static_cast<uint32_t>(fields[2][0] - '0'))) return false;
  value.type = static_cast<RegistryType>(fields[2][0] - '0');
  if (!DecodeHex(fields[3], &value.data)) return false;
  if (value.type == RegistryType::kDword && value.data.size() != 4) return false;
  Key& key = keys->back();
  if (FindValue(&key, value.name) != nullptr) return false;
  key.values.push_back(std::move(value));
  return true;
}

bool Parse(std::string_view contents, Keys* keys) {
  keys->clear();
  if (contents.empty()) return true;
  if (contents.back() != '\n') return false;
  contents.remove_suffix(1);
  bool first = true;
  size_t start = 0;
  while (start <= contents.size()) {
    size_t newline = contents.find('\n', start);
    std::string_view line = contents.substr(start, newline == std::string_view::npos ? std::string_view::npos : newline - start);
    start = newline == std::string_view::npos ? contents.size() + 1 : newline + 1;
    if (first) {
      if (line != kHeader) return false;
      first = false;
      continue;
    }
    std::vector<std::string_view> fields = SplitFields(line);
    bool ok = false;
    if (fields[0] == "K" && fields.size() == 2) ok = ParseKeyLine(fields[1], keys);
    if (fields[0] == "V") ok = ParseValueLine(fields, keys);
    if (!ok) {
      keys->clear();
      return false;
    }
  }
  return true;
}

std::string Serialize(const Keys& keys) {
  std::string out(kHeader);
  out += '\n';
  for (const Key& key : keys) {
    out += "K\t";
    for (size_t i = 0; i < key.path.size(); ++i) {
      if (i > 0) out += '\\';
      out += Escape(key.path[i]);
    }
    out += '\n';
    for (const Value& value : key.values) {
      out += "V\t" + Escape(value.name) + "\t" + std::to_string(static_cast<uint32_t>(value.type)) + "\t";
      for (char c : value.data) {
        auto b = static_cast<unsigned char>(c);
        out += kHexDigits[b >> 4];
        out += kHexDigits[b & 15];
      }
      out += '\n';
    }
  }
  return out;
}

// --- location and access ---

std::string ConfigHome() {
  // Relative values are to be ignored, as the XDG base directory rules say.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return config;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config";
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::string(found->pw_dir) + "/.config";
  }
  return std::string();
}

std::string RegistryFsPath() {
  std::string home = ConfigHome();
  return home.empty() ? home : home + "/ovalin/registry";
}

// Creates the missing folders of `folder`, each private to the user.
bool MakeFolders(const std::string& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = folder.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolders(folder.substr(0, slash))) return false;
  return ::mkdir(folder.c_str(), kFolderMode) == 0 || errno == EEXIST;
}

std::optional<Keys> LoadForReading() {
  std::string fs_path = RegistryFsPath();
  if (fs_path.empty()) return std::nullopt;
  std::string contents;
  Keys keys;
  if (internal::ReadFsFile(fs_path, &contents) != 0 || !Parse(contents, &keys)) return std::nullopt;
  return keys;
}

enum class Outcome { kFailed, kUnchanged, kChanged };

// One read-modify-write cycle under the registry file's lock. With `create` false a missing
// registry is not created and the change fails.
bool Update(bool create, const std::function<Outcome(Keys*)>& change) {
  std::string fs_path = RegistryFsPath();
  if (fs_path.empty()) return false;
  if (create && !MakeFolders(fs_path.substr(0, fs_path.rfind('/')))) return false;
  internal::PathLock lock(fs_path, create, kFileMode);
  if (!lock.locked()) return false;
  std::string contents;
  Keys keys;
  if (internal::ReadFsFile(fs_path, &contents) != 0 || !Parse(contents, &keys)) return false;
  switch (change(&keys)) {
    case Outcome::kFailed:
      return false;
    case Outcome::kUnchanged:
      return true;
    case Outcome::kChanged:
      break;
  }
  return internal::WriteFsFileAtomically(fs_path, Serialize(keys), kFileMode);
}

}  // namespace

std::string RegistryFilePath() { return internal::FromFsPath(RegistryFsPath()); }

bool RegistrySetValue(std::string_view key, std::string_view name, const RegistryValue& value) {
  return RegistrySetValues(key, {{std::string(name), value}});
}

bool RegistrySetValues(std::string_view key,
                       const std::vector<std::pair<std::string, RegistryValue>>& values) {
  std::vector<std::string> path = SplitKeyPath(key);
  if (path.empty()) return false;
  for (const auto& [name, value] : values) {
    if (!ValidValue(value)) return false;
  }
  return Update(true, [&](Keys* keys) {
    Key* found = FindKey(keys, path);
    if (found == nullptr) {
      keys->push_back(Key{path, {}});
      found = &keys->back();
    }
    bool changed = false;
    for (const auto& [name, value] : values) {
      if (Value* existing = FindValue(found, name)) {
        if (existing->type == value.type && existing->data == value.data) continue;
        existing->type = value.type;
        existing->data = value.data;
      } else {
        found->values.push_back(Value{name, value.type, value.data});
      }
      changed = true;
    }
    return changed ? Outcome::kChanged : Outcome::kUnchanged;
  });
}

bool RegistryGetValue(std::string_view key, std::string_view name, RegistryValue* out) {
  *out = RegistryValue();
  std::vector<std::string> path = SplitKeyPath(key);
  if (path.empty()) return false;
  std::optional<Keys> keys = LoadForReading();
  if (!keys) return false;
  Key* found = FindKey(&*keys, path);
  Value* value = found != nullptr ? FindValue(found, name) : nullptr;
  if (value == nullptr) return false;
  out->type = value->type;
  out->data = std::move(value->data);
  return true;
}

bool RegistryDeleteValue(std::string_view key, std::string_view name) {
  std::vector<std::string> path = SplitKeyPath(key);
  if (path.empty()) return false;
  return Update(false, [&](Keys* keys) {
    Key* found = FindKey(keys, path);
    Value* value = found != nullptr ? FindValue(found, name) : nullptr;
    if (value == nullptr) return Outcome::kFailed;
    found->values.erase(found->values.begin() + (value - found->values.data()));
    return Outcome::kChanged;  // the key itself stays
  });
}

bool RegistryDeleteKey(std::string_view key) {
  std::vector<std::string> path = SplitKeyPath(key);
  if (path.empty()) return false;
  return Update(false, [&](Keys* keys) {
    size_t before = keys->size();
    std::erase_if(*keys, [&](const Key& k) { return IsWithin(k.path, path); });
    if (keys->size() == before) return Outcome::kFailed;
    // The parent was there before and stays, even when the deleted key was its only child.
    std::vector<std::string> parent(path.begin(), path.end() - 1);
    bool parent_known = parent.empty();
    for (const Key& k : *keys) parent_known = parent_known || IsWithin(k.path, parent);
    if (!parent_known) keys->push_back(Key{std::move(parent), {}});
    return Outcome::kChanged;
  });
}

bool RegistryKeyExists(std::string_view key) {
  std::vector<std::string> path = SplitKeyPath(key);
  if (path.empty()) return false;
  std::optional<Keys> keys = LoadForReading();
  if (!keys) return false;
  for (const Key& k : *keys) {
    if (IsWithin(k.path, path)) return true;
  }
  return false;
}

}  // namespace platform
