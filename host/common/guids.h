// The GUIDs the module and its platform use, as host values: each from its
// initialiser in the public headers.
#pragma once

#include <cstdint>
#include <string_view>

#include "KivFlashAreaPpi.h"
#include "KivPeiTypes.h"
#include "KivVariablePpi.h"
#include "KivVariableStore.h"
#include "guid.h"

namespace kiv {

// The bytes of an EFI_GUID as it lies in memory.
constexpr Guid GuidBytes(const EFI_GUID& g) {
  return {uint8_t(g.Data1),       uint8_t(g.Data1 >> 8), uint8_t(g.Data1 >> 16),
          uint8_t(g.Data1 >> 24), uint8_t(g.Data2),      uint8_t(g.Data2 >> 8),
          uint8_t(g.Data3),       uint8_t(g.Data3 >> 8), g.Data4[0],
          g.Data4[1],             g.Data4[2],            g.Data4[3],
          g.Data4[4],             g.Data4[5],            g.Data4[6],
          g.Data4[7]};
}

// The EFI_GUID whose bytes these are.
constexpr EFI_GUID EfiGuid(const Guid& b) {
  return {uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24,
          uint16_t(b[4] | b[5] << 8),
          uint16_t(b[6] | b[7] << 8),
          {b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]}};
}

namespace guids {
inline constexpr Guid kVarServicePpi = GuidBytes(EFI_GUID KIV_VAR_SERVICE_PPI_GUID);
inline constexpr Guid kReadOnlyVariablePpi = GuidBytes(EFI_GUID KIV_READ_ONLY_VARIABLE_PPI_GUID);
inline constexpr Guid kHobVariableStore = GuidBytes(EFI_GUID KIV_HOB_VARIABLE_STORE_GUID);
inline constexpr Guid kVarIndexCache = GuidBytes(EFI_GUID KIV_VAR_INDEX_CACHE_GUID);
inline constexpr Guid kFlashAreaPpi = GuidBytes(EFI_GUID KIV_FLASH_AREA_PPI_GUID);
inline constexpr Guid kResetRequestVar = GuidBytes(EFI_GUID KIV_RESET_REQUEST_VARIABLE_GUID);
}  // namespace guids

// The name of the variable that, under guids::kResetRequestVar, requests a
// reset of the variables (see KivVariablePpi.h).
inline constexpr char16_t kResetRequestNameUnits[] = KIV_RESET_REQUEST_VARIABLE_NAME;
inline constexpr std::u16string_view kResetRequestName = kResetRequestNameUnits;

}  // namespace kiv
