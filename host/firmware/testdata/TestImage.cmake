# The firmware library's test image: a real lld-link output, linked the way
# an image is, relocations kept (no /fixed), so that the conversion's round
# trip has HIGHLOW relocations in code and data to check. Part of the
# firmware build (Kiv/CMakeLists.txt, with KIV_TEST_IMAGES); the images go to
# host/firmware/ of the host build, where the library's tests and mkte's read
# them (host/firmware/CMakeLists.txt names them).
set(FIRMWARE_TEST_ADDRESS 0xFFF80000)
kiv_add_te_image(tiny
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tiny.cpp
  ADDRESS ${FIRMWARE_TEST_ADDRESS}
  ENTRY PeimEntryPoint
  OUTPUT_DIRECTORY ${KIV_TEST_IMAGE_DIR}/host/firmware)

# The rebasing tests' images, from reloc.cpp, whose relocations fill two
# blocks: one linked with relocations at base 0x10000 (its TE header then at
# 0x10000 - 40 + the 0x198 bytes stripped), to be moved to any address that
# keeps its alignment; one linked /fixed to run with its TE header at
# 0xFFF80004, an address off a volume's 8-byte grid for its firmware file.
kiv_add_te_image(reloc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reloc.cpp
  ADDRESS 0x10170
  ENTRY PeimEntryPoint
  OUTPUT_DIRECTORY ${KIV_TEST_IMAGE_DIR}/host/firmware)
kiv_add_te_image(reloc-fixed
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reloc.cpp
  ADDRESS 0xFFF80004
  ENTRY PeimEntryPoint
  LINK_OPTIONS /fixed
  OUTPUT_DIRECTORY ${KIV_TEST_IMAGE_DIR}/host/firmware)

# The image that holds no absolute address, linked like a movable image:
# the linker gives it no .reloc section, yet its TE image must run at its
# ADDRESS (cmake/link-at-run-address.sh links it there).
kiv_add_te_image(plain
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/plain.cpp
  ADDRESS ${FIRMWARE_TEST_ADDRESS}
  ENTRY PeimEntryPoint
  OUTPUT_DIRECTORY ${KIV_TEST_IMAGE_DIR}/host/firmware)
