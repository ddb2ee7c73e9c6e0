# The converter's test image: a real lld-link output, linked the way an image
# is, relocations kept (no /fixed), so that mkte's round trip has HIGHLOW
# relocations in code and data to check. Part of the firmware build
# (Kiv/CMakeLists.txt, with KIV_TEST_IMAGES); tiny.efi goes to host/mkte/ of
# the host build, where te_image_test and ffs_test read it.
set(MKTE_TEST_ADDRESS 0xFFF80000)
kiv_add_te_image(tiny
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tiny.cpp
  ADDRESS ${MKTE_TEST_ADDRESS}
  ENTRY PeimEntryPoint
  OUTPUT_DIRECTORY ${KIV_TEST_IMAGE_DIR}/host/mkte)
