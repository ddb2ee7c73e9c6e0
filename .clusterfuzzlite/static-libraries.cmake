# Included by the fuzzing build (.clusterfuzzlite/build.sh) right after the
# project's project(): every library is found as its static archive, so that
# the fuzzer needs no shared library beyond the C and C++ runtimes.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
