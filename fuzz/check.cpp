#include "check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "peisim.h"
#include "platform.h"
#include "scenario.h"
#include "varmodel.h"
#include "varstore.h"

#ifndef KIV_FUZZ_TE_PATH
#define KIV_FUZZ_TE_PATH "build/VariablePei.te"
#endif
#ifndef KIV_FUZZ_MAP_PATH
#define KIV_FUZZ_MAP_PATH "build/VariablePei.map"
#endif

namespace kiv::fuzz {
namespace {


namespace vm = kiv::varmodel;
using peisim::AccessPolicy;
using peisim::CallResult;
using peisim::Range;
using peisim::Simulator;

constexpr uint64_t kTop = uint64_t(1) << 32;
constexpr uint32_t kHobStoreBytes = vss::kHobStoreBytes;
constexpr uint32_t kStoreHobBytes = vss::kHobStoreHobBytes;
constexpr uint32_t kCacheBytes = vss::kIndexCacheBytes;
constexpr uint32_t kCacheHobBytes = vss::kIndexCacheHobBytes;
using efi::kOutOfResources;

// The one-shot CreateHob failures an input may ask for, for the HOB store or
// for the index cache: 1 an error, 2 success with a null HOB, 3 success with
// the pointer left untouched; other values inject nothing here.
void FailNextCreateHob(peisim::Simulator& sim, unsigned mode) {
  switch (mode) {
    case 1:
      sim.FailNextCreateHob(kOutOfResources);
      break;
    case 2:
      sim.FakeNextCreateHob(peisim::FakeHob::kPointerNull);
      break;
    case 3:
      sim.FakeNextCreateHob(peisim::FakeHob::kPointerUntouched);
      break;
    default:
      break;
  }
}
using efi::kBufferTooSmall;
using efi::kNotFound;
using efi::kSuccess;
// Caller buffers each lie at the end of a slot, so the byte after one is an
// unmapped page; the access policy guards the bytes before it.
constexpr uint32_t kSlotBytes = 0x2000;
static_assert(kMaxBuffer + 4 <= kSlotBytes);
constexpr uint8_t kDataFill = 0xCC;
constexpr uint32_t kAttributesFill = 0xA5A5A5A5;

// ---------------------------------------------------------------------------
// The image, read once per process

struct Image {
  std::vector<uint8_t> te;
  std::optional<peisim::SymbolMap> map;
  std::string error;
};

std::string& TePath() {
  static std::string path = KIV_FUZZ_TE_PATH;
  return path;
}
std::string& MapPath() {
  static std::string path = KIV_FUZZ_MAP_PATH;
  return path;
}

const Image& TheImage() {
  static const Image image = [] {
    Image img;
    std::ifstream in(TePath(), std::ios::binary);
    if (!in) {
      img.error = "cannot read the image " + TePath();
      return img;
    }
    img.te.assign(std::istreambuf_iterator<char>(in), {});
    auto map = peisim::SymbolMap::Load(MapPath());
    if (map) img.map = std::move(*map.value);  // names in messages only: optional
    return img;
  }();
  return image;
}

// ---------------------------------------------------------------------------
// Text

std::string StatusText(uint32_t s) { return kiv::efi::StatusName(s); }

std::string BytesText(const std::optional<Bytes>& b) {
  if (!b) return "null";
  std::string s = std::to_string(b->size()) + " bytes [";
  for (size_t i = 0; i < b->size() && i < 48; ++i) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", (*b)[i]);
    s += (i ? " " : "") + std::string(buf);
  }
  return s + (b->size() > 48 ? " ...]" : "]");
}

std::string WordText(const std::optional<uint32_t>& w) { return w ? Hex(*w) : "null"; }
std::string GuidText(const std::optional<Guid>& g) { return g ? FormatGuid(*g) : "null"; }

std::string ReportsText(const std::vector<AssertReport>& reports) {
  std::string s = "{";
  for (const auto& r : reports) s += " " + std::to_string(r.line) + ":" + r.expression;
  return s + " }";
}

// Side-by-side differences for a model message.
struct Diff {
  std::vector<std::string> lines;
  template <typename T, typename F>
  void Check(const char* what, const T& image, const T& model, F text) {
    if (!(image == model))
      lines.push_back(std::string(what) + ": image " + text(image) + ", model " + text(model));
  }
  std::optional<std::string> Result() const {
    if (lines.empty()) return std::nullopt;
    std::string s = "model:";
    for (const auto& l : lines) s += " " + l + ";";
    return s;
  }
};

// ---------------------------------------------------------------------------
// One run

struct Buffer {
  uint32_t address = 0;  // 0: a null pointer
  uint32_t size = 0;
};

enum Slot { kSlotName, kSlotGuid, kSlotAttributes, kSlotSize, kSlotData, kSlotCount };

// What a step ended with: a verdict, or a reason to stop without one.
struct Outcome {
  std::optional<std::string> failure;
  std::string stop;
  bool called = false;
  std::string answer;  // what the call answered, for verbose runs
  uint64_t instructions = 0;
  uint32_t stack_bytes = 0;
};

class Run {
 public:
  Run(Platform platform, vm::Model model, std::unique_ptr<Simulator> sim, const CheckHooks& hooks)
      : p_(std::move(platform)), model_(std::move(model)), sim_(std::move(sim)), hooks_(hooks) {}

