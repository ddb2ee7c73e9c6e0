/*
 * Parses firmware volumes out of a byte image and describes them as text. FindVolumes scans for
 * signatures and hands each hit to ReadVolume, which has ReadHeader check the header and then
 * walks the files from the body offset to the free space. Damage that makes the layout unreadable
 * ends parsing with an error, while a wrong checksum, a block map that disagrees with the length
 * or dirty free space is recorded and told later by Faults. The parsed volume and its files are
 * views into the caller's bytes, so the image must outlive them.
 */
#include "volume.h"

#include <algorithm>
#include <cstring>

#include "text.h"

namespace fv {
namespace {

using kiv::Hex;
namespace fh = ffsfile::file_header;

// Copies instead of casting the pointer, since `at` need not be aligned for T. There is no bounds
// check: callers must first make sure that sizeof(T) bytes lie at `at`.
template <typename T>
T Read(std::span<const uint8_t> bytes, size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

uint64_t AlignUp8(uint64_t v) { return (v + 7) & ~uint64_t(7); }

bool Erased(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; });
}

}  // namespace

// Returns the value the checksum field should hold so that all the header's little-endian 16-bit
// words add up to 0 modulo 0x10000. The sum includes the stored value, which is therefore taken
// out before negating: with a sum of 0x1234 and 0x0034 stored, the other words make 0x1200 and the
// result is 0xEE00. An odd last byte would be left out, but ReadHeader refuses odd lengths.
uint16_t HeaderChecksum(std::span<const uint8_t> header, uint16_t stored) {
  uint16_t sum = 0;
  for (size_t i = 0; i + 1 < header.size(); i += 2)
    sum = uint16_t(sum + (header[i] | header[i + 1] << 8));
  return uint16_t(-(sum - stored));
}

// Widened before multiplying so that a large count times a large length does not wrap at 32 bits.
uint64_t HeaderInfo::BlockMapLength() const {
  uint64_t total = 0;
  for (const BlockMapEntry& e : block_map) total += uint64_t(e.count) * e.length;
  return total;
}

bool HasSignature(std::span<const uint8_t> bytes) {
  constexpr size_t kAt = offsetof(VolumeHeader, signature);
  return bytes.size() >= kAt + sizeof(uint32_t) && Read<uint32_t>(bytes, kAt) == kSignature;
}

kiv::Result<HeaderInfo> ReadHeader(std::span<const uint8_t> bytes) {
  if (bytes.size() < sizeof(VolumeHeader))
    return kiv::Fail("truncated: " + std::to_string(bytes.size()) +
                     " bytes, too short for the 56-byte volume header");
  const auto h = Read<VolumeHeader>(bytes, 0);
  if (h.signature != kSignature)
    return kiv::Fail("no \"_FVH\" signature at offset 0x28 (found " + Hex(h.signature, 8) + ")");
  HeaderInfo info;
  info.file_system = h.file_system;
  info.length = h.length;
  info.attributes = h.attributes;
  info.header_length = h.header_length;
  info.ext_header_offset = h.ext_header_offset;
  info.revision = h.revision;
  // This bound comes first because the later checks measure the header and the extended header
  // against h.length alone; together they keep every read below inside `bytes`.
  if (h.length > bytes.size())
    return kiv::Fail("volume length " + Hex(h.length) + " (offset 0x20) runs past the end of the " +
                     Hex(bytes.size()) + "-byte image");
  if (h.header_length < sizeof(VolumeHeader) + sizeof(BlockMapEntry) || h.header_length % 2 != 0 ||
      h.header_length > h.length)
    return kiv::Fail("header length " + Hex(h.header_length) +
                     " (offset 0x30) is odd, too short for a header with its block map's end, or "
                     "longer than the volume's " + Hex(h.length) + " bytes");
  auto header = bytes.first(h.header_length);
  // A mismatch is only recorded, so a volume with a bad checksum can still be read and shown.
  info.checksum = {h.checksum, HeaderChecksum(header, h.checksum)};

  bool ended = false;
  // Entries run from the fixed header up to the first {0, 0}; whatever follows that within the
  // header is ignored.
  for (size_t at = sizeof(VolumeHeader); at + sizeof(BlockMapEntry) <= h.header_length;
       at += sizeof(BlockMapEntry)) {
    const auto e = Read<BlockMapEntry>(bytes, at);
    if (e.count == 0 && e.length == 0) {
      ended = true;
      break;
    }
    info.block_map.push_back(e);
  }
  if (!ended)
    return kiv::Fail("the block map has no {0, 0} entry to end it within the header's " +
                     Hex(h.header_length) + " bytes");

  uint64_t body = h.header_length;
  // An offset of 0 means there is no extended header, and the body then follows the header
  // directly.
  if (h.ext_header_offset != 0) {
    if (h.ext_header_offset < h.header_length ||
        uint64_t(h.ext_header_offset) + sizeof(ExtHeader) > h.length)
      return kiv::Fail("extended header offset " + Hex(h.ext_header_offset) +
                       " (offset 0x34) lies inside the header or runs past the volume");
    const auto ext = Read<ExtHeader>(bytes, h.ext_header_offset);
    // The size counts the extended header itself, hence the lower limit. The 64-bit sum cannot
    // wrap past the check.
    if (ext.size < sizeof(ExtHeader) || h.ext_header_offset + uint64_t(ext.size) > h.length)
      return kiv::Fail("extended header at " + Hex(h.ext_header_offset) + ": size " +
                       Hex(ext.size) + " is below 20 bytes or runs past the volume");
    info.volume_name = ext.volume_name;
    body = h.ext_header_offset + uint64_t(ext.size);
  }
  // An extended header at 0x60 of size 0x14 ends at 0x74, so the body starts at 0x78. The cap
  // keeps the rounding from passing the end of a volume whose length is no multiple of 8.
  info.body_offset = uint32_t(std::min(AlignUp8(body), h.length));
  return info;
}

