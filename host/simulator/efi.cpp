/*
 * Turns a byte offset in the services table into the name of the slot there, using names generated
 * from the shared slot list.
 */
#include "efi.h"

#include <iterator>

namespace kiv::simulator {

const char* ServiceSlotName(uint32_t offset) {
#define KIV_SLOT_NAME(Type, Name) #Name,
  static constexpr const char* kNames[] = {KIV_PEI_SERVICE_SLOTS(KIV_SLOT_NAME)};
#undef KIV_SLOT_NAME
  static_assert(std::size(kNames) == KIV_PEI_SERVICE_SLOT_COUNT);
  if (offset < sizeof(EFI_TABLE_HEADER) || offset >= KIV_PEI_SERVICES_BYTES || offset % 4 != 0)
    return "";
  // The slots follow the table header, four bytes each, so header size plus 8 is index 2.
  return kNames[(offset - sizeof(EFI_TABLE_HEADER)) / 4];
}

}  // namespace kiv::simulator
