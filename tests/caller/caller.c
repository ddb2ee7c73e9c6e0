/*
 * A PEIM that uses the variable module the way a platform's own PEIM would,
 * built from the public header alone: it finds both PPIs through the PEI
 * services, writes a variable, reads it back through the read-only PPI and
 * enumerates it through the read/write one.
 *
 * Its entry point returns EFI_SUCCESS only if every answer was the expected
 * one; otherwise CALLER_FAILED(step, status): the top bit set, the failing
 * step in bits 16..23 and the low 16 bits of the status the step got.
 *
 * Built as C99 and as C++, and once with CALLER_WITH_PLATFORM_HEADERS, which
 * includes a platform's own UEFI definitions first.
 */
#ifdef CALLER_WITH_PLATFORM_HEADERS
#include "platform_uefi.h"
#define KIV_PLATFORM_TYPES
#endif

#define KIV_VARIABLE_PPI_DEFINE_GUIDS
#include <KivVariablePpi.h>

#define CALLER_FAILED(step, status) \
  ((EFI_STATUS)(0xC0000000u | ((UINT32)(step) << 16) | ((UINT32)(status) & 0xFFFFu)))

enum {
  StepLocateVarService = 1,
  StepLocateReadOnly,
  StepSet,
  StepGetTooSmall,
  StepGetTooSmallSize,
  StepGet,
  StepGetSize,
  StepGetAttributes,
  StepGetData,
  StepNextFirst,
  StepNextFirstName,
  StepNextFirstGuid,
  StepNextEnd
};

/* The PEI services table as this PEIM uses it: a 24-byte header, then the
   service function pointers, LocatePpi third (offset 0x20). */
typedef EFI_STATUS(EFIAPI *CALLER_LOCATE_PPI)(const EFI_PEI_SERVICES **PeiServices,
                                              const EFI_GUID *Guid, UINTN Instance,
                                              VOID **Descriptor, VOID **Ppi);
typedef struct {
  UINT8 Header[24];
  VOID *InstallPpi;
  VOID *ReInstallPpi;
  CALLER_LOCATE_PPI LocatePpi;
} CALLER_PEI_SERVICES;

static const CHAR16 ProbeName[] = {'K', 'i', 'v', 'C', 'a', 'l', 'l', 'e', 'r',
                                   'P', 'r', 'o', 'b', 'e', 0};
static const EFI_GUID ProbeVendor = {
    0x5EC0A11Eu, 0x0C0D, 0x4E11, {0x9A, 0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB, 0xED}};
static const UINT8 ProbeData[8] = {0x4B, 0x49, 0x56, 0x00, 0xDE, 0xAD, 0xBE, 0xEF};
#define PROBE_ATTRIBUTES 0x00000007u /* non-volatile, boot service, runtime */

static int BytesEqual(const VOID *A, const VOID *B, UINTN Size) {
  const UINT8 *X = (const UINT8 *)A;
  const UINT8 *Y = (const UINT8 *)B;
  UINTN Index;
  for (Index = 0; Index < Size; Index++) {
    if (X[Index] != Y[Index]) {
      return 0;
    }
  }
  return 1;
}

static EFI_STATUS Locate(const EFI_PEI_SERVICES **PeiServices, const EFI_GUID *Guid,
                         VOID **Ppi) {
  const CALLER_PEI_SERVICES *Services = (const CALLER_PEI_SERVICES *)*PeiServices;
  *Ppi = 0;
  return Services->LocatePpi(PeiServices, Guid, 0, 0, Ppi);
}

/* Reads the probe back through the read-only PPI: first with a buffer too
   small, then with room to spare, whose tail must stay untouched. */