// Only the last file counts as the top file. The pointer goes into `files` and is lost when that
// vector changes or the volume goes away.
const FileEntry* Volume::TopFile() const {
  if (files.empty() || files.back().info.name != kVolumeTopFile) return nullptr;
  return &files.back();
}

// Empty when nothing is wrong; otherwise the volume's own faults come first, then those of the
// files in order, then the free space.
std::string Volume::Faults() const {
  std::string out;
  if (!header.checksum.ok())
    out += "volume header checksum " + Hex(header.checksum.stored, 4) + " is wrong (should be " +
           Hex(header.checksum.expected, 4) + ")\n";
  if (header.BlockMapLength() != header.length)
    out += "the block map covers " + Hex(header.BlockMapLength()) + " bytes, the volume " +
           Hex(header.length) + "\n";
  for (const FileEntry& f : files) {
    out += kiv::PrefixLines(
        "file at offset " + Hex(f.offset) + " (" + kiv::FormatGuid(f.info.name) + "): ",
        f.info.Faults());
  }
  if (dirty_offset)
    out += "byte " + Hex(bytes[*dirty_offset], 2) + " at offset " + Hex(*dirty_offset) +
           " in the free space after the files (from " + Hex(free_offset) + ") is not erased\n";
  return out;
}

kiv::Result<Volume> ReadVolume(std::span<const uint8_t> bytes) {
  auto header = ReadHeader(bytes);
  if (!header) return kiv::Fail(header.error);
  Volume v;
  v.header = std::move(*header);
  v.bytes = bytes.first(size_t(v.header.length));
  // For a volume that holds no files this stays at the end, so no free space is claimed and its
  // body is not checked for erased bytes.
  v.free_offset = uint32_t(v.header.length);
  if (!v.header.HoldsFiles()) return v;

  const uint64_t length = v.header.length;
  uint64_t at = v.header.body_offset;
  // File offsets are aligned to 8 from the volume's start, not the image's. The body leaves `at`
  // at the unaligned end of a file, and the step rounds it up to the next header.
  for (; at + fh::kBytes <= length; at = AlignUp8(at)) {
    auto header_bytes = v.bytes.subspan(size_t(at), fh::kBytes);
    // A header's worth of 0xFF marks the start of the free space.
    if (Erased(header_bytes)) break;
    const std::string where = "file at offset " + Hex(at);
    uint32_t size = ffsfile::Le24(v.bytes, size_t(at) + fh::kSize);
    if (v.bytes[size_t(at) + fh::kAttributes] & ffsfile::kAttribLargeFile)
      return kiv::Fail(where + ": a large file (extended size header) is not supported");
    // Besides refusing a broken header, this makes sure that `at` moves forward on each pass.
    if (size < fh::kBytes)
      return kiv::Fail(where + ": Size " + Hex(size) + " is smaller than its 24-byte header");
    if (at + size > length)
      return kiv::Fail(where + ": Size " + Hex(size) + " runs past the volume's end at " +
                       Hex(length));
    auto file_bytes = v.bytes.subspan(size_t(at), size);
    auto file = ffsfile::ParseFile(file_bytes);
    if (!file) return kiv::Fail(where + ": " + file.error);
    v.files.push_back(FileEntry{uint32_t(at), file_bytes, std::move(*file)});
    at += size;
  }
  // Rounding can carry `at` past the end: in a volume of 0x1004 bytes, a last file ending at
  // 0x1002 gives 0x1008, which is cut back to 0x1004.
  v.free_offset = uint32_t(std::min(at, length));
  auto rest = v.bytes.subspan(v.free_offset);
  auto dirty = std::find_if(rest.begin(), rest.end(), [](uint8_t b) { return b != 0xFF; });
  // Only the first byte that is not 0xFF is kept, as an offset from the volume's start.
  if (dirty != rest.end()) v.dirty_offset = v.free_offset + uint32_t(dirty - rest.begin());
  return v;
}

