// Building and reading the module's firmware file. Reads are bounds-checked
// against the span before they happen; faults come back as messages that
// name the field and its offset.
#include "ffs.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "text.h"

namespace kiv::firmware {
namespace {

using kiv::Hex;
std::string Hex2(uint8_t v) { return kiv::Hex(v, 2); }

constexpr uint32_t kFileHeaderBytes = sizeof(EFI_FFS_FILE_HEADER);
constexpr uint32_t kSectionHeaderBytes = sizeof(EFI_COMMON_SECTION_HEADER);

uint32_t AlignUp(uint32_t v) {
  return (v + EFI_SECTION_ALIGNMENT - 1) & ~(EFI_SECTION_ALIGNMENT - 1);
}

uint8_t Sum(std::span<const uint8_t> bytes) {
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = uint8_t(sum + b);
  return sum;
}

// " at offset 0x14": where a field of the file header lies.
std::string AtHeaderField(size_t offset) { return " at offset " + Hex(offset); }

// Appends a section at the next aligned offset, zero-padding up to it.
void AppendSection(std::vector<uint8_t>& file, uint8_t type, std::span<const uint8_t> data) {
  file.resize(AlignUp(uint32_t(file.size())), 0);
  EFI_COMMON_SECTION_HEADER h{};
  SetSize24(h.Size, uint32_t(kSectionHeaderBytes + data.size()));
  h.Type = type;
  const auto header = BytesOf(h);
  file.insert(file.end(), header.begin(), header.end());
  file.insert(file.end(), data.begin(), data.end());
}

kiv::Result<std::vector<SectionInfo>> WalkSections(std::span<const uint8_t> file, uint32_t size) {
  std::vector<SectionInfo> sections;
  for (uint32_t at = kFileHeaderBytes; at < size; at = AlignUp(at)) {
    if (size - at < kSectionHeaderBytes)
      return kiv::Fail("truncated: section header at offset " + Hex(at) + " runs past the file's " +
                       Hex(size) + " bytes");
    const auto h = ReadLayout<EFI_COMMON_SECTION_HEADER>(file, at);
    SectionInfo s;
    s.offset = at;
    s.size = KivSize24(h.Size);
    s.type = h.Type;
    std::string where = "section at offset " + Hex(at);
    if (s.size == EFI_SECTION_SIZE_EXTENDED)
      return kiv::Fail(where + ": Size " + Hex(EFI_SECTION_SIZE_EXTENDED) +
                       " (an extended-size section) is not supported");
    if (s.size < kSectionHeaderBytes)
      return kiv::Fail(where + ": Size " + Hex(s.size) + " is smaller than its " +
                       std::to_string(kSectionHeaderBytes) + "-byte header");
    if (s.size > size - at)
      return kiv::Fail(where + ": Size " + Hex(s.size) + " runs past the file's " + Hex(size) +
                       " bytes");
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
    if (s.type == EFI_SECTION_PEI_DEPEX && !seen_depex) {
      seen_depex = true;
      auto program = DecodeDepex(data, s.DataOffset());
      if (program) {
        info.depex_program = std::move(*program);
        info.depex = DescribeDepex(info.depex_program);
      } else {
        info.depex_error = "PEI_DEPEX section at offset " + Hex(s.offset) + ": " + program.error;
      }
    } else if (s.type == EFI_SECTION_TE && !seen_te) {
      seen_te = true;
      info.te_offset = s.DataOffset();
      auto te = ParseTe(data);
      if (te)
        info.te = std::move(*te.value);
      else
        info.te_error = "TE section at offset " + Hex(s.offset) + ": " + te.error;
    }
  }
  if (!seen_te && info.type == EFI_FV_FILETYPE_PEIM) info.te_error = "no TE section";
}

#define KIV_FILE_TYPE(Name) CodeName{EFI_FV_FILETYPE_##Name, #Name},
constexpr CodeName kFileTypes[] = {KIV_EFI_FV_FILE_TYPES(KIV_FILE_TYPE)};
#undef KIV_FILE_TYPE
#define KIV_SECTION_TYPE(Name) CodeName{EFI_SECTION_##Name, #Name},
constexpr CodeName kSectionTypes[] = {KIV_EFI_SECTION_TYPES(KIV_SECTION_TYPE)};
#undef KIV_SECTION_TYPE
#define KIV_STATE_BIT(Name) CodeName{EFI_FILE_##Name, #Name},
constexpr CodeName kStateBits[] = {KIV_EFI_FILE_STATE_BITS(KIV_STATE_BIT)};
#undef KIV_STATE_BIT

// The name of `code`, or "0xNN" for one that has none.
std::string NameOrHex(std::span<const CodeName> names, uint8_t code) {
  const char* name = NameOf(names, code);
  return name ? name : Hex2(code);
}

std::string ChecksumText(const Checksum8& v) {
  return Hex2(v.stored) + (v.ok() ? " (valid)" : " (BAD: should be " + Hex2(v.expected) + ")");
}

// Text as UTF-16LE with its NUL, as a user interface section holds it.
std::vector<uint8_t> Utf16Name(std::string_view text) {
  std::vector<uint8_t> bytes;
  for (char c : text) bytes.insert(bytes.end(), {uint8_t(c), 0});
  bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// Name, type, attributes and size of a file whose data is in place, then
// both checksums and the state of a valid file.
void Seal(std::vector<uint8_t>& file, const kiv::Guid& name, uint8_t type, uint8_t attributes) {
  auto h = ReadLayout<EFI_FFS_FILE_HEADER>(file);
  h.Name = EfiGuid(name);
  h.Type = type;
  h.Attributes = attributes;
  SetSize24(h.Size, uint32_t(file.size()));
  WriteLayout(std::span(file), 0, h);
  Reseal(file);
  h = ReadLayout<EFI_FFS_FILE_HEADER>(file);
  h.State = kFileStateWrittenAndValid;
  WriteLayout(std::span(file), 0, h);
}

}  // namespace

kiv::Result<PeimFile> BuildPeimFile(const PeimSpec& spec, std::span<const uint8_t> te) {
  std::vector<uint8_t> file(kFileHeaderBytes, 0);
  AppendSection(file, EFI_SECTION_PEI_DEPEX, spec.depex);
  AppendSection(file, EFI_SECTION_USER_INTERFACE, Utf16Name(spec.ui_name));
  if ((AlignUp(uint32_t(file.size())) + kSectionHeaderBytes) % EFI_FFS_FILE_ALIGNMENT != 0)
    AppendSection(file, EFI_SECTION_RAW, {});
  uint32_t te_offset = AlignUp(uint32_t(file.size())) + kSectionHeaderBytes;
  if (te.size() > EFI_FFS_MAX_SIZE - te_offset)
    return kiv::Fail("a " + std::to_string(te.size()) + "-byte TE image makes the file " +
                     "larger than its 3-byte Size field holds (" + Hex(EFI_FFS_MAX_SIZE) + ")");
  AppendSection(file, EFI_SECTION_TE, te);
  Seal(file, spec.name, EFI_FV_FILETYPE_PEIM, FFS_ATTRIB_CHECKSUM);
  return PeimFile{std::move(file), te_offset};
}

kiv::Result<PeimFile> BuildPeimFile(const kiv::Guid& name, std::span<const uint8_t> te) {
  // Always satisfied: the module needs nothing but the PEI services to start.
  return BuildPeimFile(PeimSpec{name, "VariablePei", DepexAllOf({})}, te);
}

kiv::Result<std::vector<uint8_t>> BuildRawFile(const kiv::Guid& name,
                                               std::span<const uint8_t> data) {
  if (data.size() > EFI_FFS_MAX_SIZE - kFileHeaderBytes)
    return kiv::Fail("a " + std::to_string(data.size()) + "-byte raw file is larger than its " +
                     "3-byte Size field holds (" + Hex(EFI_FFS_MAX_SIZE) + ")");
  std::vector<uint8_t> file(kFileHeaderBytes, 0);
  file.insert(file.end(), data.begin(), data.end());
  Seal(file, name, EFI_FV_FILETYPE_RAW, FFS_ATTRIB_CHECKSUM);
  return file;
}

std::vector<uint8_t> BuildPadFile(uint32_t size) {
  std::vector<uint8_t> file(std::max<uint32_t>(size, kFileHeaderBytes), 0xFF);
  std::fill_n(file.begin(), kFileHeaderBytes, uint8_t(0));
  // A pad file's name carries no meaning; its data is left erased and
  // unchecked.
  Seal(file, kiv::Guid{}, EFI_FV_FILETYPE_FFS_PAD, 0);
  return file;
}

void Reseal(std::span<uint8_t> file) {
  auto h = ReadLayout<EFI_FFS_FILE_HEADER>(file);
  h.HeaderChecksum = FileHeaderChecksum(file);
  h.FileChecksum = (h.Attributes & FFS_ATTRIB_CHECKSUM)
                       ? FileDataChecksum(file.subspan(kFileHeaderBytes))
                       : uint8_t(FFS_FIXED_CHECKSUM);
  WriteLayout(file, 0, h);
}

std::optional<uint64_t> PlacementAddress(uint64_t te_address, uint32_t te_offset) {
  if (te_address < te_offset) return std::nullopt;
  return te_address - te_offset;
}

uint8_t FileHeaderChecksum(std::span<const uint8_t> header) {
  auto h = ReadLayout<EFI_FFS_FILE_HEADER>(header);
  h.HeaderChecksum = h.FileChecksum = h.State = 0;
  return uint8_t(-Sum(BytesOf(h)));
}

uint8_t FileDataChecksum(std::span<const uint8_t> data) { return uint8_t(-Sum(data)); }

std::string FileTypeName(uint8_t type) { return NameOrHex(kFileTypes, type); }

std::string SectionTypeName(uint8_t type) { return NameOrHex(kSectionTypes, type); }

std::string StateBitNames(uint8_t state) {
  const uint8_t reached = uint8_t(~state);
  std::string out;
  uint8_t named = 0;
  for (const CodeName& bit : kStateBits) {
    named |= bit.code;
    if (reached & bit.code) out += std::string(out.empty() ? "" : " ") + bit.name;
  }
  if (reached & ~named) out += std::string(out.empty() ? "" : " ") + "reserved bits";
  return out.empty() ? "nothing (erased)" : out;
}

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
  if (!te && !te_error.empty()) out += te_error + "\n";
  return out;
}

bool HasSections(uint8_t type) {
  return type != EFI_FV_FILETYPE_RAW && type != EFI_FV_FILETYPE_FFS_PAD;
}

kiv::Result<FileInfo> ParseFile(std::span<const uint8_t> file) {
  if (file.size() < kFileHeaderBytes)
    return kiv::Fail("truncated: " + std::to_string(file.size()) + " bytes, too short for the " +
                     std::to_string(kFileHeaderBytes) + "-byte file header");
  const auto h = ReadLayout<EFI_FFS_FILE_HEADER>(file);
  FileInfo info;
  info.name = GuidBytes(h.Name);
  info.type = h.Type;
  info.attributes = h.Attributes;
  info.size = KivSize24(h.Size);
  info.state = h.State;
  if (info.attributes & FFS_ATTRIB_LARGE_FILE)
    return kiv::Fail("Attributes " + Hex2(info.attributes) +
                     AtHeaderField(KIV_OFFSET_OF(EFI_FFS_FILE_HEADER, Attributes)) +
                     ": a large file (extended size header) is not supported");
  if (info.size < kFileHeaderBytes || info.size != file.size())
    return kiv::Fail("Size " + Hex(info.size) + AtHeaderField(KIV_OFFSET_OF(EFI_FFS_FILE_HEADER, Size)) +
                     " does not match the " + Hex(file.size()) + "-byte file");

  info.header_checksum = {h.HeaderChecksum, FileHeaderChecksum(file)};
  info.file_checksum = {h.FileChecksum, (info.attributes & FFS_ATTRIB_CHECKSUM)
                                            ? FileDataChecksum(file.subspan(kFileHeaderBytes))
                                            : uint8_t(FFS_FIXED_CHECKSUM)};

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
                          ((info.attributes & FFS_ATTRIB_CHECKSUM) ? " (file checksum on)" : ""));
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
  if (!info.depex.empty()) field("Dependencies", info.depex);
  if (!info.depex_error.empty()) field("Dependencies", info.depex_error);
  return out;
}

std::string FormatFileInfo(const FileInfo& info) {
  std::string out = FormatFileSummary(info);
  auto field = [&out](const char* name, const std::string& value) {
    out += kiv::Format("  %-20s %s\n", name, value.c_str());
  };
  if (info.te) {
    uint64_t xip = info.te->XipAddress();
    auto place = PlacementAddress(xip, *info.te_offset);
    field("TE header at", "offset " + Hex(*info.te_offset));
    field("Place the file at", place ? Hex(*place) + " (the TE image then runs at " + Hex(xip) + ")"
                                     : std::string("nowhere: the TE image would start before 0"));
    // A firmware volume starts its files at 8-byte boundaries.
    if (place && *place % EFI_FFS_FILE_ALIGNMENT != 0)
      field("Note", "that address is not 8-byte aligned, as a firmware volume places its files");
    out += "TE image:\n" + FormatTeInfo(*info.te);
  } else if (!info.te_error.empty()) {
    field("TE image", info.te_error);
  }
  return out;
}

}  // namespace kiv::firmware
