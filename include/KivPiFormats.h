/*
 * KivPiFormats.h: the PI formats as they lie in flash and in memory:
 * firmware volumes, firmware files, sections, dependency expressions, TE
 * images and HOBs. No pointer is in any of them, so the same layouts serve
 * the freestanding IA-32 code (the module, the reference platform) and the
 * host tools that build and read volumes. Every field is little-endian.
 * Plain C99 and C++; the base types come from KivPeiTypes.h.
 */
#ifndef KIV_PI_FORMATS_H_
#define KIV_PI_FORMATS_H_

#include "KivPeiTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Firmware volumes
 * ----------------
 * A volume: its header, the block map (ended by a zero entry), an optional
 * extended header, then its body: firmware files, 8-byte aligned from the
 * volume's start, or, for an NV-data volume, a variable store.
 *
 *   0x00  ZeroVector[16]
 *   0x10  FileSystemGuid            what the body holds
 *   0x20  FvLength (u64)            the whole volume, header included
 *   0x28  Signature (u32)           EFI_FVH_SIGNATURE, "_FVH"
 *   0x2C  Attributes (u32)          EFI_FVB2_*
 *   0x30  HeaderLength (u16)        the header and its block map
 *   0x32  Checksum (u16)            the header's 16-bit words sum to 0
 *   0x34  ExtHeaderOffset (u16)     0 for none
 *   0x36  Reserved (u8), 0x37 Revision (u8)
 *   0x38  BlockMap[]                {NumBlocks, Length} ..., then {0, 0}
 */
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

KIV_STATIC_ASSERT(fv_block_map_entry_is_8_bytes, sizeof(EFI_FV_BLOCK_MAP_ENTRY) == 8);
KIV_STATIC_ASSERT(fv_file_system_at_0x10,
                  KIV_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid) == 0x10);
KIV_STATIC_ASSERT(fv_length_at_0x20, KIV_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 0x20);
KIV_STATIC_ASSERT(fv_signature_at_0x28,
                  KIV_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 0x28);
KIV_STATIC_ASSERT(fv_attributes_at_0x2c,
                  KIV_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Attributes) == 0x2C);
KIV_STATIC_ASSERT(fv_header_length_at_0x30,
                  KIV_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 0x30);
KIV_STATIC_ASSERT(fv_checksum_at_0x32,
                  KIV_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Checksum) == 0x32);
KIV_STATIC_ASSERT(fv_ext_header_offset_at_0x34,
                  KIV_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset) == 0x34);
KIV_STATIC_ASSERT(fv_revision_at_0x37, KIV_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Revision) == 0x37);
KIV_STATIC_ASSERT(fv_block_map_at_0x38,
                  KIV_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 0x38);
KIV_STATIC_ASSERT(fv_header_with_one_entry_is_0x40_bytes,
                  sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 0x40);

/* The header's fixed part, before its block map. */
#define EFI_FV_HEADER_FIXED_SIZE 0x38u

/* The optional extension, at ExtHeaderOffset from the volume's start. */
typedef struct {
  EFI_GUID FvName;
  UINT32 ExtHeaderSize;
} EFI_FIRMWARE_VOLUME_EXT_HEADER;

KIV_STATIC_ASSERT(fv_ext_header_is_20_bytes, sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) == 20);

#define EFI_FVH_SIGNATURE 0x4856465Fu /* "_FVH" */
#define EFI_FVH_REVISION 0x02u

/* Volume attributes. */
#define EFI_FVB2_READ_DISABLED_CAP 0x00000001u
#define EFI_FVB2_READ_ENABLED_CAP 0x00000002u
#define EFI_FVB2_READ_STATUS 0x00000004u
#define EFI_FVB2_WRITE_DISABLED_CAP 0x00000008u
#define EFI_FVB2_WRITE_ENABLED_CAP 0x00000010u
#define EFI_FVB2_WRITE_STATUS 0x00000020u
#define EFI_FVB2_LOCK_CAP 0x00000040u
#define EFI_FVB2_LOCK_STATUS 0x00000080u
#define EFI_FVB2_STICKY_WRITE 0x00000200u
#define EFI_FVB2_MEMORY_MAPPED 0x00000400u
#define EFI_FVB2_ERASE_POLARITY 0x00000800u /* erased bytes read 0xFF */
#define EFI_FVB2_READ_LOCK_CAP 0x00001000u
#define EFI_FVB2_READ_LOCK_STATUS 0x00002000u
#define EFI_FVB2_WRITE_LOCK_CAP 0x00004000u
#define EFI_FVB2_WRITE_LOCK_STATUS 0x00008000u
/* Bits 16 to 20: log2 of the alignment the volume needs. */
#define EFI_FVB2_ALIGNMENT 0x001F0000u
#define EFI_FVB2_ALIGNMENT_SHIFT 16u
#define EFI_FVB2_WEAK_ALIGNMENT 0x80000000u

