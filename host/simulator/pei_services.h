// The PEI services table of the simulated PEI Foundation. Each slot points at
// a host thunk; the services the module uses are implemented on the host,
// every other slot stops the call with a fault naming it. A service checks
// every guest pointer it dereferences and faults the call on a bad one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hob_list.h"
#include "machine.h"
#include "ppi_database.h"
#include "service_log.h"

namespace kiv::simulator {

// How CreateHob answers EFI_SUCCESS without creating anything.
enum class FakeHob { kPointerUntouched, kPointerNull };

class PeiServices {
 public:
  PeiServices(Machine& machine, HobList& hobs, PpiDatabase& ppis, ServiceCalls& log);

  // Writes the table at table_address and, at pointer_address, the variable
  // holding its address; both in the read-only services region.
  [[nodiscard]] Done Build(uint32_t table_address, uint32_t pointer_address);
  // The EFI_PEI_SERVICES** every service and PPI member takes first.
  uint32_t Pointer() const { return pointer_; }
  uint32_t Table() const { return table_; }

  void SetBootMode(uint32_t boot_mode) { boot_mode_ = boot_mode; }
  // One-shot: the next CreateHob answers `status` and creates nothing.
  void FailNextCreateHob(uint32_t status) { next_create_ = NextCreate{status, std::nullopt}; }
  // One-shot: the next CreateHob answers EFI_SUCCESS and creates nothing.
  void FakeNextCreateHob(FakeHob how) { next_create_ = NextCreate{0, how}; }
  // Every CreateHob asking for exactly `length` bytes answers `status`.
  void FailCreateHobOfLength(uint16_t length, uint32_t status) { fail_length_[length] = status; }
  // One-shot: the next InstallPpi answers `status` and installs nothing.
  void FailNextInstallPpi(uint32_t status) { next_install_ = status; }

 private:
  struct NextCreate {
    uint32_t status;
    std::optional<FakeHob> fake;
  };

  // Reads the call's n arguments and checks that the first is the services
  // pointer; nothing (and the call faulted) otherwise.
  std::optional<std::vector<uint32_t>> Args(const std::string& name, unsigned n);
  bool CheckWritable(const std::string& name, const char* what, uint32_t address, uint32_t n);
  void Answer(const std::string& name, std::vector<uint32_t> args, uint32_t status);

  void InstallPpi();
  void LocatePpi();
  void GetBootMode();
  void GetHobList();
  void CreateHob();
  void Unimplemented(uint32_t slot);
  std::optional<uint32_t> InstallList(uint32_t list);

  Machine& machine_;
  HobList& hobs_;
  PpiDatabase& ppis_;
  ServiceCalls& log_;
  uint32_t table_ = 0, pointer_ = 0;
  uint32_t boot_mode_ = 0;
  std::optional<NextCreate> next_create_;
  std::map<uint16_t, uint32_t> fail_length_;
  std::optional<uint32_t> next_install_;
};

}  // namespace kiv::simulator
