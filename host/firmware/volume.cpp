#include "volume.h"

#include <algorithm>

#include "text.h"

namespace kiv::firmware {
namespace {

using kiv::Hex;
constexpr size_t kFileHeaderBytes = sizeof(EFI_FFS_FILE_HEADER);
constexpr size_t kBlockMapEntryBytes = sizeof(EFI_FV_BLOCK_MAP_ENTRY);
// The offsets of a flash image at which volumes are looked for.
constexpr uint64_t kVolumeGrid = 8;

// " (offset 0x20)": where a field of the volume header lies.
std::string AtField(size_t offset) { return " (offset " + Hex(offset) + ")"; }

uint64_t AlignUp8(uint64_t v) {
  return (v + EFI_FFS_FILE_ALIGNMENT - 1) & ~uint64_t(EFI_FFS_FILE_ALIGNMENT - 1);
}

bool Erased(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; });
}

}  // namespace

uint16_t VolumeHeaderChecksum(std::span<const uint8_t> header, uint16_t stored) {
  uint16_t sum = 0;
  for (size_t i = 0; i + 1 < header.size(); i += 2)
    sum = uint16_t(sum + (header[i] | header[i + 1] << 8));
  return uint16_t(-(sum - stored));
}

uint64_t VolumeHeaderInfo::BlockMapLength() const {
  uint64_t total = 0;
  for (const EFI_FV_BLOCK_MAP_ENTRY& e : block_map) total += uint64_t(e.NumBlocks) * e.Length;
  return total;
}

bool HasVolumeSignature(std::span<const uint8_t> bytes) {
  constexpr size_t kAt = KIV_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Signature);
  return bytes.size() >= kAt + sizeof(UINT32) && ReadLayout<UINT32>(bytes, kAt) == EFI_FVH_SIGNATURE;
}

kiv::Result<VolumeHeaderInfo> ReadVolumeHeader(std::span<const uint8_t> bytes) {
  // The header's fixed part; its block map follows it.
  constexpr size_t kFixed = EFI_FV_HEADER_FIXED_SIZE;
  if (bytes.size() < kFixed)
    return kiv::Fail("truncated: " + std::to_string(bytes.size()) + " bytes, too short for the " +
                     std::to_string(kFixed) + "-byte volume header");
  const auto h = ReadLayout<EFI_FIRMWARE_VOLUME_HEADER>(bytes, 0, kFixed);
  if (h.Signature != EFI_FVH_SIGNATURE)
    return kiv::Fail("no \"_FVH\" signature at offset " +
                     Hex(KIV_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Signature)) + " (found " +
                     Hex(h.Signature, 8) + ")");
  VolumeHeaderInfo info;
  info.file_system = GuidBytes(h.FileSystemGuid);
  info.length = h.FvLength;
  info.attributes = h.Attributes;
  info.header_length = h.HeaderLength;
  info.ext_header_offset = h.ExtHeaderOffset;
  info.revision = h.Revision;
  if (h.FvLength > bytes.size())
    return kiv::Fail("volume length " + Hex(h.FvLength) +
                     AtField(KIV_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength)) +
                     " runs past the end of the " + Hex(bytes.size()) + "-byte image");
  if (h.HeaderLength < kFixed + kBlockMapEntryBytes || h.HeaderLength % 2 != 0 ||
      h.HeaderLength > h.FvLength)
    return kiv::Fail("header length " + Hex(h.HeaderLength) +
                     AtField(KIV_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength)) +
                     " is odd, too short for a header with its block map's end, or longer than "
                     "the volume's " + Hex(h.FvLength) + " bytes");
  auto header = bytes.first(h.HeaderLength);
  info.checksum = {h.Checksum, VolumeHeaderChecksum(header, h.Checksum)};

  bool ended = false;
  for (size_t at = kFixed; at + kBlockMapEntryBytes <= h.HeaderLength; at += kBlockMapEntryBytes) {
    const auto e = ReadLayout<EFI_FV_BLOCK_MAP_ENTRY>(bytes, at);
    if (e.NumBlocks == 0 && e.Length == 0) {
      ended = true;
      break;
    }
    info.block_map.push_back(e);
  }
  if (!ended)
    return kiv::Fail("the block map has no {0, 0} entry to end it within the header's " +
                     Hex(h.HeaderLength) + " bytes");

  uint64_t body = h.HeaderLength;
  if (h.ExtHeaderOffset != 0) {
    constexpr size_t kExtBytes = sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER);
    if (h.ExtHeaderOffset < h.HeaderLength || uint64_t(h.ExtHeaderOffset) + kExtBytes > h.FvLength)
      return kiv::Fail("extended header offset " + Hex(h.ExtHeaderOffset) +
                       AtField(KIV_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset)) +
                       " lies inside the header or runs past the volume");
    const auto ext = ReadLayout<EFI_FIRMWARE_VOLUME_EXT_HEADER>(bytes, h.ExtHeaderOffset);
    if (ext.ExtHeaderSize < kExtBytes || h.ExtHeaderOffset + uint64_t(ext.ExtHeaderSize) > h.FvLength)
      return kiv::Fail("extended header at " + Hex(h.ExtHeaderOffset) + ": size " +
                       Hex(ext.ExtHeaderSize) + " is below " + std::to_string(kExtBytes) +
                       " bytes or runs past the volume");
    info.volume_name = GuidBytes(ext.FvName);
    body = h.ExtHeaderOffset + uint64_t(ext.ExtHeaderSize);
  }
  info.body_offset = uint32_t(std::min<uint64_t>(AlignUp8(body), h.FvLength));
  return info;
}

