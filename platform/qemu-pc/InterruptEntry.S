/* Entry stubs of the interrupt descriptor table. Each pushes a zero where
   the processor pushes no error code, then its vector, and joins the common
   entry, which saves the registers, calls HandleInterrupt with the frame
   (INTERRUPT_FRAME in Idt.h) and returns with whatever EAX the handler left
   in the frame. */

  .text
  .code32

.macro ENTRY vector, error_code
InterruptEntry\vector:
  .if \error_code == 0
  pushl $0
  .endif
  pushl $\vector
  jmp CommonEntry
.endm

  ENTRY 0, 0
  ENTRY 1, 0
  ENTRY 2, 0
  ENTRY 3, 0
  ENTRY 4, 0
  ENTRY 5, 0
  ENTRY 6, 0
  ENTRY 7, 0
  ENTRY 8, 1
  ENTRY 9, 0
  ENTRY 10, 1
  ENTRY 11, 1
  ENTRY 12, 1
  ENTRY 13, 1
  ENTRY 14, 1
  ENTRY 15, 0
  ENTRY 16, 0
  ENTRY 17, 1
  ENTRY 18, 0
  ENTRY 19, 0
  ENTRY 20, 0
  ENTRY 21, 1
  ENTRY 22, 0
  ENTRY 23, 0
  ENTRY 24, 0
  ENTRY 25, 0
  ENTRY 26, 0
  ENTRY 27, 0
  ENTRY 28, 0
  ENTRY 29, 1
  ENTRY 30, 1
  ENTRY 31, 0
  ENTRY 0x21, 0

CommonEntry:
  pushal
  cld
  pushl %esp
  call HandleInterrupt
  addl $4, %esp
  popal
  addl $8, %esp
  iretl

/* The stubs' addresses by vector, 0 for a vector without one. */
  .section .rodata
  .p2align 2
  .global InterruptEntries
InterruptEntries:
  .irp vector, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
  .long InterruptEntry\vector
  .endr
  .long 0
  .long InterruptEntry0x21