/* 8C8CE578-8A3D-4F1C-9935-896185C32DD3: the body holds FFS2 files. */
#define EFI_FIRMWARE_FILE_SYSTEM2_GUID \
  { 0x8C8CE578u, 0x8A3D, 0x4F1C, { 0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3 } }
/* FFF12B8D-7696-4C8B-A985-2747075B4F50: the body holds non-volatile data,
   here a variable store. */
#define EFI_SYSTEM_NV_DATA_FV_GUID \
  { 0xFFF12B8Du, 0x7696, 0x4C8B, { 0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50 } }
/* 1BA0062E-C779-4582-8566-336AE8F78F09: the file that ends at its volume's
   top; in the volume that ends at 4 GiB, its last bytes are the reset
   vector. */
#define EFI_FFS_VOLUME_TOP_FILE_GUID \
  { 0x1BA0062Eu, 0xC779, 0x4582, { 0x85, 0x66, 0x33, 0x6A, 0xE8, 0xF7, 0x8F, 0x09 } }

/*
 * Firmware files
 * --------------
 * A file: its 24-byte header, then its data: sections, each 4-byte aligned
 * from the file's start, except in raw and pad files, whose data is plain
 * bytes. Files and sections state their sizes, header included, in three
 * little-endian bytes.
 *
 *   0x00  Name (GUID)
 *   0x10  IntegrityCheck.Header   the header's bytes sum to 0, State and
 *                                 IntegrityCheck.File counted as 0
 *   0x11  IntegrityCheck.File     with FFS_ATTRIB_CHECKSUM, the data's bytes
 *                                 and this one sum to 0; else FFS_FIXED_CHECKSUM
 *   0x12  Type, 0x13 Attributes, 0x14 Size[3], 0x17 State
 */
typedef struct {
  EFI_GUID Name;
  UINT8 HeaderChecksum;
  UINT8 FileChecksum;
  UINT8 Type;
  UINT8 Attributes;
  UINT8 Size[3];
  UINT8 State;
} EFI_FFS_FILE_HEADER;

KIV_STATIC_ASSERT(ffs_file_header_is_24_bytes, sizeof(EFI_FFS_FILE_HEADER) == 24);
KIV_STATIC_ASSERT(ffs_header_checksum_at_0x10,
                  KIV_OFFSET_OF(EFI_FFS_FILE_HEADER, HeaderChecksum) == 0x10);
KIV_STATIC_ASSERT(ffs_type_at_0x12, KIV_OFFSET_OF(EFI_FFS_FILE_HEADER, Type) == 0x12);
KIV_STATIC_ASSERT(ffs_size_at_0x14, KIV_OFFSET_OF(EFI_FFS_FILE_HEADER, Size) == 0x14);
KIV_STATIC_ASSERT(ffs_state_at_0x17, KIV_OFFSET_OF(EFI_FFS_FILE_HEADER, State) == 0x17);

#define EFI_FFS_FILE_ALIGNMENT 8u    /* of a file in its volume */
#define EFI_SECTION_ALIGNMENT 4u     /* of a section in its file */
#define EFI_FFS_MAX_SIZE 0x00FFFFFFu /* what a 3-byte size holds */

/* File types. */
#define EFI_FV_FILETYPE_RAW 0x01u /* plain bytes, no sections */
#define EFI_FV_FILETYPE_FREEFORM 0x02u
#define EFI_FV_FILETYPE_SECURITY_CORE 0x03u
#define EFI_FV_FILETYPE_PEI_CORE 0x04u
#define EFI_FV_FILETYPE_DXE_CORE 0x05u
#define EFI_FV_FILETYPE_PEIM 0x06u /* a PEI module: depex, TE or PE32, name */
#define EFI_FV_FILETYPE_DRIVER 0x07u
#define EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER 0x08u
#define EFI_FV_FILETYPE_APPLICATION 0x09u
#define EFI_FV_FILETYPE_MM 0x0Au
#define EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE 0x0Bu
#define EFI_FV_FILETYPE_FFS_PAD 0xF0u /* fills a gap; its data is erased bytes */

/* Every file type above, for tools that name them: TYPE(Name) each, for
   EFI_FV_FILETYPE_##Name, in the order of their numbers. */
#define KIV_EFI_FV_FILE_TYPES(TYPE)                                             \
  TYPE(RAW) TYPE(FREEFORM) TYPE(SECURITY_CORE) TYPE(PEI_CORE) TYPE(DXE_CORE)    \
  TYPE(PEIM) TYPE(DRIVER) TYPE(COMBINED_PEIM_DRIVER) TYPE(APPLICATION) TYPE(MM) \
  TYPE(FIRMWARE_VOLUME_IMAGE) TYPE(FFS_PAD)

