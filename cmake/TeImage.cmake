# kiv_add_te_image: one PEIM as a TE image that runs in place from flash.
#
#   kiv_add_te_image(<name>
#     SOURCES <file>...              C and C++ sources, in link order
#     ADDRESS <address>              flash address of the TE header
#     ENTRY <symbol>                 the entry point's C name
#     [INCLUDE_DIRECTORIES <dir>...]
#     [COMPILE_OPTIONS <flag>...]    after the image flags below (a later -O wins)
#     [LINK_OPTIONS <flag>...]       lld-link flags after the link recipe below
#     [ALIGN <bytes>]                file and section alignment, default 32
#     [CHECK_WRITABLE]               a check link first; see below
#     [FFS_GUID <guid>]              also wrap the image as a PEIM firmware file
#     [OUTPUT_DIRECTORY <dir>]       default: the current binary directory
#     [OUTPUT_NAME <file name>])     default: <name>
#
# Writes <dir>/<file>.efi (the PE32 image) and <dir>/<file>.map, then
# <dir>/<file>.te, converted and checked by mkte, which refuses any image
# that cannot run in place at ADDRESS (relocations left, writable sections,
# imports); with FFS_GUID also <dir>/<file>.ffs. <file> is OUTPUT_NAME, so
# that two builds of one image can carry the same file names in two
# directories. The target <name> builds them all.
#
# CHECK_WRITABLE: a check link of the same objects keeps .data (and the .bss
# the linker folds into it) apart, and mkte refuses it if anything in it is
# writable. Only then does the image fold its empty .data into .text, which
# spares the section header the linker would otherwise keep for it.
#
# Needs the toolchain file (cmake/toolchain-i686-pe.cmake) and KIV_MKTE, the
# path of the mkte converter, which the top-level project builds.

# lld-link puts the section table 0x170 bytes into a PE32 file; the TE header
# (40 bytes) replaces everything before it, so RVA 0 lies at ADDRESS + 40 -
# 0x170, and a /fixed image is linked at that base. An image linked with its
# relocations carries a .reloc section, whose header the TE leaves out once
# mkte has applied them: 40 bytes more are stripped, and the image is linked
# at the base where it then runs, so that the TE made for ADDRESS needs no
# move. An image that holds no absolute address gets no .reloc section from
# the linker, and so a base 40 bytes off: its link runs through
# link-at-run-address.sh, which asks mkte for the base the linked image
# needs and links again there when it differs.
set(KIV_PE_STRIPPED_SIZE 0x170)
set(KIV_PE_RELOC_HEADER_SIZE 40)
set(KIV_TE_HEADER_SIZE 40)

