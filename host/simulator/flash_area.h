// The flash-area service of include/KivFlashAreaPpi.h: a PPI whose one
// member, QueryArea, tells the module where the flash areas of a type lie.
// Tests choose the answer for each area type and see every call. The
// entries handed out lie in a read-only buffer of exactly their size,
// followed by an unmapped page.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "efi.h"
#include "guid.h"
#include "machine.h"
#include "ppi_database.h"
#include "service_log.h"

namespace kiv::simulator {

// The entry for the area of `length` bytes at `base`.
FLASH_AREA_ENTRY AreaEntry(uint64_t base, uint64_t length, uint32_t attributes = 0,
                           const Guid& file_system = {});

struct QueryAreaAnswer {
  uint32_t status = 0;  // EFI_SUCCESS
  std::vector<FLASH_AREA_ENTRY> entries;  // as the guest reads them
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
  static constexpr uint32_t kMembers = 1;  // QueryArea
  // Bytes Build() lays out: descriptor, GUID and member table.
  static constexpr uint32_t kLayoutBytes = kPpiDescriptorBytes + sizeof(EFI_GUID) + 4 * kMembers;
  // The descriptor's flags: one PPI, the end of its list.
  static constexpr uint32_t kFlags =
      EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;

  FlashAreaService(Machine& machine, ServiceCalls& log, uint32_t services_pointer);

  // Lays out the PPI descriptor, its GUID and the member table from `at`.
  [[nodiscard]] Done Build(uint32_t at);
  InstalledPpi Descriptor() const;
  uint32_t Ppi() const { return table_; }

  // The answer for one area type; types never set answer EFI_SUCCESS with
  // *NumEntries 0 and *Entries untouched.
  Done SetAnswer(uint32_t area_type, QueryAreaAnswer answer);
  // One answer for every area type, in place of those set before.
  Done SetAnswerForEveryType(QueryAreaAnswer answer);
  const std::vector<QueryAreaCall>& Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

 private:
  void QueryArea();

  struct Stored {
    QueryAreaAnswer answer;
    uint32_t array = 0;  // guest address of the entries
  };
  // The answer with its entries laid out for the guest, in a buffer `name`d.
  Result<Stored> Lay(const std::string& name, QueryAreaAnswer answer);

  Machine& machine_;
  ServiceCalls& log_;
  uint32_t services_pointer_;
  uint32_t descriptor_ = 0, guid_ = 0, table_ = 0;

  std::map<uint32_t, Stored> answers_;
  std::optional<Stored> every_type_;
  std::vector<QueryAreaCall> calls_;
};

}  // namespace kiv::simulator
