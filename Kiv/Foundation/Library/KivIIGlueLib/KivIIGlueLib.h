// The library layer between the variable code and the platform: the
// services-pointer holder, the PEI service wrappers, HOB helpers, the
// assertion channel, and memory, GUID and string helpers. No other code
// touches the services table, the HOB list or the debug agent.
#pragma once

#include <KivTypes.h>

// The build target. A DEBUG image, the default, reports each condition
// that should never occur through the assertion channel; a RELEASE image
// (built with KIV_BUILD_TARGET_RELEASE defined) leaves the channel out, so
// that it never raises int 0x21 or int3, and takes the same paths
// otherwise: every caller of the channel goes on as it does after a report.
#ifdef KIV_BUILD_TARGET_RELEASE
#define KIV_ASSERTS_ENABLED 0
#else
#define KIV_ASSERTS_ENABLED 1
#endif
#include <PeiFoundation.h>
#include <KivVariableReports.h>
#include <BaseMemoryLib/BaseMemoryLib.h>
#include <PeiServicesLib/PeiServicesLib.h>

extern "C" {

// The library constructor: records the services pointer; always succeeds.
EFI_STATUS EFIAPI InitServicesHolder(EFI_PEI_FILE_HANDLE FileHandle,
                                     const EFI_PEI_SERVICES **PeiServices);

// The boot mode as the Foundation reports it; the status is not looked at.
UINT32 EFIAPI QueryBootMode();

// HOB search: the data of the first GUID HOB named Guid in the HOB list, or
// NULL when there is none or the list cannot be had.
VOID *EFIAPI FindFirstGuidHobData(const EFI_GUID *Guid);
// A new GUID HOB with DataLength bytes of data, not cleared; answers the
// address of the data, or NULL. The whole HOB's length must fit the 16-bit
// HobLength, so DataLength is at most 0xFFFF - 24: the callers pass
// constants, checked against that where they are defined.
VOID *EFIAPI CreateGuidHob(const EFI_GUID *Guid, UINTN DataLength);

// Assertion channel: reports go to the debug agent behind int 0x21; a
// non-error answer from the agent is followed by a breakpoint. A RELEASE
// image is built without it (KIV_ASSERTS_ENABLED below).
BOOLEAN EFIAPI AssertsEnabled();
#if KIV_ASSERTS_ENABLED
VOID EFIAPI ReportAssert(const CHAR8 *FileName, UINTN LineNumber, const CHAR8 *Description);
EFI_STATUS EFIAPI DebugServiceTrap(UINTN Service, UINTN A1, UINTN A2, UINTN A3, UINTN A4, UINTN A5);
VOID EFIAPI CpuBreak();
#endif

// The string helper; the memory helpers are in BaseMemoryLib.h.
INTN EFIAPI WideStrCmp(const CHAR16 *S1, const CHAR16 *S2);

}  // extern "C"

// Texts of the assertion reports (KivVariableReports.h).
inline constexpr const CHAR8 *ASSERT_TEXT_STATUS = KIV_REPORT_TEXT_STATUS;
inline constexpr const CHAR8 *ASSERT_TEXT_UNREACHABLE = KIV_REPORT_TEXT_UNREACHABLE;

// Reports Status through the assertion channel when it is an error.
__attribute__((always_inline)) inline VOID AssertNotError(EFI_STATUS Status, const CHAR8 *FileName,
                                                          UINTN LineNumber) {
#if KIV_ASSERTS_ENABLED
  if (AssertsEnabled() && EFI_ERROR(Status)) {
    ReportAssert(FileName, LineNumber, ASSERT_TEXT_STATUS);
  }
#else
  (VOID) Status;
  (VOID) FileName;
  (VOID) LineNumber;
#endif
}

// Reports that a path which should never be taken was taken.
__attribute__((always_inline)) inline VOID AssertUnreachable(const CHAR8 *FileName,
                                                             UINTN LineNumber) {
#if KIV_ASSERTS_ENABLED
  if (AssertsEnabled()) {
    ReportAssert(FileName, LineNumber, ASSERT_TEXT_UNREACHABLE);
  }
#else
  (VOID) FileName;
  (VOID) LineNumber;
#endif
}
