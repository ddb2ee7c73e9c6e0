/*
 * Judges one service call of the image by comparing the simulator's state before and after it.
 * Snapshot records the HOB list, the HOB store and the free space behind the list, and has to run
 * before the call, since later checks measure changes against it. Once the call has returned,
 * JudgeCall hands one CallView to the functions in kCallOracles in turn and returns the first
 * message. A function answers nullopt when it finds nothing wrong or has nothing to judge.
 * JudgeFault and CompareHobStores can also be called without a CallView.
 */
#include "oracles.h"

#include <algorithm>
#include <array>
#include <set>

#include "guids.h"
#include "store_format.h"
#include "text.h"

namespace kiv::agreement {

using simulator::Range;

namespace {
std::optional<uint32_t> GuidHobData(const simulator::Simulator& sim, const Guid& guid) {
  auto hob = sim.FindGuidHob(guid);
  // FindGuidHob answers the address of the HOB itself, so the offset is added to reach its data.
  return hob ? std::optional(*hob + store::kGuidHobDataOffset) : std::nullopt;
}
}  // namespace

std::optional<uint32_t> HobStoreAddress(const simulator::Simulator& sim) {
  return GuidHobData(sim, guids::kHobVariableStore);
}

std::optional<uint32_t> IndexCacheAddress(const simulator::Simulator& sim) {
  return GuidHobData(sim, guids::kVarIndexCache);
}

std::optional<std::vector<uint8_t>> HobStore(const simulator::Simulator& sim) {
  auto at = HobStoreAddress(sim);
  return at ? sim.Read(*at, KIV_HOB_VARIABLE_STORE_SIZE) : std::nullopt;
}

Before Snapshot(const simulator::Simulator& sim) {
  Before b;
  b.store = HobStore(sim);
  // Stays false when there is no store, so StoreStillChecksOut then has nothing to hold the call
  // to.
  b.store_valid = b.store && store::CheckStoreHeader(*b.store).verdict == store::Verdict::Valid;
  b.had_cache = sim.FindGuidHob(guids::kVarIndexCache).has_value();
  b.hobs = sim.Hobs();
  // A new HOB overwrites the list from the end HOB on. These bytes let HobList notice a write
  // there that left no HOB behind. A range that cannot be read becomes an empty vector, here and
  // in HobList alike, so the two still compare equal.
  if (!b.had_cache)
    b.free_hob_space =
        sim.Read(b.hobs.back().address, store::kIndexCacheHobBytes).value_or(std::vector<uint8_t>{});
  return b;
}

std::optional<std::string> JudgeFault(const simulator::Simulator& sim, const simulator::CallResult& r) {
  if (r.ok()) return std::nullopt;
  const simulator::Fault& f = *r.fault;
  std::string where;
  if (auto near = sim.SymbolNear(f.pc)) where = " in " + *near;
  // The message starts with the oracle's name, which tests and reports match on, so these prefixes
  // must stay as they are.
  const char* oracle = f.kind == simulator::FaultKind::kAccessPolicy        ? "access: "
                       : f.kind == simulator::FaultKind::kInstructionBudget ? "budget: "
                                                                         : "fault: ";
  return oracle + f.ToString() + where;
}

namespace {

std::optional<std::string> Fault(const CallView& c) { return JudgeFault(c.sim, c.result); }

// The HOBs a call found are still there, unchanged; the only new one is the
// index cache, in the end HOB's place.
std::optional<std::string> HobList(const CallView& c) {
  // Both lists include the end HOB as their last element. With 5 HOBs before the call, a created
  // cache takes index 4, the old end HOB's place, and the end HOB moves to index 5.
  const auto after = c.sim.Hobs();
  const auto& before = c.before.hobs;
  const size_t n = before.size();
  const bool created = after.size() == n + 1;
  if (after.size() != n && !created)
    return "platform: the HOB list went from " + std::to_string(n) + " to " +
           std::to_string(after.size()) + " HOBs";
  // Stops before the last element, because the end HOB is the one a new cache HOB may replace.
  for (size_t i = 0; i + 1 < n; ++i) {
    const auto &a = before[i], &b = after[i];
    if (a.address != b.address || a.type != b.type || a.length != b.length)
      return "platform: HOB " + std::to_string(i) + " at " + Hex(a.address) + " changed its header";
  }
  if (created) {
    // The new HOB must be the cache, must stand where the end HOB stood, and must be the first of
    // its kind.
    auto cache = c.sim.FindGuidHob(guids::kVarIndexCache);
    if (c.before.had_cache || !cache || *cache != after[n - 1].address)
      return "platform: a new HOB at " + Hex(after[n - 1].address) + " is not the index cache";
  } else if (!c.before.had_cache) {
    // No cache was made: the free HOB space must hold what it held.
    if (c.sim.Read(before.back().address, store::kIndexCacheHobBytes)
            .value_or(std::vector<uint8_t>{}) != c.before.free_hob_space)
      return "platform: the call wrote past the end HOB without creating a HOB";
  }
  return std::nullopt;
}

std::optional<std::string> Services(const CallView& c) {
  static const std::set<std::string> kAllowed = {"LocatePpi", "GetBootMode", "GetHobList",
                                                 "CreateHob", "QueryArea"};
  // Invoke clears the logs before the call, so the entries here come from the call being judged.
  for (const auto& call : c.sim.ServiceLog()) {
    if (!kAllowed.count(call.name)) return "platform: a service call used " + call.name;
    const auto& a = call.args;
    // The argument count is tested before a[1] and a[2] are read, so a short log entry is reported
    // instead of read past its end. A second CreateHob is refused whatever its arguments once the
    // cache exists.
    if (call.name == "CreateHob" &&
        (c.before.had_cache || a.size() < 3 || a[1] != 4 || a[2] != store::kIndexCacheHobBytes))
      return "platform: CreateHob of type " + Hex(a.size() > 1 ? a[1] : 0) + ", length " +
             Hex(a.size() > 2 ? a[2] : 0) +
             (c.before.had_cache ? " while the index cache exists" : "");
  }
  return std::nullopt;
}

std::optional<std::string> Mm7(const CallView& c) {
  // The pointer is widened to the 64 bits of MM7, so bits left in the upper half count as a change
  // too.
  if (c.sim.ReadMm7() != uint64_t(c.sim.PeiServicesPointer()))
    return std::string("platform: MM7 no longer holds the services pointer");
  return std::nullopt;
}

// The agent breaks after each report unless it answered an error.
std::optional<std::string> Breakpoints(const CallView& c) {
  const uint64_t reports = c.sim.Asserts().size();
  // With 2 reports and a successful agent status, 2 breakpoints are expected; with an error
  // status, none.
  const uint64_t expected = efi::IsError(c.platform.agent_status) ? 0 : reports;
  if (c.sim.Breakpoints() != expected)
    return "breakpoints: " + std::to_string(c.sim.Breakpoints()) + " after " +
           std::to_string(reports) + " reports with agent status " + Hex(c.platform.agent_status);
  return std::nullopt;
}

std::optional<std::string> StoreStillChecksOut(const CallView& c) {
  const auto after = HobStore(c.sim);
  // Judged only if the store checked out before, still exists and has changed. A store that was
  // already bad may stay bad, since the call did not cause that.
  if (!c.before.store_valid || !after || *after == *c.before.store) return std::nullopt;
  const store::HeaderCheck check = store::CheckStoreHeader(*after);
  if (check.verdict != store::Verdict::Valid)
    return "hob store: the call wrote a store that checked out and left one that does not (" +
           check.Reason() + ")";
  return std::nullopt;
}

std::optional<std::string> IndexCache(const CallView& c) {
  const auto data = IndexCacheAddress(c.sim);
  // No cache HOB has been made yet, which is a legal state.
  if (!data) return std::nullopt;
  auto bytes = c.sim.Read(*data, VAR_INDEX_CACHE_SIZE);
  auto cache = bytes ? store::ParseIndexCache(*bytes) : std::nullopt;
  if (!cache) return std::string("index cache: its data cannot be read");
  const std::string state = " (Count " + std::to_string(cache->count) + ", Complete " +
                            std::to_string(cache->complete) + ", StartPtr " +
                            Hex(cache->start_ptr) + ", EndPtr " + Hex(cache->end_ptr) + ")";
  // The 122 in these messages is fixed text and has to be changed together with
  // VAR_INDEX_CAPACITY.
  if (cache->count > VAR_INDEX_CAPACITY) return "index cache: Count above 122" + state;
  if (cache->complete > 1) return "index cache: Complete is neither 0 nor 1" + state;
  if (cache->complete && cache->count == VAR_INDEX_CAPACITY)
    return "index cache: Complete with all 122 entries filled" + state;
  // Two zero pointers mean that no store is known, so the cache may hold neither entries nor a
  // Complete mark.
  if (cache->start_ptr == 0 && cache->end_ptr == 0) {
    if (cache->count || cache->complete)
      return "index cache: entries or Complete without a known store" + state;
    return std::nullopt;
  }
  // The pointers of a store the service answered, and entries inside it.
  for (const Range& store : ReadableStores(c.platform)) {
    const uint64_t base = store.base;
    const model::FlashRegion* region =
        model::RegionHolding(c.platform.flash, base, store::kStoreHeaderBytes);
    if (!region) continue;
    // Can be dereferenced because ReadableStores lists a base only if FlashStoreSizeAt answered
    // for it.
    const uint32_t size = *model::FlashStoreSizeAt(c.platform.flash, base);
    // EndPtr is base + Size, without the header's 16 bytes. For a store at 0xFFE00000 with Size
    // 0x1000, StartPtr is 0xFFE00010, EndPtr 0xFFE01000 and the limit computed below 0xFFE01010.
    if (cache->start_ptr != base + store::kStoreHeaderBytes ||
        cache->end_ptr != uint32_t(base + size))
      continue;
    // ReadableStores cuts a range at the end of the area, so a range shorter than header plus Size
    // means that the store does not fit its area.
    if (store::kStoreHeaderBytes + uint64_t(size) > store.size) continue;  // never acceptable
    const uint64_t limit = base + store::kStoreHeaderBytes + uint64_t(size);
    uint64_t previous = 0;
    for (size_t i = 0; i < cache->entries.size(); ++i) {
      const uint64_t e = cache->entries[i];
      const std::string which = "index cache: entry " + std::to_string(i) + " " + Hex(e);
      // An entry may equal EndPtr, which lies 16 bytes below the limit; the last test then decides
      // whether a record header still fits there.
      if (e < cache->start_ptr || e > cache->end_ptr || e + VAR_RECORD_HEADER_SIZE > limit)
        return which + " lies outside the store" + state;
      // The first entry has no predecessor. Equal neighbours fail too, so the order is strict and
      // no record is listed twice.
      if (i && e <= previous) return which + " does not follow the entry before it" + state;
      previous = e;
      // Entries are addresses, while the region's bytes are indexed from its own base.
      const auto h = store::ReadRecordHeader(region->bytes, e - region->base);
      if (!h || h->StartId != VAR_START_ID || h->State != VAR_STATE_VALID)
        return which + " is not a live record" + state;
      const uint64_t total = store::RecordTotalSize(*h);
      if (total > VAR_RECORD_MAX || e + total > limit)
        return which + " is a record that reaches past the store" + state;
    }
    return std::nullopt;
  }
  return "index cache: pointers of no store the platform answered" + state;
}

// Fault comes first, since the state after a faulted call is not worth judging further. The
// array's size has to grow with its rows: a size without a row would leave a null pointer for
// JudgeCall to call.
constexpr std::array<Oracle, 7> kCallOracles = {
    Fault, HobList, Services, Mm7, Breakpoints, StoreStillChecksOut, IndexCache};

}  // namespace

std::span<const Oracle> CallOracles() { return kCallOracles; }

std::optional<std::string> JudgeCall(const CallView& call) {
  for (Oracle oracle : CallOracles())
    if (auto bad = oracle(call)) return bad;
  return std::nullopt;
}

std::optional<std::string> CompareHobStores(const std::optional<std::vector<uint8_t>>& image,
                                            const std::optional<store::HobStoreBytes>& model) {
  if (image.has_value() != model.has_value())
    return std::string("model: the HOB store exists in ") + (image ? "the image" : "the model") +
           " only";
  // Equal existence was settled above, so a missing image store means that both are missing.
  if (!image || std::equal(image->begin(), image->end(), model->begin())) return std::nullopt;
  // Needs no bound, because std::equal has just shown that some byte differs.
  size_t i = 0;
  while ((*image)[i] == (*model)[i]) ++i;
  return "model: HOB store bytes differ first at offset " + std::to_string(i) + ": image " +
         Hex((*image)[i]) + ", model " + Hex((*model)[i]);
}

}  // namespace kiv::agreement
