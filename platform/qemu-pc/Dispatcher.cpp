#include "Dispatcher.h"

#include "DebugConsole.h"
#include "Depex.h"
#include "PeiServices.h"
#include "Platform.h"

namespace {

// Done: run, or refused; either way never looked at again.
typedef enum : UINT8 { PeimPending, PeimDone } PEIM_STATE;

constexpr UINTN NAME_MAX = 40;

// The PEIM's name from its user interface section, for the console.
void PeimName(const EFI_FFS_FILE_HEADER *File, CHAR16 (&Name)[NAME_MAX]) {
  UINT32 Size = 0;
  auto *Text = static_cast<const CHAR16 *>(FindSection(File, EFI_SECTION_USER_INTERFACE, &Size));
  UINTN Length = 0;
  // Size counts bytes and a character takes two, so in a section without a NUL the loop ends
  // before reading past it. A missing section gives an empty name.
  for (; Text != nullptr && Length + 1 < NAME_MAX && (Length + 1) * 2 <= Size && Text[Length] != 0;
       Length++) {
    Name[Length] = Text[Length];
  }
  Name[Length] = 0;
}

DEPEX_RESULT DependencyHolds(const EFI_FFS_FILE_HEADER *File, const char **Fault) {
  UINT32 Size = 0;
  auto *Expression = static_cast<const UINT8 *>(FindSection(File, EFI_SECTION_PEI_DEPEX, &Size));
  // A PEIM without an expression depends on nothing.
  if (Expression == nullptr) {
    return DepexTrue;
  }
  return EvaluateDepex(Expression, Size, PpiInstalled, Fault);
}

// Checks the TE image and calls its entry point; answers whether it ran and
// returned EFI_SUCCESS.
bool RunPeim(const EFI_FFS_FILE_HEADER *File, const CHAR16 *Name) {
  UINT32 Size = 0;
  auto *Te = static_cast<const EFI_TE_IMAGE_HEADER *>(FindSection(File, EFI_SECTION_TE, &Size));
  if (Te == nullptr || Size < sizeof(EFI_TE_IMAGE_HEADER) ||
      Te->Signature != EFI_TE_IMAGE_HEADER_SIGNATURE || Te->Machine != IMAGE_FILE_MACHINE_I386) {
    ConsolePrint("# PEIM %g %w: refused: no IA-32 TE image\n", &File->Name, Name);
    return false;
  }
  const UINT32 TeAddress = reinterpret_cast<UINT32>(Te);
  const UINT32 RunBase = TeAddress + sizeof(EFI_TE_IMAGE_HEADER) - Te->StrippedSize;
  if (Te->ImageBase != RunBase) {
    ConsolePrint(
        "# PEIM %g %w: refused: its TE image lies at 0x%08x, so its image base would be 0x%08x, "
        "but it was linked for image base 0x%08x (TE header at 0x%08x)\n",
        &File->Name, Name, TeAddress, RunBase, static_cast<UINT32>(Te->ImageBase),
        static_cast<UINT32>(Te->ImageBase) + Te->StrippedSize - sizeof(EFI_TE_IMAGE_HEADER));
    return false;
  }
  const UINT32 Entry = RunBase + Te->AddressOfEntryPoint;
  if (Entry < TeAddress + sizeof(EFI_TE_IMAGE_HEADER) || Entry >= TeAddress + Size) {
    ConsolePrint("# PEIM %g %w: refused: its entry point 0x%08x lies outside the image\n",
                 &File->Name, Name, Entry);
    return false;
  }
  ConsolePrint("# PEIM %g %w: TE image at 0x%08x, entry point 0x%08x\n", &File->Name, Name,
               TeAddress, Entry);
  auto EntryPoint = reinterpret_cast<EFI_PEIM_ENTRY_POINT>(Entry);
  // The file handle a PEIM is given is its file's header.
  const EFI_STATUS Status =
      EntryPoint(const_cast<EFI_FFS_FILE_HEADER *>(File), &Platform()->PeiServices);
  ConsolePrint("# PEIM %g %w: returned %r\n", &File->Name, Name, Status);
  return Status == EFI_SUCCESS;
}

// The files of the map's FFS2 volumes, one after the other.
class FileWalk {
 public:
  explicit FileWalk(const FLASH_MAP *Map) : Map_(Map) { Advance(); }
  const EFI_FFS_FILE_HEADER *File() const { return File_; }
  void Next() {
    File_ = NextFile(&Map_->Volumes[Volume_], File_);
    if (File_ == nullptr) {
      Volume_++;
      Advance();
    }
  }

 private:
  // The first file from volume Volume_ on.
  void Advance() {
    for (; Volume_ < Map_->Count; Volume_++) {
      if (Map_->HoldsFiles[Volume_] &&
          (File_ = NextFile(&Map_->Volumes[Volume_], nullptr)) != nullptr) {
        return;
      }
    }
    File_ = nullptr;
  }

  const FLASH_MAP *Map_;
  UINT32 Volume_ = 0;
  const EFI_FFS_FILE_HEADER *File_ = nullptr;
};

}  // namespace

bool DispatchPeims(const FLASH_MAP *Map) {
  PEIM_STATE States[DISPATCH_FILES_MAX] = {};
  bool AllSucceeded = true;
  UINTN Files = 0;
  for (FileWalk Walk(Map); Walk.File() != nullptr; Walk.Next()) {
    Files++;
  }
  if (Files > DISPATCH_FILES_MAX) {
    ConsolePrint("# flash: %u files, more than the %u this dispatcher keeps track of\n", Files,
                 DISPATCH_FILES_MAX);
    return false;
  }

  for (bool Dispatched = true; Dispatched;) {
    Dispatched = false;
    UINTN Index = 0;
    for (FileWalk Walk(Map); Walk.File() != nullptr && !Dispatched; Walk.Next(), Index++) {
      const EFI_FFS_FILE_HEADER *File = Walk.File();
      if (File->Type != EFI_FV_FILETYPE_PEIM || States[Index] != PeimPending) {
        continue;
      }
      CHAR16 Name[NAME_MAX];
      PeimName(File, Name);
      const char *Fault = nullptr;
      switch (DependencyHolds(File, &Fault)) {
        case DepexFalse:
          continue;
        case DepexMalformed:
          ConsolePrint("# PEIM %g %w: refused: its dependency expression is malformed: %s\n",
                       &File->Name, Name, Fault);
          States[Index] = PeimDone;
          AllSucceeded = false;
          continue;
        case DepexTrue:
          break;
      }
      States[Index] = PeimDone;
      if (!RunPeim(File, Name)) {
        AllSucceeded = false;
      }
      Dispatched = true;
    }
  }

  UINTN Index = 0;
  for (FileWalk Walk(Map); Walk.File() != nullptr; Walk.Next(), Index++) {
    const EFI_FFS_FILE_HEADER *File = Walk.File();
    if (File->Type == EFI_FV_FILETYPE_PEIM && States[Index] == PeimPending) {
      CHAR16 Name[NAME_MAX];
      PeimName(File, Name);
      ConsolePrint("# PEIM %g %w: not dispatched: its dependency expression never held\n",
                   &File->Name, Name);
      AllSucceeded = false;
    }
  }
  return AllSucceeded;
}
