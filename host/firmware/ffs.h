// Firmware files: building the PEIM file that carries a TE image (the
// module's own, or any module wrapped for a volume), raw and pad files, and
// reading any file back with its checksum verdicts and sections. The
// layouts are KivPiFormats.h's (formats.h). The module's file:
//
//   offset 0x00  file header (24 bytes): name GUID, header and file
//                checksums, type, attributes, 3-byte size, state
//   offset 0x18  section: PEI dependency expression  TRUE END
//   offset 0x20  section: user interface, "VariablePei"
//   offset 0x3C  section: TE image (its header 4 bytes in, at 0x40)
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

#include "depex.h"
#include "formats.h"
#include "guid.h"
#include "result.h"
#include "te_image.h"

namespace kiv::firmware {

// The state of a file as it stands once completely written into a volume
// erased to 0xFF: construction begun, header valid, data valid, nothing
// else. A build writes its files in that state, so that they can be copied
// into a volume as they are.
inline constexpr uint8_t kFileStateWrittenAndValid =
    uint8_t(~(EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID));

struct PeimFile {
  std::vector<uint8_t> bytes;
  uint32_t te_offset = 0;  // where the TE header lies in the file
};

// What a PEIM file holds besides its image.
struct PeimSpec {
  kiv::Guid name{};
  std::string ui_name;         // the user interface section's text (ASCII)
  std::vector<uint8_t> depex;  // the dependency expression (depex.h)
};

// Wraps TE bytes into a PEIM file: the dependency section, the name, then the
// TE section, with both checksums set and the state of a valid file. The TE
// header lands at an 8-byte offset (an empty RAW section fills in when the
// name alone does not bring it there), so that an image aligned to 8 bytes
// or more keeps its alignment in a volume, whose files start 8-byte aligned.
// Fails if the file would exceed the 3-byte size.
Result<PeimFile> BuildPeimFile(const PeimSpec& spec, std::span<const uint8_t> te);
// The module's own file: named `name`, always dispatchable (TRUE END), its
// user interface name "VariablePei".
Result<PeimFile> BuildPeimFile(const kiv::Guid& name, std::span<const uint8_t> te);

// A raw file (plain bytes, no sections) with both checksums set.
Result<std::vector<uint8_t>> BuildRawFile(const kiv::Guid& name, std::span<const uint8_t> data);
// A pad file of `size` bytes (at least a header), its data erased to 0xFF.
std::vector<uint8_t> BuildPadFile(uint32_t size);
// Sets both checksums of a file after its bytes changed.
void Reseal(std::span<uint8_t> file);

// The flash address at which to place the file so that the TE header at
// te_offset lands at te_address; none if it would lie below address 0.
std::optional<uint64_t> PlacementAddress(uint64_t te_address, uint32_t te_offset);

// The 8-bit value that makes the header sum to zero, with the file checksum
// and state bytes taken as zero (they change after the header is sealed).
uint8_t FileHeaderChecksum(std::span<const uint8_t> header);
// The 8-bit value that makes the data after the header sum to zero.
uint8_t FileDataChecksum(std::span<const uint8_t> data);

std::string FileTypeName(uint8_t type);     // "PEIM", or "0xNN"
std::string SectionTypeName(uint8_t type);  // "TE", "PEI_DEPEX", or "0xNN"
// "HEADER_CONSTRUCTION HEADER_VALID DATA_VALID": the bits a state byte of a
// volume erased to 0xFF records.
std::string StateBitNames(uint8_t state);

struct SectionInfo {
  uint8_t type = 0;
  uint32_t offset = 0;  // of the section header in the file
  uint32_t size = 0;    // header included
  uint32_t DataOffset() const { return offset + uint32_t(sizeof(EFI_COMMON_SECTION_HEADER)); }
  uint32_t DataSize() const { return size - uint32_t(sizeof(EFI_COMMON_SECTION_HEADER)); }
};

// A check of a stored checksum: the value found and the value it should be.
// Files carry 8-bit checksums, volume headers a 16-bit one.
template <typename T>
struct Checksum {
  T stored = 0;
  T expected = 0;
  bool ok() const { return stored == expected; }
};
using Checksum8 = Checksum<uint8_t>;
using Checksum16 = Checksum<uint16_t>;

struct FileInfo {
  kiv::Guid name{};
  uint8_t type = 0;
  uint8_t attributes = 0;
  uint32_t size = 0;
  uint8_t state = 0;
  Checksum8 header_checksum;
  Checksum8 file_checksum;
  std::vector<SectionInfo> sections;
  // The dependency expression, decoded and as opcode names ("TRUE END"), or
  // why it cannot be read. A file without one has neither.
  std::vector<DepexInstruction> depex_program;
  std::string depex;
  std::string depex_error;
  // The TE section: where its header lies in the file, and its header
  // fields, or why they cannot be read.
  std::optional<uint32_t> te_offset;
  std::optional<TeInfo> te;
  std::string te_error;

  // Every check passed: both checksums, a readable dependency expression if
  // there is one, and for a PEIM a readable TE section.
  bool Sound() const;
  // What is wrong, one fault a line; empty when Sound().
  std::string Faults() const;
};

// Whether a file of this type holds sections (raw and pad files do not).
bool HasSections(uint8_t type);

// Reads a firmware file. A file whose structure cannot be walked (truncated,
// size fields that do not fit, a section running out of the file) is an
// error; checksum mismatches and an unreadable TE section are reported in
// the result so that `mkte info` can still show the rest.
Result<FileInfo> ParseFile(std::span<const uint8_t> file);

// The header fields with checksum verdicts, each section, the TE header
// fields and the address to place the file at, for `mkte info`.
std::string FormatFileInfo(const FileInfo& info);
// The header fields and checksum verdicts and each section, without the TE
// image's fields: how a file shows inside a volume.
std::string FormatFileSummary(const FileInfo& info, const std::string& indent = "  ");

}  // namespace kiv::firmware
