#include "efi_status.h"

#include <iterator>

#include "text.h"

namespace kiv::efi {

namespace {

struct Named {
  uint32_t status;
  const char* name;
};

// The header's list, each number with its macro's name.
#define KIV_NAMED_STATUS(Name) {Name, #Name},
constexpr Named kNames[] = {KIV_EFI_STATUS_CODES(KIV_NAMED_STATUS)};
#undef KIV_NAMED_STATUS

// The list is in the order of the numbers, each once, so that a name stands
// for one number and a number for one name.
constexpr bool Ascending() {
  for (size_t i = 1; i < std::size(kNames); ++i)
    if (kNames[i - 1].status >= kNames[i].status) return false;
  return true;
}
static_assert(Ascending(), "KIV_EFI_STATUS_CODES lists each status once, by number");

}  // namespace

std::string StatusName(uint32_t status) {
  for (const Named& n : kNames)
    if (n.status == status) return n.name;
  // A status without a name becomes eight hex digits, such as 0x80000042, which ParseStatus reads
  // back as a number.
  return Hex(status, 8);
}

Result<uint32_t> ParseStatus(std::string_view text) {
  // The prefix decides the path: a misspelt name is reported as an unknown name and never tried as
  // a number.
  if (text.starts_with("EFI_")) {
    for (const Named& n : kNames)
      if (text == n.name) return n.status;
    return Fail("'" + std::string(text) + "' is not a status name");
  }
  auto n = ParseNumber(text, 0xFFFFFFFF);
  if (!n) return Fail(n.error);
  return uint32_t(*n);
}

}  // namespace kiv::efi
