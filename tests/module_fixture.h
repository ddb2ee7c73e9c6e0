// A loaded module in a fresh simulated platform, and the calls another PEIM
// makes into it. Each test gets its own platform.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assert_report.h"
#include "efi_status.h"
#include "guid.h"
#include "guids.h"
#include "simulator.h"
#include "service_client.h"
#include "store_image.h"

namespace kiv::test {

using simulator::CallResult;
using simulator::Simulator;

// The statuses (kNotFound, ...) and their names (StatusName) as the common
// layer gives them.
using namespace efi;

// A platform with the module's image loaded and its symbol map read, not yet
// dispatched: the build's image, or another build of it.
std::unique_ptr<Simulator> LoadModule();
std::unique_ptr<Simulator> LoadModule(const char* te_path, const char* map_path);

// What GetVariable and GetNextVariableName gave their caller.
using GetResult = simulator::ServiceResult;
using NextResult = simulator::ServiceResult;

// The module in a platform: dispatches in SetUp unless a test asks not to,
// and calls the services through the PPIs as another PEIM would.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Dispatches the module; fails the test unless the entry point returned
  // without a fault.
  CallResult Dispatch();

  // Maps a flash store at base and answers the primary area type with it.
  void InstallFlashStore(const std::vector<uint8_t>& store, uint32_t base = kFlashBase,
                         uint8_t area_type = FLASH_AREA_TYPE_PRIMARY);
  // A store built from descriptions; fails the test on a bad description.
  static store::BuiltStore Build(const store::StoreDesc& desc);

  // The services, through VAR_SERVICE_PPI unless ppi says otherwise; each
  // fails the test if the call cannot be made or faults.
  GetResult Get(std::u16string_view name, const Guid& guid, uint32_t buffer_size = 64,
                const Guid& ppi = guids::kVarServicePpi);
  NextResult Next(std::u16string_view name, const Guid& guid, uint32_t buffer_size = 64,
                  const Guid& ppi = guids::kVarServicePpi);
  CallResult Set(std::u16string_view name, const Guid& guid, uint32_t attributes,
                 const std::vector<uint8_t>& data);
  // A member of either PPI by its index, with raw 32-bit arguments after
  // the services pointer.
  CallResult CallMember(const Guid& ppi, uint32_t index, std::vector<uint32_t> args);

  // The HOB store's 1024 data bytes, or nothing when it does not exist.
  std::optional<std::vector<uint8_t>> HobStore() const;
  uint32_t HobStoreAddress() const;  // its data address; fails the test if absent
  std::optional<store::IndexCache> IndexCache() const;
  // Whether the HOB store's header checks out.
  bool HobStoreValid() const;
  // The module's services as a caller reaches them.
  simulator::ServiceClient Client() { return simulator::ServiceClient(*sim_); }

  std::unique_ptr<Simulator> sim_;
  bool dispatch_in_setup_ = true;

  static constexpr uint32_t kFlashBase = 0xFFF00000;
};

inline const Guid kVendorA = GuidOf("11111111-2222-3333-4444-555555555555");
inline const Guid kVendorB = GuidOf("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");

}  // namespace kiv::test
