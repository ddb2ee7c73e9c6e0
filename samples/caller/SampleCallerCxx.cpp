// The sample caller of SampleCaller.c compiled as C++: the public headers
// must build in both languages.
#include "SampleCaller.c"
