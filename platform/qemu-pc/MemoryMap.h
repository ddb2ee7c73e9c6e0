/* Where the platform keeps things in RAM. Plain defines: the reset code
   includes this too. RAM from 0 is usable at reset; the legacy video and
   BIOS window at 0xA0000-0xFFFFF is kept clear of. */
#pragma once

/* A ud2 instruction, so that a call through a null pointer faults at once. */
#define PLATFORM_NULL_TRAP 0x00000000
/* The platform's state (PLATFORM_STATE), set up by PlatformMain. */
#define PLATFORM_STATE_ADDRESS 0x00010000
/* The stack, shared with every PEIM; it grows down from the top. */
#define PLATFORM_STACK_BOTTOM 0x00020000
#define PLATFORM_STACK_TOP 0x00090000
/* The memory the HOB list starts at and may grow into. */
#define PLATFORM_HOB_MEMORY_BOTTOM 0x00100000
#define PLATFORM_HOB_MEMORY_TOP 0x00200000
