// What a reader of a store gets: the records the module's walk meets that
// it can still not serve, each as one warning line with its offset. A store
// can be acceptable as the flash store and hold such records; they are
// faults of its contents, not of its header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kiv::vss {

struct Readability {
  size_t records = 0;   // every record the walk met, any state
  size_t live = 0;      // of those, the ones in the VALID state
  size_t readable = 0;  // of those, the ones a reader would get but for a reset request
  // A live ResetNVRam record under its vendor GUID: the module then hides
  // every variable, so a reader gets none.
  bool reset_requested = false;
  // "record at offset 0xC7 (\"E\"): its data fails its CRC-32: ...", in
  // store order, the walk's own end last.
  std::vector<std::string> warnings;
};

// The store whose header begins `store`, walked as the module's lookups walk
// it. A live record is unreadable when its name has no NUL within NameSize,
// when its name is empty, when an earlier live record has the same name and
// GUID, or when its data fails its CRC-32; a walk that ends at damage (a
// record above the size limit, one that runs past the store's bytes, a
// StartId that is neither a record's nor erased flash) leaves everything
// from there unread. A reset request, or a store with no readable record
// at all, is warned of too: the module takes such a store and answers no
// variable from it.
Readability CheckReadable(std::span<const uint8_t> store);

}  // namespace kiv::vss