  std::optional<std::string> SetUp();
  uint32_t SetUpStack() const { return setup_stack_; }
  Outcome Do(const Step& step);

 private:
  // The state a call starts from, to judge what it changed.
  struct Before {
    std::optional<Bytes> store;
    bool store_valid = false;
    bool had_cache = false;
    std::vector<peisim::HobInfo> hobs;
    Bytes free_hob_space;  // where a new cache HOB would go, when there is none
  };
  struct Call {
    uint32_t member = 0;
    std::vector<uint32_t> args;
    std::vector<Buffer> reads, writes;
  };

  Buffer Place(Slot slot, const Bytes& bytes);
  AccessPolicy PolicyFor(const Call& call) const;
  Before Snapshot() const;
  // Runs the call and every oracle that does not need the model.
  std::optional<std::string> Invoke(const Call& call, CallResult& result);
  std::optional<std::string> JudgeFault(const CallResult& r) const;
  std::optional<std::string> JudgeHobList(const Before& before) const;
  std::optional<std::string> JudgeServices(const Before& before) const;
  std::optional<std::string> JudgeCache() const;
  std::optional<std::string> JudgeStore(const Before& before) const;
  std::optional<std::string> JudgeModelStore() const;
  std::vector<AssertReport> Asserts() const;

  // A call that agreed with the model: what is left to judge is the store.
  Outcome Judged(const CallResult& r, size_t reports) const;
  Outcome DoGet(const GetStep& g);
  Outcome DoNext(const NextStep& n);
  Outcome DoSet(const SetStep& s);
  void DoCorrupt(const CorruptStep& c);

  uint32_t Resolve(const SizeChoice& s, const std::u16string& name, const Guid& guid) const;
  std::optional<Bytes> Read(const Buffer& b) const {
    return b.size ? sim_->Read(b.address, b.size) : std::optional<Bytes>(Bytes{});
  }
  std::optional<uint32_t> StoreAddress() const {
    auto hob = sim_->FindGuidHob(guids::kHobVariableStore);
    return hob ? std::optional(*hob + vss::kGuidHobDataOffset) : std::nullopt;
  }
  std::optional<Bytes> Store() const {
    auto at = StoreAddress();
    return at ? sim_->Read(*at, kHobStoreBytes) : std::nullopt;
  }
  std::optional<uint32_t> Member(const Guid& ppi, uint32_t index) const {
    return sim_->ReadPpiMember(ppi, index);
  }

