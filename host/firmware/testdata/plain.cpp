// A module that holds no absolute address: nothing in it names an address,
// so the linker writes no relocation section even though the image is
// linked to move. Its TE image must still run where it was built for, and
// move anywhere with nothing to apply.
extern "C" unsigned __cdecl PeimEntryPoint(void*, void*) { return 0x600D; }
