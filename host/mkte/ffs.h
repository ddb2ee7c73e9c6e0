// The module as a firmware file: a PEIM file of a firmware file system,
// holding an always-satisfied PEI dependency expression and the TE image,
// ready to be placed in a firmware volume at the address that makes the TE
// image run in place at its XIP address.
//
//   offset 0x00  file header (24 bytes): name GUID, header and file
//                checksums, type, attributes, 3-byte size, state
//   offset 0x18  section: PEI dependency expression  TRUE END
//   offset 0x20  section: TE image (its header 4 bytes in, at 0x24)
//
// Every section starts 4-byte aligned in the file. As with te_image.h,
// everything works on byte spans, never reads outside them and reports
// faults as messages.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "guid.h"
#include "te_image.h"

namespace ffsfile {

// File header layout.
namespace file_header {
inline constexpr size_t kName = 0;            // 16 bytes
inline constexpr size_t kHeaderChecksum = 16; // u8
inline constexpr size_t kFileChecksum = 17;   // u8
inline constexpr size_t kType = 18;           // u8
inline constexpr size_t kAttributes = 19;     // u8
inline constexpr size_t kSize = 20;           // 3 bytes, the whole file
inline constexpr size_t kState = 23;          // u8
inline constexpr size_t kBytes = 24;
static_assert(kState + 1 == kBytes);
}  // namespace file_header

// Common section header: 3-byte size (header included), then the type.
namespace section_header {
inline constexpr size_t kSize = 0;
inline constexpr size_t kType = 3;
inline constexpr size_t kBytes = 4;
}  // namespace section_header

inline constexpr uint32_t kMaxSize = 0xFFFFFF;  // what a 3-byte size holds
inline constexpr uint32_t kSectionAlignment = 4;

inline constexpr uint8_t kFileTypePeim = 0x06;
inline constexpr uint8_t kAttribLargeFile = 0x01;  // a 32-bit size follows the header
inline constexpr uint8_t kAttribChecksum = 0x40;   // the file checksum covers the data
// The file checksum byte when the data is not checksummed.
inline constexpr uint8_t kNoFileChecksum = 0xAA;

inline constexpr uint8_t kSectionTe = 0x12;
inline constexpr uint8_t kSectionPeiDepex = 0x1B;
inline constexpr uint8_t kSectionUserInterface = 0x15;

// Dependency expression opcodes.
inline constexpr uint8_t kDepexPush = 0x02;
inline constexpr uint8_t kDepexTrue = 0x06;
inline constexpr uint8_t kDepexEnd = 0x08;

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

template <typename T>
using Result = te::Result<T>;

struct Built {
  std::vector<uint8_t> bytes;
  uint32_t te_offset = 0;  // where the TE header lies in the file
};

// Wraps TE bytes into a PEIM file named `name`, with both checksums set and
// the state of a valid file. Fails only if the file would exceed 3-byte size.
Result<Built> BuildPeimFile(const kiv::Guid& name, std::span<const uint8_t> te);

// The flash address at which to place the file so that the TE header at
// te_offset lands at te_address; none if it would lie below address 0.
std::optional<uint64_t> PlacementAddress(uint64_t te_address, uint32_t te_offset);

// The 8-bit value that makes the header sum to zero, with the file checksum
// and state bytes taken as zero (they change after the header is sealed).
uint8_t HeaderChecksum(std::span<const uint8_t> header);
// The 8-bit value that makes the data after the header sum to zero.
uint8_t DataChecksum(std::span<const uint8_t> data);

std::string FileTypeName(uint8_t type);     // "PEIM", or "0xNN"
std::string SectionTypeName(uint8_t type);  // "TE", "PEI_DEPEX", or "0xNN"
// "HEADER_CONSTRUCTION HEADER_VALID DATA_VALID": the bits a state byte of a
// volume erased to 0xFF records.
std::string StateBitNames(uint8_t state);

struct SectionInfo {
  uint8_t type = 0;
  uint32_t offset = 0;  // of the section header in the file
  uint32_t size = 0;    // header included
  uint32_t DataOffset() const { return offset + uint32_t(section_header::kBytes); }
  uint32_t DataSize() const { return size - uint32_t(section_header::kBytes); }
};

// A check of a stored checksum: the value found and the value it should be.
struct ChecksumVerdict {
  uint8_t stored = 0;
  uint8_t expected = 0;
  bool ok() const { return stored == expected; }
};

struct FileInfo {
  kiv::Guid name{};
  uint8_t type = 0;
  uint8_t attributes = 0;
  uint32_t size = 0;
  uint8_t state = 0;
  ChecksumVerdict header_checksum;
  ChecksumVerdict file_checksum;
  std::vector<SectionInfo> sections;
  // The dependency expression, as opcode names ("TRUE END"), or why it
  // cannot be read. A file without one has neither.
  std::string depex;
  std::string depex_error;
  // The TE section: where its header lies in the file, and its header
  // fields, or why they cannot be read.
  std::optional<uint32_t> te_offset;
  std::optional<te::TeInfo> te;
  std::string te_error;

  // Every check passed: both checksums, a readable dependency expression if
  // there is one, a readable TE section.
  bool Sound() const;
  // What is wrong, one fault a line; empty when Sound().
  std::string Faults() const;
};

// Reads a firmware file. A file whose structure cannot be walked (truncated,
// size fields that do not fit, a section running out of the file) is an
// error; checksum mismatches and an unreadable TE section are reported in
// the result so that --info can still show the rest.
Result<FileInfo> ParseFile(std::span<const uint8_t> file);

// The header fields with checksum verdicts, each section, the TE header
// fields and the address to place the file at, for `mkte --info`.
std::string FormatFileInfo(const FileInfo& info);

}  // namespace ffsfile