  Platform p_;
  vm::Model model_;
  std::unique_ptr<Simulator> sim_;
  const CheckHooks& hooks_;
  uint32_t setup_stack_ = 0;
  std::vector<uint32_t> slots_;  // slot ends
  std::vector<Range> flash_reads_;
  std::map<std::pair<std::u16string, Guid>, uint32_t> sizes_;
  std::optional<uint32_t> needed_;  // the size the last too-small answer asked for
  std::optional<std::pair<std::u16string, Guid>> cursor_;  // the last name enumerated
};

using efi::IsError;

std::string Answered(const CallResult& r, size_t reports) {
  return StatusText(r.eax) + ", " + std::to_string(r.instructions) + " instructions" +
         (reports ? ", " + std::to_string(reports) + " assertion reports" : "");
}

// The Size of the store header at `at`, 0 when it is not in the bytes.
uint32_t StoreSizeAt(std::span<const uint8_t> b, uint64_t at) {
  return vss::GetLe32(b, at + offsetof(vss::StoreHeader, size)).value_or(0);
}

// The flash stores the module may accept: exactly one entry, a base that is
// not 0, an area that holds a header and does not wrap, and 16 + Size within
// it. Each as [base, base + 16 + Size).
std::vector<Range> AcceptableStores(const Platform& p) {
  std::vector<Range> out;
  for (const auto& [type, a] : p.areas) {
    if (IsError(a.status) || a.entries.size() != 1) continue;
    const uint64_t base = uint32_t(a.entries[0].base), length = a.entries[0].length;
    if (base == 0 || length < vss::kStoreHeaderBytes || length > kTop - base) continue;
    for (const auto& r : p.flash) {
      if (base < r.base || base + vss::kStoreHeaderBytes > r.base + r.bytes.size()) continue;
      const uint64_t size = StoreSizeAt(r.bytes, base - r.base);
      // Reads stop at the area, or at the header's Size if that comes first.
      out.push_back({base, std::min(length, vss::kStoreHeaderBytes + size)});
    }
  }
  return out;
}

std::optional<std::string> Run::SetUp() {
  for (const auto& r : p_.flash)
    if (auto s = sim_->MapFlash(r.base, r.bytes); !s) return "harness: " + s.error;
  for (const auto& [type, a] : p_.areas) {
    peisim::QueryAreaAnswer answer;
    answer.status = a.status;
    answer.write_outputs_on_error = a.write_outputs;
    for (const AreaEntry& e : a.entries)
      answer.entries.push_back({.base = e.base, .length = e.length});
    if (auto s = sim_->SetQueryArea(type, answer); !s) return "harness: " + s.error;
  }
  flash_reads_ = AcceptableStores(p_);
  for (const auto& r : sim_->machine().Regions())
    if (r.name.rfind("flash-area entries", 0) == 0) flash_reads_.push_back({r.base, r.size});
  if (!p_.flash_ppi_installed) sim_->SetFlashAreaPpiInstalled(false);
  sim_->SetBootMode(p_.boot_mode);
  sim_->SetAgentStatus(p_.agent_status);
  FailNextCreateHob(*sim_, p_.store_failure);
  sizes_ = p_.known_sizes;

  // Start-up may write only the HOB store it creates in place of the end HOB.
  const uint32_t end_hob = sim_->Hobs().back().address;
  const Bytes free_space = sim_->Read(end_hob, kStoreHobBytes).value_or(Bytes{});
  AccessPolicy policy;
  policy.read = {Simulator::HobRange(), Simulator::ServicesRange()};
  policy.write = {{end_hob + 8u, kStoreHobBytes - 8}};
  sim_->SetAccessPolicy(policy);
  sim_->SetInstructionBudget(kCallBudget);
  const CallResult r = sim_->Dispatch();
  setup_stack_ = r.stack_bytes;
  sim_->SetAccessPolicy(std::nullopt);
  if (auto bad = JudgeFault(r)) return "start-up: " + *bad;
  if (r.eax != kSuccess)
    return "model: start-up answered " + StatusText(r.eax) + ", not EFI_SUCCESS";
  if (!sim_->Asserts().empty()) return "model: start-up made an assertion report";
  const auto store = Store();
  const auto& expected = model_.HobStore();
  if (store.has_value() != expected.has_value())
    return std::string("model: after start-up the HOB store exists in ") +
           (store ? "the image" : "the model") + " only";
  if (store && !std::equal(store->begin(), store->end(), expected->begin()))
    return "model: start-up wrote other HOB store bytes than a fresh store";
  if (!store && sim_->Read(end_hob, kStoreHobBytes).value_or(Bytes{}) != free_space)
    return std::string("platform: start-up wrote past the end HOB without creating a HOB");
  if (!Member(guids::kVarServicePpi, 0) || !Member(guids::kReadOnlyVariablePpi, 0))
    return "model: start-up did not install both PPIs";

  FailNextCreateHob(*sim_, p_.cache_failure);
  switch (p_.cache_failure) {
    case 4:
      sim_->FailCreateHobOfLength(kCacheHobBytes, kOutOfResources);
      break;
    default:
      break;
  }
  for (int i = 0; i < kSlotCount; ++i) {
    const uint32_t at = sim_->Alloc(kSlotBytes);
    if (!at) return std::string("harness: no room for caller buffers");
    slots_.push_back(at + kSlotBytes);
  }
  return std::nullopt;
}

Buffer Run::Place(Slot slot, const Bytes& bytes) {
  const uint32_t at = slots_[slot] - uint32_t(bytes.size());
  sim_->Write(at, bytes);
  return {at, uint32_t(bytes.size())};
}

AccessPolicy Run::PolicyFor(const Call& call) const {
  AccessPolicy policy;
  policy.read = {Simulator::HobRange(), Simulator::ServicesRange()};
  policy.read.insert(policy.read.end(), flash_reads_.begin(), flash_reads_.end());
  for (const Buffer& b : call.reads)
    if (b.address) policy.read.push_back({b.address, b.size});
  for (const Buffer& b : call.writes)
    if (b.address) policy.write.push_back({b.address, b.size});
  if (auto store = StoreAddress()) policy.write.push_back({*store, kHobStoreBytes});
  if (auto cache = sim_->FindGuidHob(guids::kVarIndexCache)) {
    policy.write.push_back({*cache + 24, kCacheBytes});
  } else {
    // The cache HOB a lookup may create takes the end HOB's place: the
    // module names it and sets up its data.
    policy.write.push_back({sim_->Hobs().back().address + 8u, kCacheHobBytes - 8});
  }
  return policy;
}

Run::Before Run::Snapshot() const {
  Before b;
  b.store = Store();
  b.store_valid = b.store && vss::CheckStoreHeader(*b.store).verdict == vss::Verdict::Valid;
  b.had_cache = sim_->FindGuidHob(guids::kVarIndexCache).has_value();
  b.hobs = sim_->Hobs();
  if (!b.had_cache)
    b.free_hob_space = sim_->Read(b.hobs.back().address, kCacheHobBytes).value_or(Bytes{});
  return b;
}

std::optional<std::string> Run::JudgeFault(const CallResult& r) const {
  if (r.ok()) return std::nullopt;
  const peisim::Fault& f = *r.fault;
  std::string where;
  if (auto near = sim_->SymbolNear(f.pc)) where = " in " + *near;
  const char* oracle = f.kind == peisim::FaultKind::kAccessPolicy        ? "access: "
                       : f.kind == peisim::FaultKind::kInstructionBudget ? "budget: "
                                                                         : "fault: ";
  return oracle + f.ToString() + where;
}

// The HOBs a call found are still there, unchanged; the only new one is the
// index cache, in the end HOB's place.
std::optional<std::string> Run::JudgeHobList(const Before& before) const {
  const auto after = sim_->Hobs();
  const size_t n = before.hobs.size();
  const bool created = after.size() == n + 1;
  if (after.size() != n && !created)
    return "platform: the HOB list went from " + std::to_string(n) + " to " +
           std::to_string(after.size()) + " HOBs";
  for (size_t i = 0; i + 1 < n; ++i) {
    const auto &a = before.hobs[i], &b = after[i];
    if (a.address != b.address || a.type != b.type || a.length != b.length)
      return "platform: HOB " + std::to_string(i) + " at " + Hex(a.address) + " changed its header";
  }
  if (created) {
    auto cache = sim_->FindGuidHob(guids::kVarIndexCache);
    if (before.had_cache || !cache || *cache != after[n - 1].address)
      return "platform: a new HOB at " + Hex(after[n - 1].address) + " is not the index cache";
  } else if (!before.had_cache) {
    // No cache was made: the free HOB space must hold what it held.
    if (sim_->Read(before.hobs.back().address, kCacheHobBytes).value_or(Bytes{}) !=
        before.free_hob_space)
      return "platform: the call wrote past the end HOB without creating a HOB";
  }
  return std::nullopt;
}

std::optional<std::string> Run::JudgeServices(const Before& before) const {
  static const std::set<std::string> kAllowed = {"LocatePpi", "GetBootMode", "GetHobList",
                                                 "CreateHob", "QueryArea"};
  for (const auto& c : sim_->ServiceLog()) {
    if (!kAllowed.count(c.name)) return "platform: a service call used " + c.name;
    if (c.name == "CreateHob" &&
        (before.had_cache || c.args.size() < 3 || c.args[1] != 4 || c.args[2] != kCacheHobBytes))
      return "platform: CreateHob of type " + Hex(c.args.size() > 1 ? c.args[1] : 0) + ", length " +
             Hex(c.args.size() > 2 ? c.args[2] : 0) +
             (before.had_cache ? " while the index cache exists" : "");
  }
  if (sim_->ReadMm7() != uint64_t(sim_->PeiServicesPointer()))
    return std::string("platform: MM7 no longer holds the services pointer");
  const uint64_t expected = IsError(p_.agent_status) ? 0 : sim_->Asserts().size();
  if (sim_->Breakpoints() != expected)
    return "breakpoints: " + std::to_string(sim_->Breakpoints()) + " after " +
           std::to_string(sim_->Asserts().size()) + " reports with agent status " +
           Hex(p_.agent_status);
  return std::nullopt;
}

std::optional<std::string> Run::JudgeCache() const {
  auto hob = sim_->FindGuidHob(guids::kVarIndexCache);
  if (!hob) return std::nullopt;
  auto bytes = sim_->Read(*hob + vss::kGuidHobDataOffset, kCacheBytes);
  auto cache = bytes ? vss::ParseIndexCache(*bytes) : std::nullopt;
  if (!cache) return std::string("index cache: its data cannot be read");
  const std::string state = " (Count " + std::to_string(cache->count) + ", Complete " +
                            std::to_string(cache->complete) + ", StartPtr " +
                            Hex(cache->start_ptr) + ", EndPtr " + Hex(cache->end_ptr) + ")";
  if (cache->count > vss::kIndexCacheCapacity) return "index cache: Count above 122" + state;
  if (cache->complete > 1) return "index cache: Complete is neither 0 nor 1" + state;
  if (cache->complete && cache->count == vss::kIndexCacheCapacity)
    return "index cache: Complete with all 122 entries filled" + state;
  if (cache->start_ptr == 0 && cache->end_ptr == 0) {
    if (cache->count || cache->complete)
      return "index cache: entries or Complete without a known store" + state;
    return std::nullopt;
  }
  // The pointers of a store the service answered, and entries inside it.
  for (const Range& store : AcceptableStores(p_)) {
    const uint64_t base = store.base;
    const varmodel::FlashRegion* region = nullptr;
    for (const auto& r : p_.flash)
      if (base >= r.base && base + vss::kStoreHeaderBytes <= r.base + r.bytes.size()) region = &r;
    if (!region) continue;
    const uint32_t size = StoreSizeAt(region->bytes, base - region->base);
    if (cache->start_ptr != base + vss::kStoreHeaderBytes || cache->end_ptr != uint32_t(base + size))
      continue;
    if (vss::kStoreHeaderBytes + uint64_t(size) > store.size) continue;  // never acceptable
    const uint64_t limit = base + vss::kStoreHeaderBytes + uint64_t(size);
    uint64_t previous = 0;
    for (size_t i = 0; i < cache->entries.size(); ++i) {
      const uint64_t e = cache->entries[i];
      const std::string which = "index cache: entry " + std::to_string(i) + " " + Hex(e);
      if (e < cache->start_ptr || e > cache->end_ptr || e + vss::kRecordHeaderBytes > limit)
        return which + " lies outside the store" + state;
      if (i && e <= previous) return which + " does not follow the entry before it" + state;
      previous = e;
      const auto h = vss::ReadRecordHeader(region->bytes, e - region->base);
      if (!h || h->start_id != vss::kRecordStartId || h->state != vss::kStateValid)
        return which + " is not a live record" + state;
      const uint64_t total = vss::RecordTotalSize(*h);
      if (total > vss::kMaxRecordSize || e + total > limit)
        return which + " is a record that reaches past the store" + state;
    }
    return std::nullopt;
  }
  return "index cache: pointers of no store the platform answered" + state;
}

std::optional<std::string> Run::JudgeStore(const Before& before) const {
  const auto after = Store();
  if (!before.store_valid || !after || *after == *before.store) return std::nullopt;
  const vss::HeaderCheck check = vss::CheckStoreHeader(*after);
  if (check.verdict != vss::Verdict::Valid)
    return "hob store: the call wrote a store that checked out and left one that does not (" +
           check.Reason() + ")";
  return std::nullopt;
}

std::optional<std::string> Run::JudgeModelStore() const {
  const auto mine = Store();
  const auto& theirs = model_.HobStore();
  if (mine.has_value() != theirs.has_value())
    return std::string("model: the HOB store exists in ") + (mine ? "the image" : "the model") +
           " only";
  if (!mine || std::equal(mine->begin(), mine->end(), theirs->begin())) return std::nullopt;
  size_t i = 0;
  while ((*mine)[i] == (*theirs)[i]) ++i;
  return "model: HOB store bytes differ first at offset " + std::to_string(i) + ": image " +
         Hex((*mine)[i]) + ", model " + Hex((*theirs)[i]);
}

std::vector<AssertReport> Run::Asserts() const {
  std::vector<AssertReport> out;
  for (const auto& r : sim_->Asserts()) out.push_back({r.file, r.line, r.expression});
  return out;
}

std::optional<std::string> Run::Invoke(const Call& call, CallResult& result) {
  const Before before = Snapshot();
  sim_->ClearLogs();
  std::vector<uint32_t> args = call.args;
  args.insert(args.begin(), sim_->PeiServicesPointer());
  sim_->SetAccessPolicy(PolicyFor(call));
  sim_->SetInstructionBudget(kCallBudget);
  result = sim_->Call(call.member, args);
  sim_->SetAccessPolicy(std::nullopt);
  if (hooks_.after_call) hooks_.after_call(*sim_);
  if (auto bad = JudgeFault(result)) return bad;
  if (auto bad = JudgeHobList(before)) return bad;
  if (auto bad = JudgeServices(before)) return bad;
  if (auto bad = JudgeStore(before)) return bad;
  return JudgeCache();
}

uint32_t Run::Resolve(const SizeChoice& s, const std::u16string& name, const Guid& guid) const {
  auto known = sizes_.find({name, guid});
  const uint32_t k = known != sizes_.end() ? known->second : 0;
  switch (s.kind) {
    case 0:
      return s.value;
    case 1:
      return k;
    case 2:
      return k ? k - 1 : 0;
    case 3:
      return needed_.value_or(0);
    default:
      return s.value;
  }
}

Outcome Run::Judged(const CallResult& r, size_t reports) const {
  return {JudgeModelStore(), {}, true, Answered(r, reports), r.instructions, r.stack_bytes};
}

Outcome Run::DoGet(const GetStep& g) {
  auto has = [&](uint8_t bit) { return (g.flags & bit) != 0; };
  vm::GetVariableCall c;
  const std::u16string name = NameOf(g.name);
  const Guid guid = GuidOf(g.guid);
  if (!has(GetStep::kNameNull)) c.name = name;
  if (!has(GetStep::kGuidNull)) c.guid = guid;
  c.attributes_null = has(GetStep::kAttributesNull);
  const uint32_t claimed = Resolve(g.size, name, guid);
  if (!has(GetStep::kSizeNull)) c.data_size = claimed;
  const uint32_t room = std::min(claimed, kMaxBuffer) + g.extra;
  if (!has(GetStep::kDataNull)) c.data = Bytes(room, kDataFill);
  auto m = model_.GetVariable(c);
  if (!m) return {std::nullopt, "ill-formed call: " + m.error, false, {}};

  const Buffer n = c.name ? Place(kSlotName, vss::NameBytes(name)) : Buffer{};
  const Buffer gd = c.guid ? Place(kSlotGuid, Bytes(guid.begin(), guid.end())) : Buffer{};
  const Buffer attributes =
      c.attributes_null ? Buffer{} : Place(kSlotAttributes, Bytes(4, uint8_t(kAttributesFill)));
  Buffer size{};
  if (c.data_size) {
    Bytes b(4);
    std::memcpy(b.data(), &claimed, 4);
    size = Place(kSlotSize, b);
  }
  const Buffer data = c.data ? Place(kSlotData, *c.data) : Buffer{};
  const bool read_only = has(GetStep::kReadOnly);
  Call call;
  call.member =
      *Member(read_only ? guids::kReadOnlyVariablePpi : guids::kVarServicePpi, read_only ? 0 : 1);
  call.args = {n.address, gd.address, attributes.address, size.address, data.address};
  call.reads = {n, gd, attributes, size, data};
  call.writes = {attributes, size, data};
  CallResult r;
  if (auto bad = Invoke(call, r)) return {bad, {}, true, {}};

  Diff d;
  d.Check("status", r.eax, m->status, StatusText);
  d.Check("assertions", Asserts(), m->asserts, ReportsText);
  if (c.data_size) d.Check("*DataSize", sim_->ReadU32(size.address), m->data_size, WordText);
  if (c.data) d.Check("Data", Read(data), m->data, BytesText);
  if (!c.attributes_null)
    d.Check("*Attributes", sim_->ReadU32(attributes.address),
            std::optional(m->attributes.value_or(kAttributesFill)), WordText);
  if (auto bad = d.Result()) return {bad, {}, true, {}};
  if (m->status == kSuccess) sizes_[{name, guid}] = *m->data_size;
  if (m->status == kBufferTooSmall) needed_ = m->data_size;
  return Judged(r, m->asserts.size());
}

Outcome Run::DoNext(const NextStep& s) {
  auto has = [&](uint8_t bit) { return (s.flags & bit) != 0; };
  std::u16string in_name;
  Guid in_guid = GuidOf(s.guid);
  if (s.start == 1 && cursor_) {
    in_name = cursor_->first, in_guid = cursor_->second;
  } else if (s.start == 2) {
    in_name = NameOf(s.name);
  }
  const uint32_t claimed = s.size.kind == 1 || s.size.kind == 2
                               ? (s.size.kind == 1 ? 64 : 63)  // a usual name buffer
                               : Resolve(s.size, in_name, in_guid);
  const size_t in_bytes = 2 * (in_name.size() + 1);
  const size_t room = std::max<size_t>(std::min(claimed, kMaxBuffer), in_bytes) + s.extra;
  vm::GetNextCall c;
  if (!has(NextStep::kSizeNull)) c.name_size = claimed;
  if (!has(NextStep::kNameNull)) c.name_buffer = vm::NameBuffer(in_name, room, s.fill);
  if (!has(NextStep::kGuidNull)) c.guid = in_guid;
  auto m = model_.GetNextVariableName(c);
  if (!m) return {std::nullopt, "ill-formed call: " + m.error, false, {}};

  Buffer size{};
  if (c.name_size) {
    Bytes b(4);
    std::memcpy(b.data(), &claimed, 4);
    size = Place(kSlotSize, b);
  }
  const Buffer name = c.name_buffer ? Place(kSlotName, *c.name_buffer) : Buffer{};
  const Buffer guid = c.guid ? Place(kSlotGuid, Bytes(in_guid.begin(), in_guid.end())) : Buffer{};
  const bool read_only = has(NextStep::kReadOnly);
  Call call;
  call.member =
      *Member(read_only ? guids::kReadOnlyVariablePpi : guids::kVarServicePpi, read_only ? 1 : 2);
  call.args = {size.address, name.address, guid.address};
  call.reads = {size, name, guid};
  call.writes = {size, name, guid};
  CallResult r;
  if (auto bad = Invoke(call, r)) return {bad, {}, true, {}};

  Diff d;
  d.Check("status", r.eax, m->status, StatusText);
  d.Check("assertions", Asserts(), m->asserts, ReportsText);
  if (c.name_size)
    d.Check("*VariableNameSize", sim_->ReadU32(size.address), m->name_size, WordText);
  if (c.name_buffer) d.Check("VariableName", Read(name), m->name_buffer, BytesText);
  if (c.guid) d.Check("*VendorGuid", sim_->ReadGuid(guid.address), m->guid, GuidText);
  if (auto bad = d.Result()) return {bad, {}, true, {}};

  if (m->status == kSuccess) {
    std::u16string next;
    for (uint32_t i = 0; i + 1 < *m->name_size; i += 2) {
      const char16_t u = char16_t((*m->name_buffer)[i] | (*m->name_buffer)[i + 1] << 8);
      if (!u) break;
      next.push_back(u);
    }
    cursor_ = {{next, *m->guid}};
  } else if (m->status == kBufferTooSmall) {
    needed_ = m->name_size;
  } else if (m->status == kNotFound) {
    cursor_.reset();
  }
  return Judged(r, m->asserts.size());
}

Outcome Run::DoSet(const SetStep& s) {
  auto has = [&](uint8_t bit) { return (s.flags & bit) != 0; };
  vm::SetVariableCall c;
  const std::u16string name = NameOf(s.name);
  const Guid guid = GuidOf(s.guid);
  if (!has(SetStep::kNameNull)) c.name = name;
  if (!has(SetStep::kGuidNull)) c.guid = guid;
  c.attributes = SetAttributes(s.attributes);
  c.data_size = s.size_mode == 0   ? s.data_value
                : s.size_mode == 1 ? 256 + s.data_value
                                   : s.data_value;
  if (!has(SetStep::kDataNull)) {
    Bytes data(std::min(c.data_size, kMaxBuffer));
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(s.data_fill + 7 * i);
    c.data = std::move(data);
  }
  auto m = model_.SetVariable(c);
  if (!m) return {std::nullopt, "ill-formed call: " + m.error, false, {}};

  const Buffer n = c.name ? Place(kSlotName, vss::NameBytes(name)) : Buffer{};
  const Buffer g = c.guid ? Place(kSlotGuid, Bytes(guid.begin(), guid.end())) : Buffer{};
  const Buffer data = c.data ? Place(kSlotData, *c.data) : Buffer{};
  Call call;
  call.member = *Member(guids::kVarServicePpi, 0);
  call.args = {n.address, g.address, c.attributes, c.data_size, data.address};
  call.reads = {n, g, data};
  CallResult r;
  if (auto bad = Invoke(call, r)) return {bad, {}, true, {}};

  Diff d;
  d.Check("status", r.eax, m->status, StatusText);
  d.Check("assertions", Asserts(), m->asserts, ReportsText);
  if (auto bad = d.Result()) return {bad, {}, true, {}};
  if (m->status == kSuccess) sizes_[{name, guid}] = c.data_size;
  return Judged(r, m->asserts.size());
}

void Run::DoCorrupt(const CorruptStep& c) {
  const auto at = StoreAddress();
  auto bytes = Store();
  if (!at || !bytes) return;  // no store to damage
  if (c.mode == 0) {
    for (auto [offset, value] : c.edits) (*bytes)[offset % kHobStoreBytes] = value;
  } else if (c.mode == 1) {
    *bytes = BuildStoreBytes(c.store, &sizes_);
    bytes->resize(kHobStoreBytes, 0xFF);
  } else {
    vss::PutLe32(*bytes, offsetof(vss::StoreHeader, size), c.size);
  }
  sim_->Write(*at, *bytes);
  if (c.crc == 1) {
    // Over the bytes the header's Size names, wherever they lie in the HOB
    // list: a Size past the store takes in the HOBs after it.
    const uint64_t size = StoreSizeAt(*bytes, 0);
    const uint64_t hob_end = uint64_t(Simulator::HobRange().base) + Simulator::HobRange().size;
    if (size && *at + vss::kStoreHeaderBytes + size <= hob_end)
      if (auto covered = sim_->Read(*at + vss::kStoreHeaderBytes, size_t(size)))
        vss::PutLe32(*bytes, offsetof(vss::StoreHeader, crc32), vss::Crc32(*covered));
  } else if (c.crc == 2) {
    vss::PutLe32(*bytes, offsetof(vss::StoreHeader, crc32), 0);
  }
  sim_->Write(*at, *bytes);
  vm::HobStoreBytes image;
  std::copy(bytes->begin(), bytes->end(), image.begin());
  model_.OverwriteHobStore(image);
}

Outcome Run::Do(const Step& step) {
  if (auto* g = std::get_if<GetStep>(&step)) return DoGet(*g);
  if (auto* n = std::get_if<NextStep>(&step)) return DoNext(*n);
  if (auto* s = std::get_if<SetStep>(&step)) return DoSet(*s);
  if (auto* c = std::get_if<CorruptStep>(&step)) {
    DoCorrupt(*c);
  } else if (auto* b = std::get_if<BootModeStep>(&step)) {
    sim_->SetBootMode(BootMode(b->mode));
    model_.SetBootMode(BootMode(b->mode));
  }
  return {};
}

}  // namespace

