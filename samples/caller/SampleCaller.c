/*
 * The sample caller: a PEIM that calls the variable module as a platform's
 * own PEIM would, built from the public headers alone. It runs a scripted
 * sequence of calls through both variable PPIs on the sample flash store
 * (samples/flash.json), printing each call with its status and outputs on
 * the debug console (port 0x402, one write per byte). The QEMU ROM carries
 * it beside the module; the simulator runs it in the same ROM and, in the
 * caller tests, next to the module alone.
 *
 * Its checks are rules that hold in every boot it is run in: the sample
 * flash store or one holding a reset request, boot mode 0 or 4, a
 * flash-area query that answers or fails. What a call must answer follows
 * from what the script learnt before it:
 *   - the boot mode, from the PEI services: in mode 4 (default settings)
 *     every read answers EFI_NOT_FOUND;
 *   - whether the first enumeration lists the sample's flash variables: it
 *     lists all of them, in store order, or none (no flash store found, or
 *     reads hidden by a reset request);
 *   - whether the first write is refused with EFI_ACCESS_DENIED: a reset
 *     request in the store, which hides every variable and refuses every
 *     write; such a store lists none.
 * The script ends by writing a reset request itself, after which every
 * read, enumeration and write must be refused.
 *
 * Its entry point returns EFI_SUCCESS only if every check held, and
 * EFI_ABORTED otherwise.
 *
 * Built as C99, as C++ (SampleCallerCxx.cpp), and once with
 * CALLER_WITH_PLATFORM_HEADERS, which takes the base types and the PEI
 * services table from a platform's own UEFI headers instead of
 * KivPeiServices.h.
 */
#ifdef CALLER_WITH_PLATFORM_HEADERS
#include "platform_uefi.h"
#define KIV_PLATFORM_TYPES
#else
#include <KivPeiServices.h>
#endif

#define KIV_VARIABLE_PPI_DEFINE_GUIDS
#include <KivVariablePpi.h>

#define DEBUG_CONSOLE_PORT 0x402
#define BUFFER_BYTES 32u
#define NAME_BYTES 64u
#define FILL(Index) ((UINT8)(0xA5u ^ (Index)))
/* What the script writes with. */
#define WRITE_ATTRIBUTES \
  (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)

typedef struct {
  const CHAR16 *Name;
  const EFI_GUID *Vendor;
  UINT32 Attributes; /* as GetVariable reports them */
  UINTN DataSize;
  const UINT8 *Data;
} VARIABLE;

/* What the script has learnt, and its tally. */
typedef struct {
  const EFI_PEI_SERVICES **PeiServices;
  const VAR_SERVICE_PPI *Service;
  const KIV_READ_ONLY_VARIABLE_PPI *ReadOnly;
  EFI_BOOT_MODE BootMode;
  int FlashListed;
  int ResetInStore;
  UINT32 Calls;
  UINT32 Failures;
} CALLER;

/* The sample flash store's live variables, in store order. The names are
   arrays of characters: the one spelling of a CHAR16 text that builds in
   C99, in C++ and with a platform's own CHAR16. */
static const EFI_GUID SampleVendor = {
    0x6F2B9C41u, 0x7D3E, 0x4A58, {0xB1, 0xC6, 0x2E, 0x9F, 0x0A, 0x4D, 0x7B, 0x35}};
static const EFI_GUID PlatformVendor = {
    0xC83A5E17u, 0x92D4, 0x4F6B, {0x8E, 0x0A, 0x5B, 0x7C, 0x1D, 0x3F, 0x9A, 0x62}};
static const CHAR16 LangName[] = {'L', 'a', 'n', 'g', 0};
static const CHAR16 TimeoutName[] = {'T', 'i', 'm', 'e', 'o', 'u', 't', 0};
static const CHAR16 BootOrderName[] = {'B', 'o', 'o', 't', 'O', 'r', 'd', 'e', 'r', 0};
static const CHAR16 PlatformConfigName[] = {'P', 'l', 'a', 't', 'f', 'o', 'r', 'm',
                                            'C', 'o', 'n', 'f', 'i', 'g', 0};
