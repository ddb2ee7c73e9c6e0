# The firmware toolchain: Debian's clang compiles freestanding IA-32 code
# for the PE/COFF object format (the target, --target=i686-pc-windows-msvc,
# is part of every image's flags in TeImage.cmake), and lld-link links the
# objects into a PE32 image with the link rule below. Nothing of the host's C
# or C++ runtime is used, so the compiler checks only compile a library.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i686)

find_program(KIV_CLANG NAMES clang clang-14 REQUIRED)
find_program(KIV_CLANGXX NAMES clang++ clang++-14 REQUIRED)
find_program(KIV_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
set(CMAKE_C_COMPILER ${KIV_CLANG})
set(CMAKE_CXX_COMPILER ${KIV_CLANGXX})
set(CMAKE_LINKER ${KIV_LLD_LINK})
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# An image is linked by lld-link itself, not through the compiler driver:
# its flags are lld-link's, and nothing is added to them.
set(CMAKE_C_LINK_EXECUTABLE "<CMAKE_LINKER> <LINK_FLAGS> /out:<TARGET> <OBJECTS>")
set(CMAKE_CXX_LINK_EXECUTABLE "<CMAKE_LINKER> <LINK_FLAGS> /out:<TARGET> <OBJECTS>")
