// The byte layouts the simulated platform shares with the module: PPI
// descriptor flags, HOB and service-table layouts (statuses are the common
// layer's, efi_status.h). Layouts are byte offsets into guest memory (IA-32,
// little-endian, 32-bit pointers).
#pragma once

#include <cstdint>

#include "efi_status.h"

namespace peisim::efi {

// ---- PEI services table ----
// A table header (Signature 8, Revision 4, HeaderSize 4, CRC32 4, Reserved 4)
// followed by 32-bit function pointers, one per service slot.
namespace services_table {
inline constexpr uint32_t kHeaderBytes = 24;
inline constexpr uint64_t kSignature = 0x5652455320494550ull;  // "PEI SERV"
inline constexpr uint32_t kRevision = 0x00010046;
inline constexpr uint32_t kInstallPpi = 0x18;
inline constexpr uint32_t kLocatePpi = 0x20;
inline constexpr uint32_t kGetBootMode = 0x28;
inline constexpr uint32_t kGetHobList = 0x30;
inline constexpr uint32_t kCreateHob = 0x34;
inline constexpr uint32_t kLastSlot = 0x80;
inline constexpr uint32_t kBytes = kLastSlot + 4;
static_assert(kHeaderBytes == kInstallPpi);
}  // namespace services_table

// The conventional name of a service slot ("ReInstallPpi"), or "" if none.
const char* ServiceSlotName(uint32_t offset);

// ---- PPI descriptor: {UINT32 Flags, EFI_GUID* Guid, VOID* Ppi} ----
namespace ppi_descriptor {
inline constexpr uint32_t kFlags = 0;
inline constexpr uint32_t kGuid = 4;
inline constexpr uint32_t kPpi = 8;
inline constexpr uint32_t kBytes = 12;
static_assert(kPpi + 4 == kBytes);
}  // namespace ppi_descriptor
inline constexpr uint32_t kPpiFlagPpi = 0x00000010;
inline constexpr uint32_t kPpiFlagTerminateList = 0x80000000;

// ---- HOBs ----
namespace hob_header {
inline constexpr uint32_t kType = 0;      // u16
inline constexpr uint32_t kLength = 2;    // u16: the whole HOB
inline constexpr uint32_t kReserved = 4;  // u32
inline constexpr uint32_t kBytes = 8;
}  // namespace hob_header
inline constexpr uint16_t kHobTypeHandoff = 0x0001;
inline constexpr uint16_t kHobTypeGuidExtension = 0x0004;
inline constexpr uint16_t kHobTypeEndOfList = 0xFFFF;

// The handoff (PHIT) HOB that heads the list.
namespace phit {
inline constexpr uint32_t kVersion = 8;            // u32
inline constexpr uint32_t kBootMode = 12;          // u32
inline constexpr uint32_t kMemoryTop = 16;         // u64
inline constexpr uint32_t kMemoryBottom = 24;      // u64
inline constexpr uint32_t kFreeMemoryTop = 32;     // u64
inline constexpr uint32_t kFreeMemoryBottom = 40;  // u64
inline constexpr uint32_t kEndOfHobList = 48;      // u64
inline constexpr uint32_t kBytes = 56;
inline constexpr uint32_t kVersionValue = 0x0009;
static_assert(kEndOfHobList + 8 == kBytes);
}  // namespace phit

// A GUID HOB: the generic header, the Name GUID, then the data.
namespace guid_hob {
inline constexpr uint32_t kName = 8;
inline constexpr uint32_t kData = 24;
}  // namespace guid_hob

// ---- Flash-area service ----
// The PPI is a table of function pointers; QueryArea is its first member.
namespace flash_area_entry {
inline constexpr uint32_t kAttributes = 0;   // u32
inline constexpr uint32_t kReserved = 4;     // u32
inline constexpr uint32_t kBase = 8;         // u64
inline constexpr uint32_t kLength = 16;      // u64
inline constexpr uint32_t kFileSystem = 24;  // GUID
inline constexpr uint32_t kBytes = 40;
static_assert(kFileSystem + 16 == kBytes);
}  // namespace flash_area_entry

}  // namespace peisim::efi
