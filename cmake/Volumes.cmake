# The build's firmware volumes, made by mkte beside the module's files:
#
#   build/boot.fv  the boot volume at KIV_BOOT_FV_BASE (KIV_BOOT_FV_SIZE bytes),
#                  holding build/VariablePei.ffs
#   build/nv.fv    the NV-data volume at KIV_NV_FV_BASE (KIV_NV_FV_SIZE bytes),
#                  holding the sample store build/flash.bin from the volume's
#                  body on; not in an image-only build, which has no vss
#
# The settings are the top-level CMakeLists.txt's, checked with the others
# (cmake/Settings.cmake). Their defaults are the QEMU ROM's layout: the
# NV-data volume at 0xFFF00000 (64 KiB, its store at 0xFFF00048), the boot
# volume at 0xFFF70000 (128 KiB). The module's file goes where its TE image
# runs, at KIV_XIP_ADDRESS, so that the volume holds build/VariablePei.te
# byte for byte and its map names the image a boot from the volume runs:
# that address must lie in the boot volume.

set(KIV_BOOT_FV ${CMAKE_BINARY_DIR}/boot.fv)
set(KIV_NV_FV ${CMAKE_BINARY_DIR}/nv.fv)
# Rewritten only when it changes, so that the volume is not remade for nothing.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/boot.json CONTENT
  "{\"base\": \"${KIV_BOOT_FV_BASE}\", \"size\": \"${KIV_BOOT_FV_SIZE}\",\n \
\"files\": [{\"type\": \"ffs\", \"file\": \"VariablePei.ffs\", \"pe32\": null}]}\n"
  @ONLY)

add_custom_command(
  OUTPUT ${KIV_BOOT_FV}
  COMMAND mkte volume ${CMAKE_BINARY_DIR}/boot.json -o ${KIV_BOOT_FV}
  DEPENDS mkte ${CMAKE_BINARY_DIR}/boot.json ${KIV_FFS} ${KIV_PE}
  COMMENT "Building the boot volume ${KIV_BOOT_FV}"
  VERBATIM)
set(kiv_volumes ${KIV_BOOT_FV})

if(NOT KIV_IMAGE_ONLY)
  set(KIV_SAMPLE_FLASH ${CMAKE_BINARY_DIR}/flash.bin)
  add_custom_command(
    OUTPUT ${KIV_NV_FV}
    COMMAND mkte volume --nv-store ${KIV_SAMPLE_FLASH} --base ${KIV_NV_FV_BASE}
            --size ${KIV_NV_FV_SIZE} -o ${KIV_NV_FV}
    DEPENDS mkte ${KIV_SAMPLE_FLASH}
    COMMENT "Building the NV-data volume ${KIV_NV_FV} from the sample store"
    VERBATIM)
  list(APPEND kiv_volumes ${KIV_NV_FV})
endif()

add_custom_target(volumes ALL DEPENDS ${kiv_volumes})
add_dependencies(volumes image)
if(NOT KIV_IMAGE_ONLY)
  add_dependencies(volumes sample_flash)
  # The outside parser's test (host/mkte) reads these volumes too.
  target_compile_definitions(outside_parser_test PRIVATE
    KIV_BOOT_FV="${KIV_BOOT_FV}" KIV_BOOT_FV_BASE="${KIV_BOOT_FV_BASE}"
    KIV_NV_FV="${KIV_NV_FV}" KIV_NV_FV_BASE="${KIV_NV_FV_BASE}")
  add_dependencies(outside_parser_test volumes)
endif()
