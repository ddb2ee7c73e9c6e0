// The variable module: start-up, store formats, lookup and the three services.
#pragma once

#include <KivIIGlueLib.h>
#include <KivFlashAreaPpi.h>
#include <KivVariablePpi.h>
#include <VariableFormat.h>
#include <VariableGuids.h>

// Store header verdicts. Callers act only on StoreValid.
typedef enum { StoreErased = 0, StoreValid = 1, StoreInvalid = 2 } STORE_STATUS;

// A lookup's result: the matched record, and the end of its store
// (header + Size), which bounds a walk continued from it.
typedef struct {
  const VAR_RECORD_HEADER *Current;
  UINTN End;
} VAR_CURSOR;

extern "C" {

EFI_STATUS EFIAPI VariableModuleInit(EFI_PEI_FILE_HANDLE FileHandle,
                                     const EFI_PEI_SERVICES **PeiServices);

// Formats.
EFI_STATUS EFIAPI ComputeCrc32(const VOID *Data, UINTN DataSize, UINT32 *CrcOut);
// The CRC-32 of DataSize bytes at Data (0 for none), for callers that have
// checked the range. Its arguments come in registers and its answer in EAX: the
// checks of the stores run at the deepest point of every lookup.
UINT32 __attribute__((regparm(2))) Crc32Of(const UINT8 *Data, UINTN DataSize);
STORE_STATUS EFIAPI CheckStoreHeader(const VAR_STORE_HEADER *Header);
UINT32 EFIAPI RecordTotalSize(const VAR_RECORD_HEADER *Record);
UINTN EFIAPI NextRecord(const VAR_RECORD_HEADER *Record);

// Lookup.
BOOLEAN EFIAPI LocateFlashStore(const EFI_PEI_SERVICES **PeiServices,
                                const FLASH_AREA_PPI *FlashAreaPpi, UINT8 AreaType,
                                UINTN *StoreBase);
// Called for every record a lookup visits, under the lookup's frame: its
// first three arguments come in registers.
EFI_STATUS __attribute__((regparm(3)))
MatchVariableRecord(const VAR_RECORD_HEADER *Record, const CHAR16 *VariableName,
                    const EFI_GUID *VendorGuid, VAR_CURSOR *Cursor);
// InHobStore NULL: a later lookup of the same service call, which walks the
// HOB store only when it ends at Cursor->End (see its definition).
EFI_STATUS EFIAPI LocateVariable(const EFI_PEI_SERVICES **PeiServices,
                                 const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                 BOOLEAN *InHobStore, VAR_CURSOR *Cursor);
BOOLEAN EFIAPI ResetRequested(const EFI_PEI_SERVICES **PeiServices, BOOLEAN *InHobStore,
                              VAR_CURSOR *Cursor);

// Services.
EFI_STATUS EFIAPI GetVariable(const EFI_PEI_SERVICES **PeiServices, const CHAR16 *VariableName,
                              const EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize,
                              VOID *Data);
EFI_STATUS EFIAPI GetNextVariableName(const EFI_PEI_SERVICES **PeiServices,
                                      UINTN *VariableNameSize, CHAR16 *VariableName,
                                      EFI_GUID *VendorGuid);
EFI_STATUS EFIAPI SetVariable(const EFI_PEI_SERVICES **PeiServices, const CHAR16 *VariableName,
                              const EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize,
                              const VOID *Data);

}  // extern "C"
