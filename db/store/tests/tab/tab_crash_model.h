// What a tab holds, as plain values, and random transactions on it: the crash test's child makes
// them on the file while the test makes them on the model, from one seed, so that the test knows
// the state after every transaction.
#ifndef OVALIN_DB_STORE_TESTS_TAB_TAB_CRASH_MODEL_H_
#define OVALIN_DB_STORE_TESTS_TAB_TAB_CRASH_MODEL_H_

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "store/qb7_tab_file.h"

namespace tab_crash {

// The fields are what Run writes and Read reads back. The defaulted == lets a whole State be
// compared at once.
struct Item {
  std::string path, title;
  uint32_t flag = 0;
  std::vector<uint8_t> picture;
  bool operator==(const Item&) const = default;
};

struct Action {
  std::string path, data;
  bool operator==(const Action&) const = default;
};

struct State {
  std::string password;
  std::vector<Item> items;
  std::vector<Action> actions;
  bool operator==(const State&) const = default;
};

// NextTransaction casts random() % 6 to this type, so the six enumerators must stay in this order.
// Adding one would change every generated sequence.
enum class OpKind { kAddItem, kUpdateItem, kRemoveItem, kAddAction, kRemoveAction, kPassword };

// `index` is -1 unless the kind uses it; for kAddAction, -1 means append. Which of the other
// fields matter depends on `kind`.
struct Op {
  OpKind kind;
  int index = -1;
  Item item;
  Action action;
  std::string password;
};

// The size is 0 to 19999 bytes, so the picture may be empty. Each call takes exactly two draws,
// and the child and the test must take the same draws to stay in step.
inline std::vector<uint8_t> Picture(std::mt19937& random) {
  // Up to 20 KB: large enough that a change spans several pages of the journal.
  std::vector<uint8_t> bytes(random() % 20000);
  // The bytes rise by 7 from a random start and wrap at 256.
  const uint8_t start = static_cast<uint8_t>(random());
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(start + i * 7);
  return bytes;
}

// One to three operations that fit `state`, drawn from `random`.
inline std::vector<Op> NextTransaction(std::mt19937& random, const State& state) {
  std::vector<Op> ops;
  // Later operations in the same transaction see the earlier ones, so a removal after an add picks
  // an index that exists at that point.
  State after = state;
  const int count = 1 + static_cast<int>(random() % 3);
  for (int i = 0; i < count; ++i) {
    Op op;
    op.kind = static_cast<OpKind>(random() % 6);
    const int items = static_cast<int>(after.items.size());
    const int actions = static_cast<int>(after.actions.size());
    // Kinds that need an existing entry fall back to adding one, so every operation fits the
    // state.
    if ((op.kind == OpKind::kUpdateItem || op.kind == OpKind::kRemoveItem) && items == 0)
      op.kind = OpKind::kAddItem;
    if (op.kind == OpKind::kRemoveAction && actions == 0) op.kind = OpKind::kAddAction;
    switch (op.kind) {
      case OpKind::kAddItem:
        op.item.path = "http://example.com/" + std::to_string(random());
        op.item.title = "title " + std::to_string(random() % 1000);
        op.item.flag = random() % 4;
        op.item.picture = Picture(random);
        after.items.push_back(op.item);
        break;
      case OpKind::kUpdateItem:
        op.index = static_cast<int>(random() % items);
        // The path is kept: Run expects UpdateItem to return op.index for the item with this path.
        op.item = after.items[op.index];
        op.item.title = std::string(random() % 400, 't');
        op.item.flag = random() % 4;
        op.item.picture = Picture(random);
        after.items[op.index] = op.item;
        break;
      case OpKind::kRemoveItem:
        op.index = static_cast<int>(random() % items);
        after.items.erase(after.items.begin() + op.index);
        break;
      case OpKind::kAddAction:
        // The index ranges from -1 to actions; with 2 actions, random() % 4 − 1 gives −1, 0, 1 or
        // 2. Both −1 and 2 put the action at the end.
        op.index = static_cast<int>(random() % (actions + 2)) - 1;  // -1 appends
        op.action.path = "http://example.com/" + std::to_string(random() % 50);
        op.action.data = std::to_string(random() % 9) + "," + std::to_string(random() % 9);
        after.actions.insert(op.index < 0 ? after.actions.end() : after.actions.begin() + op.index,
                             op.action);
        break;
      case OpKind::kRemoveAction:
        op.index = static_cast<int>(random() % actions);
        after.actions.erase(after.actions.begin() + op.index);
        break;
      case OpKind::kPassword:
        op.password = "password " + std::to_string(random() % 100000);
        after.password = op.password;
        break;
    }
    ops.push_back(std::move(op));
  }
  return ops;
}

// Must make the same changes NextTransaction made to `after`, or the model and the file drift
// apart.
inline void Apply(const std::vector<Op>& ops, State* state) {
  for (const Op& op : ops) {
    switch (op.kind) {
      case OpKind::kAddItem: state->items.push_back(op.item); break;
      case OpKind::kUpdateItem: state->items[op.index] = op.item; break;
      case OpKind::kRemoveItem: state->items.erase(state->items.begin() + op.index); break;
      case OpKind::kAddAction:
        state->actions.insert(op.index < 0 ? state->actions.end() : state->actions.begin() + op.index,
                              op.action);
        break;
      case OpKind::kRemoveAction: state->actions.erase(state->actions.begin() + op.index); break;
      case OpKind::kPassword: state->password = op.password; break;
    }
  }
}

// Makes the operations on the file as one transaction; false when any step failed.
inline bool Run(const std::vector<Op>& ops, CQB7TabFile* tab) {
  // When BeginChange fails, the function returns without calling EndChange.
  if (tab->BeginChange() != kQB7TabOk) return false;
  bool ok = true;
  for (const Op& op : ops) {
    // An item and an action are built for every kind; kinds that do not use them ignore them.
    CQB7Obj item;
    item.Init(op.item.path.c_str(), nullptr, CQB7Obj::kIdle);
    item.SetMask(kQB7ObjAll);
    item.SetTitle(op.item.title.c_str());
    item.SetFlag(op.item.flag);
    item.SetPicture(op.item.picture.data(), static_cast<uint32_t>(op.item.picture.size()));
    CQB7MA action;
    action.path = op.action.path;
    action.data = op.action.data;
    switch (op.kind) {
      // Through `ok &&`, steps after the first failure are skipped, though the loop still runs to
      // its end.
      case OpKind::kAddItem: ok = ok && tab->AddItem(&item) >= 0; break;
      case OpKind::kUpdateItem:
        ok = ok && tab->UpdateItem(&item, kQB7ObjTitle | kQB7ObjFlag | kQB7ObjPicture) == op.index;
        break;
      case OpKind::kRemoveItem: ok = ok && tab->RemoveItem(op.index) == kQB7TabOk; break;
      case OpKind::kAddAction: ok = ok && tab->AddAction(action, op.index) >= 0; break;
      case OpKind::kRemoveAction: ok = ok && tab->RemoveAction(op.index) == kQB7TabOk; break;
      case OpKind::kPassword: ok = ok && tab->SetPassword(op.password.c_str()) >= 0; break;
    }
  }
  // EndChange is called whether or not every step succeeded, and is told which. The result is true
  // only when all steps succeeded and EndChange did too.
  return tab->EndChange(ok) == kQB7TabOk && ok;
}

// The state of an open tab; false when any read failed.
inline bool Read(CQB7TabFile* tab, State* state) {
  // Reads go into a local copy, so `state` is untouched when any read fails.
  State read;
  if (tab->GetPassword(&read.password) < 0) return false;
  std::vector<CQB7Obj> items;
  if (tab->ReadAllItems(&items) < 0) return false;
  for (const CQB7Obj& item : items) {
    uint32_t size = 0;
    const uint8_t* picture = item.GetPicture(&size);
    // A null path or title becomes empty text, so it compares equal to the model's default.
    read.items.push_back({item.GetPath() ? item.GetPath() : "", item.GetTitle() ? item.GetTitle() : "",
                          item.GetFlag(), std::vector<uint8_t>(picture, picture + size)});
  }
  const int actions = tab->GetActionCount();
  if (actions < 0) return false;
  for (int i = 0; i < actions; ++i) {
    CQB7MA action;
    // ReadAction returns the index it read; any other value counts as a failure.
    if (tab->ReadAction(i, &action) != i) return false;
    // Absent fields read as empty, matching the model's strings.
    read.actions.push_back({action.path.value_or(""), action.data.value_or("")});
  }
  *state = std::move(read);
  return true;
}

}  // namespace tab_crash

#endif  // OVALIN_DB_STORE_TESTS_TAB_TAB_CRASH_MODEL_H_
