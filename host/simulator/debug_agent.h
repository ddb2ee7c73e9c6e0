// The debug agent: the module reports a failed assertion by raising
// `int 0x21` with EAX 0 from a trap routine called like a cdecl function
// (service number, then up to five arguments). The agent records each report
// and answers with a status a test chooses. `int3` is counted and passed over,
// as real hardware would stop there after a report.
#pragma once

#include "KivVariableReports.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "assert_report.h"
#include "machine.h"

namespace kiv::simulator {

using AssertReport = AssertReport;

// What the platform's debug channels saw, one event at a time, in the order
// it happened: a byte on the debug console, an assertion report, a
// breakpoint.
struct DebugEvent {
  enum class Kind { kConsole, kReport, kBreakpoint };
  Kind kind = Kind::kConsole;
  uint8_t byte = 0;           // kConsole: the byte written
  size_t report = 0;          // kReport: its index in Asserts()
  bool after_report = false;  // kBreakpoint: a report came before it, with no `int3` between
};
using DebugListener = std::function<void(const DebugEvent&)>;

class DebugAgent {
 public:
  static constexpr uint32_t kTrapVector = KIV_DEBUG_AGENT_VECTOR;
  static constexpr uint32_t kBreakpointVector = 3;
  static constexpr uint32_t kServiceAssert = KIV_DEBUG_SERVICE_ASSERT;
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
    report_pending_ = false;
  }
  // Told of each report and breakpoint as it happens.
  void SetListener(DebugListener listener) { listener_ = std::move(listener); }

 private:
  void OnTrap();
  void OnBreakpoint();
  std::optional<std::string> ReadString(const char* what, uint32_t address);

  Machine& machine_;
  uint32_t status_ = 0;
  std::vector<AssertReport> asserts_;
  uint64_t breakpoints_ = 0;
  bool report_pending_ = false;  // a report with no `int3` after it yet
  DebugListener listener_;
};

}  // namespace kiv::simulator
