/*
 * Runs 32-bit x86 guest code in the Unicorn engine and turns what goes wrong into one recorded
 * fault. Init maps the fixed regions and installs hooks; Call lays out arguments, starts the
 * engine and checks how it came back. During a run the hooks count instructions, check accesses
 * and, when execution reaches a thunk address, run a host service before the `ret` there. pc_,
 * prev_pc_ and blame_pc_ say which instruction a fault is charged to, and fault_ keeps the first
 * one until the next Call. A failure to stop or hook the engine sets broken_, after which Call
 * refuses to run.
 */
#include "machine.h"

#include <capstone/capstone.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>

#include "text.h"

namespace kiv::simulator {

const int Machine::kEax = UC_X86_REG_EAX;
const int Machine::kEsp = UC_X86_REG_ESP;

namespace {


std::string Bytes(uint64_t n) { return Count(n, "byte", "bytes"); }

// "uc_mem_write of 4 bytes at 0x00100ff8 failed: Invalid memory write
// (UC_ERR_WRITE_UNMAPPED)": the engine call and the engine's reason.
std::string EngineFailure(const std::string& call, uc_err e) {
  return call + " failed: " + uc_strerror(e);
}

const char* RegName(int reg) {
  static constexpr std::pair<int, const char*> kNames[] = {
      {UC_X86_REG_EAX, "EAX"},       {UC_X86_REG_ECX, "ECX"}, {UC_X86_REG_EDX, "EDX"},
      {UC_X86_REG_EBX, "EBX"},       {UC_X86_REG_ESP, "ESP"}, {UC_X86_REG_EBP, "EBP"},
      {UC_X86_REG_ESI, "ESI"},       {UC_X86_REG_EDI, "EDI"}, {UC_X86_REG_EIP, "EIP"},
      {UC_X86_REG_EFLAGS, "EFLAGS"},
  };
  for (auto [number, name] : kNames)
    if (number == reg) return name;
  return "a register";
}

std::string RangeText(const Region& r) {
  return Format("%s [0x%08llx, +0x%llx)", r.name.c_str(), (unsigned long long)r.base,
                (unsigned long long)r.size);
}

// Register values at the start of every call, so that runs are repeatable and
// a callee that does not restore a callee-saved register is caught.
constexpr uint32_t kEntryEax = 0xA0A0A0A0, kEntryEcx = 0xC0C0C0C0, kEntryEdx = 0xD0D0D0D0;
constexpr uint32_t kEntryEbx = 0xB0B0B0B0, kEntryEsi = 0x51515151, kEntryEdi = 0xD1D1D1D1;
constexpr uint32_t kEntryEbp = 0xBEBEBEBE;
// A host service returns with these scratch registers changed, as compiled
// code would, so that a caller relying on them surviving is caught.
constexpr uint32_t kServiceEcx = 0xC5C5C5C5, kServiceEdx = 0xD5D5D5D5;
constexpr uint32_t kEflagsDirection = 1u << 10;

// Names vectors for fault texts only. Numbers without a case, such as 0x21, come out as a software
// interrupt.
const char* VectorName(uint32_t v) {
  switch (v) {
    case 0:
      return "#DE divide error";
    case 1:
      return "#DB debug";
    case 2:
      return "NMI";
    case 3:
      return "#BP breakpoint";
    case 4:
      return "#OF overflow";
    case 5:
      return "#BR bound range";
    case 6:
      return "#UD invalid opcode";
    case 7:
      return "#NM device not available";
    case 8:
      return "#DF double fault";
    case 10:
      return "#TS invalid TSS";
    case 11:
      return "#NP segment not present";
    case 12:
      return "#SS stack fault";
    case 13:
      return "#GP general protection";
    case 14:
      return "#PF page fault";
    case 16:
      return "#MF x87 error";
    case 17:
      return "#AC alignment check";
    case 18:
      return "#MC machine check";
    case 19:
      return "#XM SIMD error";
  }
  return "software interrupt";
}

}  // namespace

const char* FaultKindName(FaultKind kind) {
  switch (kind) {
    case FaultKind::kUnmapped:
      return "unmapped access";
    case FaultKind::kProtection:
      return "protection";
    case FaultKind::kAccessPolicy:
      return "access policy";
    case FaultKind::kInstructionBudget:
      return "instruction budget";
    case FaultKind::kInterrupt:
      return "unexpected interrupt";
    case FaultKind::kInvalidInstruction:
      return "invalid instruction";
    case FaultKind::kPortIo:
      return "port I/O";
    case FaultKind::kHalted:
      return "halted";
    case FaultKind::kBadReturn:
      return "bad return";
    case FaultKind::kServiceMisuse:
      return "service misuse";
    case FaultKind::kUnimplementedService:
      return "unimplemented service";
    case FaultKind::kBadCall:
      return "bad call";
    case FaultKind::kEngine:
      return "engine";
  }
  return "unknown fault kind";
}

// Appends the place and the instruction, as in "... [pc 0x00001000: int 0x21]".
std::string Fault::ToString() const {
  return what + Format(" [pc 0x%08x: ", pc) + instruction + "]";
}

// Unicorn callbacks: each forwards to the machine it was registered with.
struct Hooks {
  static void Code(uc_engine*, uint64_t address, uint32_t, void* user) {
    static_cast<Machine*>(user)->OnCode(address);
  }
  static bool Invalid(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t,
                      void* user) {
    return static_cast<Machine*>(user)->OnInvalidAccess(type, address, size);
  }
  static void Interrupt(uc_engine*, uint32_t vector, void* user) {
    static_cast<Machine*>(user)->OnInterruptRaised(vector);
  }
  static void ExactRead(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* user) {
    // The region is passed as an index, since regions_ may move its elements when Map adds one.
    auto* d = static_cast<std::pair<Machine*, size_t>*>(user);
    d->first->OnExactRead(d->first->regions_[d->second], address, size);
  }
  static uint32_t PortIn(uc_engine*, uint32_t port, int size, void* user) {
    static_cast<Machine*>(user)->OnPortIo("in", port, size, 0);
    // Outside a stub OnPortIo has left the call faulted by now, so the 0 is only a placeholder.
    return 0;
  }
  static void PortOut(uc_engine*, uint32_t port, int size, uint32_t value, void* user) {
    static_cast<Machine*>(user)->OnPortIo("out", port, size, value);
  }
  static void PolicyRead(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* user) {
    static_cast<Machine*>(user)->OnPolicyAccess(false, address, size);
  }
  static void PolicyWrite(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t,
                          void* user) {
    static_cast<Machine*>(user)->OnPolicyAccess(true, address, size);
  }
  static void Block(uc_engine*, uint64_t address, uint32_t size, void* user) {
    static_cast<Machine*>(user)->OnBlock(address, size);
  }
};

// Init runs on an object that is already owned, so when it fails halfway the destructor closes
// what was opened.
Result<std::unique_ptr<Machine>> Machine::Create() {
  std::unique_ptr<Machine> m(new Machine);
  if (Done s = m->Init(); !s) return kiv::Fail(s.error);
  return m;
}

Machine::~Machine() {
  // Nothing is left to hand a failure to: say it, once, where people look.
  if (uc_)
    if (uc_err e = uc_close(uc_); e != UC_ERR_OK)
      std::fprintf(stderr, "simulator: %s\n", EngineFailure("uc_close", e).c_str());
  if (cs_) cs_close(&cs_);
}

Done Machine::Init() {
  if (uc_err e = uc_open(UC_ARCH_X86, UC_MODE_32, &uc_); e != UC_ERR_OK) {
    // The destructor closes a non-null handle, so one that never opened is set to null.
    uc_ = nullptr;
    return kiv::Fail(std::string("cannot open the IA-32 emulator: ") + EngineFailure("uc_open", e));
  }
  if (cs_open(CS_ARCH_X86, CS_MODE_32, &cs_) != CS_ERR_OK) {
    cs_ = 0;
    return kiv::Fail("cannot open the IA-32 disassembler");
  }
  const Region fixed[] = {
      {"host services", RegionKind::kHostCode, kHostCodeBase, kPageSize, kPermRead | kPermExec},
      {"host scratch", RegionKind::kHostScratch, kHostScratchBase, kPageSize,
       kPermRead | kPermWrite},
      {"PEI services data", RegionKind::kServices, kServicesBase, kServicesSize, kPermRead},
      {"stack", RegionKind::kStack, kStackBase, kStackSize, kPermRead | kPermWrite},
      {"HOB list", RegionKind::kHobs, kHobBase, kHobSize, kPermRead | kPermWrite},
  };
  for (const Region& r : fixed)
    if (Done s = Map(r); !s) return s;
  // Host code is all `ret`: a thunk is one of these bytes.
  std::vector<uint8_t> rets(kPageSize, 0xC3);
  if (Done s = Write(kHostCodeBase, rets.data(), rets.size()); !s) return s;
  // Call pushes this address as the return address and tells the engine to end there.
  stop_address_ = HostCodeAlloc(1);

  struct Hook {
    const char* what;
    int type;
    void* callback;
    int instruction;  // for UC_HOOK_INSN
  };
  const Hook hooks[] = {
      {"UC_HOOK_CODE", UC_HOOK_CODE, (void*)Hooks::Code, 0},
      {"UC_HOOK_MEM_INVALID", UC_HOOK_MEM_INVALID, (void*)Hooks::Invalid, 0},
      {"UC_HOOK_INTR", UC_HOOK_INTR, (void*)Hooks::Interrupt, 0},
      {"UC_HOOK_INSN for in", UC_HOOK_INSN, (void*)Hooks::PortIn, UC_X86_INS_IN},
      {"UC_HOOK_INSN for out", UC_HOOK_INSN, (void*)Hooks::PortOut, UC_X86_INS_OUT},
  };
  for (const Hook& hook : hooks) {
    uc_hook h;
    // Among these hook types only UC_HOOK_INSN takes the extra instruction argument. The range 1
    // to 0, with begin above end, makes a hook cover all addresses.
    const uc_err e =
        hook.type == UC_HOOK_INSN
            ? uc_hook_add(uc_, &h, hook.type, hook.callback, this, 1, 0, hook.instruction)
            : uc_hook_add(uc_, &h, hook.type, hook.callback, this, 1, 0);
    if (e != UC_ERR_OK)
      return kiv::Fail("cannot install the emulator hooks: " +
                       EngineFailure(std::string("uc_hook_add of ") + hook.what, e));
  }
  return {};
}

// ---- Memory map ----

Done Machine::Map(const Region& region) {
  if (region.size == 0) return kiv::Fail("region " + region.name + " is empty");
  if (region.end() > kAddressSpaceEnd)
    return kiv::Fail("region " + RangeText(region) + " does not fit below 4 GiB");
  // Compares page-rounded bounds: two regions may not share a page even if their bytes are apart,
  // since the engine keeps permissions by the page.
  for (const Region& r : regions_)
    if (region.map_base() < r.map_end() && r.map_base() < region.map_end())
      return kiv::Fail("region " + RangeText(region) + " shares pages with " + RangeText(r));
  uc_err e = uc_mem_map(uc_, region.map_base(), region.map_end() - region.map_base(), region.perms);
  if (e != UC_ERR_OK)
    return kiv::Fail("cannot map " + RangeText(region) + ": " + EngineFailure("uc_mem_map", e));
  regions_.push_back(region);
  // Both kinds become readable under an access policy, but only a kImage region can become the
  // module's image.
  if (region.kind == RegionKind::kImage || region.kind == RegionKind::kExtraImage)
    AddImage({region.base, region.size}, region.kind == RegionKind::kImage);
  if (region.exact) {
    // Unicorn maps whole pages, so exact bounds and the read trace need a
    // read hook over the pages that hold the region.
    exact_hook_data_.push_back(
        std::make_unique<std::pair<Machine*, size_t>>(this, regions_.size() - 1));
    uc_hook h;
    // The pair has its own heap allocation, so the pointer given here stays valid when
    // exact_hook_data_ grows. The hook's end address is inclusive, hence the minus 1.
    e = uc_hook_add(uc_, &h, UC_HOOK_MEM_READ, (void*)Hooks::ExactRead,
                    exact_hook_data_.back().get(), region.map_base(), region.map_end() - 1);
    if (e != UC_ERR_OK)
      return kiv::Fail("cannot hook reads of " + RangeText(region) + ": " +
                       EngineFailure("uc_hook_add of UC_HOOK_MEM_READ", e));
  }
  // Memory hooks are looked up at each access, so code translated before
  // this hook was added still reaches it: nothing to flush.
  return {};
}

// Places the bytes against the end of their last page, with an unmapped guard page after it, so
// that one byte too far faults. With 0x1000-byte pages and next_buffer_ at 0x200000, 0x10 bytes
// get the address 0x200FF0 and the next buffer starts from 0x202000. The address is therefore only
// as aligned as the size.
Result<uint32_t> Machine::Alloc(const std::string& name, RegionKind kind, uint32_t size,
                                     uint8_t fill, uint32_t perms) {
  uint64_t pages = std::max<uint64_t>(1, (uint64_t(size) + kPageSize - 1) / kPageSize);
  uint64_t end = uint64_t(next_buffer_) + pages * kPageSize;
  // The guard page has to fit under the limit too.
  if (end + kPageSize > kBufferLimit) return kiv::Fail("no room left for " + name);
  if (size == 0) {
    // Nothing to map: an address where any access faults.
    uint32_t address = next_buffer_;
    next_buffer_ += kPageSize;
    return address;
  }
  Region r{name, kind, end - size, size, perms};
  next_buffer_ = uint32_t(end + kPageSize);  // past the guard page, even if mapping fails
  if (Done s = Map(r); !s) return kiv::Fail(s.error);
  // Whole pages are filled, so the bytes ahead of the region in its first page hold the fill value
  // too.
  std::vector<uint8_t> bytes(pages * kPageSize, fill);
  if (Done s = Write(r.map_base(), bytes.data(), bytes.size()); !s) return kiv::Fail(s.error);
  return uint32_t(r.base);
}

// Matches by page, so the address may lie in the slack before base or after end(), and callers
// that care compare again. Null means no region has that page.
const Region* Machine::RegionAt(uint64_t address) const {
  for (const Region& r : regions_)
    if (address >= r.map_base() && address < r.map_end()) return &r;
  return nullptr;
}

std::string Machine::Describe(uint64_t address) const {
  // A mapped address can still be outside the region's own bytes, which is then told as a distance
  // from the nearer edge.
  if (const Region* r = RegionAt(address)) {
    if (address < r->base)
      return Format("%s before ", Bytes(r->base - address).c_str()) + RangeText(*r);
    if (address >= r->end())
      return Format("%s past the end of ", Bytes(address - r->end()).c_str()) + RangeText(*r);
    return "in " + r->name;
  }
  // An unmapped address within a page of a region is described by that region, which names the
  // buffer that was overrun. The first match in mapping order wins.
  for (const Region& r : regions_) {
    if (address >= r.end() && address - r.end() < kPageSize)
      return Format("unmapped, %s past the end of ", Bytes(address - r.end()).c_str()) +
             RangeText(r);
    if (address < r.base && r.base - address <= kPageSize)
      return Format("unmapped, %s before ", Bytes(r.base - address).c_str()) + RangeText(r);
  }
  return "unmapped";
}

// A read on the host's behalf: it checks the 4 GiB limit but not the guest's permissions, which
// are GuestCanRead's question.
bool Machine::Read(uint64_t address, void* out, size_t n) const {
  if (n == 0) return true;
  if (address + n > kAddressSpaceEnd) return false;
  return uc_mem_read(uc_, address, out, n) == UC_ERR_OK;
}

Done Machine::Write(uint64_t address, const void* data, size_t n) {
  if (n == 0) return {};
  // Every host write comes through here: the text is made only for a failure.
  auto call = [&] {
    return "uc_mem_write of " + Bytes(n) + Format(" at 0x%08llx", (unsigned long long)address);
  };
  if (address + n > kAddressSpaceEnd) return kiv::Fail(call() + " reaches past 4 GiB");
  if (uc_err e = uc_mem_write(uc_, address, data, n); e != UC_ERR_OK)
    return kiv::Fail(EngineFailure(call(), e));
  // Code already translated from these bytes must not run stale.
  if (const Region* r = RegionAt(address); r && (r->perms & kPermExec))
    return DropTranslations(address, n);
  return {};
}

namespace {
// Walks from region to region, so a range may span several adjacent ones if each grants the
// permission. A count of 0 passes without a look at any region.
bool GuestCan(const Machine& m, uint64_t address, uint64_t n, uint32_t perm) {
  uint64_t end = address + n;
  if (end > kAddressSpaceEnd) return false;
  for (uint64_t pos = address; pos < end;) {
    const Region* r = m.RegionAt(pos);
    if (!r || !(r->perms & perm)) return false;
    if (r->exact && pos < r->base) return false;
    // An exact region's bytes end at end(), even if its page goes on.
    uint64_t limit = r->exact ? r->end() : r->map_end();
    // An exact region that stops inside its page ends the walk: if it holds 0x1000 to 0x1010,
    // asking for 0x20 bytes fails because 0x1010 is not the page end. One that ends with its page
    // lets the walk go on to the next region.
    if (end > limit && limit != r->map_end()) return false;
    pos = limit;
  }
  return true;
}
}  // namespace

bool Machine::GuestCanRead(uint64_t address, uint64_t n) const {
  return GuestCan(*this, address, n, kPermRead);
}
bool Machine::GuestCanWrite(uint64_t address, uint64_t n) const {
  return GuestCan(*this, address, n, kPermWrite);
}

// ---- Host services ----

uint32_t Machine::HostCodeAlloc(size_t n) {
  if (host_code_used_ + n > kPageSize) {
    std::fprintf(stderr, "simulator: host code page exhausted\n");
    std::abort();  // a fixed number of thunks and stubs: a programming error
  }
  uint32_t address = kHostCodeBase + host_code_used_;
  host_code_used_ += uint32_t(n);
  return address;
}

// The address returned is a `ret` byte. OnCode runs the service on arrival there, and the `ret`
// then takes the guest back to its caller, so the service sets EAX itself and must leave ESP as it
// found it.
uint32_t Machine::AddThunk(Service service) {
  uint32_t address = HostCodeAlloc(1);
  thunks_[address] = std::move(service);
  return address;
}

// Overwrites `ret` bytes with real code. Its addresses get no entry in thunks_, so a guest jump to
// them faults.
Result<uint32_t> Machine::AddStub(std::span<const uint8_t> code) {
  uint32_t address = HostCodeAlloc(code.size());
  if (Done s = Write(address, code.data(), code.size()); !s) return kiv::Fail(s.error);
  return address;
}

// Runs host code from begin until execution reaches end. While running_stub_ is set the hooks
// neither count instructions nor record faults, so a failure shows only in the engine's result.
Done Machine::RunStub(uint32_t begin, uint32_t end) {
  running_stub_ = true;
  ran_ = true;
  uc_err e = uc_emu_start(uc_, begin, end, 0, 0);
  running_stub_ = false;
  if (e != UC_ERR_OK)
    return kiv::Fail(Format("host stub at 0x%08x failed: ", begin) +
                     EngineFailure("uc_emu_start", e));
  return {};
}

void Machine::OnInterrupt(uint32_t vector, Service handler) {
  // There is one handler per vector: a later registration replaces the earlier one.
  interrupts_[vector] = std::move(handler);
}

// ---- Images ----

void Machine::AddImage(Range range, bool module) {
  images_.push_back(range);
  // The first module image stays the one that SetBlockObserver limits its hook to.
  if (module && !module_image_) module_image_ = range;
}

uint32_t Machine::Reg(int uc_reg) {
  uint32_t v = 0;
  // Callers get 0 on failure, so one that must tell it from a real 0 has to look at the fault.
  if (uc_err e = uc_reg_read(uc_, uc_reg, &v); e != UC_ERR_OK) {
    RecordFault(FaultKind::kEngine,
                EngineFailure(std::string("uc_reg_read of ") + RegName(uc_reg), e), 0, 0, pc_);
    return 0;
  }
  return v;
}

void Machine::SetReg(int uc_reg, uint32_t value) {
  if (uc_err e = uc_reg_write(uc_, uc_reg, &value); e != UC_ERR_OK)
    RecordFault(FaultKind::kEngine,
                EngineFailure(std::string("uc_reg_write of ") + RegName(uc_reg), e), 0, 0, pc_);
}

std::optional<uint32_t> Machine::StackArg(const std::string& service, unsigned i) {
  // On entry to a service ESP points at the return address, so argument 2 with ESP 0x1000 is at
  // 0x100C. The 64-bit sum keeps a high ESP from wrapping.
  uint64_t address = uint64_t(Esp()) + 4 + 4 * i;
  if (!GuestCanRead(address, 4)) {
    Fail(FaultKind::kServiceMisuse,
         Format("%s: argument %u at 0x%08llx is not readable (%s)", service.c_str(), i,
                (unsigned long long)address, Describe(address).c_str()),
         address);
    return std::nullopt;
  }
  uint32_t v;
  if (!ReadOrFault(address, &v, sizeof v)) return std::nullopt;
  return v;
}

// Callers such as StackArg ask GuestCanRead first, so a failure left for this step is charged to
// the engine and not to the guest.
bool Machine::ReadOrFault(uint64_t address, void* out, size_t n) {
  if (Read(address, out, n)) return true;
  Fail(FaultKind::kEngine,
       "uc_mem_read of " + Bytes(n) + Format(" at 0x%08llx failed", (unsigned long long)address),
       address);
  return false;
}

bool Machine::WriteOrFault(uint64_t address, const void* data, size_t n) {
  if (Done s = Write(address, data, n); !s) {
    Fail(FaultKind::kEngine, s.error, address);
    return false;
  }
  return true;
}

// Meant for services and interrupt handlers: blame_pc_ is the guest instruction that got there,
// set just before the handler runs.
void Machine::Fail(FaultKind kind, std::string what, uint64_t address) {
  RecordFault(kind, std::move(what), address, 0, blame_pc_);
}

void Machine::Break(std::string what) {
  // Keeps the first reason. From then on Call returns it without running anything.
  if (broken_.empty()) broken_ = std::move(what);
}

void Machine::RecordFault(FaultKind kind, std::string what, uint64_t address, uint32_t size,
                          uint32_t pc) {
  if (fault_) return;  // the first fault is the one that matters
  Fault f;
  f.kind = kind;
  f.what = std::move(what);
  f.address = address;
  f.size = size;
  f.pc = pc;
  // Call resets the pc values to 0, so before the first instruction there is no place to
  // disassemble.
  f.instruction = instructions_ == 0 ? "(no instruction executed yet)" : Disassemble(pc);
  fault_ = std::move(f);
  Stop();
}

void Machine::Stop() {
  // This asks the engine to end, and hooks may still be called afterwards, which is why they look
  // at fault_ first.
  if (uc_err e = uc_emu_stop(uc_); e != UC_ERR_OK) Break(EngineFailure("uc_emu_stop", e));
}

std::string Machine::Disassemble(uint32_t pc) const {
  uint8_t bytes[16];
  // Sixteen bytes cover the longest x86 instruction, which has 15. Near the end of readable memory
  // the count shrinks one by one, so a short last instruction still decodes.
  size_t n = sizeof bytes;
  while (n > 0 && !Read(pc, bytes, n)) --n;
  if (n == 0) return "(unreadable)";
  cs_insn* insn = nullptr;
  size_t count = cs_disasm(cs_, bytes, n, pc, 1, &insn);
  if (count == 0) {
    std::string text = "(undecodable:";
    for (size_t i = 0; i < std::min<size_t>(n, 4); ++i) text += Format(" %02x", bytes[i]);
    return text + ")";
  }
  std::string text = insn[0].mnemonic;
  if (insn[0].op_str[0]) text += std::string(" ") + insn[0].op_str;
  cs_free(insn, count);
  return text;
}

Done Machine::DropTranslations(uint64_t address, size_t n) {
  // A whole-cache flush costs tens of milliseconds; before the first run
  // there is nothing to drop at all.
  if (!ran_) return {};
  if (uc_err e = uc_ctl_remove_cache(uc_, address, address + n); e != UC_ERR_OK)
    return kiv::Fail(EngineFailure(
        Format("uc_ctl_remove_cache of [0x%08llx, +0x%zx)", (unsigned long long)address, n), e));
  return {};
}

// ---- Hooks ----

bool Machine::SplitReads::IsPiece(uint64_t address, int n) {
  // A read across a page boundary reaches the hook once as made and then as two aligned reads of
  // the same size. For 4 bytes at 0x1FFE the first call returns false and expects 0x1FFC; the
  // reads at 0x1FFC and 0x2000 are then recognised as pieces.
  if (left && n == size && address == next) {
    next += uint64_t(n);
    --left;
    return true;
  }
  // Anything unexpected ends the wait, so a later read that merely resembles a piece is judged by
  // itself.
  left = 0;
  if (n > 1 && (address & (kPageSize - 1)) + uint64_t(n) > kPageSize) {
    // Masking down to a multiple of the size needs n to be a power of two.
    next = address & ~uint64_t(n - 1);
    size = n;
    left = 2;
  }
  return false;
}

void Machine::OnCode(uint64_t address) {
  // A new instruction: no pieces of an earlier read are still to come.
  exact_split_.left = policy_split_.left = 0;
  if (running_stub_) return;
  // The engine may start another instruction after it was asked to stop. Asking again, before the
  // counter moves, keeps that instruction out of the result.
  if (fault_) {
    Stop();
    return;
  }
  uint32_t pc = uint32_t(address);
  // With a budget of 100, instruction 101 faults before it runs, and the counter is set back so
  // that the result says 100.
  if (++instructions_ > budget_) {
    instructions_ = budget_;
    RecordFault(FaultKind::kInstructionBudget,
                Format("instruction budget of %llu exceeded", (unsigned long long)budget_), pc, 0,
                pc);
    return;
  }
  prev_pc_ = pc_;
  pc_ = pc;
  // ESP is sampled as instructions start, so the depth one instruction reaches is seen by the
  // next.
  min_esp_ = std::min(min_esp_, Esp());
  if (pc < kHostCodeBase || pc >= kHostCodeBase + kPageSize) return;
  auto it = thunks_.find(pc);
  // The host page's own `ret` is not to blame for a wrong jump, so the fault is charged to
  // prev_pc_, the instruction that led here.
  if (it == thunks_.end()) {
    RecordFault(FaultKind::kProtection,
                Format("jump to 0x%08x in host code, which is no service entry", pc), pc, 0,
                prev_pc_);
    return;
  }
  // A fault raised in the service then points at the guest instruction that entered it, not at the
  // thunk's `ret`.
  blame_pc_ = prev_pc_;
  it->second();
  // EAX is left alone, as it carries the service's result.
  if (!fault_) {
    SetReg(UC_X86_REG_ECX, kServiceEcx);
    SetReg(UC_X86_REG_EDX, kServiceEdx);
  }
}

// Sorts the engine's failed accesses into unmapped, protection and engine faults. False, the
// result on both paths, tells the engine that the access was not put right, so emulation ends.
bool Machine::OnInvalidAccess(int type, uint64_t address, int size) {
  if (running_stub_) return false;
  const Region* r = RegionAt(address);
  std::string where = Describe(address);
  std::string access = Format("%s at 0x%08llx", Bytes(size).c_str(), (unsigned long long)address);
  // OnCode does not run for a target that cannot be fetched, so pc_ is still the last instruction
  // that started.
  uint32_t blame = pc_;
  FaultKind kind = FaultKind::kUnmapped;
  std::string what;
  switch (type) {
    case UC_MEM_READ_UNMAPPED:
      what = "read of " + access + ": " + where;
      break;
    case UC_MEM_WRITE_UNMAPPED:
      what = "write of " + access + ": " + where;
      break;
    case UC_MEM_READ_PROT:
      kind = FaultKind::kProtection;
      what = "read of " + access + ": " + (r ? r->name : where) + " is not readable";
      break;
    case UC_MEM_WRITE_PROT:
      kind = FaultKind::kProtection;
      what = "write of " + access + ": " + (r ? r->name : where) + " is read-only";
      break;
    case UC_MEM_FETCH_UNMAPPED:
    case UC_MEM_FETCH_PROT:
      // Nothing executed at the target: blame the instruction that went there.
      if (r) kind = FaultKind::kProtection;
      what = Format("fetch at 0x%08llx: ", (unsigned long long)address) +
             (r ? r->name + " is not executable" : where);
      break;
    default:
      kind = FaultKind::kEngine;
      what = Format("access of type %d, ", type) + access + ": " + where;
      break;
  }
  RecordFault(kind, what, address, uint32_t(size), blame);
  return false;
}

void Machine::OnInterruptRaised(uint32_t vector) {
  // Neither a stub nor a call that has already faulted may reach the handlers.
  if (running_stub_ || fault_) {
    Stop();
    return;
  }
  auto it = interrupts_.find(vector);
  if (it == interrupts_.end()) {
    RecordFault(FaultKind::kInterrupt, Format("interrupt 0x%02x (%s)", vector, VectorName(vector)),
                pc_, 0, pc_);
    return;
  }
  // Here pc_ is the interrupting instruction itself, whereas in a thunk it is already the `ret`
  // and prev_pc_ is needed.
  blame_pc_ = pc_;
  it->second();
}

// Only the devices the platform has take port I/O, and only writes.
void Machine::OnPortIo(const char* direction, uint32_t port, int size, uint32_t value) {
  if (running_stub_ || fault_) return;
  // The device callback takes the write by returning true. A false, like a missing callback, makes
  // it a fault.
  if (port_write_ && direction == std::string_view("out") && port_write_(pc_, port, size, value))
    return;
  RecordFault(FaultKind::kPortIo,
              Format("port I/O: %s of %s at port 0x%04x", direction, Bytes(size).c_str(), port),
              port, uint32_t(size), pc_);
}

void Machine::OnExactRead(const Region& region, uint64_t address, int size) {
  // IsPiece comes first so that its state follows each read, even those that are then ignored.
  if (exact_split_.IsPiece(address, size) || running_stub_ || fault_) return;
  uint64_t end = address + uint64_t(size);
  // The hook covers whole pages, so a read in the slack around the region arrives here although
  // the memory is mapped.
  if (address < region.base || end > region.end()) {
    RecordFault(FaultKind::kUnmapped,
                Format("read of %s at 0x%08llx %s %s 0x%08llx+0x%llx", Bytes(size).c_str(),
                       (unsigned long long)address, address < region.base ? "before" : "past",
                       region.name.c_str(), (unsigned long long)region.base,
                       (unsigned long long)region.size),
                address, uint32_t(size), pc_);
    return;
  }
  // Only flash reads within bounds are traced, and one across a page boundary appears once, with
  // the guest's address and size.
  if (region.kind == RegionKind::kFlash)
    traced_reads_.push_back({uint32_t(address), uint32_t(size)});
}

// An access must fit one allowed range by itself; neighbouring ranges are not joined. The stack is
// open both ways, while images are open to reads but need an entry in policy_->write to be
// written.
void Machine::OnPolicyAccess(bool write, uint64_t address, int size) {
  if (!write && policy_split_.IsPiece(address, size)) return;
  if (running_stub_ || fault_ || !policy_) return;
  uint64_t n = uint64_t(size);
  if (Range{kStackBase, kStackSize}.Contains(address, n)) return;
  if (!write)
    for (const Range& image : images_)
      if (image.Contains(address, n)) return;
  for (const Range& allowed : write ? policy_->write : policy_->read)
    if (allowed.Contains(address, n)) return;
  RecordFault(FaultKind::kAccessPolicy,
              Format("%s of %s at 0x%08llx outside what the call may %s (%s)",
                     write ? "write" : "read", Bytes(n).c_str(), (unsigned long long)address,
                     write ? "write" : "read", Describe(address).c_str()),
              address, uint32_t(size), pc_);
}

void Machine::SetAccessPolicy(std::optional<AccessPolicy> policy) {
  policy_ = std::move(policy);
  // A non-zero id means the hooks are in place, so changing from one policy to another only swaps
  // the ranges.
  bool hooked = policy_hooks_[0] != 0;
  if (policy_ && !hooked) {
    // Only while a policy is set: every guest access then goes through a hook.
    uc_err e =
        uc_hook_add(uc_, &policy_hooks_[0], UC_HOOK_MEM_READ, (void*)Hooks::PolicyRead, this, 1, 0);
    if (e != UC_ERR_OK) return Break(EngineFailure("uc_hook_add of the policy's read hook", e));
    e = uc_hook_add(uc_, &policy_hooks_[1], UC_HOOK_MEM_WRITE, (void*)Hooks::PolicyWrite, this, 1,
                    0);
    if (e != UC_ERR_OK) return Break(EngineFailure("uc_hook_add of the policy's write hook", e));
  } else if (!policy_ && hooked) {
    for (size_t& hook : policy_hooks_) {
      if (uc_err e = uc_hook_del(uc_, hook); e != UC_ERR_OK)
        return Break(EngineFailure("uc_hook_del of a policy hook", e));
      hook = 0;
    }
  }
}

void Machine::OnBlock(uint64_t address, uint32_t size) {
  if (running_stub_ || fault_ || !block_observer_) return;
  block_observer_(uint32_t(address), size);
}

void Machine::SetBlockObserver(BlockObserver observer) {
  block_observer_ = std::move(observer);
  // The hook's range is fixed when it is installed. Replacing one observer with another keeps it,
  // and an observer set before the module's image is mapped covers all code until it is removed.
  if (block_observer_ && !block_hook_) {
    // Only the blocks of the module's image (other images come later): the
    // hook then costs nothing in host code.
    uint64_t begin = 1, end = 0;  // everything, when no image is known yet
    // The engine's end address is inclusive, so an image of 0x1000 bytes at 0x400000 gives
    // 0x400000 to 0x400FFF.
    if (module_image_)
      begin = module_image_->base, end = module_image_->base + module_image_->size - 1;
    if (uc_err e =
            uc_hook_add(uc_, &block_hook_, UC_HOOK_BLOCK, (void*)Hooks::Block, this, begin, end);
        e != UC_ERR_OK)
      return Break(EngineFailure("uc_hook_add of UC_HOOK_BLOCK", e));
    // Blocks translated before the hook existed would never report.
    if (ran_)  // (the translated-block cache, despite its name)
      if (uc_err e = uc_ctl_flush_tlb(uc_); e != UC_ERR_OK)
        Break(EngineFailure("uc_ctl_flush_tlb", e));
  } else if (!block_observer_ && block_hook_) {
    if (uc_err e = uc_hook_del(uc_, block_hook_); e != UC_ERR_OK)
      return Break(EngineFailure("uc_hook_del of UC_HOOK_BLOCK", e));
    block_hook_ = 0;
  }
}

// ---- Calls ----

CallResult Machine::Call(uint32_t address, std::span<const uint32_t> args) {
  // ECX and EDX get marker values here; the other overload lets a caller pass its own.
  return Call(address, args, kEntryEcx, kEntryEdx);
}

// Sets up a cdecl frame, runs until the pushed stop address is reached and turns an irregular
// ending into a fault. Failures before the run come back marked "(not called)", with nothing
// executed.
CallResult Machine::Call(uint32_t address, std::span<const uint32_t> args, uint32_t ecx,
                         uint32_t edx) {
  // State of the previous call is cleared here, while thunks, regions, guest memory and the access
  // policy carry over.
  fault_.reset();
  instructions_ = 0;
  traced_reads_.clear();
  pc_ = prev_pc_ = blame_pc_ = 0;

  CallResult result;
  auto not_called = [&](FaultKind kind, std::string what) {
    result.fault = Fault{kind, std::move(what), address, 0, address, "(not called)"};
    return result;
  };
  if (!broken_.empty()) return not_called(FaultKind::kEngine, "the machine is broken: " + broken_);
  const uint32_t top = StackTop();
  // Arguments may take at most half of the stack, at 4 bytes each, which leaves the rest to the
  // callee.
  if (args.size() > kStackSize / 8)
    return not_called(FaultKind::kBadCall,
                      Format("call with %zu arguments does not fit the stack", args.size()));
  // Three arguments start at top - 12 and the return address goes to top - 16, which is ESP on
  // entry.
  uint32_t esp = top - 4 * uint32_t(args.size());
  for (size_t i = 0; i < args.size(); ++i)
    if (Done s = WriteValue<uint32_t>(esp + 4 * i, args[i]); !s)
      return not_called(FaultKind::kEngine, s.error);
  esp -= 4;
  if (Done s = WriteValue<uint32_t>(esp, stop_address_); !s)
    return not_called(FaultKind::kEngine, s.error);
  // Starting at the entry ESP makes stack_bytes include the arguments and the return address: at
  // least 16 with three arguments.
  min_esp_ = esp;

  // EFLAGS 0x2 is just the bit that always reads as 1, so the direction flag that CheckReturn
  // looks at starts clear.
  const std::pair<int, uint32_t> entry[] = {
      {UC_X86_REG_ESP, esp},       {UC_X86_REG_EAX, kEntryEax}, {UC_X86_REG_ECX, ecx},
      {UC_X86_REG_EDX, edx},       {UC_X86_REG_EBX, kEntryEbx}, {UC_X86_REG_ESI, kEntryEsi},
      {UC_X86_REG_EDI, kEntryEdi}, {UC_X86_REG_EBP, kEntryEbp}, {UC_X86_REG_EFLAGS, 0x2},
  };
  for (auto [reg, value] : entry) SetReg(reg, value);
  // A register that could not be set would make the run meaningless, so the fault is returned
  // before the engine starts.
  if (fault_) {
    fault_->instruction = "(not called)";
    result.fault = fault_;
    return result;
  }

  ran_ = true;
  // The zeros mean no time limit and no instruction count; the budget in OnCode is what ends a
  // runaway call.
  uc_err e = uc_emu_start(uc_, address, stop_address_, 0, 0);

  // These are filled in after a faulted run too, so the result shows how far the call got.
  result.eax = Eax();
  result.instructions = instructions_;
  result.stack_bytes = top - min_esp_;
  uint32_t eip = Reg(UC_X86_REG_EIP);
  // A fault recorded by a hook explains more than the engine's error, so these tests apply only
  // when there is none. The last one catches a clean stop elsewhere, for example after `hlt`.
  if (!fault_ && e == UC_ERR_INSN_INVALID)
    RecordFault(FaultKind::kInvalidInstruction, "invalid instruction (#UD invalid opcode)", pc_, 0,
                pc_);
  else if (!fault_ && e != UC_ERR_OK)
    RecordFault(FaultKind::kEngine, "emulation stopped: " + EngineFailure("uc_emu_start", e), pc_,
                0, pc_);
  else if (!fault_ && eip != stop_address_)
    RecordFault(FaultKind::kHalted,
                Format("emulation stopped at 0x%08x before the call returned", eip), eip, 0, pc_);
  // The callee's `ret` pops the return address alone, so ESP should end 4 above its entry value
  // with the arguments still in place.
  if (!fault_) CheckReturn(address, esp + 4);
  result.fault = fault_;
  return result;
}

// Makes all its checks, but RecordFault keeps the first mismatch, so a wrong ESP hides a changed
// register.
void Machine::CheckReturn(uint32_t address, uint32_t esp) {
  const uint32_t esp_after = Esp();
  if (esp_after != esp)
    RecordFault(FaultKind::kBadReturn,
                Format("returned with ESP 0x%08x instead of 0x%08x", esp_after, esp), esp_after, 0,
                pc_);
  const std::pair<int, uint32_t> saved[] = {
      {UC_X86_REG_EBX, kEntryEbx},
      {UC_X86_REG_ESI, kEntryEsi},
      {UC_X86_REG_EDI, kEntryEdi},
      {UC_X86_REG_EBP, kEntryEbp},
  };
  // A register is judged by its marker value at the end, so one that was changed and then restored
  // passes.
  for (auto [reg, entry] : saved)
    if (uint32_t v = Reg(reg); v != entry)
      RecordFault(FaultKind::kBadReturn,
                  Format("returned with callee-saved %s changed from 0x%08x to 0x%08x",
                         RegName(reg), entry, v),
                  address, 0, pc_);
  // The calling convention wants the direction flag clear, since string instructions in the caller
  // would otherwise run downwards.
  if (Reg(UC_X86_REG_EFLAGS) & kEflagsDirection)
    RecordFault(FaultKind::kBadReturn, "returned with the direction flag set", address, 0, pc_);
}

}  // namespace kiv::simulator