const FileEntry* Volume::TopFile() const {
  if (files.empty() || files.back().info.name != kVolumeTopFile) return nullptr;
  return &files.back();
}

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
  auto header = ReadVolumeHeader(bytes);
  if (!header) return kiv::Fail(header.error);
  Volume v;
  v.header = std::move(*header);
  v.bytes = bytes.first(size_t(v.header.length));
  v.free_offset = uint32_t(v.header.length);
  if (!v.header.HoldsFiles()) return v;

  const uint64_t length = v.header.length;
  uint64_t at = v.header.body_offset;
  for (; at + kFileHeaderBytes <= length; at = AlignUp8(at)) {
    auto header_bytes = v.bytes.subspan(size_t(at), kFileHeaderBytes);
    if (Erased(header_bytes)) break;
    const std::string where = "file at offset " + Hex(at);
    const auto h = ReadLayout<EFI_FFS_FILE_HEADER>(header_bytes);
    const uint32_t size = KivSize24(h.Size);
    if (h.Attributes & FFS_ATTRIB_LARGE_FILE)
      return kiv::Fail(where + ": a large file (extended size header) is not supported");
    if (size < kFileHeaderBytes)
      return kiv::Fail(where + ": Size " + Hex(size) + " is smaller than its " +
                       std::to_string(kFileHeaderBytes) + "-byte header");
    if (at + size > length)
      return kiv::Fail(where + ": Size " + Hex(size) + " runs past the volume's end at " +
                       Hex(length));
    auto file_bytes = v.bytes.subspan(size_t(at), size);
    auto file = ParseFile(file_bytes);
    if (!file) return kiv::Fail(where + ": " + file.error);
    v.files.push_back(FileEntry{uint32_t(at), file_bytes, std::move(*file)});
    at += size;
  }
  v.free_offset = uint32_t(std::min(at, length));
  auto rest = v.bytes.subspan(v.free_offset);
  auto dirty = std::find_if(rest.begin(), rest.end(), [](uint8_t b) { return b != 0xFF; });
  if (dirty != rest.end()) v.dirty_offset = v.free_offset + uint32_t(dirty - rest.begin());
  return v;
}

