/* From reset to PlatformMain. The processor starts in 16-bit real mode at
   0xFFFFFFF0, its code segment based at 0xFFFF0000, so the code up to the
   switch lies in the ROM's top 64 KiB and addresses its data by offsets
   from that base. It loads a flat GDT, enters 32-bit protected mode, loads
   the data segments, sets the stack, checks the processor, readies the FPU
   for MMX (EM clear, MP set, TS clear, then fninit) and calls PlatformMain,
   which never returns. Interrupts stay disabled throughout.

   The processor check comes before any compiled code: the platform and the
   PEIMs are built for i686, whose code holds CMOV, and the variable module
   keeps the PEI services pointer in MM7. So the processor must be a
   P6-class one with CMOV and MMX (a Pentium II or later), and only CPUID
   tells: TCG runs MMX instructions whatever the feature bit says, and a
   missing CMOV faults before any console line. A processor without CPUID,
   or without either feature, gets one console line naming what it lacks,
   and the boot ends with failure. */

#include "MemoryMap.h"

#define CS_BASE_AT_RESET 0xFFFF0000
#define CODE_SELECTOR 0x08
#define DATA_SELECTOR 0x10
#define CR0_PE 0x00000001
#define CR0_MP 0x00000002
#define CR0_EM 0x00000004
#define CR0_TS 0x00000008
#define EFLAGS_ID 0x00200000
#define CPUID_FEATURES 1
#define CPUID_EDX_CMOV 0x00008000 /* bit 15 */
#define CPUID_EDX_MMX 0x00800000  /* bit 23 */
#define DEBUG_CONSOLE_PORT 0x402
#define DEBUG_EXIT_PORT 0xF4
#define DEBUG_EXIT_FAILURE 0x11

  .section .reset16, "ax"
  .code16
ResetEntry:
  cli
  cld
  lgdtl %cs:(GdtDescriptor - CS_BASE_AT_RESET)
  movl %cr0, %eax
  orl $CR0_PE, %eax
  movl %eax, %cr0
  ljmpl $CODE_SELECTOR, $ProtectedModeEntry

/* Flat 4 GiB code and data segments. Their accessed bits are set already,
   since the processor could not set them in ROM. */
  .p2align 3
Gdt:
  .quad 0
  .quad 0x00CF9B000000FFFF  /* 0x08: code, base 0, limit 4 GiB, 32-bit, readable */
  .quad 0x00CF93000000FFFF  /* 0x10: data, base 0, limit 4 GiB, writable */
GdtEnd:
GdtDescriptor:
  .word GdtEnd - Gdt - 1
  .long Gdt

  .text
  .code32
ProtectedModeEntry:
  movw $DATA_SELECTOR, %ax
  movw %ax, %ds
  movw %ax, %es
  movw %ax, %ss
  movw %ax, %fs
  movw %ax, %gs
  movl $PLATFORM_STACK_TOP, %esp
  call CheckProcessor
  movl %cr0, %eax
  andl $~(CR0_EM | CR0_TS), %eax
  orl $CR0_MP, %eax
  movl %eax, %cr0
  fninit
  /* From here on nothing of the platform touches the FPU or MMX state:
     PEIMs keep data in it for the whole phase. */
  call PlatformMain
1:
  hlt
  jmp 1b

/* Returns when the processor has CPUID, CMOV and MMX; otherwise prints what
   it lacks and ends the boot with failure. Uses only 386 instructions. */
CheckProcessor:
  /* CPUID exists when the EFLAGS ID bit can be changed. */
  pushfl
  popl %eax
  movl %eax, %ecx
  xorl $EFLAGS_ID, %eax
  pushl %eax
  popfl
  pushfl
  popl %eax
  pushl %ecx
  popfl
  xorl %ecx, %eax
  movl $NoCpuidText, %esi
  testl $EFLAGS_ID, %eax
  jz ProcessorRefused
  xorl %eax, %eax
  cpuid
  xorl %edx, %edx
  cmpl $CPUID_FEATURES, %eax
  jb 1f
  movl $CPUID_FEATURES, %eax
  cpuid
1:
  andl $(CPUID_EDX_CMOV | CPUID_EDX_MMX), %edx
  cmpl $(CPUID_EDX_CMOV | CPUID_EDX_MMX), %edx
  jne 2f
  ret
2:
  movl $LacksBothText, %esi
  testl %edx, %edx
  jz ProcessorRefused
  movl $LacksCmovText, %esi
  testl $CPUID_EDX_CMOV, %edx
  jz ProcessorRefused
  movl $LacksMmxText, %esi
ProcessorRefused:
  movw $DEBUG_CONSOLE_PORT, %dx
  movl $RefusedText, %edi
  call PutText
  movl %esi, %edi
  call PutText
  movl $NeedsText, %edi
  call PutText
  movb $DEBUG_EXIT_FAILURE, %al
  outb %al, $DEBUG_EXIT_PORT
3:
  cli
  hlt
  jmp 3b

/* Writes the NUL-terminated text at EDI to the port in DX. */
PutText:
  movb (%edi), %al
  testb %al, %al
  jz 4f
  outb %al, %dx
  incl %edi
  jmp PutText
4:
  ret

  .section .rodata
RefusedText:
  .asciz "# qemu-pc: this processor "
NoCpuidText:
  .asciz "has no CPUID instruction (the EFLAGS ID bit does not change)"
LacksBothText:
  .asciz "lacks CMOV and MMX (CPUID leaf 1, EDX bits 15 and 23)"
LacksCmovText:
  .asciz "lacks CMOV (CPUID leaf 1, EDX bit 15)"
LacksMmxText:
  .asciz "lacks MMX (CPUID leaf 1, EDX bit 23)"
NeedsText:
  .asciz ": the platform and the variable module need a P6-class processor with CMOV and MMX, a Pentium II or later\n"

/* The reset vector: 16 bytes at 0xFFFFFFF0. */
  .section .resetvector, "ax"
  .code16
  .global ResetVector
ResetVector:
  jmp ResetEntry
