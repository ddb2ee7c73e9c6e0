// The debug agent: the module reports a failed assertion by raising
// `int 0x21` with EAX 0 from a trap routine called like a cdecl function
// (service number, then up to five arguments). The agent records each report
// and answers with a status a test chooses. `int3` is counted and passed over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "assert_report.h"
#include "machine.h"

namespace peisim {

using AssertReport = kiv::AssertReport;

class DebugAgent {
 public:
  static constexpr uint32_t kTrapVector = 0x21;
  static constexpr uint32_t kBreakpointVector = 3;
  static constexpr uint32_t kServiceAssert = 1;
  // Longest string a report may carry, NUL included.
  static constexpr uint32_t kMaxString = 4096;

  explicit DebugAgent(Machine& machine);

  // The status left in EAX after each report.
  void SetStatus(uint32_t status) { status_ = status; }
  const std::vector<AssertReport>& Asserts() const { return asserts_; }
  uint64_t Breakpoints() const { return breakpoints_; }
  void Clear() {
    asserts_.clear();
    breakpoints_ = 0;
  }

 private:
  void OnTrap();
  std::optional<std::string> ReadString(const char* what, uint32_t address);

  Machine& machine_;
  uint32_t status_ = 0;
  std::vector<AssertReport> asserts_;
  uint64_t breakpoints_ = 0;
};

}  // namespace peisim