static EFI_STATUS CheckRead(const EFI_PEI_SERVICES **PeiServices,
                            const KIV_READ_ONLY_VARIABLE_PPI *ReadOnly) {
  UINT8 Buffer[16];
  UINTN DataSize = 4;
  UINT32 Attributes = 0;
  UINTN Index;
  EFI_STATUS Status;

  for (Index = 0; Index < sizeof Buffer; Index++) {
    Buffer[Index] = (UINT8)(0xA5 ^ Index);
  }
  Status = ReadOnly->GetVariable(PeiServices, ProbeName, &ProbeVendor, &Attributes, &DataSize,
                                 Buffer);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return CALLER_FAILED(StepGetTooSmall, Status);
  }
  if (DataSize != sizeof ProbeData) {
    return CALLER_FAILED(StepGetTooSmallSize, DataSize);
  }
  DataSize = sizeof Buffer;
  Status = ReadOnly->GetVariable(PeiServices, ProbeName, &ProbeVendor, &Attributes, &DataSize,
                                 Buffer);
  if (Status != EFI_SUCCESS) {
    return CALLER_FAILED(StepGet, Status);
  }
  if (DataSize != sizeof ProbeData) {
    return CALLER_FAILED(StepGetSize, DataSize);
  }
  /* Written with the CRC bit clear, so the record carries a data CRC. */
  if (Attributes != (PROBE_ATTRIBUTES ^ VAR_ATTR_DATA_CRC)) {
    return CALLER_FAILED(StepGetAttributes, Attributes >> 16);
  }
  if (!BytesEqual(Buffer, ProbeData, sizeof ProbeData)) {
    return CALLER_FAILED(StepGetData, 0);
  }
  for (Index = sizeof ProbeData; Index < sizeof Buffer; Index++) {
    if (Buffer[Index] != (UINT8)(0xA5 ^ Index)) {
      return CALLER_FAILED(StepGetData, Index);
    }
  }
  return EFI_SUCCESS;
}

/* Enumerates from the start: the probe, the only variable, then the end. */
static EFI_STATUS CheckEnumeration(const EFI_PEI_SERVICES **PeiServices,
                                   const VAR_SERVICE_PPI *Service) {
  CHAR16 Name[32];
  EFI_GUID Guid = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
  UINTN NameSize = sizeof Name;
  EFI_STATUS Status;

  Name[0] = 0;
  Status = Service->GetNextVariableName(PeiServices, &NameSize, Name, &Guid);
  if (Status != EFI_SUCCESS) {
    return CALLER_FAILED(StepNextFirst, Status);
  }
  if (NameSize != sizeof ProbeName || !BytesEqual(Name, ProbeName, sizeof ProbeName)) {
    return CALLER_FAILED(StepNextFirstName, NameSize);
  }
  if (!BytesEqual(&Guid, &ProbeVendor, sizeof Guid)) {
    return CALLER_FAILED(StepNextFirstGuid, 0);
  }
  NameSize = sizeof Name;
  Status = Service->GetNextVariableName(PeiServices, &NameSize, Name, &Guid);
  if (Status != EFI_NOT_FOUND) {
    return CALLER_FAILED(StepNextEnd, Status);
  }
  return EFI_SUCCESS;
}

#ifdef __cplusplus
extern "C"
#endif
    EFI_STATUS EFIAPI
    CallerEntryPoint(const VOID *FileHandle, const EFI_PEI_SERVICES **PeiServices) {
  /* One GUID through the header's constant, one through its initialiser. */
  static const EFI_GUID ReadOnlyGuid = KIV_READ_ONLY_VARIABLE_PPI_GUID;
  VOID *Ppi;
  const VAR_SERVICE_PPI *Service;
  const KIV_READ_ONLY_VARIABLE_PPI *ReadOnly;
  EFI_STATUS Status;

  (VOID) FileHandle;
  Status = Locate(PeiServices, &gKivVarServicePpiGuid, &Ppi);
  if (Status != EFI_SUCCESS || Ppi == 0) {
    return CALLER_FAILED(StepLocateVarService, Status);
  }
  Service = (const VAR_SERVICE_PPI *)Ppi;
  Status = Locate(PeiServices, &ReadOnlyGuid, &Ppi);
  if (Status != EFI_SUCCESS || Ppi == 0) {
    return CALLER_FAILED(StepLocateReadOnly, Status);
  }
  ReadOnly = (const KIV_READ_ONLY_VARIABLE_PPI *)Ppi;

  Status = Service->SetVariable(PeiServices, ProbeName, &ProbeVendor, PROBE_ATTRIBUTES,
                                sizeof ProbeData, ProbeData);
  if (Status != EFI_SUCCESS) {
    return CALLER_FAILED(StepSet, Status);
  }
  Status = CheckRead(PeiServices, ReadOnly);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  return CheckEnumeration(PeiServices, Service);
}