static const CHAR16 SerialNumberName[] = {'S', 'e', 'r', 'i', 'a', 'l', 'N',
                                          'u', 'm', 'b', 'e', 'r', 0};
static const UINT8 LangData[] = {'e', 'n', 'g'};
static const UINT8 TimeoutData[] = {0x05, 0x00};
static const UINT8 BootOrderData[] = {0x01, 0x00, 0x00, 0x00, 0x02, 0x00};
static const UINT8 PlatformConfigData[] = {0x01, 0x00, 0x10, 0x00, 0x40, 0x1f,
                                           0x00, 0x00, 0x02, 0x01, 0x00, 0x00};
static const UINT8 SerialNumberData[] = {'K', 'V', '-', '2', '0', '2', '4',
                                         '-', '0', '0', '1', '7', '3'};
static const VARIABLE FlashVariables[] = {
    {LangName, &SampleVendor, 0x00000007u, sizeof LangData, LangData},
    {TimeoutName, &SampleVendor, 0x00000007u, sizeof TimeoutData, TimeoutData},
    {BootOrderName, &SampleVendor, 0x00000007u, sizeof BootOrderData, BootOrderData},
    {PlatformConfigName, &PlatformVendor, 0x80000003u, sizeof PlatformConfigData,
     PlatformConfigData},
    {SerialNumberName, &PlatformVendor, 0x00000006u, sizeof SerialNumberData, SerialNumberData}};
#define FLASH_VARIABLES (sizeof FlashVariables / sizeof FlashVariables[0])

/* What the script writes. Written with VAR_ATTR_DATA_CRC clear, so each
   record keeps a data CRC and reads back with the bit set. */
static const EFI_GUID ProbeVendor = {
    0xD8F12E28u, 0xE2CB, 0x4F31, {0xBE, 0xF7, 0x28, 0x1A, 0x04, 0x34, 0x1C, 0x6A}};
static const CHAR16 ProbeName[] = {'C', 'a', 'l', 'l', 'e', 'r', 'P', 'r', 'o', 'b', 'e', 0};
static const UINT8 ProbeFirst[] = {0x51, 0x45, 0x4D, 0x55};
static const UINT8 ProbeSecond[] = {0x4B, 0x49, 0x56, 0x00, 0xBE, 0xEF};
static const UINT8 LangNew[] = {'f', 'r', 'a'};
#define WRITTEN_ATTRIBUTES (WRITE_ATTRIBUTES ^ VAR_ATTR_DATA_CRC)
static const VARIABLE LangWritten = {LangName, &SampleVendor, WRITTEN_ATTRIBUTES, sizeof LangNew,
                                     LangNew};
static const VARIABLE ProbeWritten = {ProbeName, &ProbeVendor, WRITTEN_ATTRIBUTES,
                                      sizeof ProbeSecond, ProbeSecond};
static const VARIABLE *const HobVariables[] = {&LangWritten, &ProbeWritten};

static const EFI_GUID ResetVendor = KIV_RESET_REQUEST_VARIABLE_GUID;
static const CHAR16 ResetName[] = KIV_RESET_REQUEST_VARIABLE_NAME;

/* The debug console. */

static void Put(char Character) {
  __asm__ volatile("outb %0, %1" : : "a"((UINT8)Character), "Nd"((UINT16)DEBUG_CONSOLE_PORT));
}

static void PutText(const char *Text) {
  while (*Text != '\0') {
    Put(*Text++);
  }
}

// Value in Base with at least Width digits, drawn from Alphabet.
static void PutDigits(UINT32 Value, UINT32 Base, UINT32 Width, const char *Alphabet) {
  char Digits[10];
  UINT32 Length = 0;
  do {
    Digits[Length++] = Alphabet[Value % Base];
    Value /= Base;
  } while (Value != 0);
  while (Width-- > Length) {
    Put('0');
  }
  while (Length > 0) {
    Put(Digits[--Length]);
  }
}

