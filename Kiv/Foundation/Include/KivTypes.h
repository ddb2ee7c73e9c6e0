// The module's base types: the UEFI types and status codes of the public
// KivPeiTypes.h, which every wing of the project shares, and what only the
// module adds to them. The module is 32-bit: UINTN and every address are
// 32 bits.
#pragma once

#include <KivPeiTypes.h>

static_assert(KIV_IA32 && sizeof(VOID *) == 4, "the module is built for IA-32");

// A function that debug tools and host tests call by its map symbol. The
// image is optimised as a whole at link time, which may give the image's own
// calls register arguments or inline a function away; this keeps the
// function whole, at its symbol, with the C calling convention.
#define CALLABLE_BY_SYMBOL __attribute__((used))
