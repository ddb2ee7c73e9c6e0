// VariableCheck: a PEIM that checks the variable module on any store, for a
// ROM of one's own. It knows nothing of the store: it holds the module to
// what its PPIs promise (include/KivVariablePpi.h), on whatever variables
// it finds, and prints each call, each variable and its data on the debug
// console, "check: NN CALL(ARGUMENTS): STATUS[, OUTPUTS]".
//
//   1. GetBootMode; both PPIs located.
//   2. The read-only PPI's enumeration from an empty name to its end, at
//      most VARIABLES_MAX answers: each answer a NUL-terminated name of the
//      size given, none answered twice, and an end with EFI_NOT_FOUND. Each
//      answer is read back three times: with no buffer, which gives its size
//      N (EFI_BUFFER_TOO_SMALL); with N - 1 bytes, one byte too small; with N
//      bytes, which gives the data and writes nothing past it. Reads leave a
//      buffer they do not fill as it was; in a boot with default settings
//      (boot mode 4) every read answers EFI_NOT_FOUND.
//   3. A write of a probe variable, then its read: the data written, with
//      VAR_ATTR_DATA_CRC set. Under a reset request the write is refused
//      (EFI_ACCESS_DENIED) and the first enumeration must have listed
//      nothing.
//   4. The enumeration again, now of the HOB variable store: the probe once,
//      and every answer read back as above.
//
// Its entry point returns EFI_SUCCESS only when every check held, and
// EFI_ABORTED otherwise, so that the boot fails.
#define KIV_VARIABLE_PPI_DEFINE_GUIDS
#include <KivPeiServices.h>
#include <KivVariablePpi.h>

#include "DebugConsole.h"

