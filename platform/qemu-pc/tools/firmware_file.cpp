/*
 * Builds firmware files and volumes as byte vectors, writing multi-byte fields in little-endian
 * order at fixed offsets. MakePeimFile lays out sections with AppendSection and wraps them with
 * MakeFile; RequiredFileAddress reads such a file back to find where it must start, and
 * MakeFfsVolume puts files into the volume MakeDataVolume prepared. No state is kept between
 * calls. A checksum is computed once the bytes it covers are in place, so a later change to those
 * bytes needs it redone. ParseGuid reports bad text with nullopt, while the builders throw.
 */
#include "firmware_file.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace qemurom {
namespace {

constexpr uint8_t kAttribChecksum = 0x40;
constexpr uint8_t kNoFileChecksum = 0xAA;
// Header construction, header valid and data valid, recorded by clearing
// their bits in a volume erased to 0xFF.
constexpr uint8_t kStateComplete = 0xF8;
constexpr uint8_t kErased = 0xFF;
constexpr uint32_t kFileAlignment = 8;
constexpr uint32_t kSectionAlignment = 4;
constexpr uint32_t kMaxSize = 0xFFFFFF;
constexpr uint32_t kBlockSize = 0x1000;

// 8C8CE578-8A3D-4F1C-9935-896185C32DD3
constexpr Guid kFfs2FileSystem = {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F,
                                  0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};
constexpr Guid kPadName = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Read and memory-mapped, erased to 0xFF, files aligned to 8 bytes.
constexpr uint32_t kVolumeAttributes = 0x00030E07;

// The alignment must be a power of two, or the mask is wrong: 0x49 aligned to 8 gives 0x50, and
// 0x48 stays as it is.
uint32_t AlignUp(uint32_t value, uint32_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

void Put16(uint8_t* at, uint32_t value) {
  at[0] = uint8_t(value);
  at[1] = uint8_t(value >> 8);
}
// Bits from the 25th up are dropped, so the size writers compare with kMaxSize first.
void Put24(uint8_t* at, uint32_t value) {
  Put16(at, value);
  at[2] = uint8_t(value >> 16);
}
void Put32(uint8_t* at, uint32_t value) {
  Put16(at, value);
  Put16(at + 2, value >> 16);
}
uint32_t Get16(const uint8_t* at) { return at[0] | uint32_t(at[1]) << 8; }
uint32_t Get24(const uint8_t* at) { return Get16(at) | uint32_t(at[2]) << 16; }
uint32_t Get32(const uint8_t* at) { return Get16(at) | Get16(at + 2) << 16; }

uint8_t Sum8(std::span<const uint8_t> bytes) {
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = uint8_t(sum + b);
  return sum;
}

// Zero padding goes in front of the new section, not behind it, and no section's size counts it: a
// 5-byte body at offset 24 gets size 9 and ends at 33, and the next section starts at 36.
void AppendSection(Bytes& data, uint8_t type, std::span<const uint8_t> body) {
  data.resize(AlignUp(uint32_t(data.size()), kSectionAlignment), 0);
  const uint32_t size = uint32_t(body.size() + 4);
  if (size > kMaxSize) throw std::runtime_error("a section too big for a 3-byte size");
  uint8_t header[4];
  Put24(header, size);
  header[3] = type;
  data.insert(data.end(), header, header + 4);
  data.insert(data.end(), body.begin(), body.end());
}

}  // namespace

std::optional<Guid> ParseGuid(const std::string& text) {
  unsigned d1, d2, d3, b[8];
  char tail;
  // The format's widths are upper limits, so short groups would match too; the length and the dash
  // positions checked below refuse them. Eleven conversions means that every field was read and no
  // character was left for tail.
  if (text.size() != 36 ||
      std::sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &d1, &d2, &d3, &b[0],
                  &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &tail) != 11) {
    return std::nullopt;
  }
  for (size_t i : {8u, 13u, 18u, 23u}) {
    if (text[i] != '-') return std::nullopt;
  }
  Guid guid;
  // The first three groups are numbers stored low byte first, the last eight bytes keep their text
  // order: 8C8CE578 becomes 78 E5 8C 8C, as in kFfs2FileSystem.
  Put32(guid.data(), d1);
  Put16(guid.data() + 4, d2);
  Put16(guid.data() + 6, d3);
  for (int i = 0; i < 8; ++i) guid[8 + i] = uint8_t(b[i]);
  return guid;
}

