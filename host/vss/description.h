// JSON descriptions of variable store images, for the vss tool.
//
// A description names the store header's fields and lists the records in
// store order; `vss create` builds the image from it and `vss dump` writes
// one back from an image. Descriptions can carry damage (a record's StartId,
// lying sizes, a stored data CRC word that does not match), so that a
// damaged store can be described, rebuilt byte for byte and handed to the
// simulator.
//
// Every fault is returned as a one-line message that starts with the JSON
// path of the bad value ("variables[2].guid: not a GUID: ..."), as the field
// reader (json_fields.h) gives it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "address_space.h"
#include "file_io.h"
#include "json_fields.h"
#include "store_image.h"

namespace kiv::vss {

using Json = kiv::json::Json;

// The largest store image vss reads or writes: all the flash this platform
// maps below 4 GiB. A store's own fields would allow a flash area of up to
// 4 GiB - 16; no flash part of this platform comes near that.
inline constexpr uint64_t kMaxStoreImageBytes = kMaxFlashBytes;
// The largest description: data written in hex takes twice its bytes, and
// the JSON around it more.
inline constexpr uint64_t kMaxDescriptionBytes = uint64_t(64) << 20;

// Hex digits, two per byte, with optional whitespace between bytes and an
// optional leading 0x.
Result<std::vector<uint8_t>> ParseHex(std::string_view text);

// The whole file when it is a regular file of at most `max_bytes`, or
// "path: reason" ("store.bin: not a regular file (a directory)"), counted
// among `inputs`.
Result<std::vector<uint8_t>> ReadFile(const std::filesystem::path& path, uint64_t max_bytes,
                                      InputFiles& inputs);

// What a description is read with besides its JSON.
struct ReadContext {
  std::filesystem::path folder = ".";  // data files are relative to it
  InputFiles* inputs = nullptr;        // counts each data file read
  std::vector<std::string>* warnings = nullptr;  // gets each warning, one line each
  // The flash area's size from the command line (--size), in place of the
  // description's area_size.
  std::optional<uint64_t> area_size = std::nullopt;
};

// A description from its JSON, as the store builder takes it. A record's
// `offset` counts from the start of the store (its header is at 0) and may
// not fall inside or before the record listed before it. Without a `size`,
// the store fills its area; without an area either, Size covers the records
// and 16 erased bytes after them, so that an outside parser that counts the
// 16-byte header in Size still reads every record.
//
// Refused, unless the description marks the fault as meant: a record above
// the record limit ("oversized": true on the record), and a store cut short
// ("truncated": true), where the area ends before 16 + Size or a record
// ends past the area or past 16 + Size. Warned of: a Size that leaves fewer
// than 16 erased bytes after the last record.
Result<store::StoreDesc> ReadDescription(const Json& json, const ReadContext& context = {});

// The bytes a store takes without an area size: its header, its Size bytes
// and any record that runs on past them.
uint64_t StoreBytes(const store::StoreDesc& store);

// Whether the store is cut short: its area ends before 16 + Size, or a
// record ends past the area or past 16 + Size, where the module's walk ends.
bool Truncated(const store::StoreDesc& store);

// The image a description stands for.
Result<std::vector<uint8_t>> BuildDescribed(const store::StoreDesc& description);

// The description of an image, checked by rebuilding it: the error says why
// the bytes cannot be described exactly, never a description that would
// build different bytes.
Result<Json> DescribeStore(std::span<const uint8_t> bytes);

}  // namespace kiv::vss