namespace {

// The most answers an enumeration may give before it counts as endless.
constexpr UINTN VARIABLES_MAX = 64;
// The longest name read, with its NUL, and the most data: no record's data
// is as large as the largest record.
constexpr UINTN NAME_BYTES_MAX = 128;
constexpr UINTN DATA_BYTES_MAX = VAR_RECORD_MAX;
// The most data bytes printed of a variable.
constexpr UINTN DATA_PRINTED_MAX = 64;
// A buffer's bytes before a call, so that a write to it shows.
constexpr UINT8 FILL = 0xA5;

constexpr UINT32 PROBE_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr EFI_GUID PROBE_VENDOR = {
    0x12567732u, 0xC921, 0x46C8, {0xA0, 0x03, 0x21, 0x66, 0xE3, 0xFD, 0x84, 0xAD}};
constexpr CHAR16 PROBE_NAME[] = u"VariableCheckProbe";
constexpr UINT8 PROBE_DATA[] = {0x4B, 0x49, 0x56, 0x21};

typedef struct {
  EFI_GUID Vendor;
  UINTN NameSize;
  CHAR16 Name[NAME_BYTES_MAX / sizeof(CHAR16)];
} SEEN;

typedef struct {
  const EFI_PEI_SERVICES **PeiServices;
  const VAR_SERVICE_PPI *Service;
  const KIV_READ_ONLY_VARIABLE_PPI *ReadOnly;
  EFI_BOOT_MODE BootMode;
  UINT32 Calls;
  UINT32 Failures;
} CHECK;

// "check: NN " before a call's line; NN counts the calls.
void BeginCall(CHECK *Check) {
  Check->Calls++;
  ConsolePrint("check: %02u ", Check->Calls);
}

void Expect(CHECK *Check, bool Holds, const char *Rule) {
  if (!Holds) {
    Check->Failures++;
    ConsolePrint("check: %02u   check failed: %s\n", Check->Calls, Rule);
  }
}

void Fill(UINT8 *Buffer, UINTN Size) {
  for (UINTN Index = 0; Index < Size; Index++) {
    Buffer[Index] = FILL;
  }
}

bool FilledFrom(const UINT8 *Buffer, UINTN From, UINTN Size) {
  for (UINTN Index = From; Index < Size; Index++) {
    if (Buffer[Index] != FILL) {
      return false;
    }
  }
  return true;
}

bool BytesEqual(const VOID *A, const VOID *B, UINTN Size) {
  for (UINTN Index = 0; Index < Size; Index++) {
    if (static_cast<const UINT8 *>(A)[Index] != static_cast<const UINT8 *>(B)[Index]) {
      return false;
    }
  }
  return true;
}

void PrintData(const UINT8 *Data, UINTN Size) {
  ConsolePrint(":");
  for (UINTN Index = 0; Index < Size && Index < DATA_PRINTED_MAX; Index++) {
    ConsolePrint(" %02x", Data[Index]);
  }
  if (Size > DATA_PRINTED_MAX) {
    ConsolePrint(" (and %u bytes more)", Size - DATA_PRINTED_MAX);
  }
}

// One GetVariable into a buffer of BufferSize bytes, printed; answers its
// status, the size in *DataSize and the attributes in *Attributes.
EFI_STATUS Read(CHECK *Check, bool ThroughReadOnly, const CHAR16 *Name, const EFI_GUID *Vendor,
                UINTN BufferSize, UINT8 *Buffer, UINTN *DataSize, UINT32 *Attributes) {
  VAR_GET_VARIABLE Get =
      ThroughReadOnly ? Check->ReadOnly->GetVariable : Check->Service->GetVariable;
  Fill(Buffer, DATA_BYTES_MAX);
  *DataSize = BufferSize;
  *Attributes = 0xFFFFFFFFu;
  const EFI_STATUS Status = Get(Check->PeiServices, Name, Vendor, Attributes, DataSize, Buffer);
  BeginCall(Check);
  ConsolePrint("%s(%w, %g, %u bytes): %r", ThroughReadOnly ? "ro.GetVariable" : "rw.GetVariable",
               Name, Vendor, BufferSize, Status);
  if (Status == EFI_SUCCESS) {
    ConsolePrint(", attributes 0x%08x, %u bytes", *Attributes, *DataSize);
    PrintData(Buffer, *DataSize <= DATA_BYTES_MAX ? *DataSize : DATA_BYTES_MAX);
  } else if (Status == EFI_BUFFER_TOO_SMALL) {
    ConsolePrint(", %u bytes needed", *DataSize);
  }
  ConsolePrint("\n");
  return Status;
}

// Reads an answer of an enumeration back: its size with no buffer, then
// one byte too small, then whole.
void ReadBack(CHECK *Check, bool ThroughReadOnly, const CHAR16 *Name, const EFI_GUID *Vendor) {
  UINT8 Buffer[DATA_BYTES_MAX];
  UINTN Size = 0;
  UINT32 Attributes = 0;
  EFI_STATUS Status = Read(Check, ThroughReadOnly, Name, Vendor, 0, Buffer, &Size, &Attributes);
  if (Check->BootMode == BOOT_WITH_DEFAULT_SETTINGS) {
    Expect(Check, Status == EFI_NOT_FOUND && Size == 0 && FilledFrom(Buffer, 0, DATA_BYTES_MAX),
           "in a boot with default settings a read finds nothing and changes nothing");
    return;
  }
  Expect(Check, Status == EFI_BUFFER_TOO_SMALL && Size > 0,
         "a variable an enumeration gives is readable, and has data");
  Expect(Check, FilledFrom(Buffer, 0, DATA_BYTES_MAX), "a read with no buffer writes none");
  if (Status != EFI_BUFFER_TOO_SMALL || Size == 0) {
    return;
  }
  const UINTN Needed = Size;
  if (Needed > DATA_BYTES_MAX) {
    Expect(Check, false, "the data fits the 2048 bytes this check reads");
    return;
  }
  if (Needed > 1) {
    Status = Read(Check, ThroughReadOnly, Name, Vendor, Needed - 1, Buffer, &Size, &Attributes);
    Expect(Check, Status == EFI_BUFFER_TOO_SMALL && Size == Needed,
           "a buffer one byte too small gives EFI_BUFFER_TOO_SMALL and the size needed");
    Expect(Check, FilledFrom(Buffer, 0, DATA_BYTES_MAX),
           "a read into too small a buffer leaves it alone");
  }
  Status = Read(Check, ThroughReadOnly, Name, Vendor, Needed, Buffer, &Size, &Attributes);
  Expect(Check, Status == EFI_SUCCESS && Size == Needed,
         "a buffer of the size needed gives the data");
  Expect(Check, FilledFrom(Buffer, Needed, DATA_BYTES_MAX), "a read writes nothing past its data");
}

// Whether the answer was given before.
bool SeenBefore(const SEEN *Seen, UINTN Count, const CHAR16 *Name, UINTN NameSize,
                const EFI_GUID *Vendor) {
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Seen[Index].NameSize == NameSize && BytesEqual(Seen[Index].Name, Name, NameSize) &&
        BytesEqual(&Seen[Index].Vendor, Vendor, sizeof(EFI_GUID))) {
      return true;
    }
  }
  return false;
}

