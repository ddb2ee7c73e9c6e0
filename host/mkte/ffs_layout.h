// The firmware file system's on-flash layouts: the file header and the
// common section header, with the values their fields take. Files sit in a
// firmware volume (fv_layout.h) one after another, each at an 8-byte
// boundary; a file's data is a list of sections, each at a 4-byte boundary
// of the file, except in raw and pad files, whose data is plain bytes.
//
//   file:     +0   name GUID                     16 bytes
//             +16  header checksum               u8
//             +17  file (data) checksum          u8
//             +18  type                          u8   (kFileType...)
//             +19  attributes                    u8   (kAttrib...)
//             +20  size, the whole file          u24, little-endian
//             +23  state                         u8   (kState..., inverted)
//             +24  data: sections, or raw bytes
//
//   section:  +0   size, header included         u24, little-endian
//             +3   type                          u8   (kSection...)
//             +4   section data
//
// All multi-byte fields are little-endian; the structs below are read and
// written with memcpy on the host, which is little-endian too.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "guid.h"

namespace ffsfile {

static_assert(std::endian::native == std::endian::little,
              "the layouts are copied to and from little-endian bytes as they are");

struct FileHeader {
  kiv::Guid name;
  uint8_t header_checksum;  // makes the header sum to 0, file checksum and state taken as 0
  uint8_t file_checksum;    // makes the data sum to 0, or kNoFileChecksum
  uint8_t type;
  uint8_t attributes;
  uint8_t size[3];
  uint8_t state;
};
static_assert(sizeof(FileHeader) == 24, "FileHeader must not have padding");
static_assert(offsetof(FileHeader, state) == 23);

struct SectionHeader {
  uint8_t size[3];
  uint8_t type;
};
static_assert(sizeof(SectionHeader) == 4, "SectionHeader must not have padding");

// The header's field offsets, for code that reads bytes in place.
namespace file_header {
inline constexpr size_t kName = offsetof(FileHeader, name);
inline constexpr size_t kHeaderChecksum = offsetof(FileHeader, header_checksum);
inline constexpr size_t kFileChecksum = offsetof(FileHeader, file_checksum);
inline constexpr size_t kType = offsetof(FileHeader, type);
inline constexpr size_t kAttributes = offsetof(FileHeader, attributes);
inline constexpr size_t kSize = offsetof(FileHeader, size);
inline constexpr size_t kState = offsetof(FileHeader, state);
inline constexpr size_t kBytes = sizeof(FileHeader);
}  // namespace file_header

namespace section_header {
inline constexpr size_t kSize = offsetof(SectionHeader, size);
inline constexpr size_t kType = offsetof(SectionHeader, type);
inline constexpr size_t kBytes = sizeof(SectionHeader);
}  // namespace section_header

inline constexpr uint32_t kMaxSize = 0xFFFFFF;  // what a 3-byte size holds
inline constexpr uint32_t kFileAlignment = 8;     // of a file in its volume
inline constexpr uint32_t kSectionAlignment = 4;  // of a section in its file

// File types.
inline constexpr uint8_t kFileTypeRaw = 0x01;   // plain bytes, no sections
inline constexpr uint8_t kFileTypePeim = 0x06;  // a PEI module: depex, TE or PE32, name
inline constexpr uint8_t kFileTypePad = 0xF0;   // fills a gap; data is erased bytes

// Attributes.
inline constexpr uint8_t kAttribLargeFile = 0x01;  // a 32-bit size follows the header
inline constexpr uint8_t kAttribChecksum = 0x40;   // the file checksum covers the data
// The file checksum byte when the data is not checksummed.
inline constexpr uint8_t kNoFileChecksum = 0xAA;

// Section types.
inline constexpr uint8_t kSectionTe = 0x12;
inline constexpr uint8_t kSectionUserInterface = 0x15;  // the name, UTF-16 with a NUL
inline constexpr uint8_t kSectionRaw = 0x19;
inline constexpr uint8_t kSectionPeiDepex = 0x1B;  // the dependency expression (depex.h)

// File state bits. A firmware volume that erases to 0xFF records a bit by
// clearing it, so the state byte holds the complement of the bits reached.
inline constexpr uint8_t kStateHeaderConstruction = 0x01;
inline constexpr uint8_t kStateHeaderValid = 0x02;
inline constexpr uint8_t kStateDataValid = 0x04;
inline constexpr uint8_t kStateMarkedForUpdate = 0x08;
inline constexpr uint8_t kStateDeleted = 0x10;
inline constexpr uint8_t kStateHeaderInvalid = 0x20;
// The file as it stands once completely written into a volume erased to 0xFF:
// construction begun, header valid, data valid, nothing else. A build writes
// the file in that final state, so it can be copied into the volume as is.
inline constexpr uint8_t kStateWrittenAndValid =
    uint8_t(~(kStateHeaderConstruction | kStateHeaderValid | kStateDataValid));
static_assert(kStateWrittenAndValid == 0xF8);

// The 24-bit little-endian size that files and sections carry.
inline uint32_t Le24(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16;
}

}  // namespace ffsfile
