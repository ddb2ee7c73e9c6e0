// Firmware volumes, firmware files, sections and TE images as they lie in
// flash. All fields are little-endian and packed as shown.
#pragma once

#include "UefiBase.h"

// A volume: the header, its block map (ended by a zero entry), then files.
//
//   0x00  ZeroVector[16]
//   0x10  FileSystemGuid          what the body holds (FFS2 files, or NV data)
//   0x20  FvLength     (u64)      the whole volume, header included
//   0x28  Signature    (u32)      "_FVH"
//   0x2C  Attributes   (u32)      EFI_FVB2_*
//   0x30  HeaderLength (u16)      header and block map
//   0x32  Checksum     (u16)      the header's 16-bit words sum to 0
//   0x34  ExtHeaderOffset (u16), Reserved (u8), Revision (u8)
//   0x38  BlockMap[]
typedef struct {
  UINT32 NumBlocks;
  UINT32 Length;
} EFI_FV_BLOCK_MAP_ENTRY;

typedef struct {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;
  UINT32 Signature;
  UINT32 Attributes;
  UINT16 HeaderLength;
  UINT16 Checksum;
  UINT16 ExtHeaderOffset;
  UINT8 Reserved;
  UINT8 Revision;
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];
} EFI_FIRMWARE_VOLUME_HEADER;

static_assert(sizeof(EFI_FV_BLOCK_MAP_ENTRY) == 8, "a block map entry is two u32");
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 0x20, "FvLength");
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 0x28, "Signature");
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 0x30, "HeaderLength");
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision) == 0x37, "Revision");
static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 0x40, "header with one block map entry");

// An optional extension after the header, at ExtHeaderOffset; files begin
// after it.
typedef struct {
  EFI_GUID FvName;
  UINT32 ExtHeaderSize;
} EFI_FIRMWARE_VOLUME_EXT_HEADER;

static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) == 20, "the extended header's fixed part");

inline constexpr UINT32 EFI_FVH_SIGNATURE = 0x4856465F;  // "_FVH"
inline constexpr UINT8 EFI_FVH_REVISION = 0x02;
inline constexpr UINT32 EFI_FVB2_ERASE_POLARITY = 0x00000800;

// 8C8CE578-8A3D-4F1C-9935-896185C32DD3: the body holds FFS2 files.
inline constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM2_GUID = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
// FFF12B8D-7696-4C8B-A985-2747075B4F50: the body holds non-volatile data.
inline constexpr EFI_GUID EFI_SYSTEM_NV_DATA_FV_GUID = {
    0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};
// 1BA0062E-C779-4582-8566-336AE8F78F09: the file that ends at the volume's top.
inline constexpr EFI_GUID EFI_FFS_VOLUME_TOP_FILE_GUID = {
    0x1BA0062E, 0xC779, 0x4582, {0x85, 0x66, 0x33, 0x6A, 0xE8, 0xF7, 0x8F, 0x09}};

// Files and sections state their sizes in three little-endian bytes.
inline UINT32 Size24(const UINT8 Size[3]) {
  return Size[0] | (UINT32(Size[1]) << 8) | (UINT32(Size[2]) << 16);
}

// A file: 24-byte header, then its data (sections, for most types). Files
// start 8-byte aligned from the volume's start.
//
//   0x00  Name (GUID)
//   0x10  IntegrityCheck.Header  the header's bytes sum to 0, State and File counted as 0
//   0x11  IntegrityCheck.File    with FFS_ATTRIB_CHECKSUM, the data's bytes and it sum to 0;
//                                 otherwise 0xAA
//   0x12  Type, 0x13 Attributes, 0x14 Size[3] (header included), 0x17 State
typedef struct {
  EFI_GUID Name;
  UINT8 HeaderChecksum;
  UINT8 FileChecksum;
  UINT8 Type;
  UINT8 Attributes;
  UINT8 Size[3];
  UINT8 State;
} EFI_FFS_FILE_HEADER;

static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24, "EFI_FFS_FILE_HEADER is 24 bytes");

inline UINT32 FfsFileSize(const EFI_FFS_FILE_HEADER *File) { return Size24(File->Size); }

inline constexpr UINT8 EFI_FV_FILETYPE_RAW = 0x01;
inline constexpr UINT8 EFI_FV_FILETYPE_PEIM = 0x06;
inline constexpr UINT8 EFI_FV_FILETYPE_FFS_PAD = 0xF0;

inline constexpr UINT8 FFS_ATTRIB_LARGE_FILE = 0x01;
inline constexpr UINT8 FFS_ATTRIB_CHECKSUM = 0x40;
inline constexpr UINT8 FFS_FIXED_CHECKSUM = 0xAA;

// State bits, as set once the erase polarity is taken out; the highest one
// set tells the file's state.
inline constexpr UINT8 EFI_FILE_HEADER_CONSTRUCTION = 0x01;
inline constexpr UINT8 EFI_FILE_HEADER_VALID = 0x02;
inline constexpr UINT8 EFI_FILE_DATA_VALID = 0x04;
inline constexpr UINT8 EFI_FILE_MARKED_FOR_UPDATE = 0x08;
inline constexpr UINT8 EFI_FILE_DELETED = 0x10;
inline constexpr UINT8 EFI_FILE_HEADER_INVALID = 0x20;

// A section: Size[3] (header included) and Type, then its data; sections
// start 4-byte aligned from the file's start.
typedef struct {
  UINT8 Size[3];
  UINT8 Type;
} EFI_COMMON_SECTION_HEADER;

static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4, "a section header is 4 bytes");

inline UINT32 SectionSize(const EFI_COMMON_SECTION_HEADER *Section) {
  return Size24(Section->Size);
}

inline constexpr UINT8 EFI_SECTION_TE = 0x12;
inline constexpr UINT8 EFI_SECTION_USER_INTERFACE = 0x15;
inline constexpr UINT8 EFI_SECTION_RAW = 0x19;
inline constexpr UINT8 EFI_SECTION_PEI_DEPEX = 0x1B;

// A TE image's header; the section table and the sections follow.
// A byte at RVA r lies at (header + sizeof header - StrippedSize + r).
typedef struct {
  UINT32 VirtualAddress;
  UINT32 Size;
} EFI_IMAGE_DATA_DIRECTORY;

typedef struct {
  UINT16 Signature;
  UINT16 Machine;
  UINT8 NumberOfSections;
  UINT8 Subsystem;
  UINT16 StrippedSize;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[2];
} EFI_TE_IMAGE_HEADER;

static_assert(sizeof(EFI_TE_IMAGE_HEADER) == 40, "EFI_TE_IMAGE_HEADER is 40 bytes");
static_assert(__builtin_offsetof(EFI_TE_IMAGE_HEADER, ImageBase) == 16, "ImageBase");

inline constexpr UINT16 EFI_TE_IMAGE_HEADER_SIGNATURE = 0x5A56;  // "VZ"
inline constexpr UINT16 IMAGE_FILE_MACHINE_I386 = 0x014C;