// Looks for a signature at every multiple of 8 outside the volumes already found. A signature
// whose volume does not parse fails the whole search rather than being skipped.
kiv::Result<std::vector<Located>> FindVolumes(std::span<const uint8_t> image) {
  std::vector<Located> found;
  for (uint64_t at = 0; at + sizeof(VolumeHeader) <= image.size();) {
    auto rest = image.subspan(size_t(at));
    if (!HasSignature(rest)) {
      at += 8;
      continue;
    }
    auto volume = ReadVolume(rest);
    if (!volume) return kiv::Fail("volume at offset " + Hex(at) + ": " + volume.error);
    uint64_t length = volume->header.length;
    found.push_back(Located{at, std::move(*volume)});
    // Jumps over the whole volume, so volumes nested inside it are not reported. Rounding up keeps
    // the scan on multiples of 8.
    at += std::max<uint64_t>(AlignUp8(length), 8);
  }
  return found;
}

std::string FileSystemName(const kiv::Guid& guid) {
  if (guid == kFfs2FileSystem) return "FFS2 " + kiv::FormatGuid(guid);
  if (guid == kNvDataFileSystem) return "NV data " + kiv::FormatGuid(guid);
  return kiv::FormatGuid(guid);
}

std::string FormatHeader(const HeaderInfo& h, const std::string& indent) {
  std::string out;
  auto field = [&](const char* name, const std::string& value) {
    out += kiv::Format("%s%-20s %s\n", indent.c_str(), name, value.c_str());
  };
  field("File system", FileSystemName(h.file_system));
  field("Length", Hex(h.length));
  std::string attributes = Hex(h.attributes, 8);
  if (h.attributes & kAttrErasePolarity) attributes += " (erase polarity 1";
  else attributes += " (erase polarity 0";
  // The masked bits hold the alignment as a power of two: an exponent of 4 gives 1 << 4, which is
  // 16 bytes.
  attributes += ", alignment " +
                Hex(uint64_t(1) << ((h.attributes & kAttrAlignmentMask) >> kAttrAlignmentShift)) +
                ")";
  field("Attributes", attributes);
  field("Header length", Hex(h.header_length));
  field("Header checksum", Hex(h.checksum.stored, 4) +
                               (h.checksum.ok() ? " (valid)"
                                                : " (BAD: should be " + Hex(h.checksum.expected, 4) + ")"));
  field("Revision", std::to_string(h.revision));
  std::string map;
  for (const BlockMapEntry& e : h.block_map)
    map += (map.empty() ? "" : ", ") + std::to_string(e.count) + " x " + Hex(e.length);
  // The map is empty when its first entry is already the {0, 0} end, which ReadHeader accepts.
  field("Block map", map.empty() ? "(empty)" : map);
  if (h.volume_name) field("Volume name", kiv::FormatGuid(*h.volume_name));
  field("Body at", "offset " + Hex(h.body_offset));
  return out;
}

}  // namespace fv
