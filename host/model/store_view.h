// The model's decoding of a store: the records its walks visit, copied out
// of the store's bytes with what the services ask of them, so that a view
// outlives any change to those bytes. The format's rules (layouts, the
// walk, the CRC) are the format layer's; the model only keeps what it reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "store_format.h"

namespace kiv::varmodel {

// One record as a walk meets it.
struct Record {
  uint32_t offset = 0;  // from the store header
  vss::RecordHeader header{};
  std::vector<uint8_t> name;  // NameSize bytes as stored
  std::vector<uint8_t> data;  // DataSize bytes
  // False only for a record with data whose stored DataCrc32 does not match.
  bool data_intact = true;
  // The stored name up to its NUL; none when NameSize holds no NUL unit, and
  // such a record matches no name.
  std::optional<std::u16string> stored_name;

  bool Live() const { return header.state == vss::kStateValid; }
};

// What a walk from the first record sees. Every walk (lookup, enumeration,
// free-space search) refuses the same records: a record that begins at the
// store end never fits the checksummed bytes, so the walks that visit it and
// the one that does not see the same list.
struct StoreView {
  std::vector<Record> records;  // in address order, any state
  // Offset of the first record refused; new records are written here.
  uint32_t stop_offset = 16;
  // The last record ends at address 2^32, so its successor's address wraps
  // to 0: every walk ends after it, and the free-space search finds no
  // position.
  bool ends_at_top = false;
};

// Walks the store whose bytes (header first) are `store`, at address `base`.
StoreView ViewStore(std::span<const uint8_t> store, uint64_t base);

}  // namespace kiv::varmodel
