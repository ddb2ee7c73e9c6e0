/*
 * A PEIM that does one wrong thing, chosen when it is built, for the tests
 * of how the platform ends a boot that goes wrong inside a PEIM:
 *   FAULT_DIVIDE_ERROR        divides by zero (exception 0)
 *   FAULT_UNPROVIDED_SERVICE  calls PEI service slot 9, which the platform
 *                             does not provide
 * Neither returns.
 */
typedef unsigned int UINT32;
typedef UINT32 EFI_STATUS;
typedef struct EFI_PEI_SERVICES EFI_PEI_SERVICES;
typedef EFI_STATUS(__cdecl *SERVICE)(const EFI_PEI_SERVICES **PeiServices);

/* The services table as an array of 32-bit words: 6 of header, then the slots. */
#define SLOT(Services, Index) (((const SERVICE *)(Services))[6 + (Index)])

EFI_STATUS __cdecl FaultEntryPoint(const void *FileHandle, const EFI_PEI_SERVICES **PeiServices) {
  (void)FileHandle;
#if defined(FAULT_DIVIDE_ERROR)
  (void)PeiServices;
  __asm__ volatile("divl %0" : : "r"(0u), "a"(1u), "d"(0u));
#elif defined(FAULT_UNPROVIDED_SERVICE)
  SLOT(*PeiServices, 9)(PeiServices);
#else
#error "choose a fault"
#endif
  return 0;
}
