// PE32 to TE conversion and TE parsing. Every read is bounds-checked against
// the input span before it happens, so no input can make these functions read
// outside it; all faults come back as messages naming the field and offset.
#include "te_image.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "text.h"

namespace kiv::firmware {
namespace {

// ---- Byte layouts -------------------------------------------------------

// DOS header: only the signature and the offset of the PE signature matter.
namespace dos {
inline constexpr size_t kSignature = 0;  // "MZ"
inline constexpr size_t kLfanew = 0x3C;  // 4 bytes
inline constexpr size_t kSize = 64;
static_assert(kLfanew + 4 == kSize);
}  // namespace dos

inline constexpr uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
inline constexpr uint16_t kMzSignature = 0x5A4D;      // "MZ"

// COFF file header, right after the PE signature.
namespace coff {
inline constexpr size_t kMachine = 0;
inline constexpr size_t kNumberOfSections = 2;
inline constexpr size_t kSizeOfOptionalHeader = 16;
inline constexpr size_t kCharacteristics = 18;
inline constexpr size_t kSize = 20;
static_assert(kCharacteristics + 2 == kSize);
inline constexpr uint16_t kRelocsStripped = 0x0001;
}  // namespace coff

// PE32 optional header, up to and including NumberOfRvaAndSizes; the data
// directories (8 bytes each) follow.
namespace opt {
inline constexpr size_t kMagic = 0;
inline constexpr size_t kAddressOfEntryPoint = 16;
inline constexpr size_t kBaseOfCode = 20;
inline constexpr size_t kImageBase = 28;  // 4 bytes in PE32
inline constexpr size_t kSectionAlignment = 32;
inline constexpr size_t kSubsystem = 68;
inline constexpr size_t kNumberOfRvaAndSizes = 92;
inline constexpr size_t kDataDirectories = 96;
static_assert(kNumberOfRvaAndSizes + 4 == kDataDirectories);
inline constexpr uint16_t kMagicPe32 = 0x10B;
inline constexpr uint16_t kMagicPe32Plus = 0x20B;
inline constexpr size_t kDirImport = 1;
inline constexpr size_t kDirBaseReloc = 5;
inline constexpr size_t kDirDebug = 6;
}  // namespace opt

// Section header, the same in PE and TE.
namespace sec {
inline constexpr size_t kName = 0;  // 8 bytes, NUL-padded
inline constexpr size_t kVirtualSize = 8;
inline constexpr size_t kVirtualAddress = 12;
inline constexpr size_t kSizeOfRawData = 16;
inline constexpr size_t kPointerToRawData = 20;
inline constexpr size_t kCharacteristics = 36;
inline constexpr size_t kSize = 40;
static_assert(kCharacteristics + 4 == kSize);
inline constexpr uint32_t kCntUninitializedData = 0x00000080;
inline constexpr uint32_t kMemDiscardable = 0x02000000;
inline constexpr uint32_t kMemWrite = 0x80000000;
}  // namespace sec

// Base relocation block: page RVA and block size, then 16-bit entries whose
// top 4 bits are the type and low 12 bits the offset within the page.
inline constexpr size_t kRelocBlockHeader = 8;
inline constexpr unsigned kRelAbsolute = 0;
inline constexpr unsigned kRelHighLow = 3;

// ---- Helpers ------------------------------------------------------------

uint16_t Le16(std::span<const uint8_t> b, size_t at) {
  return uint16_t(b[at] | b[at + 1] << 8);
}
uint32_t Le32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

using kiv::Hex;

// True when [offset, offset + length) lies within a buffer of `size` bytes.
bool Fits(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

// Section names are 8 bytes, NUL-padded; anything unprintable is escaped so
// that a message about a garbled section still reads as one line.
std::string SectionName(std::span<const uint8_t> header) {
  std::string name;
  for (size_t i = 0; i < 8 && header[sec::kName + i] != 0; ++i) {
    uint8_t c = header[sec::kName + i];
    if (c >= 0x20 && c < 0x7F) {
      name += char(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      name += buf;
    }
  }
  return name.empty() ? "(unnamed)" : name;
}

ImageSection ReadSection(std::span<const uint8_t> header) {
  ImageSection s;
  s.name = SectionName(header);
  s.virtual_size = Le32(header, sec::kVirtualSize);
  s.virtual_address = Le32(header, sec::kVirtualAddress);
  s.raw_size = Le32(header, sec::kSizeOfRawData);
  s.raw_offset = Le32(header, sec::kPointerToRawData);
  s.characteristics = Le32(header, sec::kCharacteristics);
  return s;
}

// "section .text (header at 0x170)": where a section fault is.
std::string Where(const ImageSection& s, uint64_t header_offset) {
  return "section " + s.name + " (header at " + Hex(header_offset) + ")";
}

// True when [rva, rva + length) lies in the section's raw data.
bool InRawData(const ImageSection& s, uint64_t rva, uint64_t length) {
  return rva >= s.virtual_address && Fits(rva - s.virtual_address, length, s.raw_size);
}

// ---- PE headers ---------------------------------------------------------

struct DataDirectory {
  uint32_t rva = 0, size = 0;
};

struct PeImage {
  std::span<const uint8_t> bytes;
  uint16_t characteristics = 0;
  uint16_t subsystem = 0;
  uint32_t entry_point = 0;
  uint32_t base_of_code = 0;
  uint32_t image_base = 0;
  uint32_t section_alignment = 0;
  uint64_t section_table = 0;  // file offset: the TE StrippedSize
  std::vector<ImageSection> sections;
  DataDirectory import, reloc, debug;

  uint64_t SectionHeaderOffset(size_t i) const { return section_table + i * sec::kSize; }
  uint64_t SectionTableEnd() const { return SectionHeaderOffset(sections.size()); }
};

// Reads data directory `index` if the optional header has it; a directory
// the header does not reach is empty.
DataDirectory ReadDirectory(std::span<const uint8_t> b, uint64_t opt_offset, uint32_t count,
                            size_t index) {
  if (index >= count) return {};
  size_t at = opt_offset + opt::kDataDirectories + index * 8;
  return {Le32(b, at), Le32(b, at + 4)};
}

kiv::Result<PeImage> ParsePe(std::span<const uint8_t> b) {
  if (b.size() < dos::kSize)
    return kiv::Fail("truncated: " + std::to_string(b.size()) +
                         " bytes, too short for the 64-byte DOS header");
  if (Le16(b, dos::kSignature) != kMzSignature)
    return kiv::Fail("not a PE image: no \"MZ\" signature at offset 0");
  uint32_t lfanew = Le32(b, dos::kLfanew);
  if (lfanew < dos::kSize || !Fits(lfanew, 4 + coff::kSize, b.size()))
    return kiv::Fail("e_lfanew (offset 0x3C) is " + Hex(lfanew) +
                         ": out of range, PE headers must start after the DOS header "
                         "and lie within the " + std::to_string(b.size()) + "-byte file");
  if (Le32(b, lfanew) != kPeSignature)
    return kiv::Fail("no \"PE\\0\\0\" signature at offset " + Hex(lfanew) +
                         " (e_lfanew)");

  PeImage pe;
  pe.bytes = b;
  uint64_t coff_at = uint64_t(lfanew) + 4;
  uint16_t machine = Le16(b, coff_at + coff::kMachine);
  if (machine != IMAGE_FILE_MACHINE_I386)
    return kiv::Fail("Machine " + Hex(machine) + " at offset " +
                         Hex(coff_at + coff::kMachine) + " is not IA-32 (" +
                         Hex(IMAGE_FILE_MACHINE_I386) + ")");
  uint16_t nsections = Le16(b, coff_at + coff::kNumberOfSections);
  uint16_t opt_size = Le16(b, coff_at + coff::kSizeOfOptionalHeader);
  pe.characteristics = Le16(b, coff_at + coff::kCharacteristics);

  uint64_t opt_at = coff_at + coff::kSize;
  if (opt_size < opt::kDataDirectories)
    return kiv::Fail("SizeOfOptionalHeader " + Hex(opt_size) + " at offset " +
                         Hex(coff_at + coff::kSizeOfOptionalHeader) +
                         " is too small for a PE32 optional header (0x60 bytes before "
                         "the data directories)");
  if (!Fits(opt_at, opt_size, b.size()))
    return kiv::Fail("truncated: optional header at offset " + Hex(opt_at) + " (" +
                         Hex(opt_size) + " bytes) runs past the end of the " +
                         std::to_string(b.size()) + "-byte file");
  uint16_t magic = Le16(b, opt_at + opt::kMagic);
  if (magic != opt::kMagicPe32)
    return kiv::Fail("optional header Magic " + Hex(magic) + " at offset " +
                         Hex(opt_at) + " is not PE32 (0x10B)" +
                         (magic == opt::kMagicPe32Plus ? ": this is a PE32+ image" : ""));
  uint32_t ndirs = Le32(b, opt_at + opt::kNumberOfRvaAndSizes);
  if (uint64_t(ndirs) * 8 > opt_size - opt::kDataDirectories)
    return kiv::Fail("NumberOfRvaAndSizes " + std::to_string(ndirs) + " at offset " +
                         Hex(opt_at + opt::kNumberOfRvaAndSizes) +
                         " needs more data directories than SizeOfOptionalHeader " +
                         Hex(opt_size) + " holds");

  pe.entry_point = Le32(b, opt_at + opt::kAddressOfEntryPoint);
  pe.base_of_code = Le32(b, opt_at + opt::kBaseOfCode);
  pe.image_base = Le32(b, opt_at + opt::kImageBase);
  pe.section_alignment = Le32(b, opt_at + opt::kSectionAlignment);
  pe.subsystem = Le16(b, opt_at + opt::kSubsystem);
  pe.import = ReadDirectory(b, opt_at, ndirs, opt::kDirImport);
  pe.reloc = ReadDirectory(b, opt_at, ndirs, opt::kDirBaseReloc);
  pe.debug = ReadDirectory(b, opt_at, ndirs, opt::kDirDebug);

  pe.section_table = opt_at + opt_size;
  if (!Fits(pe.section_table, uint64_t(nsections) * sec::kSize, b.size()))
    return kiv::Fail("truncated: section table at offset " + Hex(pe.section_table) +
                         " (" + std::to_string(nsections) +
                         " sections, NumberOfSections) runs past the end of the " +
                         std::to_string(b.size()) + "-byte file");
  for (size_t i = 0; i < nsections; ++i)
    pe.sections.push_back(ReadSection(b.subspan(pe.SectionHeaderOffset(i), sec::kSize)));
  return pe;
}

// ---- Conversion checks --------------------------------------------------

// Each check below refuses what makes the image unfit for conversion.

kiv::Done CheckFieldsFit(const PeImage& pe) {
  // One section, .reloc, may be dropped; beyond 256 the count cannot fit.
  if (pe.sections.size() > 256)
    return kiv::Fail("NumberOfSections " + std::to_string(pe.sections.size()) +
                     " does not fit the 8-bit TE NumberOfSections field");
  if (pe.subsystem > 0xFF)
    return kiv::Fail("Subsystem " + std::to_string(pe.subsystem) +
                     " does not fit the 8-bit TE Subsystem field");
  if (pe.section_table > 0xFFFF)
    return kiv::Fail("section table at offset " + Hex(pe.section_table) +
                     ": StrippedSize does not fit the 16-bit TE StrippedSize field");
  return {};
}

// A run-in-place image cannot write to itself, nor rely on a loader to
// resolve imports.
kiv::Done CheckNothingWritable(const PeImage& pe) {
  for (size_t i = 0; i < pe.sections.size(); ++i) {
    const ImageSection& s = pe.sections[i];
    std::string why;
    if (s.characteristics & sec::kMemWrite) why = "writable (IMAGE_SCN_MEM_WRITE)";
    if (s.characteristics & sec::kCntUninitializedData)
      why += std::string(why.empty() ? "" : " and ") +
             "holds uninitialised data (IMAGE_SCN_CNT_UNINITIALIZED_DATA)";
    if (!why.empty())
      return kiv::Fail(Where(s, pe.SectionHeaderOffset(i)) + " is " + why +
                       ": an image running in place cannot write to itself");
  }
  if (pe.import.size != 0)
    return kiv::Fail("import directory (DataDirectory[1]) is not empty (RVA " + Hex(pe.import.rva) +
                     ", size " + Hex(pe.import.size) +
                     "): nothing resolves imports for an image "
                     "running in place");
  return {};
}

kiv::Done CheckRawDataInFile(const PeImage& pe) {
  for (size_t i = 0; i < pe.sections.size(); ++i) {
    const ImageSection& s = pe.sections[i];
    if (s.raw_size != 0 && !Fits(s.raw_offset, s.raw_size, pe.bytes.size()))
      return kiv::Fail(Where(pe.sections[i], pe.SectionHeaderOffset(i)) + ": raw data at " +
                       Hex(s.raw_offset) + " (SizeOfRawData " + Hex(s.raw_size) +
                       ") runs past the end of the " + std::to_string(pe.bytes.size()) +
                       "-byte file");
  }
  return {};
}

// Which sections go into the TE image, whether the image may move, and
// whether relocations are applied on the way. None of it depends on the run
// address.
struct SectionPlan {
  // The image may move: it carries base relocations, or, linked without
  // IMAGE_FILE_RELOCS_STRIPPED, holds no absolute address at all, so that
  // the linker wrote no relocation section and a move has nothing to apply.
  bool relocatable = false;
  bool has_relocations = false;  // base relocations present: applied, then dropped
  size_t kept = 0;               // sections [0, kept) go into the TE image
};

kiv::Done PlanSections(const PeImage& pe, SectionPlan& plan) {
  plan.kept = pe.sections.size();
  bool stripped_flag = pe.characteristics & coff::kRelocsStripped;
  if (stripped_flag && pe.reloc.size != 0)
    return kiv::Fail(
        "IMAGE_FILE_RELOCS_STRIPPED is set but the base relocation directory "
        "(DataDirectory[5]) is not empty: the image contradicts itself");
  if (stripped_flag) return {};
  plan.relocatable = true;
  if (pe.reloc.size == 0) return {};
  // The relocations are used up here, so the section holding them must be
  // one the image can do without: the last, discardable one.
  for (size_t i = 0; i < pe.sections.size(); ++i) {
    const ImageSection& s = pe.sections[i];
    if (!InRawData(s, pe.reloc.rva, pe.reloc.size)) continue;
    if (i + 1 != pe.sections.size())
      return kiv::Fail(Where(s, pe.SectionHeaderOffset(i)) +
                       " holds the base relocations but is not the last section");
    if (!(s.characteristics & sec::kMemDiscardable))
      return kiv::Fail(
          Where(s, pe.SectionHeaderOffset(i)) +
          " holds the base relocations but is not discardable (IMAGE_SCN_MEM_DISCARDABLE)");
    plan.has_relocations = true;
    plan.kept = i;
    return {};
  }
  return kiv::Fail("base relocation directory (DataDirectory[5], RVA " + Hex(pe.reloc.rva) +
                   ", size " + Hex(pe.reloc.size) + ") does not lie within any section's raw data");
}

// Every kept section must sit in the file exactly where its RVA puts it, past
// the section table, and carry all of its bytes: nothing copies or zero-fills
// it before it runs.
kiv::Done CheckKeptLayout(const PeImage& pe, size_t kept) {
  if (kept > 0xFF)
    return kiv::Fail(
        "NumberOfSections " + std::to_string(kept) +
        " (after dropping relocations) does not fit the 8-bit TE NumberOfSections field");
  for (size_t i = 0; i < kept; ++i) {
    const ImageSection& s = pe.sections[i];
    std::string where = Where(s, pe.SectionHeaderOffset(i));
    if (s.raw_offset != s.virtual_address)
      return kiv::Fail(where + ": PointerToRawData " + Hex(s.raw_offset) + " != VirtualAddress " +
                       Hex(s.virtual_address) + ": file offset must equal RVA to run in place");
    if (s.raw_size != 0 && s.raw_offset < pe.SectionTableEnd())
      return kiv::Fail(where + ": raw data at " + Hex(s.raw_offset) +
                       " overlaps the headers, which end at " + Hex(pe.SectionTableEnd()));
    if (s.virtual_size > s.raw_size)
      return kiv::Fail(where + ": VirtualSize " + Hex(s.virtual_size) + " exceeds SizeOfRawData " +
                       Hex(s.raw_size) + ": the tail would need zero-filling by a loader");
  }
  return {};
}

bool InKeptSection(const PeImage& pe, size_t kept, uint64_t rva, uint64_t length) {
  for (size_t i = 0; i < kept; ++i)
    if (InRawData(pe.sections[i], rva, length)) return true;
  return false;
}

kiv::Done CheckEntryAndDebug(const PeImage& pe, size_t kept) {
  if (!InKeptSection(pe, kept, pe.entry_point, 1))
    return kiv::Fail("AddressOfEntryPoint " + Hex(pe.entry_point) +
                     " does not lie in the raw data of any kept section");
  if (pe.debug.size != 0 && !InKeptSection(pe, kept, pe.debug.rva, pe.debug.size))
    return kiv::Fail("debug directory (DataDirectory[6], RVA " + Hex(pe.debug.rva) + ", size " +
                     Hex(pe.debug.size) + ") does not lie in the raw data of any kept section");
  return {};
}

// An image checked and planned for conversion, before any run address is
// chosen: what it keeps, how much its TE header strips, how big it is.
struct Prepared {
  PeImage pe;
  SectionPlan plan;
  uint32_t stripped_size = 0;  // bytes before the PE section table, plus dropped headers
  uint64_t kept_end = 0;       // PE file offset where the last kept section's data ends
  uint64_t image_end = 0;      // RVA just past the last byte any kept section occupies

  size_t TeSize() const { return kTeHeaderSize + size_t(kept_end - stripped_size); }
  // The alignment a move must keep: the section alignment, or the alignment
  // of the link-time ImageBase when the link itself gave less.
  uint32_t KeptAlignment() const {
    uint32_t base_alignment = pe.image_base & (~pe.image_base + 1);
    return base_alignment != 0 && base_alignment < pe.section_alignment ? base_alignment
                                                                        : pe.section_alignment;
  }
  // The TE header address at which the image runs at its link-time ImageBase.
  uint64_t LinkTeAddress() const {
    return uint64_t(pe.image_base) + stripped_size - kTeHeaderSize;
  }
};

kiv::Result<Prepared> Prepare(std::span<const uint8_t> bytes) {
  auto parsed = ParsePe(bytes);
  if (!parsed) return kiv::Fail(parsed.error);
  Prepared p;
  p.pe = std::move(*parsed.value);
  const PeImage& pe = p.pe;
  kiv::Done fit = CheckFieldsFit(pe);
  if (fit) fit = CheckNothingWritable(pe);
  if (fit) fit = CheckRawDataInFile(pe);
  if (fit) fit = PlanSections(pe, p.plan);
  if (fit) fit = CheckKeptLayout(pe, p.plan.kept);
  if (fit) fit = CheckEntryAndDebug(pe, p.plan.kept);
  if (!fit) return kiv::Fail(fit.error);

  // The TE header takes the place of everything before the section table and
  // of each dropped section's header, so the kept headers are followed by
  // the section data as in the PE file.
  uint64_t stripped = pe.section_table + (pe.sections.size() - p.plan.kept) * sec::kSize;
  if (stripped > 0xFFFF)
    return kiv::Fail("StrippedSize " + Hex(stripped) +
                     " (the headers before the kept section table) does not fit the 16-bit "
                     "TE StrippedSize field");
  p.stripped_size = uint32_t(stripped);
  p.kept_end = pe.SectionTableEnd();
  p.image_end = 0;
  for (size_t i = 0; i < p.plan.kept; ++i) {
    const ImageSection& s = pe.sections[i];
    if (s.raw_size != 0) p.kept_end = std::max(p.kept_end, s.raw_offset + uint64_t(s.raw_size));
    p.image_end = std::max(p.image_end, s.virtual_address + uint64_t(std::max(s.raw_size,
                                                                              s.virtual_size)));
  }
  if (pe.section_alignment == 0 || (pe.section_alignment & (pe.section_alignment - 1)) != 0)
    return kiv::Fail("SectionAlignment " + Hex(pe.section_alignment) +
                     " in the optional header is not a power of two");
  return p;
}

// The ImageBase that puts the TE header at te_address: RVA 0 lies
// StrippedSize - 40 bytes before the header.
kiv::Result<uint64_t> RunBase(uint32_t stripped_size, uint64_t te_address) {
  if (te_address >= kAddressSpaceEnd || te_address + kTeHeaderSize < stripped_size)
    return kiv::Fail("TE address " + Hex(te_address) +
                     " puts ImageBase outside the 32-bit address space (RVA 0 would lie " +
                     Hex(stripped_size - kTeHeaderSize) + " bytes before the TE header)");
  return te_address + kTeHeaderSize - stripped_size;
}

// " (the image's section alignment)", or why the alignment is less.
std::string AlignmentSource(const Prepared& p) {
  if (p.KeptAlignment() == p.pe.section_alignment) return " (the image's section alignment)";
  return " (the alignment of its link-time ImageBase " + Hex(p.pe.image_base) +
         "; its section alignment is " + Hex(p.pe.section_alignment) + ")";
}

// Applies the image's base relocations to `te` for `delta`, checking every
// block and site on the way. `applied` counts the patched dwords.
kiv::Done ApplyRelocations(const Prepared& p, uint32_t delta, std::vector<uint8_t>& te,
                           size_t& applied) {
  const PeImage& pe = p.pe;
  const ImageSection& rs = pe.sections[p.plan.kept];
  std::span<const uint8_t> dir =
      pe.bytes.subspan(rs.raw_offset + (pe.reloc.rva - rs.virtual_address), pe.reloc.size);
  applied = 0;
  for (size_t off = 0; off < dir.size();) {
    std::string block = "base relocation block at RVA " + Hex(pe.reloc.rva + off);
    if (dir.size() - off < kRelocBlockHeader)
      return kiv::Fail(block + ": only " + std::to_string(dir.size() - off) +
                       " bytes left in the directory, the block header needs 8");
    uint32_t page = Le32(dir, off);
    uint32_t size = Le32(dir, off + 4);
    if (size < kRelocBlockHeader || size > dir.size() - off || size % 2 != 0)
      return kiv::Fail(block + ": SizeOfBlock " + Hex(size) +
                       " is below 8, odd, or runs past the "
                       "directory's end at RVA " +
                       Hex(pe.reloc.rva + dir.size()));
    for (size_t e = off + kRelocBlockHeader; e < off + size; e += 2) {
      uint16_t entry = Le16(dir, e);
      unsigned type = entry >> 12;
      uint64_t site = uint64_t(page) + (entry & 0xFFF);
      if (type == kRelAbsolute) continue;
      std::string at = " (entry at RVA " + Hex(pe.reloc.rva + e) + ", site RVA " + Hex(site) + ")";
      if (type != kRelHighLow)
        return kiv::Fail("unsupported base relocation type " + std::to_string(type) + at +
                         ": only HIGHLOW (3) and ABSOLUTE (0) are handled");
      if (!InKeptSection(pe, p.plan.kept, site, 4))
        return kiv::Fail("HIGHLOW relocation" + at +
                         " lies outside the raw data of every kept section");
      size_t te_at = size_t(site - p.stripped_size + kTeHeaderSize);
      Put32(te, te_at, Le32(te, te_at) + delta);
      ++applied;
    }
    off += size;
  }
  return {};
}

// ---- TE assembly --------------------------------------------------------

// The TE bytes: header, the kept section headers, then the PE's bytes from
// the end of its section table to the end of the last kept section.
std::vector<uint8_t> AssembleTe(const Prepared& p, uint64_t run_base) {
  const PeImage& pe = p.pe;
  std::vector<uint8_t> te(kTeHeaderSize);
  te.insert(te.end(), pe.bytes.begin() + pe.section_table,
            pe.bytes.begin() + pe.SectionHeaderOffset(p.plan.kept));
  te.insert(te.end(), pe.bytes.begin() + pe.SectionTableEnd(), pe.bytes.begin() + p.kept_end);

  EFI_TE_IMAGE_HEADER h{};
  h.Signature = EFI_TE_IMAGE_HEADER_SIGNATURE;
  h.Machine = IMAGE_FILE_MACHINE_I386;
  h.NumberOfSections = uint8_t(p.plan.kept);
  h.Subsystem = uint8_t(pe.subsystem);
  h.StrippedSize = uint16_t(p.stripped_size);
  h.AddressOfEntryPoint = pe.entry_point;
  h.BaseOfCode = pe.base_of_code;
  h.ImageBase = run_base;
  // Relocations are used up; none is left for anyone to apply.
  h.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG] = {pe.debug.rva, pe.debug.size};
  WriteLayout(te, 0, h);
  return te;
}

std::string Summary(const TeInfo& info, uint64_t te_address, size_t te_size, const Prepared& p,
                    size_t applied, uint32_t delta) {
  std::string out = "  section   RVA         raw size\n";
  for (const ImageSection& s : info.sections)
    out += kiv::Format("  %-8s  0x%08X  0x%08X\n", s.name.c_str(), s.virtual_address,
                       s.raw_size);
  if (p.plan.has_relocations)
    out += "  relocations: " + std::to_string(applied) + " HIGHLOW applied, delta " +
           Hex(delta) + "; " + p.pe.sections[p.plan.kept].name + " dropped (StrippedSize " +
           Hex(p.stripped_size) + ")\n";
  else if (delta != 0)
    out += "  relocations: none in the image, which holds no absolute address: moved by " +
           Hex(delta) + "\n";
  else
    out += "  relocations: none in the image, linked at its run address\n";
  out += "  TE size:     " + std::to_string(te_size) + " bytes\n";
  out += "  entry point: " + Hex(info.RvaBase(te_address) + info.entry_point_rva) + "\n";
  out += "  runs at:     " + Hex(te_address) + " (TE header; RVA 0 at " +
         Hex(info.RvaBase(te_address)) + ")\n";
  return out;
}

}  // namespace

kiv::Result<PeFacts> InspectPe(std::span<const uint8_t> bytes) {
  auto p = Prepare(bytes);
  if (!p) return kiv::Fail(p.error);
  PeFacts facts;
  facts.image_base = p->pe.image_base;
  facts.alignment = p->KeptAlignment();
  facts.relocatable = p->plan.relocatable;
  facts.stripped_size = p->stripped_size;
  facts.te_size = uint32_t(p->TeSize());
  facts.link_te_address = p->LinkTeAddress();
  return facts;
}

kiv::Result<uint32_t> LinkBaseFor(const PeFacts& facts, uint64_t te_address) {
  auto base = RunBase(facts.stripped_size, te_address);
  if (!base) return kiv::Fail(base.error);
  return uint32_t(*base);
}

bool PeFacts::RunsAlignedAt(uint64_t te_address) const {
  return te_address == link_te_address ||
         (te_address + kTeHeaderSize - stripped_size) % alignment == 0;
}

kiv::Result<Converted> ConvertPeToTe(std::span<const uint8_t> bytes, uint64_t te_address) {
  auto prepared = Prepare(bytes);
  if (!prepared) return kiv::Fail(prepared.error);
  const Prepared& p = *prepared;

  // Every kept section must lie below 4 GiB where it runs.
  const std::string at = "TE address " + Hex(te_address);
  auto base = RunBase(p.stripped_size, te_address);
  if (!base) return kiv::Fail(base.error);
  const uint64_t run_base = *base;
  uint64_t end = std::max(run_base + p.image_end, te_address + p.TeSize());
  if (end > kAddressSpaceEnd)
    return kiv::Fail(at + ": the image would run up to " + Hex(end - 1) +
                     ", past the end of the 32-bit address space (4 GiB)");

  if (run_base != p.pe.image_base) {
    if (!p.plan.relocatable)
      return kiv::Fail("would need relocation to run at " + Hex(run_base) + ": ImageBase is " +
                       Hex(p.pe.image_base) +
                       " and the image has no relocation information (IMAGE_FILE_RELOCS_STRIPPED)");
    // Sections start at multiples of the section alignment, and the code
    // inside counts on the alignment its link gave it: moving the image must
    // keep ImageBase a multiple of that.
    if (run_base % p.KeptAlignment() != 0) {
      uint64_t residue = (p.stripped_size - kTeHeaderSize) % p.KeptAlignment();
      return kiv::Fail(at + " puts ImageBase at " + Hex(run_base) + ", which is not a multiple of " +
                       Hex(p.KeptAlignment()) + AlignmentSource(p) +
                       ": its sections would lose their alignment (the TE address must be " +
                       Hex(residue) + " modulo " + Hex(p.KeptAlignment()) + ")");
    }
  }

  std::vector<uint8_t> te = AssembleTe(p, run_base);
  uint32_t delta = uint32_t(run_base - p.pe.image_base);
  size_t applied = 0;
  if (p.plan.has_relocations) {
    if (auto applying = ApplyRelocations(p, delta, te, applied); !applying)
      return kiv::Fail(applying.error);
  }

  auto info = ParseTe(te);
  if (!info)
    return kiv::Fail("internal fault: the TE image made fails its check: " + info.error);
  std::string summary = Summary(*info.value, te_address, te.size(), p, applied, delta);
  return Converted{std::move(te), std::move(*info.value), std::move(summary)};
}

kiv::Result<TeInfo> ParseTe(std::span<const uint8_t> b) {
  if (b.size() < kTeHeaderSize)
    return kiv::Fail("truncated: " + std::to_string(b.size()) +
                     " bytes, too short for the 40-byte TE header");
  const auto h = ReadLayout<EFI_TE_IMAGE_HEADER>(b);
  if (h.Signature != EFI_TE_IMAGE_HEADER_SIGNATURE)
    return kiv::Fail("Signature " + Hex(h.Signature) + " at offset 0 is not " +
                     Hex(EFI_TE_IMAGE_HEADER_SIGNATURE) + " (\"VZ\")");
  if (h.Machine != IMAGE_FILE_MACHINE_I386)
    return kiv::Fail("Machine " + Hex(h.Machine) + " at offset " +
                     std::to_string(KIV_OFFSET_OF(EFI_TE_IMAGE_HEADER, Machine)) +
                     " is not IA-32 (" + Hex(IMAGE_FILE_MACHINE_I386) + ")");
  TeInfo info;
  info.machine = h.Machine;
  info.number_of_sections = h.NumberOfSections;
  info.subsystem = h.Subsystem;
  info.stripped_size = h.StrippedSize;
  info.entry_point_rva = h.AddressOfEntryPoint;
  info.base_of_code = h.BaseOfCode;
  info.image_base = h.ImageBase;
  const EFI_IMAGE_DATA_DIRECTORY& reloc = h.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC];
  const EFI_IMAGE_DATA_DIRECTORY& debug = h.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG];
  info.reloc_rva = reloc.VirtualAddress;
  info.reloc_size = reloc.Size;
  info.debug_rva = debug.VirtualAddress;
  info.debug_size = debug.Size;

