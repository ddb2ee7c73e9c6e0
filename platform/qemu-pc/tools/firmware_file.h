// Firmware files and firmware volumes as the QEMU ROM needs them: PEIM
// files with a dependency expression, pad files, a raw volume top file, and
// volumes that place each file at the address it must start at.
//
// A stand-in for the volume builder of the host toolkit: the ROM is
// assembled here until that builder takes these jobs over.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qemurom {

using Bytes = std::vector<uint8_t>;
using Guid = std::array<uint8_t, 16>;

// XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX, in the in-memory byte order of EFI_GUID.
std::optional<Guid> ParseGuid(const std::string& text);
std::string FormatGuid(const Guid& guid);

inline constexpr uint8_t kFileTypeRaw = 0x01;
inline constexpr uint8_t kFileTypePeim = 0x06;
inline constexpr uint8_t kFileTypePad = 0xF0;
inline constexpr uint8_t kSectionTe = 0x12;
inline constexpr uint8_t kSectionUserInterface = 0x15;
inline constexpr uint8_t kSectionRaw = 0x19;
inline constexpr uint8_t kSectionPeiDepex = 0x1B;
inline constexpr size_t kFileHeaderBytes = 24;
inline constexpr size_t kTeHeaderBytes = 40;

// A dependency expression from its text: TRUE, FALSE, AND, OR, NOT, END and
// PUSH GUID, separated by spaces. Throws std::runtime_error on bad text.
Bytes AssembleDepex(const std::string& text);

// A complete file (state: written, data valid) of Type holding Data; with
// Checksummed, the file checksum covers the data.
Bytes MakeFile(const Guid& name, uint8_t type, std::span<const uint8_t> data, bool checksummed);

// A PEIM file: dependency expression, user interface name, TE image, the
// TE header 8-byte aligned in the file.
Bytes MakePeimFile(const Guid& name, const std::string& ui_name, std::span<const uint8_t> depex,
                   std::span<const uint8_t> te_image);

// Where a PEIM file must start for its TE image to run where it was linked;
// throws std::runtime_error if File is not a PEIM file with a TE image.
uint32_t RequiredFileAddress(std::span<const uint8_t> file);

// An FFS2 volume of Size bytes at Base holding Files, each either at its
// own address (nullopt: right after the previous one) with pad files
// between. Throws std::runtime_error when a file cannot go where it must.
struct PlacedFile {
  Bytes bytes;
  std::optional<uint32_t> address;
};
Bytes MakeFfsVolume(uint32_t base, uint32_t size, const std::vector<PlacedFile>& files);

// A volume of Size bytes whose body is Body (then erased bytes), under the
// given file system GUID.
Bytes MakeDataVolume(uint32_t size, const Guid& file_system, std::span<const uint8_t> body);

// The header length of the volumes made here.
inline constexpr uint32_t kVolumeHeaderBytes = 0x48;

// Recomputes a volume header's checksum after a change.
void FixVolumeChecksum(std::span<uint8_t> volume);

}  // namespace qemurom
