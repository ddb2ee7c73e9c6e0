// The simulated IA-32 machine: a Unicorn CPU in flat 32-bit protected mode,
// a map of named memory regions with unmapped guard gaps between them, host
// services reached through `ret` thunks, and calls into guest code that never
// let a guest fault escape as a host crash: every fault comes back as a value
// of a kind, naming the access, the address and the guest instruction.
//
// Every engine call is checked. One that fails during a call faults the call
// (FaultKind::kEngine, naming the engine call); one that fails in a host
// operation with no result to carry it (a hook for a policy or an observer,
// stopping the CPU) leaves the machine broken, and every later call faults
// with it.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "address_space.h"
#include "result.h"
#include "te_image.h"
#include "text.h"

struct uc_struct;

namespace kiv::simulator {

// An address as the simulator prints it: "0x00200050".
inline std::string AddressText(uint64_t address) {
  return Hex(address, 8, HexCase::kLower);
}

inline constexpr uint64_t kPageSize = 0x1000;

// Region permissions, with the values of Unicorn's UC_PROT_*.
inline constexpr uint32_t kPermRead = 1;
inline constexpr uint32_t kPermWrite = 2;
inline constexpr uint32_t kPermExec = 4;

// What a region holds, for tools and tests that pick regions out of the map.
enum class RegionKind {
  kHostCode,          // host service thunks and host stubs
  kHostScratch,       // host stubs' scratch memory
  kServices,          // PEI services data: services pointer and table, flash-area PPI
  kStack,             // the stack every call runs on
  kHobs,              // the HOB list
  kBuffer,            // a caller buffer
  kFlashAreaEntries,  // the entries the flash-area service hands out
  kImage,             // the module's TE image
  kExtraImage,        // another PEIM's TE image
  kFlash,             // a flash area
  kVolume,            // a firmware volume whose PEIMs run in place where they lie
};

// A mapped piece of guest memory. Unicorn maps whole pages; base and size are
// the bytes the region stands for, within the pages that hold it.
struct Region {
  std::string name;
  RegionKind kind = RegionKind::kBuffer;
  uint64_t base = 0;
  uint64_t size = 0;
  uint32_t perms = 0;
  // Guest reads of bytes outside [base, end) that still fall in the region's
  // pages fault, and guest reads inside a flash area are traced.
  bool exact = false;

  uint64_t end() const { return base + size; }
  uint64_t map_base() const { return base & ~(kPageSize - 1); }
  uint64_t map_end() const { return (end() + kPageSize - 1) & ~(kPageSize - 1); }
};

struct Range {
  uint64_t base = 0;
  uint64_t size = 0;
  bool Contains(uint64_t address, uint64_t n) const {
    return address >= base && address + n <= base + size;
  }
};

// What a guest call may touch. The stack may always be read and written,
// every image always read; any other guest access outside these ranges
// faults.
struct AccessPolicy {
  std::vector<Range> read;
  std::vector<Range> write;
};

// What a fault was; its text says it for people, in more detail.
enum class FaultKind {
  kUnmapped,              // an access to bytes no region holds, or past an exact region
  kProtection,            // a write to read-only memory, a fetch of what is not code
  kAccessPolicy,          // an access outside what the call may touch
  kInstructionBudget,     // the call ran more instructions than it may
  kInterrupt,             // an exception or interrupt vector with no handler
  kInvalidInstruction,    // bytes the CPU cannot decode
  kPortIo,                // an `in` or `out` that no device of the platform takes
  kHalted,                // the CPU stopped (`hlt`) before the call returned
  kBadReturn,             // returned with the stack, a callee-saved register or DF wrong
  kServiceMisuse,         // a PEI service, the flash-area service or the debug agent called wrongly
  kUnimplementedService,  // a services table slot the platform does not serve
  kBadCall,               // the host asked for a call the machine cannot make
  kEngine,                // an engine call failed
};
// "unmapped access", "access policy", ...: for failure messages.
const char* FaultKindName(FaultKind kind);
inline std::ostream& operator<<(std::ostream& os, FaultKind kind) {
  return os << FaultKindName(kind);
}

struct Fault {
  FaultKind kind = FaultKind::kEngine;
  std::string what;         // the access or event, with its address
  uint64_t address = 0;     // the address the fault is about
  uint32_t size = 0;        // bytes of the access, 0 when not an access
  uint32_t pc = 0;          // the guest instruction to blame
  std::string instruction;  // its disassembly, e.g. "mov eax, dword ptr [ecx + 8]"
  std::string ToString() const;
};

struct CallResult {
  uint32_t eax = 0;
  // Every instruction the CPU executed for the call: guest code and the
  // `ret` of each host-service thunk it called.
  uint64_t instructions = 0;
  // The stack top minus the lowest ESP reached, arguments and return address
  // included.
  uint32_t stack_bytes = 0;
  std::optional<Fault> fault;
  bool ok() const { return !fault; }
};

// A guest read inside an exact (flash) region.
struct TracedRead {
  uint32_t address = 0;
  uint32_t size = 0;
  bool operator==(const TracedRead&) const = default;
};

class Machine {
 public:
  // Fixed layout of the low part of the map: each region has unmapped pages
  // around it, and page 0 stays unmapped so that null pointers fault.
  static constexpr uint32_t kHostCodeBase = 0x00001000;  // thunks and stubs
  static constexpr uint32_t kHostScratchBase = 0x00003000;
  static constexpr uint32_t kServicesBase = 0x00005000;
  static constexpr uint32_t kServicesSize = 0x1000;
  static constexpr uint32_t kStackBase = 0x00100000;
  static constexpr uint32_t kStackSize = 0x10000;
  static constexpr uint32_t kHobBase = 0x00200000;
  static constexpr uint32_t kHobSize = 0x10000;
  static constexpr uint32_t kBufferBase = 0x01000000;
  static constexpr uint32_t kBufferLimit = 0x40000000;
  static constexpr uint64_t kDefaultBudget = 10'000'000;