  uint64_t table_end = kTeHeaderSize + uint64_t(info.number_of_sections) * sec::kSize;
  if (table_end > b.size())
    return kiv::Fail("truncated: section table of " + std::to_string(info.number_of_sections) +
                     " sections (NumberOfSections) ends at offset " + Hex(table_end) +
                     ", past the end of the " + std::to_string(b.size()) + "-byte file");
  for (size_t i = 0; i < info.number_of_sections; ++i) {
    size_t header_at = kTeHeaderSize + i * sec::kSize;
    ImageSection s = ReadSection(b.subspan(header_at, sec::kSize));
    std::string where = Where(s, header_at);
    // The image runs where it lies, so a section's bytes must be where its
    // RVA maps to, after the section table and within the file.
    if (s.raw_offset != s.virtual_address)
      return kiv::Fail(where + ": PointerToRawData " + Hex(s.raw_offset) + " != VirtualAddress " +
                       Hex(s.virtual_address));
    if (s.raw_size != 0) {
      int64_t at = int64_t(s.virtual_address) - info.stripped_size + int64_t(kTeHeaderSize);
      if (at < int64_t(table_end) || !Fits(uint64_t(at), s.raw_size, b.size()))
        return kiv::Fail(where + ": raw data (RVA " + Hex(s.virtual_address) + ", " +
                         Hex(s.raw_size) + " bytes) maps to TE offset " +
                         (at < 0 ? "-" + Hex(uint64_t(-at)) : Hex(uint64_t(at))) + ", outside " +
                         Hex(table_end) + ".." + Hex(b.size()));
    }
    info.sections.push_back(std::move(s));
  }
  bool entry_found = false;
  for (const ImageSection& s : info.sections) entry_found |= InRawData(s, info.entry_point_rva, 1);
  if (!entry_found)
    return kiv::Fail("AddressOfEntryPoint " + Hex(info.entry_point_rva) + " (offset " +
                     std::to_string(KIV_OFFSET_OF(EFI_TE_IMAGE_HEADER, AddressOfEntryPoint)) +
                     ") lies in no section's raw data");
  return info;
}

