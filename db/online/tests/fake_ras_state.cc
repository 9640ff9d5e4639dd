/*
 * Hands out one function-local FakeRasState, built on first use and shared by every caller.
 */
#include "fake_ras_state.h"

FakeRasState* FakeRas() {
  static FakeRasState state;
  return &state;
}