  static Result<std::unique_ptr<Machine>> Create();
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // ---- Memory map ----
  // Maps the pages that hold the region, zero-filled. Refuses a region whose
  // pages overlap another's or that does not fit below 4 GiB.
  [[nodiscard]] Done Map(const Region& region);
  // A buffer of `kind` that ends at a page end followed by an unmapped page,
  // so that touching the byte after it faults; filled with `fill`. A size of
  // 0 gives an address where any access faults.
  [[nodiscard]] Result<uint32_t> Alloc(const std::string& name, RegionKind kind, uint32_t size,
                                            uint8_t fill, uint32_t perms);
  // The region whose pages hold the address, or null.
  const Region* RegionAt(uint64_t address) const;
  const std::vector<Region>& Regions() const { return regions_; }
  // Where an address lies, for messages: "in stack", "unmapped, 1 byte past
  // buffer #2 [0x01000ff0, +0x10)".
  std::string Describe(uint64_t address) const;

  // ---- Host access to guest memory (no permission checks) ----
  // False if a byte is unmapped.
  [[nodiscard]] bool Read(uint64_t address, void* out, size_t n) const;
  // The failure names the engine call that failed.
  [[nodiscard]] Done Write(uint64_t address, const void* data, size_t n);
  template <typename T>
  std::optional<T> ReadValue(uint64_t address) const {
    T v;
    if (!Read(address, &v, sizeof v)) return std::nullopt;
    return v;
  }
  template <typename T>
  [[nodiscard]] Done WriteValue(uint64_t address, T v) {
    return Write(address, &v, sizeof v);
  }
  // Whether the guest may read / write every byte of [address, address + n).
  bool GuestCanRead(uint64_t address, uint64_t n) const;
  bool GuestCanWrite(uint64_t address, uint64_t n) const;

  // ---- Host services ----
  using Service = std::function<void()>;
  // The address of a `ret` in host code; a guest call to it runs the service
  // first, which reads its arguments with StackArg and answers with SetEax.
  uint32_t AddThunk(Service service);
  // Host-owned guest code (e.g. to reach registers Unicorn cannot), run with
  // RunStub from begin until end without counting or tracing anything.
  [[nodiscard]] Result<uint32_t> AddStub(std::span<const uint8_t> code);
  [[nodiscard]] Done RunStub(uint32_t begin, uint32_t end);
  // A handler for a software interrupt or exception vector; any vector
  // without one stops the call with a fault.
  void OnInterrupt(uint32_t vector, Service handler);
  // The platform's output ports: called for each `out` with the instruction's
  // address, the port, the access size in bytes and the value; true when a
  // device took it. Any other port I/O, and every `in`, faults.
  using PortWrite = std::function<bool(uint32_t pc, uint32_t port, int size, uint32_t value)>;
  void OnPortWrite(PortWrite handler) { port_write_ = std::move(handler); }

  // ---- Images ----
  // The TE images the guest runs, the module's and other PEIMs': a policy
  // always lets them be read, and the block observer reports the module's
  // blocks. Regions of kind kImage and kExtraImage add themselves; an image
  // that lies inside a volume is added once it is placed.
  void AddImage(Range range, bool module);
  bool InModuleImage(uint64_t address) const {
    return module_image_ && module_image_->Contains(address, 1);
  }

