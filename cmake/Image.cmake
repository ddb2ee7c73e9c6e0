# The firmware images: the module and, unless KIV_IMAGE_ONLY, the images the
# host tests load. They are their own CMake project (Kiv/CMakeLists.txt),
# built with the i686 toolchain (cmake/toolchain-i686-pe.cmake) and made by
# kiv_add_te_image (cmake/TeImage.cmake). That project is configured in
# build/image/, which holds its compile_commands.json, and built as the
# target `image` of this one, after mkte, which converts and checks every
# image: no unfit image can leave the build. Its build runs on every build
# here, so a change to any image source is picked up.
#
# The module lands at the top of this build tree: VariablePei.efi (the PE32
# image), .map (the linker's map), .te (the image) and .ffs (the PEIM file,
# with the flash address it must start at printed by the build). It is built
# for KIV_BUILD_TARGET: DEBUG (the default) with the assertion channel,
# RELEASE without it. Unless KIV_IMAGE_ONLY, the other build target's module
# is built too, for the tests, with the same file names in build/release/
# (or build/debug/); KIV_TE_DEBUG, KIV_TE_RELEASE and their maps name both.

# Name GUID of the module's firmware file.
set(KIV_FFS_GUID "13A120D0-22B2-4779-9329-115D03329127" CACHE STRING
    "Name GUID of build/VariablePei.ffs")

include(${CMAKE_CURRENT_LIST_DIR}/Settings.cmake)

set(KIV_BUILD_TARGET "DEBUG" CACHE STRING
    "The module's build target: DEBUG (with the assertion channel) or RELEASE (without)")
set_property(CACHE KIV_BUILD_TARGET PROPERTY STRINGS DEBUG RELEASE)
if(NOT KIV_BUILD_TARGET MATCHES "^(DEBUG|RELEASE)$")
  message(FATAL_ERROR "KIV_BUILD_TARGET is '${KIV_BUILD_TARGET}': give DEBUG or RELEASE "
                      "(for example -DKIV_BUILD_TARGET=RELEASE)")
endif()

set(KIV_PE ${CMAKE_BINARY_DIR}/VariablePei.efi)
set(KIV_MAP ${CMAKE_BINARY_DIR}/VariablePei.map)
set(KIV_TE ${CMAKE_BINARY_DIR}/VariablePei.te)
set(KIV_FFS ${CMAKE_BINARY_DIR}/VariablePei.ffs)
set(KIV_IMAGE_BINARY_DIR ${CMAKE_BINARY_DIR}/image)

if(KIV_IMAGE_ONLY)
  set(KIV_TEST_IMAGES OFF)
else()
  set(KIV_TEST_IMAGES ON)
endif()

if(KIV_BUILD_TARGET STREQUAL "DEBUG")
  set(KIV_OTHER_IMAGE_DIR ${CMAKE_BINARY_DIR}/release)
  set(KIV_TE_DEBUG ${KIV_TE})
  set(KIV_MAP_DEBUG ${KIV_MAP})
  set(KIV_TE_RELEASE ${KIV_OTHER_IMAGE_DIR}/VariablePei.te)
  set(KIV_MAP_RELEASE ${KIV_OTHER_IMAGE_DIR}/VariablePei.map)
else()
  set(KIV_OTHER_IMAGE_DIR ${CMAKE_BINARY_DIR}/debug)
  set(KIV_TE_DEBUG ${KIV_OTHER_IMAGE_DIR}/VariablePei.te)
  set(KIV_MAP_DEBUG ${KIV_OTHER_IMAGE_DIR}/VariablePei.map)
  set(KIV_TE_RELEASE ${KIV_TE})
  set(KIV_MAP_RELEASE ${KIV_MAP})
endif()
set(image_byproducts ${KIV_PE} ${KIV_MAP} ${KIV_TE} ${KIV_FFS})
if(KIV_TEST_IMAGES)
  foreach(suffix efi map te ffs)
    list(APPEND image_byproducts ${KIV_OTHER_IMAGE_DIR}/VariablePei.${suffix})
  endforeach()
endif()

include(ExternalProject)
ExternalProject_Add(image
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/Kiv
  BINARY_DIR ${KIV_IMAGE_BINARY_DIR}
  PREFIX ${KIV_IMAGE_BINARY_DIR}-prefix
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/toolchain-i686-pe.cmake
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
    -DKIV_MKTE=$<TARGET_FILE:mkte>
    -DKIV_XIP_ADDRESS=${KIV_XIP_ADDRESS}
    -DKIV_FFS_GUID=${KIV_FFS_GUID}
    -DKIV_IMAGE_OUTPUT_DIR=${CMAKE_BINARY_DIR}
    -DKIV_BUILD_TARGET=${KIV_BUILD_TARGET}
    -DKIV_OTHER_IMAGE_DIR=${KIV_OTHER_IMAGE_DIR}
    -DKIV_TEST_IMAGES=${KIV_TEST_IMAGES}
    -DKIV_TEST_IMAGE_DIR=${CMAKE_BINARY_DIR}
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${image_byproducts}
  INSTALL_COMMAND ""
  DEPENDS mkte)

# No path of the build machine may land in the image (the sources' paths are
# mapped to repository-relative ones for anything the compiler records).
add_test(NAME image_holds_no_build_paths
  COMMAND sh -c "for f in \"$2\" \"$3\"; do
                   if grep -aqF -e \"$0\" -e \"$1\" \"$f\"; then
                     echo \"$f holds a path of this machine\"; exit 1
                   fi
                 done" ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${KIV_TE} ${KIV_FFS})

# The RELEASE module carries no assertion channel: its map names none of the
# routines that raise int 0x21 and int3, which the DEBUG module's map names.
if(KIV_TEST_IMAGES)
  add_test(NAME release_image_has_no_assertion_channel
    COMMAND sh -c "for symbol in _ReportAssert _DebugServiceTrap; do
                     grep -q \" $symbol \" \"$0\" || { echo \"$0 lacks $symbol\"; exit 1; }
                     if grep -q \" $symbol \" \"$1\"; then echo \"$1 holds $symbol\"; exit 1; fi
                   done" ${KIV_MAP_DEBUG} ${KIV_MAP_RELEASE})
endif()