std::string FormatGuid(const Guid& g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                Get32(g.data()), Get16(g.data() + 4), Get16(g.data() + 6), g[8], g[9], g[10],
                g[11], g[12], g[13], g[14], g[15]);
  return text;
}

// Words are translated one by one in text order, so the expression must already be in stack order,
// operands first. "PUSH g NOT END" gives 02, the 16 GUID bytes, 05 and 08, 19 bytes in all. Words
// are case-sensitive, and empty text gives empty code.
Bytes AssembleDepex(const std::string& text) {
  static const std::pair<const char*, uint8_t> kOpcodes[] = {
      {"AND", 0x03}, {"OR", 0x04}, {"NOT", 0x05}, {"TRUE", 0x06}, {"FALSE", 0x07}, {"END", 0x08}};
  Bytes code;
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    if (word == "PUSH") {
      std::string operand;
      std::optional<Guid> guid;
      if (!(words >> operand) || !(guid = ParseGuid(operand))) {
        throw std::runtime_error("dependency expression: PUSH needs a GUID, not '" + operand + "'");
      }
      code.push_back(0x02);
      code.insert(code.end(), guid->begin(), guid->end());
      continue;
    }
    bool known = false;
    for (auto [name, opcode] : kOpcodes) {
      if (word == name) {
        code.push_back(opcode);
        known = true;
      }
    }
    if (!known) throw std::runtime_error("dependency expression: unknown word '" + word + "'");
  }
  return code;
}

