// Reading an input file whole, for the tools: only a regular file is read
// (a directory, a device or a pipe is refused before any byte is taken), and
// never more than the size its format allows, so that no input can make a
// tool read without bound.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "result.h"

namespace kiv {

// The file's bytes, or why not: "cannot open: No such file or directory",
// "not a regular file (a directory)", "4294967296 bytes, more than the
// 16777188 bytes it can be". Callers put the file's name in front.
Result<std::vector<uint8_t>> ReadRegularFile(const std::string& path, uint64_t max_bytes);

}  // namespace kiv
