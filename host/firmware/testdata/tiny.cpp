// A tiny module for the conversion test. The marker in read-only data holds
// its own address and the entry point returns it, so the image carries HIGHLOW
// relocations in both code and data, and a converted image can be checked by
// comparing where the marker lies with the address it holds.
struct Marker {
  unsigned magic;
  const Marker* self;
};

extern "C" const Marker kMarker = {0x45544B4Du, &kMarker};  // "MKTE"

extern "C" unsigned __cdecl PeimEntryPoint(void*, void*) {
  return reinterpret_cast<unsigned>(kMarker.self);
}
