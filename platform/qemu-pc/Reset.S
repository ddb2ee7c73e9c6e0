/* From reset to PlatformMain. The processor starts in 16-bit real mode at
   0xFFFFFFF0, its code segment based at 0xFFFF0000, so the code up to the
   switch lies in the ROM's top 64 KiB and addresses its data by offsets
   from that base. It loads a flat GDT, enters 32-bit protected mode, loads
   the data segments, sets the stack, readies the FPU for MMX (EM clear, MP
   set, TS clear, then fninit) and calls PlatformMain, which never returns.
   Interrupts stay disabled throughout. */

#include "MemoryMap.h"

#define CS_BASE_AT_RESET 0xFFFF0000
#define CODE_SELECTOR 0x08
#define DATA_SELECTOR 0x10
#define CR0_PE 0x00000001
#define CR0_MP 0x00000002
#define CR0_EM 0x00000004
#define CR0_TS 0x00000008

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

/* The reset vector: 16 bytes at 0xFFFFFFF0. */
  .section .resetvector, "ax"
  .code16
  .global ResetVector
ResetVector:
  jmp ResetEntry
