/*
 * Turns 32-bit EFI status codes into names and back through one table, which both directions
 * search from the start, so a status added there works both ways.
 */
#include "efi_status.h"

#include "text.h"

namespace kiv::efi {

namespace {

struct Named {
  uint32_t status;
  const char* name;
};
constexpr Named kNames[] = {
    {kSuccess, "EFI_SUCCESS"},
    {kLoadError, "EFI_LOAD_ERROR"},
    {kInvalidParameter, "EFI_INVALID_PARAMETER"},
    {kUnsupported, "EFI_UNSUPPORTED"},
    {kBadBufferSize, "EFI_BAD_BUFFER_SIZE"},
    {kBufferTooSmall, "EFI_BUFFER_TOO_SMALL"},
    {kNotReady, "EFI_NOT_READY"},
    {kDeviceError, "EFI_DEVICE_ERROR"},
    {kWriteProtected, "EFI_WRITE_PROTECTED"},
    {kOutOfResources, "EFI_OUT_OF_RESOURCES"},
    {kVolumeCorrupted, "EFI_VOLUME_CORRUPTED"},
    {kVolumeFull, "EFI_VOLUME_FULL"},
    {kNotFound, "EFI_NOT_FOUND"},
    {kAccessDenied, "EFI_ACCESS_DENIED"},
    {kSecurityViolation, "EFI_SECURITY_VIOLATION"},
    {kCrcError, "EFI_CRC_ERROR"},
};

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
