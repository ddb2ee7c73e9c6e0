// A small synthetic TE image for the simulator's own tests: one code section
// holding a library of hand-assembled guest functions (see test_image.cpp),
// linked to run in place with its TE header at kTeAddress.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "simulator.h"

namespace kiv::simulator {

inline constexpr uint32_t kTeAddress = 0xFFF80000;
inline constexpr uint16_t kStrippedSize = 0x178;
// The section follows the TE header and one section header: file offset 80.
inline constexpr uint32_t kCodeRva = kStrippedSize + 40;
inline constexpr uint32_t kCodeAddress = kTeAddress + 80;

// Offsets of the guest functions and data from kCodeAddress.
inline constexpr uint32_t kAdd = 0x000;             // (a, b) -> a + b
inline constexpr uint32_t kPushPop = 0x009;         // () -> 0, 8 bytes of pushes
inline constexpr uint32_t kReadByteAt = 0x010;      // (p, i) -> p[i]
inline constexpr uint32_t kReadDwordAt = 0x01D;     // (p, i) -> *(u32*)(p + i)
inline constexpr uint32_t kWriteByteAt = 0x029;     // (p, i): p[i] = 1
inline constexpr uint32_t kSumTwo = 0x036;          // (p) -> *(u32*)p + *(u32*)(p + 8)
inline constexpr uint32_t kLoadMm7 = 0x040;         // (p): mm7 = *(u64*)p
inline constexpr uint32_t kStoreMm7 = 0x048;        // (p): *(u64*)p = mm7
inline constexpr uint32_t kCallSlot = 0x050;        // (ps, slot, a1..a4) -> (*ps)[slot](ps, a1..a4)
inline constexpr uint32_t kCallPtr = 0x072;         // (fn, a0..a5) -> fn(a0..a5)
inline constexpr uint32_t kTrap = 0x08F;            // the debug agent trap routine
inline constexpr uint32_t kAgentCall = 0x094;       // (service, a1, a2, a3) -> Trap(...)
inline constexpr uint32_t kTwoBreakpoints = 0x0AD;  // int3 twice, -> 7
inline constexpr uint32_t kTrapWithEax = 0x0B5;     // int 0x21 with EAX 1
inline constexpr uint32_t kWriteImage = 0x0BD;      // writes a dword at kCodeAddress
inline constexpr uint32_t kInvalidOpcode = 0x0C9;
inline constexpr uint32_t kDivideByZero = 0x0CB;
inline constexpr uint32_t kGeneralProtection = 0x0D0;
inline constexpr uint32_t kJumpToStack = 0x0D2;
inline constexpr uint32_t kCallUnmapped = 0x0D9;
inline constexpr uint32_t kClobberEbx = 0x0E0;
inline constexpr uint32_t kLoop = 0x0E6;
// A PEIM entry point: keeps the services pointer in MM7, installs the PPI
// at kPpiDescriptor, creates a 1048-byte GUID HOB named as the HOB variable
// store and writes its store header and a first StartId 0x55AA; -> 0.
inline constexpr uint32_t kEntry = 0x0E8;
inline constexpr uint32_t kPpiDescriptor = 0x136;
inline constexpr uint32_t kPpiGuid = 0x142;   // the variable service PPI's GUID
inline constexpr uint32_t kPpiTable = 0x152;  // {Add, SumTwo}
inline constexpr uint32_t kStoreName = 0x15A;  // the HOB variable store's GUID
inline constexpr uint32_t kStoreHeader = 0x16A;
inline constexpr uint32_t kPortOut = 0x17A;  // out 0x80, al
inline constexpr uint32_t kHalt = 0x17D;     // hlt
// A PPI member (PeiServices, ...) that reports the assertion m.c(42): x
// through Trap; -> 0.
inline constexpr uint32_t kAssertMember = 0x17F;
inline constexpr uint32_t kAssertFile = 0x198;  // "m.c"
inline constexpr uint32_t kAssertText = 0x19C;  // "x"
// A PEIM entry point that prints "hi" and a newline on the debug console
// (port 0x402, a byte an `out`); -> 0.
inline constexpr uint32_t kConsoleHello = 0x19E;
// Calls AssertMember, then int3 twice: a breakpoint after the report and
// one with no report before it; -> 0.
inline constexpr uint32_t kReportThenBreak = 0x1AE;
inline constexpr uint32_t kCodeEnd = 0x1B6;

inline constexpr uint32_t At(uint32_t offset) { return kCodeAddress + offset; }

// The guest library's bytes.
std::vector<uint8_t> GuestCode();

struct TeLayout {
  std::vector<uint8_t> code = GuestCode();
  uint32_t entry_offset = kEntry;
  uint32_t te_address = kTeAddress;
  uint32_t characteristics = 0x60000020;  // code, execute, read
  uint16_t machine = IMAGE_FILE_MACHINE_I386;
};

// A TE image of one section holding layout.code at the section's RVA, laid
// out so that it runs in place at layout.te_address.
std::vector<uint8_t> BuildTe(const TeLayout& layout = {});

// A simulator over BuildTe(layout); aborts the test binary if refused, since
// every test using it depends on it.
std::unique_ptr<Simulator> MakeSimulator(const TeLayout& layout = {});

}  // namespace kiv::simulator
