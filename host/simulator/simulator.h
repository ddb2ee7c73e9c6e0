// The simulator: a strict PEI platform for the module's real TE image. It
// maps the image in place in flash, plays the PEI Foundation (services
// table, HOB list, PPI database), the debug agent, flash contents and the
// flash-area service, calls the image's code and reports everything the code
// did, or the first fault it made, as values. Nothing the guest does can
// crash the host.
//
// Memory map (each region with unmapped pages around it):
//   0x00001000  host services: thunks (`ret`) and host stubs, read/execute
//   0x00003000  host scratch, read/write (host stubs only)
//   0x00005000  PEI services data, read-only: the services pointer variable,
//               the services table, the flash-area PPI
//   0x00100000  stack, 64 KiB, read/write; every call starts at its top
//   0x00200000  HOB list, 64 KiB, read/write
//   0x01000000  caller buffers (Alloc), each ending at a page end
//   image       the TE file at its run-in-place address, read/execute
//   images      further TE files (other PEIMs) a test maps with MapExtraImage
//   flash       areas a test maps with MapFlash, read-only, exact bounds
//   volumes     firmware volumes at their flash bases (MapVolume), read-only,
//               exact bounds; the PEIMs of a boot volume run where they lie
//
// The debug console is port 0x402: each byte a PEIM other than the module
// writes there with `out` is console output. Any other port I/O faults.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "debug_agent.h"
#include "efi.h"
#include "efi_status.h"
#include "flash_area.h"
#include "guid.h"
#include "hob_list.h"
#include "machine.h"
#include "pei_services.h"
#include "ppi_database.h"
#include "service_log.h"
#include "symbol_map.h"
#include "te_image.h"

namespace kiv::simulator {

class Simulator {
 public:
  // What Dispatch passes as FileHandle: an unmapped address, so that a
  // module dereferencing its file handle faults.
  static constexpr uint32_t kFileHandle = 0x0000F000;
  static constexpr uint8_t kBufferFill = 0xCC;
  // Layout of the read-only services region.
  static constexpr uint32_t kServicesPointerAddress = Machine::kServicesBase;
  static constexpr uint32_t kServicesTableAddress = Machine::kServicesBase + 0x10;
  static constexpr uint32_t kFlashAreaLayout =
      kServicesTableAddress + KIV_PEI_SERVICES_BYTES + 0xC;
  static_assert(kFlashAreaLayout + FlashAreaService::kLayoutBytes <=
                Machine::kServicesBase + Machine::kServicesSize);

  static constexpr uint32_t kConsolePort = 0x402;
  // The largest TE image: one that fits a firmware file's TE section.
  static constexpr uint32_t kMaxImageBytes =
      EFI_FFS_MAX_SIZE - sizeof(EFI_COMMON_SECTION_HEADER) - sizeof(EFI_FFS_FILE_HEADER);

  // Refuses bytes that are not a TE image able to run in place.
  static Result<std::unique_ptr<Simulator>> Create(std::vector<uint8_t> te_bytes);
  static Result<std::unique_ptr<Simulator>> Load(const std::string& te_path);
  // The platform alone, for a boot from firmware volumes: map them with
  // MapVolume, then place each PEIM's image with PlaceImage before its
  // dispatch; the module's image is the one placed as the module.
  static Result<std::unique_ptr<Simulator>> CreatePlatform();

  // ---- The image ----
  // Whether the module's image is there (always, but in a platform created
  // alone until the module's image is placed).
  bool HasModule() const { return image_address_ != 0; }
  const kiv::firmware::TeInfo& Image() const { return info_; }
  uint32_t ImageAddress() const { return image_address_; }  // the TE header
  uint32_t ImageSize() const { return uint32_t(image_bytes_.size()); }
  uint32_t EntryPoint() const;
  // The run address of an RVA.
  uint32_t RvaAddress(uint32_t rva) const;

  // Another PEIM's TE image, mapped read/execute at its run-in-place address
  // like the module's; refuses bytes unfit to run there or pages already in
  // use. Gives its entry point, for Dispatch.
  Result<uint32_t> MapExtraImage(std::span<const uint8_t> te_bytes);
  // The TE image of `size` bytes at te_address, inside a volume mapped for
  // its code: refused, saying why, unless it runs in place there (its
  // ImageBase puts its header at te_address, and it could be mapped on its
  // own there). With `module` it becomes the module's image (Image(),
  // EntryPoint(), symbols). Gives its entry point.
  Result<uint32_t> PlaceImage(uint32_t te_address, uint32_t size, bool module);

