# Builds Kiv/ into build/VariablePei.te: freestanding i686 objects, linked by
# lld-link at the address that makes the image run in place, then converted and
# checked by mkte. mkte refuses any unfit image, so none can leave the build.
# mkte also wraps the TE image into build/VariablePei.ffs, the PEIM file an
# integrator puts in a firmware volume, and prints the flash address the file
# must start at for the TE image to land at KIV_XIP_ADDRESS.

# Name GUID of the module's firmware file.
set(KIV_FFS_GUID "13A120D0-22B2-4779-9329-115D03329127" CACHE STRING
    "Name GUID of build/VariablePei.ffs")

find_program(KIV_CLANG NAMES clang++ clang++-14 REQUIRED)
find_program(KIV_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)

# lld-link puts the section table 0x170 bytes into a PE32 file; the TE header
# (40 bytes) replaces everything before it, so RVA 0 lies at XIP + 40 - 0x170.
set(KIV_PE_STRIPPED_SIZE 0x170)
math(EXPR KIV_LINK_BASE "${KIV_XIP_ADDRESS} + 40 - ${KIV_PE_STRIPPED_SIZE}"
     OUTPUT_FORMAT HEXADECIMAL)

file(GLOB_RECURSE KIV_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Kiv/*.cpp)
file(GLOB_RECURSE KIV_HEADERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Kiv/*.h)

set(KIV_IMAGE_CXXFLAGS
  --target=i686-pc-windows-msvc -std=c++20
  -ffreestanding -fno-exceptions -fno-rtti -fno-stack-protector
  -fno-threadsafe-statics -fno-asynchronous-unwind-tables
  -ffunction-sections -fdata-sections
  -mno-sse -mno-mmx -Oz -flto
  -Wall -Wextra -Werror
  -I${CMAKE_SOURCE_DIR}/Kiv/Foundation/Include
  -I${CMAKE_SOURCE_DIR}/Kiv/Foundation/Library/KivIIGlueLib
  -I${CMAKE_SOURCE_DIR}/Kiv/Sample/Universal/Variable/Pei)

# The CRC-32 loop runs over every store on every lookup: it is compiled for
# speed, the rest for size. The whole image is optimised at link time, which
# lets the linker give internal calls register arguments and drop what no
# entry reaches.
set(KIV_SPEED_SOURCES ${CMAKE_SOURCE_DIR}/Kiv/Sample/Universal/Variable/Pei/VariableCrc32.cpp)
set(KIV_SPEED_FLAGS -O2)

set(KIV_OBJECTS)
foreach(src ${KIV_SOURCES})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
  string(REGEX REPLACE "\\.cpp$" ".obj" obj ${rel})
  set(obj ${CMAKE_BINARY_DIR}/image-obj/${obj})
  get_filename_component(objdir ${obj} DIRECTORY)
  set(extra)
  if(src IN_LIST KIV_SPEED_SOURCES)
    set(extra ${KIV_SPEED_FLAGS})
  endif()
  # Compiled from the repository root with a relative path, so that nothing
  # of the build machine's paths ends up in the image.
  add_custom_command(
    OUTPUT ${obj}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${objdir}
    COMMAND ${KIV_CLANG} ${KIV_IMAGE_CXXFLAGS} ${extra} -c ${rel} -o ${obj}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    DEPENDS ${src} ${KIV_HEADERS}
    COMMENT "Compiling ${rel} for the image"
    VERBATIM)
  list(APPEND KIV_OBJECTS ${obj})
endforeach()

set(KIV_PE ${CMAKE_BINARY_DIR}/VariablePei.efi)
set(KIV_MAP ${CMAKE_BINARY_DIR}/VariablePei.map)
set(KIV_TE ${CMAKE_BINARY_DIR}/VariablePei.te)
set(KIV_FFS ${CMAKE_BINARY_DIR}/VariablePei.ffs)
set(KIV_CHECK_PE ${CMAKE_BINARY_DIR}/image-obj/writable-check.efi)
set(KIV_CHECK_TE ${CMAKE_BINARY_DIR}/image-obj/writable-check.te)

# The constants join the code in one section, so that the image pays for one
# section header and no padding between sections; 4-byte alignment is all
# IA-32 code and these constants need. The link's code generation does not
# pad loops, and lays out each function's blocks by the layout that scores
# branch distance (on this code it makes more jumps short). The order file
# names the functions placed first.
set(KIV_ORDER_FILE ${CMAKE_SOURCE_DIR}/cmake/ImageOrder.txt)
set(KIV_LINK_FLAGS /nologo /subsystem:efi_boot_service_driver
    /entry:PeimEntryPoint /nodefaultlib /driver /opt:ref /fixed
    /mllvm:-align-loops=1 /mllvm:-enable-ext-tsp-block-placement
    /filealign:4 /align:4 /merge:.rdata=.text
    /order:@${KIV_ORDER_FILE} /base:${KIV_LINK_BASE})

# First a check link that keeps .data (and the .bss the linker folds into
# it) apart: mkte refuses it if anything in it is writable. Only then may the
# image fold its empty .data into .text as well, which spares the header room
# the linker would otherwise keep for it.
add_custom_command(
  OUTPUT ${KIV_CHECK_TE}
  COMMAND ${KIV_LLD_LINK} ${KIV_LINK_FLAGS} /out:${KIV_CHECK_PE} ${KIV_OBJECTS}
  # Its summary would only repeat the image's; a refusal still shows on stderr.
  COMMAND sh -c "\"$0\" --address ${KIV_XIP_ADDRESS} -o \"$1\" \"$2\" > /dev/null"
          $<TARGET_FILE:mkte> ${KIV_CHECK_TE} ${KIV_CHECK_PE}
  DEPENDS ${KIV_OBJECTS} ${KIV_ORDER_FILE} mkte
  COMMENT "Checking that nothing in the image is writable"
  VERBATIM)

add_custom_command(
  OUTPUT ${KIV_PE} ${KIV_MAP}
  COMMAND ${KIV_LLD_LINK} ${KIV_LINK_FLAGS} /merge:.data=.text
          /map:${KIV_MAP} /out:${KIV_PE} ${KIV_OBJECTS}
  DEPENDS ${KIV_OBJECTS} ${KIV_ORDER_FILE} ${KIV_CHECK_TE}
  COMMENT "Linking VariablePei.efi at ${KIV_LINK_BASE}"
  VERBATIM)

add_custom_command(
  OUTPUT ${KIV_TE} ${KIV_FFS}
  COMMAND mkte --address ${KIV_XIP_ADDRESS} -o ${KIV_TE}
          --ffs ${KIV_FFS} --guid ${KIV_FFS_GUID} ${KIV_PE}
  DEPENDS ${KIV_PE} mkte
  COMMENT "Converting and checking VariablePei.te, wrapping it into VariablePei.ffs"
  VERBATIM)

add_custom_target(image ALL DEPENDS ${KIV_TE} ${KIV_FFS})
