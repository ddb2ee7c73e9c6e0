// The caller PEIM of caller.c compiled as C++: the public header must build
// in both languages.
#include "caller.c"