static void PutNumber(UINT32 Value, UINT32 Base, UINT32 Width) {
  PutDigits(Value, Base, Width, "0123456789abcdef");
}

static void PutHex32(UINT32 Value) {
  PutText("0x");
  PutNumber(Value, 16, 8);
}

static void PutUpperHex(UINT32 Value, UINT32 Width) {
  PutDigits(Value, 16, Width, "0123456789ABCDEF");
}

static void PutGuid(const EFI_GUID *Guid) {
  UINT32 Index;
  PutUpperHex(Guid->Data1, 8);
  Put('-');
  PutUpperHex(Guid->Data2, 4);
  Put('-');
  PutUpperHex(Guid->Data3, 4);
  Put('-');
  for (Index = 0; Index < 8; Index++) {
    if (Index == 2) {
      Put('-');
    }
    PutUpperHex(Guid->Data4[Index], 2);
  }
}

static void PutName(const CHAR16 *Name) {
  for (; *Name != 0; Name++) {
    Put(*Name < 0x80 ? (char)*Name : '?');
  }
}

static void PutBytes(const UINT8 *Bytes, UINTN Size) {
  UINTN Index;
  for (Index = 0; Index < Size; Index++) {
    Put(' ');
    PutNumber(Bytes[Index], 16, 2);
  }
}