  // ---- Calls ----
  // PeimEntryPoint(FileHandle, PeiServices), as the PEI Foundation calls it:
  // the module's, or that of an image mapped with MapExtraImage.
  CallResult Dispatch();
  CallResult Dispatch(uint32_t entry_point);
  // With the PEIM's file as its FileHandle, as a boot from a volume passes.
  CallResult Dispatch(uint32_t entry_point, uint32_t file_handle);
  // Any guest function, cdecl, with 32-bit arguments; a PPI member takes
  // PeiServicesPointer() first.
  CallResult Call(uint32_t address, std::span<const uint32_t> args);
  CallResult Call(uint32_t address, std::initializer_list<uint32_t> args) {
    return Call(address, std::span<const uint32_t>(args.begin(), args.size()));
  }
  // A guest function that the image's link gave register arguments: the
  // first in ECX, the second in EDX, the rest on the stack as for Call,
  // popped by the caller.
  CallResult CallWithRegisters(uint32_t address, uint32_t ecx, uint32_t edx,
                               std::span<const uint32_t> stack_args);
  CallResult CallWithRegisters(uint32_t address, uint32_t ecx, uint32_t edx,
                               std::initializer_list<uint32_t> stack_args = {}) {
    return CallWithRegisters(address, ecx, edx,
                             std::span<const uint32_t>(stack_args.begin(), stack_args.size()));
  }
  void SetInstructionBudget(uint64_t n) { machine_->SetInstructionBudget(n); }
  // With a policy, any guest access outside it (and the stack, and the image
  // for reads) faults; without one, only the memory map applies.
  void SetAccessPolicy(std::optional<AccessPolicy> policy) {
    machine_->SetAccessPolicy(std::move(policy));
  }
  static Range HobRange() { return {Machine::kHobBase, Machine::kHobSize}; }
  static Range ServicesRange() { return {Machine::kServicesBase, Machine::kServicesSize}; }

  // ---- Memory ----
  // Flash contents, read-only, at base with exactly their length; base plus
  // length may be 4 GiB.
  Done MapFlash(uint32_t base, std::span<const uint8_t> bytes);
  // A firmware volume at its flash base, read-only with exact bounds, named
  // in faults. With `code`, its PEIMs run where they lie (read/execute);
  // without, it is a flash area like MapFlash's.
  Done MapVolume(const std::string& name, uint32_t base, std::span<const uint8_t> bytes,
                      bool code);
  // A caller buffer ending right before an unmapped page. 0 if no room left.
  uint32_t Alloc(uint32_t size, uint8_t fill = kBufferFill);
  uint32_t AllocBytes(std::span<const uint8_t> bytes);
  uint32_t AllocString(std::u16string_view text);  // UTF-16 with its NUL
  uint32_t AllocGuid(const Guid& guid);

  std::optional<std::vector<uint8_t>> Read(uint32_t address, size_t n) const;
  std::optional<uint8_t> ReadU8(uint32_t address) const {
    return machine_->ReadValue<uint8_t>(address);
  }
  std::optional<uint16_t> ReadU16(uint32_t address) const {
    return machine_->ReadValue<uint16_t>(address);
  }
  std::optional<uint32_t> ReadU32(uint32_t address) const {
    return machine_->ReadValue<uint32_t>(address);
  }
  std::optional<uint64_t> ReadU64(uint32_t address) const {
    return machine_->ReadValue<uint64_t>(address);
  }
  std::optional<Guid> ReadGuid(uint32_t address) const;
  // Host writes ignore permissions (a test may patch read-only memory);
  // false only if a byte is unmapped.
  [[nodiscard]] bool Write(uint32_t address, std::span<const uint8_t> bytes);
  [[nodiscard]] bool WriteU8(uint32_t address, uint8_t v) { return bool(machine_->WriteValue(address, v)); }
  [[nodiscard]] bool WriteU16(uint32_t address, uint16_t v) { return bool(machine_->WriteValue(address, v)); }
  [[nodiscard]] bool WriteU32(uint32_t address, uint32_t v) { return bool(machine_->WriteValue(address, v)); }