// Whether Name holds its NUL exactly at the end of NameSize bytes.
bool NameEndsAt(const CHAR16 *Name, UINTN NameSize) {
  if (NameSize < sizeof(CHAR16) || NameSize % sizeof(CHAR16) != 0) {
    return false;
  }
  const UINTN Last = NameSize / sizeof(CHAR16) - 1;
  for (UINTN Index = 0; Index < Last; Index++) {
    if (Name[Index] == 0) {
      return false;
    }
  }
  return Name[Last] == 0;
}

// Enumerates from an empty name to the end, reading each answer back;
// answers how many variables it gave, and in *ProbeListed how often the
// probe came up.
UINTN Enumerate(CHECK *Check, bool ThroughReadOnly, UINTN *ProbeListed) {
  SEEN Seen[VARIABLES_MAX];
  UINTN Count = 0;
  CHAR16 Name[NAME_BYTES_MAX / sizeof(CHAR16)] = {0};
  CHAR16 Previous[NAME_BYTES_MAX / sizeof(CHAR16)];
  EFI_GUID Vendor = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
  VAR_GET_NEXT_VARIABLE_NAME Next = ThroughReadOnly ? Check->ReadOnly->GetNextVariableName
                                                    : Check->Service->GetNextVariableName;
  *ProbeListed = 0;
  for (;;) {
    for (UINTN Index = 0; Index < NAME_BYTES_MAX / sizeof(CHAR16); Index++) {
      Previous[Index] = Name[Index];
    }
    UINTN Size = sizeof(Name);
    const EFI_STATUS Status = Next(Check->PeiServices, &Size, Name, &Vendor);
    BeginCall(Check);
    ConsolePrint("%s(after \"%w\"): %r",
                 ThroughReadOnly ? "ro.GetNextVariableName" : "rw.GetNextVariableName", Previous,
                 Status);
    if (Status == EFI_SUCCESS) {
      ConsolePrint(", %w, %g, name size %u", NameEndsAt(Name, Size) ? Name : u"", &Vendor, Size);
    } else if (Status == EFI_BUFFER_TOO_SMALL) {
      ConsolePrint(", %u bytes needed", Size);
    }
    ConsolePrint("\n");
    if (Status != EFI_SUCCESS) {
      Expect(Check, Status != EFI_BUFFER_TOO_SMALL,
             "every name fits the 128 bytes this check reads");
      Expect(Check, Status == EFI_NOT_FOUND || Status == EFI_BUFFER_TOO_SMALL,
             "an enumeration ends with EFI_NOT_FOUND");
      return Count;
    }
    if (!NameEndsAt(Name, Size)) {
      Expect(Check, false, "a name ends with its NUL at its size");
      return Count;
    }
    if (SeenBefore(Seen, Count, Name, Size, &Vendor)) {
      Expect(Check, false, "no variable is answered twice");
      return Count;
    }
    if (Count == VARIABLES_MAX) {
      Expect(Check, false, "the enumeration ends within 64 variables");
      return Count;
    }
    Seen[Count].Vendor = Vendor;
    Seen[Count].NameSize = Size;
    for (UINTN Index = 0; Index < Size / sizeof(CHAR16); Index++) {
      Seen[Count].Name[Index] = Name[Index];
    }
    Count++;
    if (Size == sizeof(PROBE_NAME) && BytesEqual(Name, PROBE_NAME, Size) &&
        BytesEqual(&Vendor, &PROBE_VENDOR, sizeof(Vendor))) {
      (*ProbeListed)++;
    }
    ReadBack(Check, ThroughReadOnly, Name, &Vendor);
  }
}

