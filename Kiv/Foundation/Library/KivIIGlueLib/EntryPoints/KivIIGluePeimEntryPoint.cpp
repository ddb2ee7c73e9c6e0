// The module's entry point, called once by the PEI Foundation at dispatch.
#include <KivIIGlueLib.h>

// The module's own start-up, run after the library constructor.
extern "C" EFI_STATUS EFIAPI VariableModuleInit(EFI_PEI_FILE_HANDLE FileHandle,
                                                const EFI_PEI_SERVICES **PeiServices);

static constexpr const CHAR8 *ENTRY_POINT_FILE = KIV_REPORT_FILE_ENTRY_POINT;

extern "C" EFI_STATUS EFIAPI PeimEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                            const EFI_PEI_SERVICES **PeiServices) {
  EFI_STATUS Status = InitServicesHolder(FileHandle, PeiServices);
  // Start-up goes on after a report: the module's services do not depend on
  // anything the constructor could fail to do.
  AssertNotError(Status, ENTRY_POINT_FILE, KIV_REPORT_LINE_CONSTRUCTOR);
  return VariableModuleInit(FileHandle, PeiServices);
}