Bytes MakeFile(const Guid& name, uint8_t type, std::span<const uint8_t> data, bool checksummed) {
  const size_t size = kFileHeaderBytes + data.size();
  if (size > kMaxSize) throw std::runtime_error("a file too big for a 3-byte size");
  Bytes file(kFileHeaderBytes, 0);
  std::copy(name.begin(), name.end(), file.begin());
  file[18] = type;
  file[19] = checksummed ? kAttribChecksum : 0;
  Put24(&file[20], uint32_t(size));
  // The header sums to 0 with State and the file checksum counted as 0.
  file[16] = uint8_t(-Sum8(file));
  // This byte and State are written only now because the header sum above counted them as 0. The
  // sum covers the data alone: data adding up to 0x01 stores 0xFF, so that both together come to
  // 0.
  file[17] = checksummed ? uint8_t(-Sum8(data)) : kNoFileChecksum;
  file[23] = kStateComplete;
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

Bytes MakePeimFile(const Guid& name, const std::string& ui_name, std::span<const uint8_t> depex,
                   std::span<const uint8_t> te_image) {
  Bytes ui;
  for (char c : ui_name) {
    ui.push_back(uint8_t(c));
    ui.push_back(0);
  }
  ui.push_back(0);
  ui.push_back(0);
  // Built with the file header in front, so that the sections' alignment
  // counts from the file's start.
  Bytes sections(kFileHeaderBytes, 0);
  AppendSection(sections, kSectionPeiDepex, depex);
  AppendSection(sections, kSectionUserInterface, ui);
  // The TE header must lie 8-byte aligned in the file, as files do in a
  // volume; an empty raw section shifts it there when it would not.
  sections.resize(AlignUp(uint32_t(sections.size()), kSectionAlignment), 0);
  // The size is a multiple of 4 here, so the TE header, 4 bytes further on, is either aligned or
  // off by 4, and one empty 4-byte section cures that. At size 60 the header lands at 64 and
  // nothing is added; at 64 it would land at 68, so the raw section moves it to 72.
  if ((sections.size() + 4) % kFileAlignment != 0) AppendSection(sections, kSectionRaw, {});
  AppendSection(sections, kSectionTe, te_image);
  // MakeFile puts a real header of the same length in front, so the alignments worked out above
  // still hold.
  sections.erase(sections.begin(), sections.begin() + kFileHeaderBytes);
  return MakeFile(name, kFileTypePeim, sections, true);
}

uint32_t RequiredFileAddress(std::span<const uint8_t> file) {
  if (file.size() < kFileHeaderBytes || Get24(&file[20]) != file.size() ||
      file[18] != kFileTypePeim) {
    throw std::runtime_error("not a PEIM file of its stated size");
  }
  for (size_t at = kFileHeaderBytes; at + 4 <= file.size();) {
    const uint32_t size = Get24(&file[at]);
    // A size below 4 could keep the walk from advancing, and one past the end would lead the reads
    // below out of the file. Each break ends in the throw after the loop.
    if (size < 4 || size > file.size() - at) break;
    if (file[at + 3] == kSectionTe) {
      const size_t te = at + 4;
      if (size - 4 < kTeHeaderBytes || Get16(&file[te]) != 0x5A56) break;
      // With ImageBase 0xFFE00000, StrippedSize 0x200 and the TE header 72 bytes into the file,
      // the file must start at 0xFFE00000 + 0x200 - 40 - 72 = 0xFFE00190.
      const uint32_t stripped = Get16(&file[te + 6]);
      const uint32_t image_base = Get32(&file[te + 16]);
      // The TE header runs at ImageBase + StrippedSize - 40.
      return image_base + stripped - uint32_t(kTeHeaderBytes) - uint32_t(te);
    }
    at = AlignUp(uint32_t(at + size), kSectionAlignment);
  }
  throw std::runtime_error("a PEIM file without a TE image");
}

// Files are laid down in list order and never sorted, so fixed addresses must ascend. The volume
// checksum covers only the header, so adding files does not disturb it.
Bytes MakeFfsVolume(uint32_t base, uint32_t size, const std::vector<PlacedFile>& files) {
  Bytes volume = MakeDataVolume(size, kFfs2FileSystem, {});
  uint32_t offset = AlignUp(kVolumeHeaderBytes, kFileAlignment);
  for (const PlacedFile& file : files) {
    uint32_t at = offset;
    if (file.address) {
      if (*file.address < base || (*file.address - base) % kFileAlignment != 0) {
        throw std::runtime_error("a file address outside the volume or not 8-byte aligned");
      }
      at = *file.address - base;
      // A gap must be filled by a pad file, which needs at least its 24-byte header. As both ends
      // are 8-byte aligned, this refuses gaps of 8 and 16 bytes.
      if (at < offset || (at > offset && at - offset < kFileHeaderBytes)) {
        char message[160];
        std::snprintf(message, sizeof message,
                      "a file must start at 0x%08X, but the files before it end at 0x%08X",
                      *file.address, base + offset);
        throw std::runtime_error(message);
      }
      if (at > offset) {
        // The pad file spans the gap exactly: a gap of 64 bytes takes a 24-byte header and 40
        // bytes of fill.
        Bytes fill(at - offset - kFileHeaderBytes, kErased);
        Bytes pad = MakeFile(kPadName, kFileTypePad, fill, false);
        std::copy(pad.begin(), pad.end(), volume.begin() + offset);
      }
    }
    if (file.bytes.size() > size - at) {
      throw std::runtime_error("the files do not fit in the volume");
    }
    std::copy(file.bytes.begin(), file.bytes.end(), volume.begin() + at);
    offset = AlignUp(uint32_t(at + file.bytes.size()), kFileAlignment);
  }
  return volume;
}

Bytes MakeDataVolume(uint32_t size, const Guid& file_system, std::span<const uint8_t> body) {
  if (size % kBlockSize != 0 || size < kVolumeHeaderBytes + body.size()) {
    throw std::runtime_error("a volume size that is not a multiple of 4 KiB or too small");
  }
  Bytes volume(size, kErased);
  // Zeroing the header supplies the fields not set below, among them the high half of the length
  // and the end of the block map.
  std::fill(volume.begin(), volume.begin() + kVolumeHeaderBytes, 0);
  std::copy(file_system.begin(), file_system.end(), volume.begin() + 16);
  Put32(&volume[0x20], size);  // FvLength, high half 0
  Put32(&volume[0x28], 0x4856465F);  // "_FVH"
  Put32(&volume[0x2C], kVolumeAttributes);
  Put16(&volume[0x30], kVolumeHeaderBytes);
  volume[0x37] = 2;  // revision
  Put32(&volume[0x38], size / kBlockSize);
  Put32(&volume[0x3C], kBlockSize);
  // 0x40: the block map's terminating zero entry.
  std::copy(body.begin(), body.end(), volume.begin() + kVolumeHeaderBytes);
  // Must follow the last header write, as the sum covers all 0x48 header bytes.
  FixVolumeChecksum(volume);
  return volume;
}

// The old checksum is cleared first so that it does not count. The 36 header words then add up to
// 0 modulo 0x10000: a sum of 0x1234 stores 0xEDCC. The span must hold at least the whole header.
void FixVolumeChecksum(std::span<uint8_t> volume) {
  Put16(&volume[0x32], 0);
  uint16_t sum = 0;
  for (uint32_t at = 0; at < kVolumeHeaderBytes; at += 2) sum = uint16_t(sum + Get16(&volume[at]));
  Put16(&volume[0x32], uint16_t(-sum));
}

}  // namespace qemurom