/* File attributes. */
#define FFS_ATTRIB_LARGE_FILE 0x01u /* a 32-bit size follows the header */
#define FFS_ATTRIB_CHECKSUM 0x40u   /* IntegrityCheck.File covers the data */
/* IntegrityCheck.File of a file whose data is not checksummed. */
#define FFS_FIXED_CHECKSUM 0xAAu

/* File state bits. In a volume that erases to 0xFF (EFI_FVB2_ERASE_POLARITY)
   a bit is recorded by clearing it, so State holds the complement of the
   bits reached; the highest bit reached tells the file's state. */
#define EFI_FILE_HEADER_CONSTRUCTION 0x01u
#define EFI_FILE_HEADER_VALID 0x02u
#define EFI_FILE_DATA_VALID 0x04u
#define EFI_FILE_MARKED_FOR_UPDATE 0x08u
#define EFI_FILE_DELETED 0x10u
#define EFI_FILE_HEADER_INVALID 0x20u

/* Every state bit above, lowest first: BIT(Name) each, for EFI_FILE_##Name. */
#define KIV_EFI_FILE_STATE_BITS(BIT)                                                \
  BIT(HEADER_CONSTRUCTION) BIT(HEADER_VALID) BIT(DATA_VALID) BIT(MARKED_FOR_UPDATE) \
  BIT(DELETED) BIT(HEADER_INVALID)

/* A section: Size[3] (header included) and Type, then its data. */
typedef struct {
  UINT8 Size[3];
  UINT8 Type;
} EFI_COMMON_SECTION_HEADER;

KIV_STATIC_ASSERT(common_section_header_is_4_bytes, sizeof(EFI_COMMON_SECTION_HEADER) == 4);

/* A section Size of all ones: the real size is in a 32-bit field after the
   common header (a section of 16 MiB or more). */
#define EFI_SECTION_SIZE_EXTENDED 0x00FFFFFFu

/* Section types. */
#define EFI_SECTION_COMPRESSION 0x01u
#define EFI_SECTION_GUID_DEFINED 0x02u
#define EFI_SECTION_DISPOSABLE 0x03u
#define EFI_SECTION_PE32 0x10u
#define EFI_SECTION_PIC 0x11u
#define EFI_SECTION_TE 0x12u
#define EFI_SECTION_DXE_DEPEX 0x13u
#define EFI_SECTION_VERSION 0x14u
#define EFI_SECTION_USER_INTERFACE 0x15u /* the file's name, UTF-16 with its NUL */
#define EFI_SECTION_COMPATIBILITY16 0x16u
#define EFI_SECTION_FIRMWARE_VOLUME_IMAGE 0x17u
#define EFI_SECTION_FREEFORM_SUBTYPE_GUID 0x18u
#define EFI_SECTION_RAW 0x19u
#define EFI_SECTION_PEI_DEPEX 0x1Bu /* the dependency expression */
#define EFI_SECTION_MM_DEPEX 0x1Cu

/* Every section type above, for tools that name them: TYPE(Name) each, for
   EFI_SECTION_##Name, in the order of their numbers. */
#define KIV_EFI_SECTION_TYPES(TYPE)                                                   \
  TYPE(COMPRESSION) TYPE(GUID_DEFINED) TYPE(DISPOSABLE) TYPE(PE32) TYPE(PIC) TYPE(TE) \
  TYPE(DXE_DEPEX) TYPE(VERSION) TYPE(USER_INTERFACE) TYPE(COMPATIBILITY16)            \
  TYPE(FIRMWARE_VOLUME_IMAGE) TYPE(FREEFORM_SUBTYPE_GUID) TYPE(RAW) TYPE(PEI_DEPEX)   \
  TYPE(MM_DEPEX)

/* The size in three little-endian bytes of a file or section header. */
static inline UINT32 KivSize24(const UINT8 Size[3]) {
  return (UINT32)Size[0] | ((UINT32)Size[1] << 8) | ((UINT32)Size[2] << 16);
}

/*
 * Dependency expressions
 * ----------------------
 * A PEIM's dependency section holds a postfix program over booleans, ended
 * by END, whose one remaining value says whether the PEIM may run:
 *   PUSH GUID  (0x02, then 16 bytes)  true if a PPI with that GUID is installed
 *   AND, OR, NOT                      on the values on top of the stack
 *   TRUE, FALSE                       constants
 *   END                               the stack holds exactly one value
 * BEFORE and AFTER (each with a GUID) and SOR order modules rather than
 * test PPIs.
 */
