/*
 * Builds a simulated PEI platform around one guest machine, puts TE images into it and calls their
 * code. CreatePlatform makes the machine and runs Init; the module's image then arrives through
 * Create, or through MapVolume followed by PlaceImage. Both ways pass ParseRunnable and end by
 * setting info_, image_bytes_ and image_address_, which the entry point and symbol lookups rely
 * on. Guest calls go to the machine, while the log, PPI database and HOB list are shared with the
 * services object and read back by the host. Failures come back as values: Done, Result, an empty
 * optional, 0 or false.
 */
#include "simulator.h"
#include "file_io.h"
#include "store_format.h"
#include "text.h"

namespace kiv::simulator {
namespace {

// Section characteristics bits of the PE format; either one is enough for CheckRunsInPlace to take
// a section as code.
constexpr uint32_t kScnCode = 0x00000020;
constexpr uint32_t kScnMemExecute = 0x20000000;


// This overload hides outer functions of the same name, so the three-argument Hex is found through
// the namespace of its HexCase argument.
std::string Hex(uint64_t v) { return Hex(v, 0, HexCase::kLower); }

// Whether the image, mapped as its bytes lie in the file, runs as linked.
// ParseTe has checked that each section's file data sits at its RVA; what
// is left is where the image lies, that no section needs zero-filling, and
// that the entry point is code.
Done CheckRunsInPlace(const firmware::TeInfo& info, size_t file_size) {
  const uint64_t xip = info.XipAddress();
  // The sum is 64-bit and cannot wrap, and an image may end exactly at the limit: 0xFFFF0000 +
  // 0x10000 = 0x100000000 passes, one byte more fails.
  if (xip + file_size > kAddressSpaceEnd)
    return Fail("TE image at " + Hex(xip) + " (" + Hex(file_size) +
                     " bytes) does not fit below 4 GiB");
  // This also rules out address 0, which HasModule takes to mean that there is no module image.
  if (xip < Machine::kBufferLimit)
    return Fail("TE image at " + Hex(xip) + " would lie in the simulator's memory below " +
                     Hex(Machine::kBufferLimit));
  // With virtual size 0x300 and raw size 0x200, a loader would add 0x100 zero bytes; in place,
  // whatever follows in the file would be seen there instead.
  for (const kiv::firmware::ImageSection& s : info.sections)
    if (s.virtual_size > s.raw_size)
      return Fail("section " + s.name + ": virtual size " + Hex(s.virtual_size) +
                       " exceeds its " + Hex(s.raw_size) +
                       " bytes of file data, so it cannot run in place");
  for (const kiv::firmware::ImageSection& s : info.sections) {
    // A section with virtual size 0 is measured by its file data. The range is half-open: RVA
    // 0x1000 with size 0x200 holds entry points 0x1000 to 0x11FF, not 0x1200.
    uint64_t size = s.virtual_size ? s.virtual_size : s.raw_size;
    if (info.entry_point_rva >= s.virtual_address &&
        info.entry_point_rva < s.virtual_address + size) {
      if (!(s.characteristics & (kScnCode | kScnMemExecute)))
        return Fail("entry point RVA " + Hex(info.entry_point_rva) + " lies in section " +
                         s.name + ", which is not code");
      // The first section that holds the entry point settles the answer; later ones are not looked
      // at.
      return {};
    }
  }
  return Fail("entry point RVA " + Hex(info.entry_point_rva) + " lies in no section");
}

// The image's header fields, if its bytes can run in place as they lie.
Result<firmware::TeInfo> ParseRunnable(std::span<const uint8_t> te_bytes) {
  auto parsed = firmware::ParseTe(te_bytes);
  if (!parsed) return Fail("not a TE image: " + parsed.error);
  if (Done runs = CheckRunsInPlace(*parsed.value, te_bytes.size()); !runs)
    return Fail(runs.error);
  return parsed;
}

}  // namespace

Result<std::unique_ptr<Simulator>> Simulator::CreatePlatform() {
  auto machine = Machine::Create();
  if (!machine) return Fail(machine.error);
  // Init registers a callback that captures `this`, so it runs only once the object has its final
  // heap address. The constructor is private, which is why std::make_unique is not used.
  std::unique_ptr<Simulator> sim(new Simulator(std::move(*machine.value)));
  if (Done s = sim->Init(); !s) return Fail(s.error);
  return sim;
}

Result<std::unique_ptr<Simulator>> Simulator::Create(std::vector<uint8_t> te_bytes) {
  // Parsing comes first, so unfit bytes are refused before a machine is built, and the vector is
  // moved away only after the view of it has been used.
  auto parsed = ParseRunnable(te_bytes);
  if (!parsed) return Fail(parsed.error);
  auto sim = CreatePlatform();
  if (!sim) return sim;
  if (Done s = (*sim.value)->MapModule(*parsed.value, std::move(te_bytes)); !s)
    return Fail(s.error);
  return sim;
}

Result<std::unique_ptr<Simulator>> Simulator::Load(const std::string& te_path) {
  auto bytes = ReadRegularFile(te_path, kMaxImageBytes);
  if (!bytes) return Fail(te_path + ": " + bytes.error);
  auto sim = Create(std::move(*bytes));
  if (!sim) sim.error = te_path + ": " + sim.error;
  return sim;
}

// Members are initialized in the order the class declares them, not in the order of this list.
// machine_, log_, hobs_ and ppis_ must stay declared ahead of the members that are given them
// here.
Simulator::Simulator(std::unique_ptr<Machine> machine)
    : machine_(std::move(machine)),
      hobs_(*machine_, Machine::kHobBase, Machine::kHobSize),
      services_(*machine_, hobs_, ppis_, log_),
      agent_(*machine_),
      flash_area_(*machine_, log_, kServicesPointerAddress) {}

Done Simulator::MapModule(firmware::TeInfo info, std::vector<uint8_t> bytes) {
  const uint32_t address = uint32_t(info.XipAddress());
  Region image{"image", RegionKind::kImage, address, bytes.size(), kPermRead | kPermExec};
  if (Done s = machine_->Map(image); !s) return s;
  // Host writes ignore guest permissions, so the image can be filled in although its region has no
  // write permission.
  if (Done s = machine_->Write(address, bytes.data(), bytes.size()); !s) return s;
  // The module's fields are set only after mapping and writing succeeded, so a failure leaves
  // HasModule false.
  info_ = std::move(info);
  image_bytes_ = std::move(bytes);
  image_address_ = address;
  return {};
}

Done Simulator::Init() {
  machine_->OnPortWrite([this](uint32_t pc, uint32_t port, int size, uint32_t value) {
    return ConsoleWrite(pc, port, size, value);
  });
  if (Done s = services_.Build(kServicesTableAddress, kServicesPointerAddress); !s) return s;
  if (Done s = flash_area_.Build(kFlashAreaLayout); !s) return s;
  // The PPI goes straight into the database, with no guest install call, so a PEIM finds it from
  // its first dispatch.
  ppis_.Add(flash_area_.Descriptor());
  if (Done s = hobs_.Reset(0); !s) return s;

  // movq qword ptr [scratch], mm7  /  movq mm7, qword ptr [scratch]
  const uint32_t a = Machine::kHostScratchBase;
  // The address is stored low byte first, as x86 encodes a displacement: 0x00003000 becomes 00 30
  // 00 00.
  const uint8_t addr[4] = {uint8_t(a), uint8_t(a >> 8), uint8_t(a >> 16), uint8_t(a >> 24)};
  // ModRM byte 0x3D is 00 111 101 in binary: register mm7 and a plain 32-bit address. Two opcode
  // bytes, ModRM and four address bytes make 7, the length ReadMm7 and WriteMm7 add to find the
  // stub's end.
  const uint8_t read[] = {0x0F, 0x7F, 0x3D, addr[0], addr[1], addr[2], addr[3]};
  const uint8_t write[] = {0x0F, 0x6F, 0x3D, addr[0], addr[1], addr[2], addr[3]};
  // Each pair holds a pointer to the member that receives the stub's address, so assigning through
  // the copied pair still reaches the member.
  for (auto [stub, code] : {std::pair{&mm7_read_, std::span<const uint8_t>(read)},
                            std::pair{&mm7_write_, std::span<const uint8_t>(write)}}) {
    auto added = machine_->AddStub(code);
    if (!added) return Fail(added.error);
    *stub = *added.value;
  }
  return {};
}

// RVAs count from the image base, not from the TE header at image_address_, because a TE image has
// part of its original headers stripped. The result means something only once the module's image
// is there.
uint32_t Simulator::RvaAddress(uint32_t rva) const {
  return uint32_t(info_.RvaBase(image_address_) + rva);
}

uint32_t Simulator::EntryPoint() const { return RvaAddress(info_.entry_point_rva); }

Result<uint32_t> Simulator::MapExtraImage(std::span<const uint8_t> te_bytes) {
  auto parsed = ParseRunnable(te_bytes);
  if (!parsed) return Fail(parsed.error);
  const uint32_t address = uint32_t(parsed.value->XipAddress());
  // The module's region is plain "image", so the first extra one is named "image #2". The counter
  // advances even if the mapping then fails.
  Region image{"image #" + std::to_string(++extra_images_ + 1), RegionKind::kExtraImage, address,
               te_bytes.size(), kPermRead | kPermExec};
  if (Done s = machine_->Map(image); !s) return Fail(s.error);
  if (Done s = machine_->Write(address, te_bytes.data(), te_bytes.size()); !s)
    return Fail(s.error);
  // The entry point comes from this image's own header; info_ is left alone, so Image() and the
  // symbols still describe the module.
  return uint32_t(parsed.value->RvaBase(address) + parsed.value->entry_point_rva);
}

// Maps nothing new: the image's bytes already lie in the volume, and this checks them and
// registers their range with the machine. All checks come before AddImage, so a refused image
// changes no state.
Result<uint32_t> Simulator::PlaceImage(uint32_t te_address, uint32_t size, bool module) {
  const Region* volume = machine_->RegionAt(te_address);
  // Only a volume mapped with `code` has kind kVolume; other flash areas are refused. The end is
  // computed in 64 bits, so 0xFFFFF000 + 0x2000 gives 0x100001000 and fails instead of wrapping to
  // 0x1000.
  if (!volume || volume->kind != RegionKind::kVolume || te_address < volume->base ||
      uint64_t(te_address) + size > volume->end())
    return Fail("TE image at " + Hex(te_address) + " (" + Hex(size) +
                     " bytes) does not lie in a volume mapped for its code");
  if (module && HasModule()) return Fail("the module's image is placed already");
  auto bytes = Read(te_address, size);
  if (!bytes) return Fail("TE image at " + Hex(te_address) + " is not readable");
  auto parsed = ParseRunnable(*bytes);
  if (!parsed) return Fail(parsed.error);
  const firmware::TeInfo& info = *parsed.value;
  // No relocation is applied, so an image whose link puts its header at 0xFFF01000 cannot run when
  // found at 0xFFF02000.
  if (info.XipAddress() != te_address)
    return Fail("its TE image lies at " + Hex(te_address) + ", so its image base would be " +
                     Hex(info.RvaBase(te_address)) + ", but it was linked for image base " +
                     Hex(info.image_base) + " (TE header at " + Hex(info.XipAddress()) + ")");
  machine_->AddImage({te_address, size}, module);
  if (module) {
    info_ = info;
    image_bytes_ = std::move(*bytes);
    image_address_ = te_address;
  }
  return uint32_t(info.RvaBase(te_address) + info.entry_point_rva);
}

// The debug console takes byte writes from any image but the module's.
bool Simulator::ConsoleWrite(uint32_t pc, uint32_t port, int size, uint32_t value) {
  // Returning false refuses the write, so a 2- or 4-byte `out` to the console port is turned down
  // like a write to another port. Without a listener, an accepted byte is simply dropped.
  if (port != kConsolePort || size != 1 || machine_->InModuleImage(pc)) return false;
  if (listener_) listener_({.kind = DebugEvent::Kind::kConsole, .byte = uint8_t(value)});
  return true;
}

void Simulator::SetDebugListener(DebugListener listener) {
  // Two copies are needed: this one reports console bytes, the agent's reports what the agent
  // sees. The copy must precede the move.
  listener_ = listener;
  agent_.SetListener(std::move(listener));
}

CallResult Simulator::Dispatch() { return Dispatch(EntryPoint()); }

CallResult Simulator::Dispatch(uint32_t entry_point) { return Dispatch(entry_point, kFileHandle); }

CallResult Simulator::Dispatch(uint32_t entry_point, uint32_t file_handle) {
  // The order is that of PeimEntryPoint's parameters, first argument first.
  const uint32_t args[] = {file_handle, PeiServicesPointer()};
  return machine_->Call(entry_point, args);
}

CallResult Simulator::Call(uint32_t address, std::span<const uint32_t> args) {
  return machine_->Call(address, args);
}

CallResult Simulator::CallWithRegisters(uint32_t address, uint32_t ecx, uint32_t edx,
                                        std::span<const uint32_t> stack_args) {
  return machine_->Call(address, stack_args, ecx, edx);
}

Done Simulator::MapFlash(uint32_t base, std::span<const uint8_t> bytes) {
  return MapVolume("flash area", base, bytes, false);
}

Done Simulator::MapVolume(const std::string& name, uint32_t base,
                               std::span<const uint8_t> bytes, bool code) {
  if (bytes.empty()) return Fail(name + " at " + Hex(base) + " is empty");
  // The kind decides more than permissions: PlaceImage accepts images only in a kVolume region.
  const RegionKind kind = code ? RegionKind::kVolume : RegionKind::kFlash;
  const uint32_t perms = code ? kPermRead | kPermExec : kPermRead;
  Region flash{name, kind, base, bytes.size(), perms, true};
  if (Done s = machine_->Map(flash); !s) return s;
  return machine_->Write(base, bytes.data(), bytes.size());
}

uint32_t Simulator::Alloc(uint32_t size, uint8_t fill) {
  std::string name = "buffer #" + std::to_string(++buffers_);
  auto address = machine_->Alloc(name, RegionKind::kBuffer, size, fill, kPermRead | kPermWrite);
  // 0 can stand for failure because no region of the memory map starts at address 0.
  return address ? *address.value : 0;
}

uint32_t Simulator::AllocBytes(std::span<const uint8_t> bytes) {
  uint32_t address = Alloc(uint32_t(bytes.size()));
  // If the write fails the buffer stays allocated, but the caller gets 0 and no address to it.
  if (!address || !machine_->Write(address, bytes.data(), bytes.size())) return 0;
  return address;
}

uint32_t Simulator::AllocString(std::u16string_view text) {
  return AllocBytes(store::NameBytes(text));
}

uint32_t Simulator::AllocGuid(const Guid& guid) { return AllocBytes(guid); }

std::optional<std::vector<uint8_t>> Simulator::Read(uint32_t address, size_t n) const {
  std::vector<uint8_t> bytes(n);
  // All or nothing: a failed read gives no partial bytes.
  if (!machine_->Read(address, bytes.data(), n)) return std::nullopt;
  return bytes;
}

std::optional<Guid> Simulator::ReadGuid(uint32_t address) const {
  Guid g;
  if (!machine_->Read(address, g.data(), g.size())) return std::nullopt;
  return g;
}

bool Simulator::Write(uint32_t address, std::span<const uint8_t> bytes) {
  return bool(machine_->Write(address, bytes.data(), bytes.size()));
}

std::optional<uint32_t> Simulator::ReadPpiMember(const Guid& guid, uint32_t index) const {
  auto ppi = LocatePpi(guid);
  if (!ppi) return std::nullopt;
  // Members are 4 bytes wide, so index 2 reads the pointer at ppi + 8. An unmapped slot gives
  // nothing, like a missing PPI.
  return ReadU32(ppi->ppi + 4 * index);
}

std::optional<uint64_t> Simulator::ReadMm7() {
  // The stub has to run first, since it is what puts MM7 into the scratch memory read next.
  if (!machine_->RunStub(mm7_read_, mm7_read_ + 7)) return std::nullopt;
  return machine_->ReadValue<uint64_t>(Machine::kHostScratchBase);
}

bool Simulator::WriteMm7(uint64_t value) {
  // The value must be in scratch before the stub loads it; if that write fails, the stub does not
  // run and MM7 keeps its old value.
  return machine_->WriteValue(Machine::kHostScratchBase, value) &&
         machine_->RunStub(mm7_write_, mm7_write_ + 7);
}

// The boot mode is held by both the services and the HOB list, and both are set so that they
// agree.
void Simulator::SetBootMode(uint32_t boot_mode) {
  services_.SetBootMode(boot_mode);
  if (Done s = hobs_.SetBootMode(boot_mode); !s) machine_->Break(s.error);
}

void Simulator::SetFlashAreaPpiInstalled(bool installed) {
  const InstalledPpi d = flash_area_.Descriptor();
  if (!installed)
    ppis_.Remove(d.descriptor);
  else if (!ppis_.Contains(d.descriptor))
    ppis_.Add(d);
}

// Only records of what happened are dropped; mapped memory, buffers, HOBs and installed PPIs stay.
void Simulator::ClearLogs() {
  log_.clear();
  flash_area_.ClearCalls();
  agent_.Clear();
  machine_->ClearTracedReads();
}

Done Simulator::LoadSymbolMap(const std::string& path) {
  auto map = SymbolMap::Load(path);
  if (!map) return Fail(map.error);
  // Without a module, info_ is still empty and MapFits would have nothing real to compare with.
  if (!HasModule()) return Fail(path + ": there is no module image for the map");
  if (Done fits = MapFits(*map.value, info_); !fits)
    return Fail(path + ": " + fits.error);
  // Replaced only after all checks, so a refused map leaves the earlier one in use.
  symbols_ = std::move(*map.value);
  return {};
}

Done Simulator::MapFits(const SymbolMap& map, const firmware::TeInfo& image) {
  const std::string another = ": a map of another build, or of the image before it was rebased";
  if (map.preferred_load_address() != image.image_base)
    return Fail("its load address " + Hex(map.preferred_load_address()) +
                     " is not the image's ImageBase " + Hex(image.image_base) + another);
  // A map that names no entry point is accepted on its load address alone.
  if (const auto& entry = map.entry_point()) {
    // Map sections count from 1. Entry 0001:00000400 with the first section at RVA 0x1000 gives
    // RVA 0x1400; section 0 or one past the last is unknown and is never used as an index.
    const bool known = entry->section >= 1 && entry->section <= image.sections.size();
    const uint64_t rva =
        known ? uint64_t(image.sections[entry->section - 1].virtual_address) + entry->offset : 0;
    if (!known || rva != image.entry_point_rva)
      return Fail(Format("its entry point %04x:%08x is not the image's (RVA %s)",
                              entry->section, entry->offset, Hex(image.entry_point_rva).c_str()) +
                       another);
  }
  return {};
}

std::optional<uint32_t> Simulator::Symbol(std::string_view name) const {
  if (!symbols_) return std::nullopt;
  auto address = symbols_->Address(name);
  if (!address) return std::nullopt;
  // For a map accepted by MapFits both bases are equal and the shift is zero; SetSymbolMap skips
  // that check, so there it can matter. With preferred base 0x400000 and image base 0xFFF00000,
  // 0x401000 becomes 0xFFF01000.
  uint64_t run = *address + info_.image_base - symbols_->preferred_load_address();
  if (run >= kAddressSpaceEnd) return std::nullopt;
  return uint32_t(run);
}

std::optional<std::string> Simulator::SymbolAt(uint32_t address) const {
  if (!symbols_ || !machine_->InModuleImage(address)) return std::nullopt;
  // The reverse of the shift in Symbol: run address 0xFFF01000 goes back to map address 0x401000
  // with the same bases.
  return symbols_->NameAt(address - info_.image_base + symbols_->preferred_load_address());
}

std::optional<std::string> Simulator::SymbolNear(uint32_t address) const {
  if (!symbols_ || !machine_->InModuleImage(address)) return std::nullopt;
  return symbols_->Locate(address - info_.image_base + symbols_->preferred_load_address());
}

}  // namespace kiv::simulator
