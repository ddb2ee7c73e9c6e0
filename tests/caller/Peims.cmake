# The flash-area provider PEIM that tests/caller runs next to the module in
# the simulator, built from include/KivFlashAreaPpi.h and the PEI headers
# alone, as a platform's own PEIM would be. Part of the firmware build
# (Kiv/CMakeLists.txt, with KIV_TEST_IMAGES); the images go to tests/caller/
# of the host build, where caller_test finds them. The caller it runs is the
# sample caller (samples/caller/Caller.cmake).
set(KIV_CALLER_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KIV_CALLER_IMAGE_DIR ${KIV_TEST_IMAGE_DIR}/tests/caller)

# Flash address of the TE headers: clear of the module's image and of the
# sample caller's.
set(KIV_PROVIDER_XIP_ADDRESS "0xFFFD0000" CACHE STRING "Flash address of the test provider PEIMs")

# In C99: once answering its store for the primary area type, once for the
# fallback type alone.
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