  // For services and interrupt handlers. A register the engine does not
  // give or take faults the call (and reads as 0).
  uint32_t Reg(int uc_reg);
  void SetReg(int uc_reg, uint32_t value);
  uint32_t Eax() { return Reg(kEax); }
  void SetEax(uint32_t value) { SetReg(kEax, value); }
  uint32_t Esp() { return Reg(kEsp); }
  // The i-th 32-bit argument of the cdecl call that reached a thunk
  // ([ESP + 4 + 4i]); faults the call and gives nothing if unreadable.
  std::optional<uint32_t> StackArg(const std::string& service, unsigned i);
  // Guest memory for services, after they have checked that the guest may
  // touch it: false (and the call faulted, naming the engine call) if the
  // engine refuses.
  [[nodiscard]] bool ReadOrFault(uint64_t address, void* out, size_t n);
  [[nodiscard]] bool WriteOrFault(uint64_t address, const void* data, size_t n);
  template <typename T>
  [[nodiscard]] bool WriteValueOrFault(uint64_t address, T v) {
    return WriteOrFault(address, &v, sizeof v);
  }
  // Stops the current call with a fault blamed on the guest instruction that
  // called the service, or that raised the interrupt.
  void Fail(FaultKind kind, std::string what, uint64_t address);
  bool Failed() const { return fault_.has_value(); }
  // For host operations that have no result to carry a failed engine call:
  // the machine is broken from now on, and every call faults with `what`.
  void Break(std::string what);

  // ---- Calls ----
  CallResult Call(uint32_t address, std::span<const uint32_t> args);
  // The same call with ECX and EDX holding the given values on entry, for
  // code whose calling convention passes its first arguments in them.
  CallResult Call(uint32_t address, std::span<const uint32_t> args, uint32_t ecx, uint32_t edx);
  void SetInstructionBudget(uint64_t n) { budget_ = n; }
  // Breaks the machine (see Break) if the engine refuses the hooks.
  void SetAccessPolicy(std::optional<AccessPolicy> policy);
  // Guest reads inside exact regions during the latest call.
  const std::vector<TracedRead>& TracedReads() const { return traced_reads_; }
  void ClearTracedReads() { traced_reads_.clear(); }
  uint32_t StackTop() const { return kStackBase + kStackSize; }
  std::string Disassemble(uint32_t pc) const;

  // ---- Coverage ----
  // Called with the address and byte length of each block of image code the
  // CPU enters (a block runs straight to its first jump, call or return), so
  // that a fuzzer can steer by the guest's own code. Host stubs and thunks
  // are never reported. An empty function stops the reports. Breaks the
  // machine if the engine refuses the hook.
  using BlockObserver = std::function<void(uint32_t address, uint32_t size)>;
  void SetBlockObserver(BlockObserver observer);

 private:
  Machine() = default;
  // The engine's numbers for the registers the machine uses.
  static const int kEax, kEsp;

  Done Init();
  uint32_t HostCodeAlloc(size_t n);
  void RecordFault(FaultKind kind, std::string what, uint64_t address, uint32_t size, uint32_t pc);
  // Stops the CPU after a fault; breaks the machine if the engine refuses.
  void Stop();
  Done DropTranslations(uint64_t address, size_t n);
  // After a call's code ran: the fault for a return that broke the calling
  // convention, if any.
  void CheckReturn(uint32_t address, uint32_t esp);

  // Unicorn hooks (static trampolines live in machine.cpp).
  friend struct Hooks;
  void OnCode(uint64_t address);
  bool OnInvalidAccess(int type, uint64_t address, int size);
  void OnInterruptRaised(uint32_t vector);
  void OnExactRead(const Region& region, uint64_t address, int size);
  void OnPortIo(const char* direction, uint32_t port, int size, uint32_t value);
  void OnPolicyAccess(bool write, uint64_t address, int size);
  void OnBlock(uint64_t address, uint32_t size);

  // Unicorn reports a read that crosses a page boundary three times: as the
  // guest issued it, then as the two aligned reads it is carried out with,
  // which may reach bytes before or after the guest's. Only the first is
  // the guest's; each read hook skips the other two.
  struct SplitReads {
    uint64_t next = 0;
    int size = 0;
    int left = 0;
    bool IsPiece(uint64_t address, int n);
  };

  uc_struct* uc_ = nullptr;
  size_t cs_ = 0;  // capstone handle
  std::vector<Region> regions_;
  std::vector<std::unique_ptr<std::pair<Machine*, size_t>>> exact_hook_data_;
  uint32_t next_buffer_ = kBufferBase;
  uint32_t host_code_used_ = 0;
  uint32_t stop_address_ = 0;

  std::map<uint32_t, Service> thunks_;
  std::map<uint32_t, Service> interrupts_;
  PortWrite port_write_;
  std::vector<Range> images_;
  std::optional<Range> module_image_;

  std::string broken_;  // the engine call that failed outside any call

  // State of the current call.
  std::optional<Fault> fault_;
  uint64_t instructions_ = 0;
  uint64_t budget_ = kDefaultBudget;
  uint32_t pc_ = 0, prev_pc_ = 0;
  uint32_t blame_pc_ = 0;  // the instruction a service or handler fault is blamed on
  uint32_t min_esp_ = 0;
  bool running_stub_ = false;
  bool ran_ = false;  // code has been translated
  std::vector<TracedRead> traced_reads_;
  std::optional<AccessPolicy> policy_;
  size_t policy_hooks_[2] = {0, 0};
  BlockObserver block_observer_;
  size_t block_hook_ = 0;
  SplitReads exact_split_, policy_split_;
};

}  // namespace kiv::simulator
