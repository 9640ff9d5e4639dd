// What the tab tests share: the cipher as a QB7Cryptogram object without the plug-in core, and a
// look at a tab file's raw containers.
#ifndef OVALIN_DB_STORE_TESTS_TAB_TAB_TEST_SUPPORT_H_
#define OVALIN_DB_STORE_TESTS_TAB_TAB_TEST_SUPPORT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cache/divide_part_devices.h"
#include "cache/divide_part_file.h"
#include "direct_cryptogram.h"
#include "plugin/qb7_interfaces.h"
#include "store/qb7_tab_file.h"

namespace tab_test {

using TestCryptogram = cryptogram::DirectCryptogram;

// A tab whose lock is private to this process: the format tests must not depend on the machine-wide
// lock table, which other tests running at the same time fill on purpose.
class TestTab : public CQB7TabFile {
 public:
  explicit TestTab(QB7Cryptogram* crypt) : CQB7TabFile(crypt) { set_lock_scope(LockScope::kProcess); }
};

class OpenLock : public DividePartLock {
 public:
  bool CanRead() const override { return true; }
  bool CanWrite() const override { return true; }
};

// A whole file's bytes as containers, to look at or to damage on purpose.
class RawTab {
 public:
  explicit RawTab(std::string bytes) : memory_(std::move(bytes)) {
    root_.Attach(&memory_, &lock_);
    root_.Open();
  }
  CDividePartFile& root() { return root_; }
  // The nested container of the first root part with `tag`, opened.
  CDividePartFile& Nested(uint32_t tag) {
    nested_.emplace_back(std::make_unique<CDividePartFile>());
    nested_.back()->Attach(&root_, root_.FindPart(tag));
    nested_.back()->Open();
    return *nested_.back();
  }
  // The container in the body of part `index` of `parent`, opened.
  CDividePartFile& Child(CDividePartFile& parent, int index) {
    nested_.emplace_back(std::make_unique<CDividePartFile>());
    nested_.back()->Attach(&parent, index);
    nested_.back()->Open();
    return *nested_.back();
  }
  std::vector<std::string> Tags(CDividePartFile& container) {
    std::vector<std::string> tags;
    for (int i = 0; i < container.GetCount(); ++i)
      tags.push_back(DividePartTagText(container.GetPartTag(i)));
    return tags;
  }
  const std::string& bytes() const { return memory_.bytes(); }

 private:
  DividePartMemory memory_;
  OpenLock lock_;
  CDividePartFile root_;
  std::vector<std::unique_ptr<CDividePartFile>> nested_;
};

}  // namespace tab_test

#endif  // OVALIN_DB_STORE_TESTS_TAB_TAB_TEST_SUPPORT_H_
