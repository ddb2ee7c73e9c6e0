# The PEIMs that tests/caller runs next to the module in the simulator, each
# built from a public header alone, as a platform's own PEIM would be. Part
# of the firmware build (Kiv/CMakeLists.txt, with KIV_TEST_IMAGES); the
# images go to tests/caller/ of the host build, where caller_test finds them.
set(KIV_CALLER_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KIV_CALLER_IMAGE_DIR ${KIV_TEST_IMAGE_DIR}/tests/caller)

# Flash addresses of the TE headers: clear of the module's image and of each
# other's.
set(KIV_CALLER_XIP_ADDRESS "0xFFFC0000" CACHE STRING "Flash address of the test caller PEIMs")
set(KIV_PROVIDER_XIP_ADDRESS "0xFFFD0000" CACHE STRING "Flash address of the test provider PEIMs")

# The caller (include/KivVariablePpi.h), once per way of building it: C99,
# C++, and C++ next to a stand-in for a platform's own UEFI headers.
set(caller_c99_sources ${KIV_CALLER_DIR}/caller.c)
set(caller_c99_flags -std=c99)
set(caller_cxx_sources ${KIV_CALLER_DIR}/caller_cxx.cpp)
set(caller_cxx_flags)
set(caller_cxx_platform_sources ${KIV_CALLER_DIR}/caller_cxx.cpp)
set(caller_cxx_platform_flags -DCALLER_WITH_PLATFORM_HEADERS)
foreach(variant c99 cxx cxx_platform)
  kiv_add_te_image(caller_${variant}
    SOURCES ${caller_${variant}_sources}
    ADDRESS ${KIV_CALLER_XIP_ADDRESS}
    ENTRY CallerEntryPoint
    INCLUDE_DIRECTORIES ${KIV_SOURCE_ROOT}/include ${KIV_CALLER_DIR}
    COMPILE_OPTIONS -pedantic-errors ${caller_${variant}_flags}
    OUTPUT_DIRECTORY ${KIV_CALLER_IMAGE_DIR})
endforeach()

# The flash-area provider (include/KivFlashAreaPpi.h), in C99: once answering
# its store for the primary area type, once for the fallback type alone.
foreach(type primary fallback)
  string(TOUPPER ${type} TYPE)
  kiv_add_te_image(provider_${type}
    SOURCES ${KIV_CALLER_DIR}/provider.c
    ADDRESS ${KIV_PROVIDER_XIP_ADDRESS}
    ENTRY ProviderEntryPoint
    INCLUDE_DIRECTORIES ${KIV_SOURCE_ROOT}/include ${KIV_CALLER_DIR}
    COMPILE_OPTIONS -std=c99 -pedantic-errors -DPROVIDER_AREA_TYPE=FLASH_AREA_TYPE_${TYPE}
    OUTPUT_DIRECTORY ${KIV_CALLER_IMAGE_DIR})
endforeach()
