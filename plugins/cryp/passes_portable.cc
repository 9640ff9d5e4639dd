// The engine every build has: one byte at a time.
#include "passes_impl.h"

namespace cryptogram::internal {
namespace {

// With one-byte vectors the shared loops in passes_impl.h step a byte at a time, and their
// leftover middles hold fewer than two bytes.
struct PortableOps {
  using V = uint8_t;
  static constexpr size_t kWidth = 1;

  static V Load(const uint8_t* p) { return *p; }
  static void Store(uint8_t* p, V v) { *p = v; }
  static V Splat(uint8_t b) { return b; }
  static V Reverse(V v) { return v; }
  static V Add(V a, V b) { return static_cast<V>(a + b); }
  static V Sub(V a, V b) { return static_cast<V>(a - b); }
  // A one-element vector keeps nothing of cur, so JoinDown is just next and JoinUp just prev.
  static V JoinDown(V /*cur*/, V next) { return next; }
  static V JoinUp(V prev, V /*cur*/) { return prev; }
  static uint8_t First(V v) { return v; }
  static uint8_t Last(V v) { return v; }

  template <bool kRight>
  struct Bits {
    explicit Bits(unsigned s) : s_(s) {}
    V Apply(V own, V neighbour) const { return RotateBitsOfByte<kRight>(s_, own, neighbour); }
    unsigned s_;
  };
};

}  // namespace

// Unlike the other engines, this one returns a reference and is never null.
const Passes& PortablePasses() {
  static constexpr Passes passes = MakePasses<PortableOps>();
  return passes;
}

}  // namespace cryptogram::internal