static void PutStatus(EFI_STATUS Status) {
  switch (Status) {
#define STATUS_NAME(Name) \
  case Name:              \
    PutText(#Name);       \
    break;
    KIV_EFI_STATUS_CODES(STATUS_NAME)
#undef STATUS_NAME
    default: PutText("status "); PutHex32(Status); break;
  }
}

/* Each call is one line, "caller: NN <call>: <status><outputs>", and each
   failed check one more, "caller: NN   check failed: <rule>". */

static void BeginCall(CALLER *Caller, const char *Call) {
  Caller->Calls++;
  PutText("caller: ");
  PutNumber(Caller->Calls, 10, 2);
  Put(' ');
  PutText(Call);
  Put('(');
}

static void EndCall(EFI_STATUS Status) {
  PutText("): ");
  PutStatus(Status);
}

static void Check(CALLER *Caller, int Holds, const char *Rule) {
  if (Holds) {
    return;
  }
  Caller->Failures++;
  PutText("caller: ");
  PutNumber(Caller->Calls, 10, 2);
  PutText("   check failed: ");
  PutText(Rule);
  Put('\n');
}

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

static int FilledFrom(const UINT8 *Buffer, UINTN From) {
  UINTN Index;
  for (Index = From; Index < BUFFER_BYTES; Index++) {
    if (Buffer[Index] != FILL(Index)) {
      return 0;
    }
  }
  return 1;
}

static UINTN NameSize(const CHAR16 *Name) {
  UINTN Size = sizeof(CHAR16);
  for (; *Name != 0; Name++) {
    Size += sizeof(CHAR16);
  }
  return Size;
}

/* The calls, each followed by its checks. */

static EFI_STATUS Locate(CALLER *Caller, const EFI_GUID *Guid, VOID **Ppi) {
  EFI_STATUS Status;
  *Ppi = NULL;
  Status = (*Caller->PeiServices)->LocatePpi(Caller->PeiServices, Guid, 0, NULL, Ppi);
  BeginCall(Caller, "LocatePpi");
  PutGuid(Guid);
  EndCall(Status);
  Put('\n');
  Check(Caller, Status == EFI_SUCCESS && *Ppi != 0, "the module's PPIs are installed");
  return Status;
}

static void GetBootMode(CALLER *Caller) {
  EFI_STATUS Status = (*Caller->PeiServices)->GetBootMode(Caller->PeiServices, &Caller->BootMode);
  BeginCall(Caller, "GetBootMode");
  EndCall(Status);
  PutText(", boot mode ");
  PutNumber(Caller->BootMode, 10, 1);
  Put('\n');
  Check(Caller, Status == EFI_SUCCESS, "GetBootMode answers");
}

/* GetVariable into a buffer of BufferSize bytes; Expected null: the call
   must answer EFI_NOT_FOUND. Outside what a call may write, the buffer
   keeps its fill. */
static void Read(CALLER *Caller, int ThroughReadOnly, const CHAR16 *Name, const EFI_GUID *Vendor,
                 UINTN BufferSize, const VARIABLE *Expected) {
  UINT8 Buffer[BUFFER_BYTES];
  UINTN DataSize = BufferSize;
  UINT32 Attributes = 0xFFFFFFFFu;
  UINTN Index;
  EFI_STATUS Status;
  VAR_GET_VARIABLE Get =
      ThroughReadOnly ? Caller->ReadOnly->GetVariable : Caller->Service->GetVariable;

  for (Index = 0; Index < BUFFER_BYTES; Index++) {
    Buffer[Index] = FILL(Index);
  }
  Status = Get(Caller->PeiServices, Name, Vendor, &Attributes, &DataSize, Buffer);
  BeginCall(Caller, ThroughReadOnly ? "ro.GetVariable" : "rw.GetVariable");
  PutName(Name);
  PutText(", ");
  PutGuid(Vendor);
  PutText(", ");
  PutNumber(BufferSize, 10, 1);
  PutText(" bytes");
  EndCall(Status);
  if (Status == EFI_SUCCESS) {
    PutText(", attributes ");
    PutHex32(Attributes);
    PutText(", ");
    PutNumber(DataSize, 10, 1);
    PutText(" bytes:");
    PutBytes(Buffer, DataSize <= BUFFER_BYTES ? DataSize : BUFFER_BYTES);
  } else if (Status == EFI_BUFFER_TOO_SMALL) {
    PutText(", ");
    PutNumber(DataSize, 10, 1);
    PutText(" bytes needed");
  }
  Put('\n');

  if (Expected == 0) {
    Check(Caller, Status == EFI_NOT_FOUND, "the read answers EFI_NOT_FOUND");
    Check(Caller, DataSize == BufferSize && FilledFrom(Buffer, 0),
          "a read that finds nothing changes neither the size nor the buffer");
  } else if (BufferSize < Expected->DataSize) {
    Check(Caller, Status == EFI_BUFFER_TOO_SMALL, "the read answers EFI_BUFFER_TOO_SMALL");
    Check(Caller, DataSize == Expected->DataSize, "the read gives the size needed");
    Check(Caller, FilledFrom(Buffer, 0), "a read into too small a buffer leaves it alone");
  } else {
    Check(Caller, Status == EFI_SUCCESS, "the read answers EFI_SUCCESS");
    Check(Caller, Status != EFI_SUCCESS || Attributes == Expected->Attributes,
          "the read gives the expected attributes");
    Check(Caller,
          Status != EFI_SUCCESS ||
              (DataSize == Expected->DataSize && BytesEqual(Buffer, Expected->Data, DataSize) &&
               FilledFrom(Buffer, DataSize)),
          "the read gives the expected data and nothing past it");
  }
}

static EFI_STATUS Write(CALLER *Caller, const CHAR16 *Name, const EFI_GUID *Vendor,
                        UINTN DataSize, const UINT8 *Data) {
  const UINT32 Attributes = WRITE_ATTRIBUTES;
  EFI_STATUS Status =
      Caller->Service->SetVariable(Caller->PeiServices, Name, Vendor, Attributes, DataSize, Data);
  BeginCall(Caller, "rw.SetVariable");
  PutName(Name);
  PutText(", ");
  PutGuid(Vendor);
  PutText(", ");
  PutHex32(Attributes);
  PutText(", ");
  PutNumber(DataSize, 10, 1);
  PutText(" bytes");
  EndCall(Status);
  Put('\n');
  return Status;
}

static void ExpectWrite(CALLER *Caller, const CHAR16 *Name, const EFI_GUID *Vendor,
                        UINTN DataSize, const UINT8 *Data, EFI_STATUS Expected) {
  EFI_STATUS Status = Write(Caller, Name, Vendor, DataSize, Data);
  Check(Caller, Status == Expected,
        Expected == EFI_SUCCESS ? "the write answers EFI_SUCCESS"
                                : "the write answers EFI_ACCESS_DENIED");
}

/* Enumerates from an empty name until a status other than EFI_SUCCESS.
   The variables listed must be Expected[0..Count) in order, then
   EFI_NOT_FOUND; with MayListNone, listing nothing at all holds as well.
   Answers how many it listed. */
static UINTN Enumerate(CALLER *Caller, int ThroughReadOnly, const VARIABLE *const *Expected,
                       UINTN Count, int MayListNone) {
  CHAR16 Name[NAME_BYTES / sizeof(CHAR16)];
  EFI_GUID Vendor = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
  VAR_GET_NEXT_VARIABLE_NAME Next = ThroughReadOnly ? Caller->ReadOnly->GetNextVariableName
                                                    : Caller->Service->GetNextVariableName;
  UINTN Listed = 0;

  Name[0] = 0;
  for (;;) {
    UINTN Size = sizeof Name;
    CHAR16 Previous[NAME_BYTES / sizeof(CHAR16)];
    EFI_STATUS Status;
    UINTN Index;
    for (Index = 0; Index < NAME_BYTES / sizeof(CHAR16); Index++) {
      Previous[Index] = Name[Index];
    }
    Status = Next(Caller->PeiServices, &Size, Name, &Vendor);
    BeginCall(Caller,
              ThroughReadOnly ? "ro.GetNextVariableName" : "rw.GetNextVariableName");
    PutText("after \"");
    PutName(Previous);
    PutText("\"");
    EndCall(Status);
    if (Status == EFI_SUCCESS) {
      PutText(", ");
      PutName(Name);
      PutText(", ");
      PutGuid(&Vendor);
      PutText(", name size ");
      PutNumber(Size, 10, 1);
    }
    Put('\n');
    if (Status != EFI_SUCCESS) {
      Check(Caller, Status == EFI_NOT_FOUND, "an enumeration ends with EFI_NOT_FOUND");
      Check(Caller, Listed == Count || (Listed == 0 && MayListNone),
            "the enumeration lists every expected variable");
      return Listed;
    }
    if (Listed == Count) {
      Check(Caller, 0, "the enumeration lists no variable after the expected ones");
      return Listed;
    }
    Check(Caller,
          Size == NameSize(Expected[Listed]->Name) &&
              BytesEqual(Name, Expected[Listed]->Name, Size) &&
              BytesEqual(&Vendor, Expected[Listed]->Vendor, sizeof Vendor),
          "the enumeration lists the expected variables in store order");
    Listed++;
  }
}

#ifdef __cplusplus
extern "C"
#endif
    EFI_STATUS EFIAPI
    CallerEntryPoint(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES **PeiServices) {
  const VARIABLE *FlashList[FLASH_VARIABLES];
  CALLER Caller = {0, 0, 0, 0, 0, 0, 0, 0};
  VOID *Ppi;
  UINTN Index;
  int Readable;
  EFI_STATUS Status;

  (VOID) FileHandle;
  Caller.PeiServices = PeiServices;
  for (Index = 0; Index < FLASH_VARIABLES; Index++) {
    FlashList[Index] = &FlashVariables[Index];
  }

  GetBootMode(&Caller);
  if (Locate(&Caller, &gKivVarServicePpiGuid, &Ppi) != EFI_SUCCESS || Ppi == 0) {
    return EFI_ABORTED;
  }
  Caller.Service = (const VAR_SERVICE_PPI *)Ppi;
  if (Locate(&Caller, &gKivReadOnlyVariablePpiGuid, &Ppi) != EFI_SUCCESS || Ppi == 0) {
    return EFI_ABORTED;
  }
  Caller.ReadOnly = (const KIV_READ_ONLY_VARIABLE_PPI *)Ppi;

  /* The flash store, through the read-only PPI. Enumeration is not hidden
     by the boot mode, only reads are. */
  Caller.FlashListed = Enumerate(&Caller, 1, FlashList, FLASH_VARIABLES, 1) != 0;
  Readable = Caller.FlashListed && Caller.BootMode != BOOT_WITH_DEFAULT_SETTINGS;
  for (Index = 0; Index < FLASH_VARIABLES; Index++) {
    const VARIABLE *Variable = &FlashVariables[Index];
    Read(&Caller, 1, Variable->Name, Variable->Vendor, BUFFER_BYTES, Readable ? Variable : 0);
  }
  Read(&Caller, 1, BootOrderName, &SampleVendor, sizeof BootOrderData - 1,
       Readable ? &FlashVariables[2] : 0);
  Read(&Caller, 1, ProbeName, &ProbeVendor, BUFFER_BYTES, 0);

  /* Writes: a new variable, one that shadows a flash variable, and a newer
     copy of the new one. The first tells whether the store holds a reset
     request. */
  Status = Write(&Caller, ProbeName, &ProbeVendor, sizeof ProbeFirst, ProbeFirst);
  Caller.ResetInStore = Status == EFI_ACCESS_DENIED;
  Check(&Caller, Status == EFI_SUCCESS || Status == EFI_ACCESS_DENIED,
        "the first write answers EFI_SUCCESS, or EFI_ACCESS_DENIED under a reset request");
  Check(&Caller, !(Caller.ResetInStore && Caller.FlashListed),
        "a store whose reset request refuses writes lists no variables");
  Status = Caller.ResetInStore ? EFI_ACCESS_DENIED : EFI_SUCCESS;
  ExpectWrite(&Caller, LangName, &SampleVendor, sizeof LangNew, LangNew, Status);
  ExpectWrite(&Caller, ProbeName, &ProbeVendor, sizeof ProbeSecond, ProbeSecond, Status);

  /* Reads of what was written, and of a flash variable it leaves alone. */
  Readable = !Caller.ResetInStore && Caller.BootMode != BOOT_WITH_DEFAULT_SETTINGS;
  Read(&Caller, 0, LangName, &SampleVendor, BUFFER_BYTES, Readable ? &LangWritten : 0);
  Read(&Caller, 0, ProbeName, &ProbeVendor, BUFFER_BYTES, Readable ? &ProbeWritten : 0);
  Read(&Caller, 0, TimeoutName, &SampleVendor, BUFFER_BYTES,
       Readable && Caller.FlashListed ? &FlashVariables[1] : 0);

  /* The HOB store now holds live variables: an enumeration lists them
     alone, the superseded copy left out. */
  Enumerate(&Caller, 0, HobVariables, Caller.ResetInStore ? 0 : 2, 0);

  /* A reset request, then the calls it gates. */
  ExpectWrite(&Caller, ResetName, &ResetVendor, 0, 0, Status);
  Read(&Caller, 0, LangName, &SampleVendor, BUFFER_BYTES, 0);
  Read(&Caller, 1, TimeoutName, &SampleVendor, BUFFER_BYTES, 0);
  Read(&Caller, 0, ResetName, &ResetVendor, BUFFER_BYTES, 0);
  Enumerate(&Caller, 0, HobVariables, 0, 0);
  ExpectWrite(&Caller, ProbeName, &ProbeVendor, sizeof ProbeFirst, ProbeFirst,
              EFI_ACCESS_DENIED);

  PutText("caller: ");
  PutNumber(Caller.Calls, 10, 1);
  PutText(" calls, ");
  if (Caller.Failures == 0) {
    PutText("every check held\n");
    return EFI_SUCCESS;
  }
  PutText("checks failed: ");
  PutNumber(Caller.Failures, 10, 1);
  Put('\n');
  return EFI_ABORTED;
}
