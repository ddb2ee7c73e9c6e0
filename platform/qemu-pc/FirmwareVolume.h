// Reading firmware volumes in flash: the header, the files of an FFS2
// volume and the sections of a file. A volume is opened and its files
// checked once; the walks after that trust what the checks passed.
#pragma once

#include <KivPiFormats.h>

typedef struct {
  UINT32 Base;
  UINT32 Length;        // FvLength: Base + Length is at most 4 GiB
  UINT32 HeaderLength;
  UINT32 FilesOffset;   // the body, where the first file or the store begins:
                        // past any extended header, 8-byte aligned
  UINT8 Erased;         // the value of an erased byte
  EFI_GUID FileSystem;
} FIRMWARE_VOLUME;

// Whether a volume header's signature lies at Base.
bool HasVolumeSignature(UINT32 Base);

// Checks the volume header at Base: signature, revision, checksum, header
// and block map lengths, and a length that ends at or below 4 GiB. On a
// fault, with Report, says on the console what is wrong; answers false.
bool OpenVolume(UINT32 Base, bool Report, FIRMWARE_VOLUME *Volume);

// Checks every file of an FFS2 volume: its header checksum, its state, that
// it lies inside the volume, its data checksum, the chain of its sections,
// and that free space after the last file is erased. Says what is wrong,
// and answers false, on the first fault.
bool CheckFiles(const FIRMWARE_VOLUME *Volume);

// The file after File (the first one if File is null), passing deleted
// files; null after the last.
const EFI_FFS_FILE_HEADER *NextFile(const FIRMWARE_VOLUME *Volume,
                                    const EFI_FFS_FILE_HEADER *File);

// The data of File's first section of Type, its size in *DataSize; null if
// it has none.
const VOID *FindSection(const EFI_FFS_FILE_HEADER *File, UINT8 Type, UINT32 *DataSize);
