// The URLs and the bodies that the cache child stores, shared with the tests that check them.
#ifndef OVALIN_TOOLS_OVALINCTL_TESTS_HELPER_CACHE_CHILD_BODY_H_
#define OVALIN_TOOLS_OVALINCTL_TESTS_HELPER_CACHE_CHILD_BODY_H_

#include <string>
#include <vector>

namespace cache_child {

inline std::vector<std::string> Urls() {
  return {"http://example.com/a.jpg", "HTTPS://example.com/b.png", "ftp://example.com/c",
          "file:///home/user/d.txt"};
}

// Several blocks and a short last one, different for every URL.
inline std::string Body(const std::string& url) {
  std::string body(64 * 4096 + 17 + url.size(), '\0');
  for (size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>(url[i % url.size()] + static_cast<char>(i / 97));
  return body;
}

}  // namespace cache_child

#endif  // OVALIN_TOOLS_OVALINCTL_TESTS_HELPER_CACHE_CHILD_BODY_H_
