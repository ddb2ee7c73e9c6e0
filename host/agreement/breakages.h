// Runs broken on purpose, one for each oracle: each row changes what a call
// left, on the image's side or the model's, so that the oracle it names
// must answer on that call or a later one. Front ends' tests apply the rows
// through their own runs (Hooks::after_call), to show that every oracle
// reaches their reports.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "run.h"

namespace kiv::agreement {

struct Breakage {
  const char* oracle;  // the start of the message it must cause
  // Breaks the run; false, doing nothing, while the run does not yet have
  // what the row breaks (the index cache, say).
  std::function<bool(Run& run)> apply;
};

const std::vector<Breakage>& Breakages();
inline void PrintTo(const Breakage& b, std::ostream* os) { *os << b.oracle; }

// A test's hook that applies `b` after the first call where it can.
std::function<void(Run&)> BreakOnce(const Breakage& b);

}  // namespace kiv::agreement
