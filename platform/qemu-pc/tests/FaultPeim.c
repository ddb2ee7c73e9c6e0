/*
 * A PEIM that does one wrong thing, chosen when it is built, for the tests
 * of how the platform ends a boot that goes wrong inside a PEIM:
 *   FAULT_DIVIDE_ERROR        divides by zero (exception 0)
 *   FAULT_UNPROVIDED_SERVICE  calls the PEI service FfsFindNextFile (slot
 *                             9), which the platform does not provide
 * Neither returns. It takes the sample caller's place in the boot volume
 * but calls nothing of the variable module: a fault of its own is all it
 * is for.
 */
#include <KivPeiServices.h>

EFI_STATUS EFIAPI FaultEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                  const EFI_PEI_SERVICES **PeiServices) {
  (VOID) FileHandle;
#if defined(FAULT_DIVIDE_ERROR)
  (VOID) PeiServices;
  __asm__ volatile("divl %0" : : "r"(0u), "a"(1u), "d"(0u));
#elif defined(FAULT_UNPROVIDED_SERVICE)
  (*PeiServices)->FfsFindNextFile(PeiServices);
#else
#error "choose a fault"
#endif
  return EFI_SUCCESS;
}
