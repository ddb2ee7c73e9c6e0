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
#include "guid.h"
#include "peisim.h"
#include "service_client.h"
#include "varstore.h"

namespace kiv {
// Assertion reports as "file(line): expression" in failure messages.
inline void PrintTo(const AssertReport& a, std::ostream* os) { *os << FormatReport(a); }
}  // namespace kiv

namespace kiv::test {

using peisim::CallResult;
using peisim::Simulator;

inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kInvalidParameter = 0x80000002;
inline constexpr uint32_t kUnsupported = 0x80000003;
inline constexpr uint32_t kBufferTooSmall = 0x80000005;
inline constexpr uint32_t kOutOfResources = 0x80000009;
inline constexpr uint32_t kNotFound = 0x8000000E;
inline constexpr uint32_t kAccessDenied = 0x8000000F;
inline constexpr uint32_t kDeviceError = 0x80000007;

inline constexpr const char* kVariableFile = "./Kiv/Sample/Universal/Variable/Pei/Variable";
inline constexpr const char* kEntryFile =
    "./Kiv/Foundation/Library/KivIIGlueLib/EntryPoints/KivIIGluePeimEntryPoint";
inline constexpr const char* kStatusText = "!EFI_ERROR (Status)";
inline constexpr const char* kUnreachableText = "((BOOLEAN) 0 == 1)";

// The 1024-byte data area of the HOB store the module creates at start-up.
inline constexpr uint32_t kHobStoreBytes = vss::kHobStoreBytes;
inline constexpr uint32_t kIndexCacheBytes = vss::kIndexCacheBytes;

// A platform with the module's image loaded and its symbol map read, not yet
// dispatched: the build's image, or another build of it.
std::unique_ptr<Simulator> LoadModule();
std::unique_ptr<Simulator> LoadModule(const char* te_path, const char* map_path);

// Statuses by name in failure messages.
std::string StatusName(uint32_t status);

// What GetVariable and GetNextVariableName gave their caller.
using GetResult = peisim::ServiceResult;
using NextResult = peisim::ServiceResult;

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
                         uint8_t area_type = 11);
  // A store built from descriptions; fails the test on a bad description.
  static vss::BuiltStore Build(const vss::StoreDesc& desc);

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
  std::optional<vss::IndexCache> IndexCache() const;
  // Whether the HOB store's header checks out.
  bool HobStoreValid() const;
  // The module's services as a caller reaches them.
  peisim::ServiceClient Client() { return peisim::ServiceClient(*sim_); }

  std::unique_ptr<Simulator> sim_;
  bool dispatch_in_setup_ = true;

  static constexpr uint32_t kFlashBase = 0xFFF00000;
};

inline const Guid kVendorA = GuidOf("11111111-2222-3333-4444-555555555555");
inline const Guid kVendorB = GuidOf("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");

}  // namespace kiv::test
