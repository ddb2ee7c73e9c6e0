# The sample caller PEIM (SampleCaller.c), once per way a platform's PEIM
# may be built against the public headers: C99, C++, and C++ next to a
# platform's own UEFI headers (a stand-in for them, tests/caller/
# platform_uefi.h). Part of the firmware build (Kiv/CMakeLists.txt, with
# KIV_TEST_IMAGES); the images go to samples/caller/ of the host build. The
# QEMU ROM carries SampleCaller.efi, rebased by mkte to where its file
# lands; the simulator's caller tests run the TE images of all three, made
# for KIV_CALLER_XIP_ADDRESS.
set(KIV_SAMPLE_CALLER_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KIV_SAMPLE_CALLER_IMAGE_DIR ${KIV_TEST_IMAGE_DIR}/samples/caller)

# Flash address of the TE headers: clear of the module's image and of the
# test providers'.
set(KIV_CALLER_XIP_ADDRESS "0xFFFC0000" CACHE STRING "Flash address of the sample caller's TE images")

set(SampleCaller_sources ${KIV_SAMPLE_CALLER_DIR}/SampleCaller.c)
set(SampleCaller_flags -std=c99)
set(SampleCallerCxx_sources ${KIV_SAMPLE_CALLER_DIR}/SampleCallerCxx.cpp)
set(SampleCallerCxx_flags)
set(SampleCallerPlatformHeaders_sources ${KIV_SAMPLE_CALLER_DIR}/SampleCallerCxx.cpp)
set(SampleCallerPlatformHeaders_flags -DCALLER_WITH_PLATFORM_HEADERS)
foreach(build SampleCaller SampleCallerCxx SampleCallerPlatformHeaders)
  kiv_add_te_image(${build}
    SOURCES ${${build}_sources}
    ADDRESS ${KIV_CALLER_XIP_ADDRESS}
    ENTRY CallerEntryPoint
    INCLUDE_DIRECTORIES ${KIV_SOURCE_ROOT}/include ${KIV_SAMPLE_CALLER_DIR}
                        ${KIV_SOURCE_ROOT}/tests/caller
    COMPILE_OPTIONS -pedantic-errors ${${build}_flags}
    OUTPUT_DIRECTORY ${KIV_SAMPLE_CALLER_IMAGE_DIR})
endforeach()