# Where the sources lie. Their paths are written relative to it into
# anything the compiler records (file names of assertions, debug info), so
# that no path of the build machine ends up in an image.
get_filename_component(KIV_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

# Freestanding IA-32: no runtime library, no stack protector or unwind
# tables, no SSE or MMX state touched by the compiler's own code (the
# services pointer lives in MM7), warnings as errors. C++ without
# exceptions, RTTI or guarded statics, and without constructors or
# destructors of globals: no runtime would ever run them.
set(KIV_IMAGE_FLAGS
  --target=i686-pc-windows-msvc
  -ffreestanding -fno-stack-protector -fno-asynchronous-unwind-tables
  -mno-sse -mno-mmx -Os
  -Wall -Wextra -Werror
  -ffile-prefix-map=${KIV_SOURCE_ROOT}/=
  $<$<COMPILE_LANGUAGE:CXX>:-std=c++20>
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>
  $<$<COMPILE_LANGUAGE:CXX>:-fno-rtti>
  $<$<COMPILE_LANGUAGE:CXX>:-fno-threadsafe-statics>
  $<$<COMPILE_LANGUAGE:CXX>:-Wglobal-constructors>
  $<$<COMPILE_LANGUAGE:CXX>:-Wexit-time-destructors>)

function(kiv_add_te_image name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "CHECK_WRITABLE"
    "ADDRESS;ENTRY;ALIGN;FFS_GUID;OUTPUT_DIRECTORY;OUTPUT_NAME"
    "SOURCES;INCLUDE_DIRECTORIES;COMPILE_OPTIONS;LINK_OPTIONS")
  foreach(required SOURCES ADDRESS ENTRY)
    if(NOT arg_${required})
      message(FATAL_ERROR "kiv_add_te_image(${name}): ${required} is required")
    endif()
  endforeach()
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kiv_add_te_image(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT KIV_MKTE)
    message(FATAL_ERROR "kiv_add_te_image(${name}): KIV_MKTE (the mkte converter) is not set")
  endif()
  if(NOT arg_ALIGN)
    set(arg_ALIGN 32)
  endif()
  if(NOT arg_OUTPUT_DIRECTORY)
    set(arg_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  if(NOT arg_OUTPUT_NAME)
    set(arg_OUTPUT_NAME ${name})
  endif()
  set(out ${arg_OUTPUT_DIRECTORY})
  set(file ${arg_OUTPUT_NAME})
  set(stripped ${KIV_PE_STRIPPED_SIZE})
  set(movable NO)
  if(NOT "/fixed" IN_LIST arg_LINK_OPTIONS)
    set(movable YES)
    math(EXPR stripped "${stripped} + ${KIV_PE_RELOC_HEADER_SIZE}")
  endif()
  math(EXPR base "${arg_ADDRESS} + ${KIV_TE_HEADER_SIZE} - ${stripped}" OUTPUT_FORMAT HEXADECIMAL)

  add_library(${name}_objects OBJECT ${arg_SOURCES})
  target_compile_options(${name}_objects PRIVATE ${KIV_IMAGE_FLAGS} ${arg_COMPILE_OPTIONS})
  target_include_directories(${name}_objects PRIVATE ${arg_INCLUDE_DIRECTORIES})

  # The link recipe: a PEIM of the boot-service subsystem with no runtime
  # library, at the base that makes its TE image run in place at ADDRESS,
  # file offsets equal to RVAs.
  set(link_flags /nologo /subsystem:efi_boot_service_driver /entry:${arg_ENTRY}
      /nodefaultlib /driver /filealign:${arg_ALIGN} /align:${arg_ALIGN} /base:${base}
      ${arg_LINK_OPTIONS})

  set(image_flags ${link_flags})
  set(linked ${name}_pe)
  if(arg_CHECK_WRITABLE)
    set(check_dir ${CMAKE_CURRENT_BINARY_DIR}/${name}-check)
    add_executable(${name}_check $<TARGET_OBJECTS:${name}_objects>)
    set_target_properties(${name}_check PROPERTIES LINKER_LANGUAGE CXX SUFFIX .efi
      OUTPUT_NAME ${name}-writable-check RUNTIME_OUTPUT_DIRECTORY ${check_dir})
    target_link_options(${name}_check PRIVATE ${link_flags})
    # Its summary would only repeat the image's; a refusal still shows on stderr.
    add_custom_command(
      OUTPUT ${check_dir}/${name}-writable-check.te
      COMMAND sh -c "\"$0\" convert --address ${arg_ADDRESS} \"$2\" -o \"$1\" > /dev/null"
              ${KIV_MKTE} ${check_dir}/${name}-writable-check.te $<TARGET_FILE:${name}_check>
      DEPENDS ${name}_check ${KIV_MKTE}
      COMMENT "Checking that nothing in ${name} is writable"
      VERBATIM)
    add_custom_target(${name}_check_te DEPENDS ${check_dir}/${name}-writable-check.te)
    list(APPEND image_flags /merge:.data=.text)
    list(APPEND linked ${name}_check)
  endif()

  add_executable(${name}_pe $<TARGET_OBJECTS:${name}_objects>)
  set_target_properties(${name}_pe PROPERTIES LINKER_LANGUAGE CXX SUFFIX .efi
    OUTPUT_NAME ${file} RUNTIME_OUTPUT_DIRECTORY ${out})
  target_link_options(${name}_pe PRIVATE ${image_flags} /map:${out}/${file}.map)
  if(arg_CHECK_WRITABLE)
    add_dependencies(${name}_pe ${name}_check_te)
  endif()
  if(movable)
    set_property(TARGET ${linked} PROPERTY CXX_LINKER_LAUNCHER
      bash ${KIV_SOURCE_ROOT}/cmake/link-at-run-address.sh ${KIV_MKTE} ${arg_ADDRESS})
    set_property(TARGET ${linked} APPEND PROPERTY LINK_DEPENDS
      ${KIV_SOURCE_ROOT}/cmake/link-at-run-address.sh)
  endif()
  # A change of a flag that reaches only the link (an order file, say) must
  # relink as well.
  foreach(flag ${arg_LINK_OPTIONS})
    if(flag MATCHES "^/order:@(.*)$")
      set_property(TARGET ${linked} APPEND PROPERTY LINK_DEPENDS ${CMAKE_MATCH_1})
    endif()
  endforeach()

  set(te ${out}/${file}.te)
  set(outputs ${te})
  set(what "Converting and checking ${file}.te")
  if(NOT file STREQUAL name)
    set(what "${what} (${name})")
  endif()
  add_custom_command(
    OUTPUT ${te}
    COMMAND ${KIV_MKTE} convert --address ${arg_ADDRESS} $<TARGET_FILE:${name}_pe> -o ${te}
    DEPENDS ${name}_pe ${KIV_MKTE}
    COMMENT "${what}"
    VERBATIM)
  if(arg_FFS_GUID)
    set(ffs ${out}/${file}.ffs)
    list(APPEND outputs ${ffs})
    add_custom_command(
      OUTPUT ${ffs}
      COMMAND ${KIV_MKTE} ffs --guid ${arg_FFS_GUID} ${te} -o ${ffs}
      DEPENDS ${te} ${KIV_MKTE}
      COMMENT "Wrapping ${file}.te into ${file}.ffs"
      VERBATIM)
  endif()
  add_custom_target(${name} ALL DEPENDS ${outputs})
endfunction()
