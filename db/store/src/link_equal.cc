#include "store/link_equal.h"

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool QB7LinkEqual(std::string_view a, std::string_view b) {
  const size_t scheme_a = a.find("://");
  const size_t scheme_b = b.find("://");
  if (scheme_a == std::string_view::npos || scheme_b == std::string_view::npos) return a == b;
  if (scheme_a != scheme_b) return false;
  for (size_t i = 0; i < scheme_a; ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return a.substr(scheme_a) == b.substr(scheme_b);
}
