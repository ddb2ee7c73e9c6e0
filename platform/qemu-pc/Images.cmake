# The QEMU PC platform's images, made by the firmware project
# (Kiv/CMakeLists.txt, with KIV_TEST_IMAGES) into platform/qemu-pc/ of the
# host build, where the ROMs are put together:
#   platform.elf, .map, .bin  the platform's flat image (reset code, PEI
#                             Foundation, dispatcher) for the top of the ROM
#   VariableCheck.efi, .te    the generic caller PEIM, for a ROM of one's own
#   QemuFaultDivideError.efi, QemuFaultUnprovidedService.efi
#                             the fault PEIMs that take the caller's place
# The sample ROM's caller PEIM is the sample caller (samples/caller/
# Caller.cmake). The PEIMs are linked as any PEIM is, so that mkte can
# rebase each to wherever it lands in a volume.
include(${KIV_SOURCE_ROOT}/platform/qemu-pc/Layout.cmake)

set(QEMU_PC_SRC ${KIV_SOURCE_ROOT}/platform/qemu-pc)
set(QEMU_PC_OUT ${KIV_TEST_IMAGE_DIR}/platform/qemu-pc)

# --- The generic caller -----------------------------------------------------
# It prints through the platform's console code. Its checks keep up to 64
# names and 2 KiB of data on the stack: no stack probes (there is no
# __chkstk), the frame well within what PEIMs are given.
kiv_add_te_image(VariableCheck
  SOURCES ${QEMU_PC_SRC}/VariableCheck.cpp ${QEMU_PC_SRC}/DebugConsole.cpp
          ${QEMU_PC_SRC}/Memory.cpp
  ADDRESS ${QEMU_PC_CHECK_XIP_ADDRESS}
  ENTRY VariableCheckEntryPoint
  INCLUDE_DIRECTORIES ${KIV_SOURCE_ROOT}/include ${QEMU_PC_SRC}
  COMPILE_OPTIONS -mno-stack-arg-probe
  OUTPUT_DIRECTORY ${QEMU_PC_OUT})

# --- The fault PEIMs --------------------------------------------------------
# kiv_add_te_image also writes a TE image for the nominal address given
# here; the ROMs take the PE32 and rebase it. The fault PEIMs hold no
# address that a move would change: the linker gives them no relocations,
# and a move has nothing to apply.
foreach(fault DivideError:DIVIDE_ERROR UnprovidedService:UNPROVIDED_SERVICE)
  string(REPLACE ":" ";" fault ${fault})
  list(GET fault 0 name)
  list(GET fault 1 choice)
  kiv_add_te_image(QemuFault${name}
    SOURCES ${QEMU_PC_SRC}/tests/FaultPeim.c
    ADDRESS ${QEMU_PC_BOOT_VOLUME_BASE}
    ENTRY FaultEntryPoint
    INCLUDE_DIRECTORIES ${KIV_SOURCE_ROOT}/include
    COMPILE_OPTIONS -std=c99 -pedantic-errors -DFAULT_${choice}
    OUTPUT_DIRECTORY ${QEMU_PC_OUT})
endforeach()

# --- The platform's flat image ----------------------------------------------
# Freestanding 32-bit code for an ELF link: no FPU, MMX or SSE instructions
# (PEIMs keep their data in MMX registers), a stack aligned as PEIMs leave it
# (4 bytes), no writable data (the linker script refuses it), and address 0
# an address like any other (the platform puts a trap there). It is no PE
# image: ld.lld links it with Platform.ld, at the addresses the reset vector
# and the ROM's layout fix, and llvm-objcopy makes the flat bytes.
enable_language(ASM)
set(CMAKE_ASM_FLAGS "")
foreach(config DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
  set(CMAKE_ASM_FLAGS_${config} "")
endforeach()
find_program(QEMU_PC_LD_LLD NAMES ld.lld ld.lld-14 REQUIRED)
find_program(QEMU_PC_OBJCOPY NAMES llvm-objcopy llvm-objcopy-14 REQUIRED)

set(sources
  Reset.S InterruptEntry.S Idt.cpp DebugAgent.cpp DebugConsole.cpp FwCfg.cpp BootChoices.cpp
  PeiServices.cpp HobList.cpp FlashAreaService.cpp FirmwareVolume.cpp FlashMap.cpp Depex.cpp
  Dispatcher.cpp EndOfPei.cpp EndReport.cpp PlatformMain.cpp Memory.cpp)
list(TRANSFORM sources PREPEND ${QEMU_PC_SRC}/)
add_library(qemu_pc_platform_objects OBJECT ${sources})
target_include_directories(qemu_pc_platform_objects PRIVATE ${QEMU_PC_SRC} ${KIV_SOURCE_ROOT}/include)
# The one base the platform knows: its own volume's, the top of the ROM.
target_compile_definitions(qemu_pc_platform_objects PRIVATE
  QEMU_PC_PLATFORM_VOLUME_BASE=${QEMU_PC_PLATFORM_VOLUME_BASE})
target_compile_options(qemu_pc_platform_objects PRIVATE
  --target=i686-unknown-none-elf -ffreestanding -fno-pic -fno-pie
  -fno-stack-protector -fno-asynchronous-unwind-tables -fno-delete-null-pointer-checks
  -mno-sse -mno-mmx -mno-80387 -mstack-alignment=4
  -Os -ffunction-sections -fdata-sections -Wall -Wextra -Werror
  -ffile-prefix-map=${KIV_SOURCE_ROOT}/=
  $<$<COMPILE_LANGUAGE:CXX>:-std=c++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics>)

# The image runs up to 4 GiB, but its last section stops short of it (the
# linker refuses a section that ends there): the flat bytes are padded to
# the top, so that they fill the platform volume's top file to its end.
configure_file(${QEMU_PC_SRC}/Platform.ld.in ${CMAKE_CURRENT_BINARY_DIR}/qemu-pc/Platform.ld @ONLY)
math(EXPR platform_bytes "0x100000000 - ${QEMU_PC_PLATFORM_CODE_BASE}")
add_custom_command(
  OUTPUT ${QEMU_PC_OUT}/platform.bin ${QEMU_PC_OUT}/platform.elf ${QEMU_PC_OUT}/platform.map
  COMMAND ${QEMU_PC_LD_LLD} -T ${CMAKE_CURRENT_BINARY_DIR}/qemu-pc/Platform.ld --gc-sections
          -e ResetVector -Map=${QEMU_PC_OUT}/platform.map -o ${QEMU_PC_OUT}/platform.elf
          $<TARGET_OBJECTS:qemu_pc_platform_objects>
  COMMAND ${QEMU_PC_OBJCOPY} -O binary ${QEMU_PC_OUT}/platform.elf ${QEMU_PC_OUT}/platform.bin
  COMMAND truncate -s ${platform_bytes} ${QEMU_PC_OUT}/platform.bin
  DEPENDS $<TARGET_OBJECTS:qemu_pc_platform_objects> ${CMAKE_CURRENT_BINARY_DIR}/qemu-pc/Platform.ld
  COMMENT "Linking the QEMU platform at ${QEMU_PC_PLATFORM_CODE_BASE}"
  COMMAND_EXPAND_LISTS
  VERBATIM)
add_custom_target(qemu_pc_platform ALL DEPENDS ${QEMU_PC_OUT}/platform.bin)