std::string MisplacedPeims(const Volume& volume, uint64_t base) {
  std::string out;
  for (const FileEntry& f : volume.files) {
    if (!f.info.te || !f.info.te_offset) continue;
    const uint64_t lies = base + f.offset + *f.info.te_offset;
    const uint64_t runs = f.info.te->XipAddress();
    if (lies == runs) continue;
    out += "file at offset " + Hex(f.offset) + " (" + kiv::FormatGuid(f.info.name) +
           "): its TE image lies at " + Hex(lies) + " but runs at " + Hex(runs);
    const uint64_t laid_out = runs - (lies - base);
    out += runs >= lies - base ? ": the volume was laid out for " + Hex(laid_out) + "\n"
                               : ": it runs at no base of the volume\n";
  }
  return out;
}

kiv::Result<std::vector<LocatedVolume>> FindVolumes(std::span<const uint8_t> image) {
  std::vector<LocatedVolume> found;
  for (uint64_t at = 0; at + EFI_FV_HEADER_FIXED_SIZE <= image.size();) {
    auto rest = image.subspan(size_t(at));
    if (!HasVolumeSignature(rest)) {
      at += kVolumeGrid;
      continue;
    }
    auto volume = ReadVolume(rest);
    if (!volume) return kiv::Fail("volume at offset " + Hex(at) + ": " + volume.error);
    uint64_t length = volume->header.length;
    found.push_back(LocatedVolume{at, std::move(*volume)});
    at += std::max<uint64_t>(AlignUp8(length), kVolumeGrid);
  }
  return found;
}

std::optional<uint64_t> VolumeHeaderInside(std::span<const uint8_t> image,
                                           const LocatedVolume& volume) {
  const uint64_t end = std::min<uint64_t>(volume.offset + volume.volume.bytes.size(), image.size());
  for (uint64_t at = volume.offset + kVolumeGrid; at + EFI_FV_HEADER_FIXED_SIZE <= end;
       at += kVolumeGrid)
    if (HasVolumeSignature(image.subspan(size_t(at)))) return at;
  return std::nullopt;
}

std::string FileSystemName(const kiv::Guid& guid) {
  if (guid == kFfs2FileSystem) return "FFS2 " + kiv::FormatGuid(guid);
  if (guid == kNvDataFileSystem) return "NV data " + kiv::FormatGuid(guid);
  return kiv::FormatGuid(guid);
}

std::string FormatVolumeHeader(const VolumeHeaderInfo& h, const std::string& indent) {
  std::string out;
  auto field = [&](const char* name, const std::string& value) {
    out += kiv::Format("%s%-20s %s\n", indent.c_str(), name, value.c_str());
  };
  field("File system", FileSystemName(h.file_system));
  field("Length", Hex(h.length));
  std::string attributes = Hex(h.attributes, 8);
  if (h.attributes & EFI_FVB2_ERASE_POLARITY) attributes += " (erase polarity 1";
  else attributes += " (erase polarity 0";
  attributes += ", alignment " +
                Hex(uint64_t(1) << ((h.attributes & EFI_FVB2_ALIGNMENT) >> EFI_FVB2_ALIGNMENT_SHIFT)) +
                ")";
  field("Attributes", attributes);
  field("Header length", Hex(h.header_length));
  field("Header checksum", Hex(h.checksum.stored, 4) +
                               (h.checksum.ok() ? " (valid)"
                                                : " (BAD: should be " + Hex(h.checksum.expected, 4) + ")"));
  field("Revision", std::to_string(h.revision));
  std::string map;
  for (const EFI_FV_BLOCK_MAP_ENTRY& e : h.block_map)
    map += (map.empty() ? "" : ", ") + std::to_string(e.NumBlocks) + " x " + Hex(e.Length);
  field("Block map", map.empty() ? "(empty)" : map);
  if (h.volume_name) field("Volume name", kiv::FormatGuid(*h.volume_name));
  field("Body at", "offset " + Hex(h.body_offset));
  return out;
}

}  // namespace kiv::firmware
