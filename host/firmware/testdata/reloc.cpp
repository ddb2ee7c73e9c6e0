// A module for the rebasing tests whose relocations span more than one page,
// so that its base relocation directory holds several blocks: pointers in
// code, in a table at the start of its read-only data and in another table
// after a filler of more than a page.
struct Marker {
  unsigned magic;
  const Marker* self;
};

extern "C" const Marker kMarker = {0x4F4C4552u, &kMarker};  // "RELO"
extern "C" const unsigned char kFiller[5000] = {1};
extern "C" const void* const kFarTable[3] = {&kMarker, kFiller, &kFiller[4999]};

extern "C" unsigned __cdecl PeimEntryPoint(void*, void*) {
  return reinterpret_cast<unsigned>(kMarker.self) + reinterpret_cast<unsigned>(kFarTable[1]);
}
