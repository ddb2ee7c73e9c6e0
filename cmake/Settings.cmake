# The build settings, checked when the build is configured, so that a
# mistyped one stops the configure step with its name rather than a link or
# a conversion later on. cmake/Image.cmake includes this; it also runs alone,
# as the settings tests run it:
#   cmake -DKIV_XIP_ADDRESS=0xFFF80000 -DKIV_FFS_GUID=... [-DKIV_BOOT_FV_BASE=...
#         -DKIV_BOOT_FV_SIZE=... -DKIV_NV_FV_BASE=... -DKIV_NV_FV_SIZE=...] -P cmake/Settings.cmake
function(kiv_check_address name)
  set(value "${${name}}")
  set(problem "")
  if(value MATCHES "^0[xX]0*([0-9a-fA-F]+)$" OR value MATCHES "^0*([0-9]+)$")
    # At most 8 hex or 10 decimal digits keep the number in CMake's range.
    string(LENGTH "${CMAKE_MATCH_1}" digits)
    if(digits GREATER 10 OR (value MATCHES "^0[xX]" AND digits GREATER 8))
      set(problem "above 0xFFFFFFFF, the last address below 4 GiB")
    else()
      math(EXPR number "${value}")
      if(number GREATER 4294967295)
        set(problem "above 0xFFFFFFFF, the last address below 4 GiB")
      endif()
    endif()
  else()
    set(problem "not an address: give 0x and hex digits, or decimal digits")
  endif()
  if(problem)
    message(FATAL_ERROR "${name} is '${value}': ${problem} (for example -D${name}=0xFFF80000)")
  endif()
endfunction()

function(kiv_check_guid name)
  set(h "[0-9a-fA-F]")
  set(h4 "${h}${h}${h}${h}")
  if(NOT "${${name}}" MATCHES "^${h4}${h4}-${h4}-${h4}-${h4}-${h4}${h4}${h4}$")
    message(FATAL_ERROR "${name} is '${${name}}': not a GUID: give "
                        "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX in hex digits")
  endif()
endfunction()

# A volume of the build: `base` and `size` whole 4 KiB blocks, below 4 GiB.
function(kiv_check_volume base size)
  kiv_check_address(${base})
  kiv_check_address(${size})
  math(EXPR base_rest "${${base}} % 4096")
  math(EXPR size_rest "${${size}} % 4096")
  math(EXPR bytes "${${size}}")
  if(NOT base_rest EQUAL 0 OR NOT size_rest EQUAL 0 OR bytes EQUAL 0)
    message(FATAL_ERROR "${base} ${${base}} and ${size} ${${size}}: a volume is whole 4 KiB "
                        "blocks at a 4 KiB boundary")
  endif()
  math(EXPR end "${${base}} + ${${size}}")
  if(end GREATER 4294967296)
    message(FATAL_ERROR "${base} ${${base}} and ${size} ${${size}}: the volume runs past 4 GiB")
  endif()
endfunction()

kiv_check_address(KIV_XIP_ADDRESS)
kiv_check_guid(KIV_FFS_GUID)

# The build's volumes (cmake/Volumes.cmake): apart, and the boot volume
# holding the module's TE header. Numbers are compared in decimal, which is
# all if() reads.
if(DEFINED KIV_BOOT_FV_BASE)
  kiv_check_volume(KIV_BOOT_FV_BASE KIV_BOOT_FV_SIZE)
  kiv_check_volume(KIV_NV_FV_BASE KIV_NV_FV_SIZE)
  math(EXPR boot_base "${KIV_BOOT_FV_BASE}")
  math(EXPR boot_end "${KIV_BOOT_FV_BASE} + ${KIV_BOOT_FV_SIZE}")
  math(EXPR nv_base "${KIV_NV_FV_BASE}")
  math(EXPR nv_end "${KIV_NV_FV_BASE} + ${KIV_NV_FV_SIZE}")
  math(EXPR xip "${KIV_XIP_ADDRESS}")
  if(boot_base LESS nv_end AND nv_base LESS boot_end)
    message(FATAL_ERROR "the boot volume (KIV_BOOT_FV_BASE ${KIV_BOOT_FV_BASE}, "
                        "${KIV_BOOT_FV_SIZE} bytes) and the NV-data volume (KIV_NV_FV_BASE "
                        "${KIV_NV_FV_BASE}, ${KIV_NV_FV_SIZE} bytes) overlap")
  endif()
  if(xip LESS boot_base OR xip GREATER_EQUAL boot_end)
    message(FATAL_ERROR "KIV_XIP_ADDRESS ${KIV_XIP_ADDRESS} lies outside the boot volume "
                        "(KIV_BOOT_FV_BASE ${KIV_BOOT_FV_BASE}, ${KIV_BOOT_FV_SIZE} bytes): move "
                        "the volume so that it holds the module's TE image")
  endif()
endif()