  // ---- The PEI view ----
  uint32_t PeiServicesPointer() const { return services_.Pointer(); }
  uint32_t PeiServicesTable() const { return services_.Table(); }
  const std::vector<InstalledPpi>& InstalledPpis() const { return ppis_.Entries(); }
  std::optional<InstalledPpi> LocatePpi(const Guid& guid, uint32_t instance = 0) const {
    return ppis_.Locate(guid, instance);
  }
  // The 32-bit function pointer at ppi + 4 * index of the first such PPI.
  std::optional<uint32_t> ReadPpiMember(const Guid& guid, uint32_t index) const;
  uint32_t FlashAreaPpi() const { return flash_area_.Ppi(); }
  std::vector<HobInfo> Hobs() const { return hobs_.Walk(); }
  uint32_t HobListHead() const { return hobs_.Head(); }
  std::optional<uint32_t> FindGuidHob(const Guid& name) const {
    return hobs_.FindGuidHob(name);
  }
  // MM7, which the module keeps the services pointer in. Unicorn cannot
  // reach MMX registers, so a host stub moves it through host scratch.
  std::optional<uint64_t> ReadMm7();
  bool WriteMm7(uint64_t value);

  // ---- Knobs ----
  // Breaks the machine (every later call faults) if the HOB list cannot be
  // written.
  void SetBootMode(uint32_t boot_mode);
  void FailNextCreateHob(uint32_t status) { services_.FailNextCreateHob(status); }
  void FakeNextCreateHob(FakeHob how) { services_.FakeNextCreateHob(how); }
  void FailCreateHobOfLength(uint16_t length, uint32_t status) {
    services_.FailCreateHobOfLength(length, status);
  }
  void FailNextInstallPpi(uint32_t status) { services_.FailNextInstallPpi(status); }
  void SetAgentStatus(uint32_t status) { agent_.SetStatus(status); }
  // The flash-area PPI is installed from the start; a test may take it out
  // (or put it back, then last in install order) before dispatching.
  void SetFlashAreaPpiInstalled(bool installed);
  Done SetQueryArea(uint32_t area_type, QueryAreaAnswer answer) {
    return flash_area_.SetAnswer(area_type, std::move(answer));
  }

  Done SetQueryAreaForEveryType(QueryAreaAnswer answer) {
    return flash_area_.SetAnswerForEveryType(std::move(answer));
  }

  // ---- Observations (kept until ClearLogs, except FlashReads) ----
  const std::vector<AssertReport>& Asserts() const { return agent_.Asserts(); }
  uint64_t Breakpoints() const { return agent_.Breakpoints(); }
  // Told of each console byte, assertion report and breakpoint as it happens.
  void SetDebugListener(DebugListener listener);
  const ServiceCalls& ServiceLog() const { return log_; }
  const std::vector<QueryAreaCall>& QueryAreaCalls() const { return flash_area_.Calls(); }
  // The guest's reads inside flash areas during the latest call.
  const std::vector<TracedRead>& FlashReads() const { return machine_->TracedReads(); }
  void ClearLogs();

  // ---- Symbols ----
  // Reads the linker's map of the module's image; refuses one of another
  // build (see MapFits).
  Done LoadSymbolMap(const std::string& path);
  // Whether the map is the one of this image: its preferred load address is
  // the image's ImageBase and its entry point the image's.
  static Done MapFits(const SymbolMap& map, const firmware::TeInfo& image);
  void SetSymbolMap(SymbolMap map) { symbols_ = std::move(map); }
  const SymbolMap* Symbols() const { return symbols_ ? &*symbols_ : nullptr; }
  // The run address of a symbol: its map address moved by the image's base
  // minus the map's preferred load address.
  std::optional<uint32_t> Symbol(std::string_view name) const;
  // The symbol at an address of the module's image; nothing elsewhere.
  std::optional<std::string> SymbolAt(uint32_t address) const;
  // "_Name+0x12": where in the module's code an address lies.
  std::optional<std::string> SymbolNear(uint32_t address) const;

  Machine& machine() { return *machine_; }

 private:
  explicit Simulator(std::unique_ptr<Machine> machine);
  Done Init();
  Done MapModule(firmware::TeInfo info, std::vector<uint8_t> bytes);
  bool ConsoleWrite(uint32_t pc, uint32_t port, int size, uint32_t value);

  std::unique_ptr<Machine> machine_;
  kiv::firmware::TeInfo info_;
  std::vector<uint8_t> image_bytes_;
  uint32_t image_address_ = 0;
  ServiceCalls log_;
  HobList hobs_;
  PpiDatabase ppis_;
  PeiServices services_;
  DebugAgent agent_;
  FlashAreaService flash_area_;
  uint32_t mm7_read_ = 0, mm7_write_ = 0;  // host stubs
  std::optional<SymbolMap> symbols_;
  unsigned buffers_ = 0;
  unsigned extra_images_ = 0;
  DebugListener listener_;
};

}  // namespace kiv::simulator