std::string FormatTeInfo(const TeInfo& info) {
  std::string out;
  auto field = [&out](const char* name, const std::string& value) {
    char line[64];
    std::snprintf(line, sizeof line, "  %-20s ", name);
    out += line + value + "\n";
  };
  field("Machine", Hex(info.machine));
  field("NumberOfSections", std::to_string(info.number_of_sections));
  field("Subsystem", std::to_string(info.subsystem));
  field("StrippedSize", Hex(info.stripped_size));
  field("AddressOfEntryPoint", Hex(info.entry_point_rva));
  field("BaseOfCode", Hex(info.base_of_code));
  field("ImageBase", Hex(info.image_base));
  field("Relocations", Hex(info.reloc_rva) + ", size " + Hex(info.reloc_size));
  field("Debug", Hex(info.debug_rva) + ", size " + Hex(info.debug_size));
  field("Runs in place at", Hex(info.XipAddress()) + " (entry " +
                                Hex(info.RvaBase(info.XipAddress()) + info.entry_point_rva) +
                                ")");
  out += "  section   RVA         VirtSize    raw size    TE offset   flags\n";
  for (const ImageSection& s : info.sections) {
    char line[128];
    std::snprintf(line, sizeof line, "  %-8s  0x%08X  0x%08X  0x%08X  0x%08llX  0x%08X\n",
                  s.name.c_str(), s.virtual_address, s.virtual_size, s.raw_size,
                  static_cast<unsigned long long>(info.FileOffset(s.virtual_address)),
                  s.characteristics);
    out += line;
  }
  return out;
}

}  // namespace kiv::firmware
