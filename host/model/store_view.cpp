/*
 * Converts the format layer's walk into the model's own records, copying name and data bytes and
 * settling the data check and stored name once per record.
 */
#include "store_view.h"

namespace kiv::varmodel {

StoreView ViewStore(std::span<const uint8_t> store, uint64_t base) {
  const vss::StoreWalk walk = vss::WalkStore(store, {.end_included = true, .base = base});
  StoreView view;
  for (const vss::WalkedRecord& w : walk.records) {
    Record r;
    r.offset = uint32_t(w.offset);
    r.header = w.header;
    r.name.assign(w.name.begin(), w.name.end());
    r.data.assign(w.data.begin(), w.data.end());
    r.data_intact = w.DataIntact();
    // An unterminated name leaves stored_name unset, which stays distinct from a terminated empty
    // one.
    if (vss::StoredName n = vss::ReadStoredName(w.name); n.terminated) r.stored_name = n.units;
    view.records.push_back(std::move(r));
  }
  view.stop_offset = uint32_t(walk.stop.offset);
  view.ends_at_top = walk.stop.end == vss::WalkEnd::kAtTop;
  return view;
}

}  // namespace kiv::varmodel