void SetImagePaths(std::string te_path, std::string map_path) {
  TePath() = std::move(te_path);
  MapPath() = std::move(map_path);
}

std::unique_ptr<Simulator> LoadImage(std::string* error) {
  const Image& image = TheImage();
  if (!image.error.empty()) {
    if (error) *error = image.error;
    return nullptr;
  }
  auto sim = Simulator::Create(image.te);
  if (!sim) {
    if (error) *error = TePath() + ": " + sim.error;
    return nullptr;
  }
  if (image.map) (*sim.value)->SetSymbolMap(*image.map);
  return std::move(*sim.value);
}

RunReport RunOneInput(std::span<const uint8_t> input, const CheckHooks& hooks) {
  RunReport report;
  const Scenario scenario = Decode(input);
  Platform platform = Materialize(scenario);
  if (hooks.verbose) std::printf("platform: %s\n", Describe(platform).c_str());
  auto model = vm::Model::Create(ModelPlatform(platform));
  if (!model) {
    report.stopped = "the platform cannot be run: " + model.error;
    if (hooks.verbose) std::printf("  stopped: %s\n", report.stopped.c_str());
    return report;
  }
  std::string error;
  auto sim = LoadImage(&error);
  if (!sim) {
    report.failure = "harness: " + error;
    return report;
  }
  if (hooks.on_block) sim->machine().SetBlockObserver(hooks.on_block);

  Run run(std::move(platform), std::move(*model.value), std::move(sim), hooks);
  if (auto bad = run.SetUp()) {
    report.failure = *bad;
    return report;
  }
  report.deepest_stack = run.SetUpStack();
  for (size_t i = 0; i < scenario.steps.size(); ++i) {
    const Outcome o = run.Do(scenario.steps[i]);
    if (hooks.verbose)
      std::printf("  step %zu: %s%s%s%s%s\n", i, Describe(scenario.steps[i]).c_str(),
                  o.answer.empty() ? "" : "\n    -> ", o.answer.c_str(),
                  o.failure ? "\n    FAILS: " : "", o.failure ? o.failure->c_str() : "");
    if (o.called) ++report.calls;
    report.most_instructions = std::max(report.most_instructions, o.instructions);
    report.deepest_stack = std::max(report.deepest_stack, o.stack_bytes);
    if (o.failure) {
      report.failure =
          "step " + std::to_string(i) + ", " + Describe(scenario.steps[i]) + ": " + *o.failure;
      return report;
    }
    if (!o.stop.empty()) {
      report.stopped = "step " + std::to_string(i) + ": " + o.stop;
      if (hooks.verbose) std::printf("  stopped: %s\n", report.stopped.c_str());
      return report;
    }
  }
  return report;
}

std::optional<std::string> CheckOneInput(std::span<const uint8_t> input) {
  return RunOneInput(input).failure;
}

}  // namespace kiv::fuzz
