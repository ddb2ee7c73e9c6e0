# The build settings, checked when the build is configured, so that a
# mistyped one stops the configure step with its name rather than a link or
# a conversion later on. cmake/Image.cmake includes this; it also runs alone,
# as the settings tests run it:
#   cmake -DKIV_XIP_ADDRESS=0xFFF80000 -DKIV_FFS_GUID=... -P cmake/Settings.cmake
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

kiv_check_address(KIV_XIP_ADDRESS)
kiv_check_guid(KIV_FFS_GUID)
