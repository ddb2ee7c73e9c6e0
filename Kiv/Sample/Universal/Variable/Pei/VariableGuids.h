// The GUIDs of the module's PPIs and HOBs, and of the reset request's vendor.
// gFlashAreaPpiGuid, the platform's flash-area service, is declared in
// KivFlashAreaPpi.h.
#pragma once

#include <KivTypes.h>

extern "C" {
extern const EFI_GUID gVarServicePpiGuid;          // VAR_SERVICE_PPI
extern const EFI_GUID gPeiReadOnlyVariablePpiGuid;  // EFI_PEI_READ_ONLY_VARIABLE_PPI
extern const EFI_GUID gHobVariableStoreGuid;       // the HOB variable store
extern const EFI_GUID gVarIndexCacheGuid;          // the index cache HOB
extern const EFI_GUID gResetRequestVarGuid;        // vendor of ResetNVRam
}
