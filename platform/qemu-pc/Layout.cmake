# Where the QEMU PC ROMs put things, for both builds that need to know: the
# firmware project (Images.cmake: the platform's image, linked for its place,
# and the PEIMs) and the host project (CMakeLists.txt: the ROMs and their
# tests).
#
# The platform finds every volume below its own where it lies; only its own
# volume, the top one, has a fixed place: 64 KiB ending at 4 GiB, its top
# file the platform's image (linked at 0xFFFF1000), built as platform.fv.
#
# The sample ROM, rom.bin, 1 MiB ending at 4 GiB:
#   0xFFF00000  NV-data volume, 64 KiB: its body begins with the variable store
#   0xFFF70000  boot volume, 128 KiB: the caller PEIM, then the module (its TE
#               image at KIV_XIP_ADDRESS), pad files between as mkte needs them
#   0xFFFF0000  platform volume, 64 KiB: the volume top file, holding the
#               platform's image (linked at 0xFFFF1000) up to 4 GiB
set(QEMU_PC_ROM_SIZE 0x100000)
set(QEMU_PC_NV_VOLUME_BASE 0xFFF00000)
set(QEMU_PC_NV_VOLUME_SIZE 0x10000)
set(QEMU_PC_BOOT_VOLUME_BASE 0xFFF70000)
set(QEMU_PC_BOOT_VOLUME_SIZE 0x20000)
set(QEMU_PC_PLATFORM_VOLUME_BASE 0xFFFF0000)
set(QEMU_PC_PLATFORM_VOLUME_SIZE 0x10000)
set(QEMU_PC_PLATFORM_CODE_BASE 0xFFFF1000)
set(QEMU_PC_CALLER_GUID D396E45C-AB3F-4C3E-AA6C-F18082ADFF9E)
# The generic caller, VariableCheck.ffs: laid out for the first file of a
# volume at this base, where its TE image runs as built, and rebased by mkte
# from VariableCheck.efi wherever a ROM puts it.
set(QEMU_PC_CHECK_GUID 62C4DE0C-4C5F-4548-A007-0844ACD249A5)
set(QEMU_PC_CHECK_VOLUME_BASE 0xFFFC0000)
set(QEMU_PC_CHECK_XIP_ADDRESS 0xFFFC0000)
# A PPI that nothing installs, for the PEIM whose dependency never holds.
set(QEMU_PC_NEVER_INSTALLED_PPI B48862E3-3991-4213-A853-AA616C76DD94)
# The module's two PPIs, in the text form that the public header writes
# above each initialiser ("/* GUID */" on the line before its #define).
set(qemu_pc_public_headers ${CMAKE_CURRENT_LIST_DIR}/../../include)
function(qemu_pc_guid_of out macro)
  file(READ ${qemu_pc_public_headers}/KivVariablePpi.h header)
  set(hex "[0-9A-F]")
  if(NOT header MATCHES
     "/\\* (${hex}+-${hex}+-${hex}+-${hex}+-${hex}+) \\*/\n#define ${macro} ")
    message(FATAL_ERROR "include/KivVariablePpi.h gives no text form above ${macro}")
  endif()
  set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()
qemu_pc_guid_of(QEMU_PC_VAR_SERVICE_PPI KIV_VAR_SERVICE_PPI_GUID)
qemu_pc_guid_of(QEMU_PC_READ_ONLY_PPI KIV_READ_ONLY_VARIABLE_PPI_GUID)

# The sample ROMs keep the module's file where KIV_XIP_ADDRESS puts it, the
# image the build made ("pe32": null: not rebased, though it could be). The
# caller goes first in the boot volume and the module must fit before its
# end: a module address with less than 16 KiB of the volume on either side
# leaves the sample ROMs and their tests out of the build.
set(QEMU_PC_ROOM 0x4000)
math(EXPR qemu_pc_lowest "${QEMU_PC_BOOT_VOLUME_BASE} + ${QEMU_PC_ROOM}" OUTPUT_FORMAT HEXADECIMAL)
math(EXPR qemu_pc_highest "${QEMU_PC_BOOT_VOLUME_BASE} + ${QEMU_PC_BOOT_VOLUME_SIZE} - ${QEMU_PC_ROOM}"
     OUTPUT_FORMAT HEXADECIMAL)
if(KIV_XIP_ADDRESS LESS qemu_pc_lowest OR KIV_XIP_ADDRESS GREATER qemu_pc_highest)
  set(QEMU_PC_LEFT_OUT "KIV_XIP_ADDRESS ${KIV_XIP_ADDRESS} lies outside ${qemu_pc_lowest} to "
                       "${qemu_pc_highest}, the part of the QEMU ROM's boot volume that leaves room "
                       "for the caller before the module and for the module: the QEMU platform's "
                       "sample ROMs are left out of this build")
  string(JOIN "" QEMU_PC_LEFT_OUT ${QEMU_PC_LEFT_OUT})
else()
  set(QEMU_PC_LEFT_OUT "")
endif()
