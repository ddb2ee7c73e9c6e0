// The flash-area service: a PPI whose first member, QueryArea, tells the
// module where the flash areas of a type lie. Tests choose the answer for
// each area type and see every call. The entries handed out lie in a
// read-only buffer of exactly their size, followed by an unmapped page.
//
//   EFI_STATUS QueryArea(EFI_PEI_SERVICES **PeiServices, VOID *This,
//                        UINT32 AreaType, VOID *Reserved,
//                        UINT32 *NumEntries, FLASH_AREA_ENTRY **Entries);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "guid.h"
#include "machine.h"
#include "ppi_database.h"
#include "service_log.h"

namespace peisim {

struct FlashAreaEntry {
  uint32_t attributes = 0;
  uint64_t base = 0;
  uint64_t length = 0;
  kiv::Guid file_system{};
};

struct QueryAreaAnswer {
  uint32_t status = 0;  // EFI_SUCCESS
  std::vector<FlashAreaEntry> entries;
  // With an error status, whether *NumEntries and *Entries are still
  // written (with these entries). They always are with EFI_SUCCESS.
  bool write_outputs_on_error = false;
};

struct QueryAreaCall {
  uint32_t area_type = 0;
  uint32_t this_ppi = 0;
  uint32_t reserved = 0;
  uint32_t num_entries = 0;  // the pointers passed
  uint32_t entries = 0;
  uint32_t status = 0;
  bool operator==(const QueryAreaCall&) const = default;
};

class FlashAreaService {
 public:
  static constexpr uint32_t kMembers = 1;
  // Bytes Build() lays out: descriptor, GUID and member table.
  static constexpr uint32_t kLayoutBytes = 12 + 16 + 4 * kMembers;

  FlashAreaService(Machine& machine, ServiceCalls& log, uint32_t services_pointer);

  // Lays out the PPI descriptor, its GUID and the member table from `at`.
  [[nodiscard]] kiv::Done Build(uint32_t at);
  InstalledPpi Descriptor() const;
  uint32_t Ppi() const { return table_; }

  // The answer for one area type; types never set answer EFI_SUCCESS with
  // *NumEntries 0 and *Entries untouched.
  kiv::Done SetAnswer(uint32_t area_type, QueryAreaAnswer answer);
  // One answer for every area type, in place of those set before.
  kiv::Done SetAnswerForEveryType(QueryAreaAnswer answer);
  const std::vector<QueryAreaCall>& Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

 private:
  void QueryArea();

  struct Stored {
    QueryAreaAnswer answer;
    uint32_t array = 0;  // guest address of the entries
  };
  // The answer with its entries laid out for the guest, in a buffer `name`d.
  kiv::Result<Stored> Lay(const std::string& name, QueryAreaAnswer answer);

  Machine& machine_;
  ServiceCalls& log_;
  uint32_t services_pointer_;
  uint32_t descriptor_ = 0, guid_ = 0, table_ = 0;

  std::map<uint32_t, Stored> answers_;
  std::optional<Stored> every_type_;
  std::vector<QueryAreaCall> calls_;
};

}  // namespace peisim
