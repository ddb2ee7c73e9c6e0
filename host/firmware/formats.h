// The PI formats of KivPiFormats.h as the host reads and writes them: its
// layouts copied to and from bytes, its GUIDs as kiv::Guid values, and the
// end of the 32-bit address space, where flash ends.
//
// Every multi-byte field is little-endian, as the host is, so a layout is
// copied to and from bytes as it is. Reads and writes here take the bounds as
// given: the caller has checked that the bytes are there.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "KivPiFormats.h"
#include "address_space.h"
#include "guids.h"

namespace kiv::firmware {

static_assert(std::endian::native == std::endian::little,
              "the layouts are copied to and from little-endian bytes as they are");

// What a volume's body holds: firmware files, or non-volatile data (here a
// variable store).
inline constexpr Guid kFfs2FileSystem = GuidBytes(EFI_GUID EFI_FIRMWARE_FILE_SYSTEM2_GUID);
inline constexpr Guid kNvDataFileSystem = GuidBytes(EFI_GUID EFI_SYSTEM_NV_DATA_FV_GUID);
// The name of the file pinned to its volume's end.
inline constexpr Guid kVolumeTopFile = GuidBytes(EFI_GUID EFI_FFS_VOLUME_TOP_FILE_GUID);

// The layout at `at`, from its first `size` bytes (a header without its
// trailing array, say); the rest reads as zero.
template <typename T>
T ReadLayout(std::span<const uint8_t> bytes, size_t at = 0, size_t size = sizeof(T)) {
  T value{};
  std::memcpy(&value, bytes.data() + at, size);
  return value;
}

// Writes the layout's first `size` bytes at `at`.
template <typename T>
void WriteLayout(std::span<uint8_t> bytes, size_t at, const T& value, size_t size = sizeof(T)) {
  std::memcpy(bytes.data() + at, &value, size);
}

// The bytes of a layout, as they lie in flash.
template <typename T>
std::span<const uint8_t> BytesOf(const T& value) {
  return {reinterpret_cast<const uint8_t*>(&value), sizeof value};
}

// A value of one of KivPiFormats.h's lists (a file type, a section type, a
// state bit, an opcode) with its name, for what a tool shows.
struct CodeName {
  uint8_t code;
  const char* name;
};

// The name of `code` among `names`; none when the list does not hold it.
inline const char* NameOf(std::span<const CodeName> names, uint8_t code) {
  for (const CodeName& n : names)
    if (n.code == code) return n.name;
  return nullptr;
}

// Sets a file or section header's three-byte size; KivSize24 reads it.
inline void SetSize24(UINT8 (&size)[3], uint32_t value) {
  for (int i = 0; i < 3; ++i) size[i] = UINT8(value >> (8 * i));
}

}  // namespace kiv::firmware
