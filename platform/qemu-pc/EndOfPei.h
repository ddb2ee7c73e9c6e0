// The end of PEI: what the platform does once the last PEIM has run, before
// anything of a later phase could use the x87 and MMX state.
#pragma once

#include <KivPeiTypes.h>

// The variable module keeps the PEI services pointer in MM7 to the end of
// PEI and never executes EMMS, so every x87 register is still tagged in
// use: clears the tags with EMMS, and prints the tag word before and after,
// and what MM7 still holds (EMMS marks the registers empty and leaves their
// bits; the first x87 load after it overwrites MM7).
void EndOfPei(UINT32 ServicesPointer);
