// Reading firmware volumes in flash: the header, the files of an FFS2
// volume and the sections of a file. A volume is opened and its files
// checked once; the walks after that trust what the checks passed.
#pragma once

#include <KivPiFormats.h>

typedef struct {
  UINT32 Base;
  UINT32 Length;        // FvLength: Base + Length is at most 4 GiB
  UINT32 HeaderLength;  // where the body begins
  UINT32 FilesOffset;   // where the first file may begin: past any extended header
  UINT8 Erased;        // the value of an erased byte
} FIRMWARE_VOLUME;

// Checks the volume header at Base: signature, revision, checksum, header
// and block map lengths, a length that ends at or below 4 GiB, and the file
// system GUID. On a fault, says what is wrong (naming the volume What) and
// answers false.
bool OpenVolume(UINT32 Base, const EFI_GUID *FileSystem, const char *What,
                FIRMWARE_VOLUME *Volume);

// Checks every file of an FFS2 volume: its header checksum, its state, that
// it lies inside the volume, its data checksum, the chain of its sections,
// and that free space after the last file is erased. Says what is wrong,
// and answers false, on the first fault.
bool CheckFiles(const FIRMWARE_VOLUME *Volume, const char *What);

// The file after File (the first one if File is null), passing deleted
// files; null after the last.
const EFI_FFS_FILE_HEADER *NextFile(const FIRMWARE_VOLUME *Volume,
                                    const EFI_FFS_FILE_HEADER *File);

// The data of File's first section of Type, its size in *DataSize; null if
// it has none.
const VOID *FindSection(const EFI_FFS_FILE_HEADER *File, UINT8 Type, UINT32 *DataSize);
