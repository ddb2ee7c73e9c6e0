/*
 * Turns two guest interrupts into a log of failed assertions and a count of breakpoints. A trap is
 * checked, its strings are copied out of guest memory, and the report is stored before the status
 * goes to EAX and the listener hears of it. A flag set by a report and taken by the next `int3`
 * links the two. Misuse faults the machine and stores nothing.
 */
#include "debug_agent.h"

#include "text.h"

namespace kiv::simulator {


// The handlers capture `this`, so the agent must stay where it is for as long as the machine can
// raise these vectors.
DebugAgent::DebugAgent(Machine& machine) : machine_(machine) {
  machine_.OnInterrupt(kTrapVector, [this] { OnTrap(); });
  machine_.OnInterrupt(kBreakpointVector, [this] { OnBreakpoint(); });
}

void DebugAgent::OnBreakpoint() {
  ++breakpoints_;
  const bool after_report = report_pending_;
  // Cleared before the listener runs, so a second `int3` in a row gets after_report false.
  report_pending_ = false;
  if (listener_) listener_({.kind = DebugEvent::Kind::kBreakpoint, .after_report = after_report});
}

// At the `int`, [ESP] is the trap routine's return address, [ESP+4] the
// service number and [ESP+8..] its arguments.
void DebugAgent::OnTrap() {
  constexpr FaultKind kMisuse = FaultKind::kServiceMisuse;
  const uint32_t eax = machine_.Eax();
  // Eax() gives 0 when the engine cannot read the register, which would pass the next check.
  if (machine_.Failed()) return;
  if (eax != 0)
    return machine_.Fail(kMisuse, Format("debug agent trap with EAX 0x%08x instead of 0", eax),
                         eax);
  uint32_t esp = machine_.Esp();
  uint32_t slots[6];
  // Summed in 64 bits, an ESP near 4 GiB fails here instead of wrapping to low memory.
  if (!machine_.GuestCanRead(uint64_t(esp) + 4, sizeof slots))
    return machine_.Fail(kMisuse,
                         Format("debug agent trap: arguments at 0x%08x are not readable", esp + 4),
                         esp + 4);
  if (!machine_.ReadOrFault(esp + 4, slots, sizeof slots)) return;
  if (slots[0] != kServiceAssert)
    return machine_.Fail(kMisuse, Format("debug agent trap with unknown service %u", slots[0]),
                         esp + 4);
  auto file = ReadString("FileName", slots[1]);
  if (!file) return;
  auto expression = ReadString("Description", slots[3]);
  if (!expression) return;
  asserts_.push_back({*file, slots[2], *expression});
  report_pending_ = true;
  machine_.SetEax(status_);
  if (listener_) listener_({.kind = DebugEvent::Kind::kReport, .report = asserts_.size() - 1});
}

std::optional<std::string> DebugAgent::ReadString(const char* what, uint32_t address) {
  std::string text;
  // Byte by byte, so a string may end right before unreadable memory. With kMaxString 4096 the
  // text has at most 4095 characters.
  for (uint64_t at = address; at < uint64_t(address) + kMaxString; ++at) {
    if (!machine_.GuestCanRead(at, 1)) {
      machine_.Fail(FaultKind::kServiceMisuse,
                    Format("assertion report: %s 0x%08x is not readable at 0x%08llx (%s)", what,
                           address, (unsigned long long)at, machine_.Describe(at).c_str()),
                    at);
      return std::nullopt;
    }
    char c;
    if (!machine_.ReadOrFault(at, &c, 1)) return std::nullopt;
    if (c == 0) return text;
    text += c;
  }
  machine_.Fail(
      FaultKind::kServiceMisuse,
      Format("assertion report: %s 0x%08x has no NUL within %u bytes", what, address, kMaxString),
      address);
  return std::nullopt;
}

}  // namespace kiv::simulator