EFI_STATUS Locate(CHECK *Check, const EFI_GUID *Guid, VOID **Ppi) {
  *Ppi = nullptr;
  const EFI_STATUS Status =
      (*Check->PeiServices)->LocatePpi(Check->PeiServices, Guid, 0, nullptr, Ppi);
  BeginCall(Check);
  ConsolePrint("LocatePpi(%g): %r\n", Guid, Status);
  Expect(Check, Status == EFI_SUCCESS && *Ppi != nullptr, "the module's PPIs are installed");
  return *Ppi != nullptr ? Status : EFI_NOT_FOUND;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI VariableCheckEntryPoint(EFI_PEI_FILE_HANDLE,
                                                     const EFI_PEI_SERVICES **PeiServices) {
  CHECK Check = {PeiServices, nullptr, nullptr, 0, 0, 0};
  const EFI_STATUS ModeStatus = (*PeiServices)->GetBootMode(PeiServices, &Check.BootMode);
  BeginCall(&Check);
  ConsolePrint("GetBootMode(): %r, boot mode %u\n", ModeStatus, Check.BootMode);
  Expect(&Check, ModeStatus == EFI_SUCCESS, "GetBootMode answers");

  VOID *Ppi;
  if (Locate(&Check, &gKivVarServicePpiGuid, &Ppi) == EFI_SUCCESS) {
    Check.Service = static_cast<const VAR_SERVICE_PPI *>(Ppi);
  }
  if (Locate(&Check, &gKivReadOnlyVariablePpiGuid, &Ppi) == EFI_SUCCESS) {
    Check.ReadOnly = static_cast<const KIV_READ_ONLY_VARIABLE_PPI *>(Ppi);
  }
  if (Check.Service != nullptr && Check.ReadOnly != nullptr) {
    UINTN ProbeListed = 0;
    const UINTN Listed = Enumerate(&Check, true, &ProbeListed);

    const EFI_STATUS Written = Check.Service->SetVariable(
        PeiServices, PROBE_NAME, &PROBE_VENDOR, PROBE_ATTRIBUTES, sizeof(PROBE_DATA), PROBE_DATA);
    BeginCall(&Check);
    ConsolePrint("rw.SetVariable(%w, %g, 0x%08x, %u bytes): %r\n", PROBE_NAME, &PROBE_VENDOR,
                 PROBE_ATTRIBUTES, sizeof(PROBE_DATA), Written);
    Expect(&Check, Written == EFI_SUCCESS || Written == EFI_ACCESS_DENIED,
           "the probe is written, or refused under a reset request");
    const bool ResetRequested = Written == EFI_ACCESS_DENIED;
    Expect(&Check, !ResetRequested || Listed == 0,
           "a reset request that refuses writes hides every variable");

    UINT8 Buffer[DATA_BYTES_MAX];
    UINTN Size = 0;
    UINT32 Attributes = 0;
    const EFI_STATUS Status = Read(&Check, false, PROBE_NAME, &PROBE_VENDOR, DATA_BYTES_MAX,
                                   Buffer, &Size, &Attributes);
    if (ResetRequested || Check.BootMode == BOOT_WITH_DEFAULT_SETTINGS) {
      Expect(&Check, Status == EFI_NOT_FOUND, "a hidden probe is not found");
    } else {
      Expect(&Check,
             Status == EFI_SUCCESS && Size == sizeof(PROBE_DATA) &&
                 BytesEqual(Buffer, PROBE_DATA, Size) &&
                 Attributes == (PROBE_ATTRIBUTES ^ VAR_ATTR_DATA_CRC),
             "the probe reads back as written, with a data CRC");
    }

    const UINTN InHobStore = Enumerate(&Check, false, &ProbeListed);
    Expect(&Check, ResetRequested ? InHobStore == 0 : ProbeListed == 1,
           "the HOB store lists the probe once");
    ConsolePrint("check: %u variables listed, then %u in the HOB store\n", Listed, InHobStore);
  }

  ConsolePrint("check: %u calls, ", Check.Calls);
  if (Check.Failures == 0) {
    ConsolePrint("every check held\n");
    return EFI_SUCCESS;
  }
  ConsolePrint("checks failed: %u\n", Check.Failures);
  return EFI_ABORTED;
}