#define EFI_DEP_BEFORE 0x00u
#define EFI_DEP_AFTER 0x01u
#define EFI_DEP_PUSH 0x02u
#define EFI_DEP_AND 0x03u
#define EFI_DEP_OR 0x04u
#define EFI_DEP_NOT 0x05u
#define EFI_DEP_TRUE 0x06u
#define EFI_DEP_FALSE 0x07u
#define EFI_DEP_END 0x08u
#define EFI_DEP_SOR 0x09u

/* Every opcode above, for tools that name them: OPCODE(Name) each, for
   EFI_DEP_##Name, in the order of their numbers. */
#define KIV_EFI_DEP_OPCODES(OPCODE)                                            \
  OPCODE(BEFORE) OPCODE(AFTER) OPCODE(PUSH) OPCODE(AND) OPCODE(OR) OPCODE(NOT) \
  OPCODE(TRUE) OPCODE(FALSE) OPCODE(END) OPCODE(SOR)

/*
 * TE images
 * ---------
 * A PE32 image whose headers before the section table are replaced by this
 * 40-byte header; the section table and the sections follow unchanged. A
 * byte at RVA r lies at (header + sizeof header - StrippedSize + r).
 */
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
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[2]; /* base relocations, debug */
} EFI_TE_IMAGE_HEADER;

KIV_STATIC_ASSERT(te_image_header_is_40_bytes, sizeof(EFI_TE_IMAGE_HEADER) == 40);
KIV_STATIC_ASSERT(te_stripped_size_at_6, KIV_OFFSET_OF(EFI_TE_IMAGE_HEADER, StrippedSize) == 6);
KIV_STATIC_ASSERT(te_entry_point_at_8,
                  KIV_OFFSET_OF(EFI_TE_IMAGE_HEADER, AddressOfEntryPoint) == 8);
KIV_STATIC_ASSERT(te_image_base_at_16, KIV_OFFSET_OF(EFI_TE_IMAGE_HEADER, ImageBase) == 16);
KIV_STATIC_ASSERT(te_data_directory_at_24,
                  KIV_OFFSET_OF(EFI_TE_IMAGE_HEADER, DataDirectory) == 24);

#define EFI_TE_IMAGE_HEADER_SIGNATURE 0x5A56u /* "VZ" */
#define EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC 0u
#define EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG 1u
#define IMAGE_FILE_MACHINE_I386 0x014Cu

/*
 * HOBs
 * ----
 * The HOB list: HOBs back to back, each a multiple of 8 bytes long, headed
 * by the PHIT HOB and ended by the first HOB of type END_OF_HOB_LIST.
 */
#define EFI_HOB_TYPE_HANDOFF 0x0001u
#define EFI_HOB_TYPE_GUID_EXTENSION 0x0004u
#define EFI_HOB_TYPE_END_OF_HOB_LIST 0xFFFFu
#define EFI_HOB_ALIGNMENT 8u

typedef struct {
  UINT16 HobType;
  UINT16 HobLength; /* the whole HOB in bytes, this header included */
  UINT32 Reserved;
} EFI_HOB_GENERIC_HEADER;

KIV_STATIC_ASSERT(hob_generic_header_is_8_bytes, sizeof(EFI_HOB_GENERIC_HEADER) == 8);
KIV_STATIC_ASSERT(hob_length_at_2, KIV_OFFSET_OF(EFI_HOB_GENERIC_HEADER, HobLength) == 2);

/* The PHIT HOB that heads the list: the boot mode and the memory the HOB
   list may grow into. */
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  UINT32 BootMode; /* an EFI_BOOT_MODE (KivPeiServices.h) */
  UINT64 EfiMemoryTop;
  UINT64 EfiMemoryBottom;
  UINT64 EfiFreeMemoryTop;
  UINT64 EfiFreeMemoryBottom;
  UINT64 EfiEndOfHobList;
} EFI_HOB_HANDOFF_INFO_TABLE;

KIV_STATIC_ASSERT(phit_hob_is_56_bytes, sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56);
KIV_STATIC_ASSERT(phit_boot_mode_at_12, KIV_OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, BootMode) == 12);
KIV_STATIC_ASSERT(phit_memory_top_at_16,
                  KIV_OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop) == 16);
KIV_STATIC_ASSERT(phit_end_of_hob_list_at_48,
                  KIV_OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) == 48);

#define EFI_HOB_HANDOFF_TABLE_VERSION 0x0009u

/* A GUID HOB: its data follows the Name, 24 bytes from the HOB's start. */
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
} EFI_HOB_GUID_TYPE;

KIV_STATIC_ASSERT(guid_hob_data_at_24, sizeof(EFI_HOB_GUID_TYPE) == 24);

#ifdef __cplusplus
}
#endif

#endif /* KIV_PI_FORMATS_H_ */
