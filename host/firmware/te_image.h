// PE32 to TE conversion and TE parsing for the module's run-in-place image.
//
// A TE image is a PE32 image whose headers before the section table are
// replaced by one 40-byte header; the section table and section data follow
// unchanged. Everything here works on byte vectors and reports faults as
// messages, never by crashing, whatever the input bytes are.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "formats.h"
#include "result.h"

namespace kiv::firmware {

inline constexpr uint32_t kTeHeaderSize = sizeof(EFI_TE_IMAGE_HEADER);

// A section header, as the PE32 image and its TE image both carry it.
struct ImageSection {
  std::string name;
  uint32_t virtual_address = 0;  // RVA
  uint32_t virtual_size = 0;
  uint32_t raw_size = 0;
  uint32_t raw_offset = 0;  // PE file offset, as in the section table
  uint32_t characteristics = 0;
};

// The fields of a TE header, and the section table that follows it.
struct TeInfo {
  uint16_t machine = 0;
  uint8_t number_of_sections = 0;
  uint8_t subsystem = 0;
  uint16_t stripped_size = 0;
  uint32_t entry_point_rva = 0;
  uint32_t base_of_code = 0;
  uint64_t image_base = 0;
  uint32_t reloc_rva = 0, reloc_size = 0;
  uint32_t debug_rva = 0, debug_size = 0;
  std::vector<ImageSection> sections;

  // The address of a byte at RVA r when the TE header sits at te_address.
  // RVA 0 lies at te_address + 40 - StrippedSize.
  uint64_t RvaBase(uint64_t te_address) const {
    return te_address + kTeHeaderSize - stripped_size;
  }
  // The TE header address at which the image runs in place (its ImageBase).
  uint64_t XipAddress() const { return image_base + stripped_size - kTeHeaderSize; }
  // TE file offset of RVA r.
  uint64_t FileOffset(uint32_t rva) const {
    return uint64_t(rva) - stripped_size + kTeHeaderSize;
  }
};

// Result of a conversion: the TE bytes and a human-readable summary
// (section sizes and what was done) for the build log.
struct Converted {
  std::vector<uint8_t> te;
  TeInfo info;
  std::string summary;
};

// What a PE32 image fit for conversion gives, before a run address is chosen:
// what a volume needs to know to place its TE image.
struct PeFacts {
  uint32_t image_base = 0;         // link-time ImageBase
  // What a move must keep ImageBase a multiple of: the section alignment, or
  // less when the link-time ImageBase itself was aligned to less.
  uint32_t alignment = 0;
  // It can move: it carries base relocations, or holds no absolute address
  // (linked without IMAGE_FILE_RELOCS_STRIPPED, and with no relocation
  // section because there was nothing to relocate).
  bool relocatable = false;
  uint32_t stripped_size = 0;      // the TE header's StrippedSize
  uint32_t te_size = 0;            // bytes of the TE image, at any address
  uint64_t link_te_address = 0;    // TE header address at which no relocation is needed

  // Whether a TE header at te_address keeps the image's alignment (always
  // so at its link-time address).
  bool RunsAlignedAt(uint64_t te_address) const;
};

// Converts a PE32 image into a TE image whose header lies at te_address and
// which runs in place there. Refuses (error set) any image that is not IA-32
// PE32, has an import directory, has a writable or uninitialised-data section,
// or has a field that does not fit its TE field; and refuses an address that
// would move an image linked not to move (IMAGE_FILE_RELOCS_STRIPPED), that
// would leave part of
// the image at or past 4 GiB, or that would move the image to an ImageBase
// that is not a multiple of its section alignment (or of the alignment of its
// link-time ImageBase, when that is less).
//
// Base relocations present in the PE are applied for that address and none
// is left: the section holding them (the last, discardable one) loses its
// header and its data, and StrippedSize counts its header with the bytes
// before the section table, so RVA 0 still lies at the TE header's address
// + 40 - StrippedSize.
Result<Converted> ConvertPeToTe(std::span<const uint8_t> pe, uint64_t te_address);

// The same checks as ConvertPeToTe without choosing an address.
Result<PeFacts> InspectPe(std::span<const uint8_t> pe);

// The ImageBase at which an image of these facts, linked again the same way,
// has its TE header at te_address, so that the conversion for te_address
// moves nothing; refused when no base below 4 GiB does.
Result<uint32_t> LinkBaseFor(const PeFacts& facts, uint64_t te_address);

// Parses and checks a TE image's header and section table (bounds included).
// Since the image runs where it lies, each section's PointerToRawData must
// equal its VirtualAddress, its raw data must lie after the section table
// and within the file at FileOffset(VirtualAddress), and the entry point
// must lie in some section's raw data.
Result<TeInfo> ParseTe(std::span<const uint8_t> te);

// The header fields and section table as text, one field or section a line,
// for `mkte info`.
std::string FormatTeInfo(const TeInfo& info);

}  // namespace kiv::firmware
