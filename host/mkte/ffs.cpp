// Building and reading the module's firmware file. Reads are bounds-checked
// against the span before they happen; faults come back as messages that
// name the field and its offset.
#include "ffs.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

#include "text.h"

namespace ffsfile {
namespace {

namespace fh = file_header;
namespace sh = section_header;

using kiv::Hex;
std::string Hex2(uint8_t v) { return kiv::Hex(v, 2); }

// Stores the low 24 bits, lowest byte first, and drops the rest, so a caller has to keep v within
// kMaxSize. The three bytes must already exist in b.
void Put24(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 3; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// Rounds up to a multiple of 4, leaving exact multiples alone: 30 becomes 32, 32 stays 32. The
// mask works because the alignment is a power of two.
uint32_t AlignUp(uint32_t v) { return (v + kSectionAlignment - 1) & ~(kSectionAlignment - 1); }

// The sum wraps modulo 256, which is the arithmetic both checksums are defined in.
uint8_t Sum(std::span<const uint8_t> bytes) {
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = uint8_t(sum + b);
  return sum;
}

// Appends a section at the next aligned offset, zero-padding up to it.
void AppendSection(std::vector<uint8_t>& file, uint8_t type, std::span<const uint8_t> data) {
  // Padding goes in front of the new section and is counted in neither section's size. The end of
  // the last section is therefore the end of the file, with no padding after it.
  file.resize(AlignUp(uint32_t(file.size())), 0);
  size_t at = file.size();
  file.resize(at + sh::kBytes);
  Put24(file, at + sh::kSize, uint32_t(sh::kBytes + data.size()));
  file[at + sh::kType] = type;
  file.insert(file.end(), data.begin(), data.end());
}

// Lists the sections from the end of the file header up to size. ParseFile has already checked
// that size equals the span's length, so bounds tested against size hold for the span too.
kiv::Result<std::vector<SectionInfo>> WalkSections(std::span<const uint8_t> file, uint32_t size) {
  std::vector<SectionInfo> sections;
  // The step rounds up after the body has added the section's size. A 6-byte section at 24 ends at
  // 30, and the next header is read at 32.
  for (uint32_t at = uint32_t(fh::kBytes); at < size; at = AlignUp(at)) {
    // The loop condition keeps at below size, so this subtraction cannot wrap.
    if (size - at < sh::kBytes)
      return kiv::Fail(
          "truncated: section header at offset " + Hex(at) + " runs past the file's " +
          Hex(size) + " bytes");
    SectionInfo s;
    s.offset = at;
    s.size = Le24(file, at + sh::kSize);
    s.type = file[at + sh::kType];
    std::string where = "section at offset " + Hex(at);
    // Tested before the range check below, so that the message says the section form is
    // unsupported instead of calling the size too long.
    if (s.size == kMaxSize)
      return kiv::Fail(
          where + ": Size 0xFFFFFF (an extended-size section) is not supported");
    // This check also keeps the walk moving, since a size of 0 would leave at in place forever,
    // and it keeps DataSize() from wrapping below zero.
    if (s.size < sh::kBytes)
      return kiv::Fail(where + ": Size " + Hex(s.size) +
                                            " is smaller than its 4-byte header");
    // Compared with the bytes left instead of adding at and s.size, so no sum can overflow.
    if (s.size > size - at)
      return kiv::Fail(where + ": Size " + Hex(s.size) + " runs past the " +
                                            "file's " + Hex(size) + " bytes");
    sections.push_back(s);
    at += s.size;
  }
  return sections;
}

// Fills in what the sections the module's file carries say.
void ReadSections(std::span<const uint8_t> file, FileInfo& info) {
  bool seen_depex = false, seen_te = false;
  for (const SectionInfo& s : info.sections) {
    auto data = file.subspan(s.DataOffset(), s.DataSize());
    // The first dependency section and the first TE section are decoded. Later ones of the same
    // type stay in info.sections but do not replace the result.
    if (s.type == kSectionPeiDepex && !seen_depex) {
      seen_depex = true;
      auto program = depex::Decode(data, s.DataOffset());
      if (program) {
        info.depex_program = std::move(*program);
        info.depex = depex::Describe(info.depex_program);
      } else {
        // A bad expression is recorded and the loop goes on, so the TE section is still read.
        info.depex_error = "PEI_DEPEX section at offset " + Hex(s.offset) + ": " + program.error;
      }
    } else if (s.type == kSectionTe && !seen_te) {
      seen_te = true;
      // Set before parsing, so the offset is known even when the TE header turns out to be
      // unreadable.
      info.te_offset = s.DataOffset();
      auto te = te::ParseTe(data);
      if (te)
        info.te = std::move(*te.value);
      else
        info.te_error = "TE section at offset " + Hex(s.offset) + ": " + te.error;
    }
  }
  // A missing TE section counts as an error for a PEIM; other file types may go without one.
  if (!seen_te && info.type == kFileTypePeim) info.te_error = "no TE section";
}

std::string ChecksumText(const ChecksumVerdict& v) {
  return Hex2(v.stored) + (v.ok() ? " (valid)" : " (BAD: should be " + Hex2(v.expected) + ")");
}

// Text as UTF-16LE with its NUL, as a user interface section holds it.
std::vector<uint8_t> Utf16Name(std::string_view text) {
  std::vector<uint8_t> bytes;
  // Each char becomes one code unit with a zero high byte, which is right for ASCII text.
  // "VariablePei" gives 22 bytes, and the NUL makes it 24.
  for (char c : text) bytes.insert(bytes.end(), {uint8_t(c), 0});
  bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// Name, type, attributes and size of a file whose data is in place, then
// both checksums and the state of a valid file.
void Seal(std::vector<uint8_t>& file, const kiv::Guid& name, uint8_t type, uint8_t attributes) {
  // Needs a file of at least 24 bytes, the header's size.
  std::copy(name.begin(), name.end(), file.begin() + fh::kName);
  file[fh::kType] = type;
  file[fh::kAttributes] = attributes;
  Put24(file, fh::kSize, uint32_t(file.size()));
  // Has to follow the fields above: Reseal reads the attributes to choose the file checksum and
  // sums the name, type and size. The state can come afterwards because the header checksum leaves
  // it out.
  Reseal(file);
  file[fh::kState] = kStateWrittenAndValid;
}

}  // namespace

kiv::Result<Built> BuildPeimFile(const PeimSpec& spec, std::span<const uint8_t> te) {
  std::vector<uint8_t> file(fh::kBytes, 0);
  AppendSection(file, kSectionPeiDepex, spec.depex);
  AppendSection(file, kSectionUserInterface, Utf16Name(spec.ui_name));
  // After alignment the TE data would start at a multiple of 4, so it is either on the 8-byte grid
  // or 4 off it, and an empty 4-byte RAW section makes up the difference. With TRUE END and a
  // 9-letter name the file is 56 bytes long and the TE data would start at 60; the filler moves it
  // to 64. "VariablePei" ends at 60 and needs none.
  if ((AlignUp(uint32_t(file.size())) + sh::kBytes) % kFileAlignment != 0)
    AppendSection(file, kSectionRaw, {});
  // Computed the way AppendSection will place the section: padding first, then the section header.
  uint32_t te_offset = AlignUp(uint32_t(file.size())) + uint32_t(sh::kBytes);
  // Checked before the image is appended, with everything in front of it counted. For the module's
  // own file te_offset is 64, so the largest image is 0xFFFFBF bytes.
  if (te.size() > kMaxSize - te_offset)
    return kiv::Fail("a " + std::to_string(te.size()) + "-byte TE image makes the file " +
                     "larger than its 3-byte Size field holds (" + Hex(kMaxSize) + ")");
  AppendSection(file, kSectionTe, te);
  Seal(file, spec.name, kFileTypePeim, kAttribChecksum);
  return Built{std::move(file), te_offset};
}

kiv::Result<Built> BuildPeimFile(const kiv::Guid& name, std::span<const uint8_t> te) {
  // Always satisfied: the module needs nothing but the PEI services to start.
  return BuildPeimFile(PeimSpec{name, "VariablePei", depex::AllOf({})}, te);
}

kiv::Result<std::vector<uint8_t>> BuildRawFile(const kiv::Guid& name,
                                               std::span<const uint8_t> data) {
  // The header counts towards the size too, which leaves 0xFFFFE7 bytes for data.
  if (data.size() > kMaxSize - fh::kBytes)
    return kiv::Fail("a " + std::to_string(data.size()) + "-byte raw file is larger than its " +
                     "3-byte Size field holds (" + Hex(kMaxSize) + ")");
  std::vector<uint8_t> file(fh::kBytes, 0);
  file.insert(file.end(), data.begin(), data.end());
  Seal(file, name, kFileTypeRaw, kAttribChecksum);
  return file;
}

std::vector<uint8_t> BuildPadFile(uint32_t size) {
  // A size below 24 is raised to 24, so the header always fits and the file may have no data.
  std::vector<uint8_t> file(std::max<uint32_t>(size, fh::kBytes), 0xFF);
  std::fill_n(file.begin(), fh::kBytes, uint8_t(0));
  // A pad file's name carries no meaning; its data is left erased and
  // unchecked.
  Seal(file, kiv::Guid{}, kFileTypePad, 0);
  return file;
}

// Expects the whole file, header included, with its size field already right; the size and state
// bytes are not touched. HeaderChecksum leaves out both checksum bytes, so the two can be set in
// either order.
void Reseal(std::span<uint8_t> file) {
  file[fh::kHeaderChecksum] = HeaderChecksum(file.first(fh::kBytes));
  file[fh::kFileChecksum] = (file[fh::kAttributes] & kAttribChecksum)
                                ? DataChecksum(file.subspan(fh::kBytes))
                                : kNoFileChecksum;
}

std::optional<uint64_t> PlacementAddress(uint64_t te_address, uint32_t te_offset) {
  // Without this test the unsigned subtraction would wrap to a huge address. In the normal case a
  // TE address of 0xFFF80000 and an offset of 0x40 give 0xFFF7FFC0.
  if (te_address < te_offset) return std::nullopt;
  return te_address - te_offset;
}

uint8_t HeaderChecksum(std::span<const uint8_t> header) {
  // Sums the whole header and takes the three excluded bytes out again. Going below zero does no
  // harm, since the result is cut to 8 bits. The span may be longer than the header, and ParseFile
  // passes the entire file.
  uint8_t sum = uint8_t(Sum(header.first(fh::kBytes)) - header[fh::kHeaderChecksum] -
                        header[fh::kFileChecksum] - header[fh::kState]);
  return uint8_t(-sum);
}

// The negated sum modulo 256: data summing to 0x30 gives 0xD0, and empty data gives 0.
uint8_t DataChecksum(std::span<const uint8_t> data) { return uint8_t(-Sum(data)); }

std::string FileTypeName(uint8_t type) {
  static const char* const kNames[] = {
      nullptr,          "RAW",    "FREEFORM",    "SECURITY_CORE",
      "PEI_CORE",       "DXE_CORE", "PEIM",      "DRIVER",
      "COMBINED_PEIM_DRIVER", "APPLICATION", "MM", "FIRMWARE_VOLUME_IMAGE"};
  // Slot 0 is null and falls through to the hex form, as does a type past the table. The pad type
  // lies far outside the table and is tested by itself.
  if (type < std::size(kNames) && kNames[type]) return kNames[type];
  if (type == 0xF0) return "FFS_PAD";
  return Hex2(type);
}

std::string SectionTypeName(uint8_t type) {
  switch (type) {
    case 0x01: return "COMPRESSION";
    case 0x02: return "GUID_DEFINED";
    case 0x03: return "DISPOSABLE";
    case 0x10: return "PE32";
    case 0x11: return "PIC";
    case kSectionTe: return "TE";
    case 0x13: return "DXE_DEPEX";
    case 0x14: return "VERSION";
    case kSectionUserInterface: return "USER_INTERFACE";
    case 0x16: return "COMPATIBILITY16";
    case 0x17: return "FIRMWARE_VOLUME_IMAGE";
    case 0x18: return "FREEFORM_SUBTYPE_GUID";
    case 0x19: return "RAW";
    case kSectionPeiDepex: return "PEI_DEPEX";
    case 0x1C: return "MM_DEPEX";
    default: return Hex2(type);
  }
}

std::string StateBitNames(uint8_t state) {
  static const char* const kNames[] = {"HEADER_CONSTRUCTION", "HEADER_VALID", "DATA_VALID",
                                       "MARKED_FOR_UPDATE",   "DELETED",      "HEADER_INVALID"};
  // Reached bits are stored as zeros, so the byte is inverted first: 0xF8 becomes 0x07, which
  // prints the first three names, and 0xFF becomes 0, which prints as erased.
  uint8_t reached = uint8_t(~state);
  std::string out;
  for (unsigned bit = 0; bit < std::size(kNames); ++bit)
    if (reached & (1u << bit)) out += std::string(out.empty() ? "" : " ") + kNames[bit];
  if (reached & 0xC0) out += std::string(out.empty() ? "" : " ") + "reserved bits";
  return out.empty() ? "nothing (erased)" : out;
}

// Defined through Faults(), so the verdict and the list of faults cannot disagree.
bool FileInfo::Sound() const { return Faults().empty(); }

std::string FileInfo::Faults() const {
  std::string out;
  if (!header_checksum.ok())
    out += "header checksum " + Hex2(header_checksum.stored) + " is wrong (should be " +
           Hex2(header_checksum.expected) + ")\n";
  if (!file_checksum.ok())
    out += "file checksum " + Hex2(file_checksum.stored) + " is wrong (should be " +
           Hex2(file_checksum.expected) + ")\n";
  if (!depex_error.empty()) out += depex_error + "\n";
  // te_error is also set when a file that is not a PEIM has a TE section that cannot be parsed, so
  // that counts as a fault too.
  if (!te && !te_error.empty()) out += te_error + "\n";
  return out;
}

bool HasSections(uint8_t type) { return type != kFileTypeRaw && type != kFileTypePad; }

// The length is checked before any field is read, and the size field before any section is walked.
// Structural faults return an error, while checksum verdicts are stored in the result for Faults()
// to report.
kiv::Result<FileInfo> ParseFile(std::span<const uint8_t> file) {
  if (file.size() < fh::kBytes)
    return kiv::Fail("truncated: " + std::to_string(file.size()) +
                          " bytes, too short for the 24-byte file header");
  FileInfo info;
  std::copy_n(file.begin() + fh::kName, 16, info.name.begin());
  info.type = file[fh::kType];
  info.attributes = file[fh::kAttributes];
  info.size = Le24(file, fh::kSize);
  info.state = file[fh::kState];
  if (info.attributes & kAttribLargeFile)
    return kiv::Fail("Attributes " + Hex2(info.attributes) +
                          " at offset 0x13: a large file (extended size header) is not supported");
  // The size must match the span exactly, so a caller reading from a volume has to cut out the one
  // file first.
  if (info.size < fh::kBytes || info.size != file.size())
    return kiv::Fail("Size " + Hex(info.size) + " at offset 0x14 does not match the " +
                          Hex(file.size()) + "-byte file");

  info.header_checksum = {file[fh::kHeaderChecksum], HeaderChecksum(file)};
  uint8_t data_checksum = DataChecksum(file.subspan(fh::kBytes));
  // With the checksum attribute off, the byte is expected to hold the fixed 0xAA instead of a sum.
  info.file_checksum = {file[fh::kFileChecksum],
                        (info.attributes & kAttribChecksum) ? data_checksum : kNoFileChecksum};

  // Raw and pad files keep an empty section list, so ReadSections below finds nothing to decode in
  // them.
  if (HasSections(info.type)) {
    auto sections = WalkSections(file, info.size);
    if (!sections) return kiv::Fail(sections.error);
    info.sections = std::move(*sections);
  }
  ReadSections(file, info);
  return info;
}

std::string FormatFileSummary(const FileInfo& info, const std::string& indent) {
  std::string out;
  auto field = [&](const char* name, const std::string& value) {
    out += kiv::Format("%s%-20s %s\n", indent.c_str(), name, value.c_str());
  };
  field("Name", kiv::FormatGuid(info.name));
  field("Type", Hex2(info.type) + " " + FileTypeName(info.type));
  field("Attributes", Hex2(info.attributes) +
                          ((info.attributes & kAttribChecksum) ? " (file checksum on)" : ""));
  field("Size", Hex(info.size));
  field("State", Hex2(info.state) + " (" + StateBitNames(info.state) + ")");
  field("Header checksum", ChecksumText(info.header_checksum));
  field("File checksum", ChecksumText(info.file_checksum));
  if (!info.sections.empty()) {
    out += indent + "section         offset      size\n";
    for (const SectionInfo& s : info.sections)
      out += kiv::Format("%s%-14s  0x%08X  0x%08X\n", indent.c_str(),
                         SectionTypeName(s.type).c_str(), s.offset, s.size);
  }
  // ReadSections fills in at most one of these two strings, so one Dependencies line appears at
  // most.
  if (!info.depex.empty()) field("Dependencies", info.depex);
  if (!info.depex_error.empty()) field("Dependencies", info.depex_error);
  return out;
}

std::string FormatFileInfo(const FileInfo& info) {
  std::string out = FormatFileSummary(info);
  auto field = [&out](const char* name, const std::string& value) {
    out += kiv::Format("  %-20s %s\n", name, value.c_str());
  };
  // ReadSections sets te_offset before te, so te_offset can be dereferenced wherever te holds a
  // value.
  if (info.te) {
    uint64_t xip = info.te->XipAddress();
    // The address is worked out backwards from where the image must run, and there is none if the
    // file would have to start below 0.
    auto place = PlacementAddress(xip, *info.te_offset);
    field("TE header at", "offset " + Hex(*info.te_offset));
    field("Place the file at", place ? Hex(*place) + " (the TE image then runs at " + Hex(xip) + ")"
                                     : std::string("nowhere: the TE image would start before 0"));
    // A firmware volume starts its files at 8-byte boundaries.
    if (place && *place % 8 != 0)
      field("Note", "that address is not 8-byte aligned, as a firmware volume places its files");
    out += "TE image:\n" + te::FormatTeInfo(*info.te);
  } else if (!info.te_error.empty()) {
    field("TE image", info.te_error);
  }
  return out;
}

}  // namespace ffsfile
