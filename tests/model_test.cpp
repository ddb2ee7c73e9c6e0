// Model-based test: random platforms and random call sequences, run through
// the module's image in the simulator and through the host reference model
// side by side. Every call must agree on its status, on every byte of the
// caller's buffers, on the assertion reports it made, and on the HOB store;
// and every call may touch only the memory a caller and the platform give it.
//
// The ordinary run covers a fixed set of seeds. Environment knobs:
//   KIV_MODEL_SEEDS=N    run seeds 1..N (a long campaign)
//   KIV_MODEL_SEED=S     replay seed S alone, printing its platform and calls
//   KIV_MODEL_CALLS=M    calls per sequence (default 80)
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <tuple>

#include "module_fixture.h"
#include "varmodel.h"

namespace kiv::test {
namespace {

namespace vm = kiv::varmodel;
using Bytes = std::vector<uint8_t>;
using peisim::AccessPolicy;
using peisim::Range;
using vss::RecordDesc;
using vss::StoreDesc;

constexpr uint64_t kAddressTop = uint64_t(1) << 32;
constexpr uint32_t kDefaultSeeds = 40;
constexpr uint32_t kDefaultCalls = 80;
// Every caller buffer lies at the end of a slot of this size, so the byte
// after it is an unmapped page; the access policy guards the bytes before it.
constexpr uint32_t kSlotBytes = 0x1000;
constexpr uint32_t kCacheHobBytes = vss::kIndexCacheHobBytes;

const Guid kVendorC = GuidOf("5A5A5A5A-0101-4242-8080-C3C3C3C3C3C3");
const std::vector<Guid> kGuids = {kVendorA, kVendorB, kVendorC};
// A small alphabet so that names collide, records supersede each other and
// prefixes of the reset request's name turn up.
const std::vector<std::u16string> kNames = {u"A",   u"B",   u"C",         u"AB",
                                            u"BA",  u"ABC", u"ResetNVRa", u"ResetNVRamX"};
const std::u16string kResetName = u"ResetNVRam";

// ---------------------------------------------------------------------------
// Randomness

class Rng {
 public:
  explicit Rng(uint64_t seed) : gen_(seed) {}
  uint32_t Below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(gen_); }
  uint32_t Between(uint32_t lo, uint32_t hi) {
    return std::uniform_int_distribution<uint32_t>(lo, hi)(gen_);
  }
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(gen_) < p; }
  template <typename T>
  const T& Pick(const std::vector<T>& v) {
    return v[Below(uint32_t(v.size()))];
  }
  Bytes Fill(size_t n) {
    Bytes b(n);
    for (auto& x : b) x = uint8_t(Below(256));
    return b;
  }

 private:
  std::mt19937_64 gen_;
};

// ---------------------------------------------------------------------------
// Text for messages

std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

std::string Name(const std::optional<std::u16string>& name) {
  return name ? "\"" + vss::Utf8FromUtf16(*name) + "\"" : "null";
}

std::string GuidText(const std::optional<Guid>& g) {
  if (!g) return "null";
  if (*g == kVendorA) return "A";
  if (*g == kVendorB) return "B";
  if (*g == kVendorC) return "C";
  if (*g == guids::kResetRequestVar) return "reset";
  return FormatGuid(*g);
}

std::string BytesText(const std::optional<Bytes>& b) {
  if (!b) return "null";
  std::string s = std::to_string(b->size()) + " bytes [";
  for (size_t i = 0; i < b->size(); ++i) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", (*b)[i]);
    s += (i ? " " : "") + std::string(buf);
  }
  return s + "]";
}

std::string Word(const std::optional<uint32_t>& w) { return w ? Hex(*w) : "null"; }

std::string ReportsText(const std::vector<AssertReport>& reports) {
  std::string s = "{";
  for (const auto& r : reports) s += " " + std::to_string(r.line) + ":" + r.expression;
  return s + " }";
}

std::string Describe(const vm::SetVariableCall& c) {
  return "SetVariable(" + Name(c.name) + ", " + GuidText(c.guid) + ", attributes " +
         Hex(c.attributes) + ", DataSize " + std::to_string(c.data_size) + ", Data " +
         (c.data ? std::to_string(c.data->size()) + " bytes" : "null") + ")";
}
std::string Describe(const vm::GetVariableCall& c) {
  return "GetVariable(" + Name(c.name) + ", " + GuidText(c.guid) + ", Attributes " +
         (c.attributes_null ? "null" : "given") + ", *DataSize " + Word(c.data_size) + ", Data " +
         (c.data ? std::to_string(c.data->size()) + " bytes" : "null") + ")";
}
std::string Describe(const vm::GetNextCall& c) {
  std::string name = "null";
  if (c.name_buffer) {
    std::u16string s;
    for (size_t i = 0; i + 1 < c.name_buffer->size(); i += 2) {
      char16_t u = char16_t((*c.name_buffer)[i] | (*c.name_buffer)[i + 1] << 8);
      if (!u) break;
      s.push_back(u);
    }
    name = Name(s) + " in " + std::to_string(c.name_buffer->size()) + " bytes";
  }
  return "GetNextVariableName(*VariableNameSize " + Word(c.name_size) + ", " + name + ", " +
         GuidText(c.guid) + ")";
}

// ---------------------------------------------------------------------------
// Random stores

RecordDesc RandomRecord(Rng& rng, uint32_t max_data) {
  RecordDesc r;
  r.name = rng.Pick(kNames);
  r.guid = rng.Pick(kGuids);
  r.attributes = (rng.Chance(0.5) ? vss::kAttrDataCrc : 0) | rng.Below(8);
  r.data = rng.Chance(0.15) ? Bytes{} : rng.Fill(rng.Between(1, max_data));
  if (rng.Chance(0.2)) r.state = rng.Pick(std::vector<uint8_t>{0x7D, 0x7B, 0x3F, 0x7E, 0xFF});
  if ((r.attributes & vss::kAttrDataCrc) && !r.data.empty() && rng.Chance(0.12))
    r.bad_data_crc = true;
  if (rng.Chance(0.03)) r.omit_name_nul = true;
  return r;
}

// Damage that ends every walk at this record: a foreign StartId, an
// oversized record, or sizes that reach past the store.
void Damage(Rng& rng, RecordDesc& r) {
  switch (rng.Below(4)) {
    case 0: r.start_id = uint16_t(rng.Pick(std::vector<uint32_t>{0x55AB, 0x0000, 0xAA55})); break;
    case 1: r.name_size = 0xFFFFFFF0; break;
    case 2: r.data_size = 2100 + rng.Below(100); break;
    default: r.data_size = uint32_t(r.data.size()) + rng.Between(1, 600); break;
  }
}

uint64_t RecordsBytes(const std::vector<RecordDesc>& records) {
  uint64_t n = 0;
  for (const auto& r : records) n += vss::RecordBytes(r).size();
  return n;
}

std::vector<RecordDesc> RandomRecords(Rng& rng, uint32_t count, uint32_t max_data,
                                      double reset_chance) {
  std::vector<RecordDesc> records;
  for (uint32_t i = 0; i < count; ++i) records.push_back(RandomRecord(rng, max_data));
  if (rng.Chance(reset_chance) && !records.empty()) {
    RecordDesc& r = records[rng.Below(uint32_t(records.size()))];
    r.name = kResetName;
    // Mostly a live request; sometimes one that requests nothing.
    r.guid = rng.Chance(0.75) ? guids::kResetRequestVar : kVendorA;
    if (rng.Chance(0.2)) r.state = 0x7D;
  }
  if (rng.Chance(0.2) && !records.empty()) Damage(rng, records[rng.Below(uint32_t(records.size()))]);
  return records;
}

// ---------------------------------------------------------------------------
// Platforms

// A platform as the model sees it, plus what only the simulator needs.
struct Setup {
  vm::Platform platform;
  std::optional<vm::HobStoreBytes> hob_override;  // another module's store, written after start-up
  std::vector<std::pair<std::pair<std::u16string, Guid>, uint32_t>> known_sizes;
  std::string summary;
  std::vector<std::pair<uint32_t, Bytes>> stores;  // for printing on replay
  std::string error;  // why no platform could be made
};

void AddKnown(Setup& s, const std::vector<RecordDesc>& records) {
  for (const auto& r : records) s.known_sizes.push_back({{r.name, r.guid}, uint32_t(r.data.size())});
}

// A flash store at a random place, with the area the service answers for it.
void AddFlash(Rng& rng, Setup& s) {
  // Now and then a store of live records only, right around the index
  // cache's capacity of 122, often with the last one ending at 4 GiB.
  const bool cache_edge = rng.Chance(0.05);
  const uint32_t count = cache_edge        ? rng.Between(121, 123)
                         : rng.Chance(0.1) ? rng.Between(115, 135)
                                           : rng.Below(13);
  std::vector<RecordDesc> records;
  if (cache_edge) {
    for (uint32_t i = 0; i < count; ++i) {
      RecordDesc r = RandomRecord(rng, 12);
      r.state = vss::kStateValid, r.bad_data_crc = false, r.omit_name_nul = false;
      records.push_back(r);
    }
  } else {
    records = RandomRecords(rng, count, count > 100 ? 12 : 40, 0.08);
  }
  AddKnown(s, records);
  const bool at_top = rng.Chance(cache_edge ? 0.6 : 0.2);
  const uint64_t used = RecordsBytes(records);
  // The records may fill the store to its last byte, so the last one ends at
  // header + 16 + Size, and with the area at the top of memory, at 4 GiB.
  uint64_t slack = (at_top ? rng.Chance(0.6) : rng.Chance(0.2)) ? 0 : rng.Below(120);
  StoreDesc desc;
  desc.data_size = uint32_t(used + slack);
  desc.records = records;
  if (rng.Chance(0.05)) desc.data_size = uint32_t(used > 20 ? used - rng.Between(1, 20) : used);
  std::string store_note;
  switch (rng.Below(20)) {
    case 0: desc.crc_mode = vss::CrcMode::Zero, store_note = ", Crc32 0"; break;
    case 1: desc.crc_mode = vss::CrcMode::Bad, store_note = ", bad Crc32"; break;
    case 2: desc.state = 0xFF, store_note = ", State 0xFF"; break;
    case 3: desc.flags = 0xFF, store_note = ", Flags bit 0"; break;
    case 4: desc.signature = 0xFFFFFFFF, store_note = ", erased signature"; break;
    default: break;
  }
  const uint64_t store_bytes = 16 + uint64_t(desc.data_size);
  uint64_t area = store_bytes + (!at_top && rng.Chance(0.3) ? rng.Below(64) : 0);
  if (rng.Chance(0.04)) {
    area = std::max<uint64_t>(1, store_bytes - rng.Between(1, 16));
    store_note += ", area too short";
  }
  // OPEN (simulator, reported): an unaligned guest read that crosses a page
  // boundary reaches the simulator's read checks as aligned pieces. So a
  // flash area that begins in the last 3 bytes of a page, or ends in the
  // first 3 bytes of one, faults on a read the module makes inside the area
  // (its header's first word, the CRC's last word). Until that is fixed, no
  // area begins or ends there.
  auto splits_a_read = [](uint64_t base, uint64_t length) {
    const uint64_t end = (base + length) & 0xFFF;
    return (base & 0xFFF) > 0xFFC || (end >= 1 && end <= 3);
  };
  if (at_top && splits_a_read(kAddressTop - area, area)) desc.data_size += 4, area += 4;
  desc.area_size = std::max<uint64_t>(area, 16);
  auto built = vss::BuildStore(desc);
  if (!built) {
    s.error = "cannot build a flash store: " + built.error;
    return;
  }
  built.value->bytes.resize(area);
  // Flash lies below the image (0xFFF80000) or in the last pages of memory.
  uint32_t base = at_top ? uint32_t(kAddressTop - area)
                         : 0xFFE00000u + rng.Below(0x100000 - uint32_t(area) - 0x1000);
  while (splits_a_read(base, area)) base -= 4;  // OPEN, see above
  s.platform.flash.push_back({base, built.value->bytes});
  s.stores.push_back({base, built.value->bytes});

  const vm::AreaAnswer good{efi::kSuccess, {{base, area}}};
  std::string how;
  switch (rng.Below(20)) {
    case 0: case 1:
      s.platform.areas[vm::kAreaTypeFallback] = good, how = "fallback type only";
      break;
    case 2:
      s.platform.areas[vm::kAreaTypePrimary] = {0x80000007, {}};
      s.platform.areas[vm::kAreaTypeFallback] = good, how = "primary query fails";
      break;
    case 3:
      s.platform.areas[vm::kAreaTypePrimary] = {efi::kSuccess, {{base, area}, {base, area}}};
      if (rng.Chance(0.5)) s.platform.areas[vm::kAreaTypeFallback] = good;
      how = "primary answers two entries";
      break;
    case 4: {
      // Entries the module must refuse without reading the area: too short
      // for a header, wrapping past 4 GiB, or based at 0. Then the good one.
      const vm::AreaEntry bad[] = {{base, rng.Below(16)}, {base, kAddressTop - base + 1 + rng.Below(64)},
                                   {0, area}, {base, kAddressTop + area}};
      s.platform.areas[vm::kAreaTypePrimary] = {efi::kSuccess, {bad[rng.Below(4)]}};
      s.platform.areas[vm::kAreaTypeFallback] = good, how = "primary entry unusable";
      break;
    }
    case 5:
      // Only the low 32 bits of the base count.
      s.platform.areas[vm::kAreaTypePrimary] = {efi::kSuccess, {{base | kAddressTop, area}}};
      how = "primary base above 4 GiB";
      break;
    default:
      s.platform.areas[vm::kAreaTypePrimary] = good, how = "primary type";
  }
  s.summary += "flash store at " + Hex(base) + " (" + std::to_string(records.size()) +
               (cache_edge ? " live" : "") +
               " records, Size " + Hex(desc.data_size) + ", area " + Hex(area) + store_note +
               (at_top ? ", ends at 4 GiB" : "") + ", " + how + ")";
}

// A HOB store another module filled before the calls: valid records, dead
// and damaged ones, sometimes a short Size or a store that does not check out.
vm::HobStoreBytes RandomHobStore(Rng& rng, Setup& s) {
  auto records = RandomRecords(rng, rng.Between(1, 8), 48, 0.04);
  while (RecordsBytes(records) > 900) records.pop_back();
  AddKnown(s, records);
  StoreDesc desc{.data_size = vss::kHobStoreSize, .records = records, .area_size = kHobStoreBytes};
  std::string note;
  switch (rng.Below(12)) {
    case 0: desc.data_size = uint32_t(RecordsBytes(records) + rng.Below(200)), note = " short Size"; break;
    case 1: desc.crc_mode = vss::CrcMode::Zero, note = " Crc32 0"; break;
    case 2: desc.crc_mode = vss::CrcMode::Bad, note = " bad Crc32"; break;
    case 3:
      desc.data_size = vss::kHobStoreSize + 1 + rng.Below(64), desc.crc_mode = vss::CrcMode::Zero;
      note = " Size past the HOB";
      break;
    default: break;
  }
  auto built = vss::BuildStore(desc);
  vm::HobStoreBytes bytes = vss::FreshHobStore();
  if (!built || built.value->bytes.size() != kHobStoreBytes) {
    s.error = "cannot build a HOB store: " + built.error;
    return bytes;
  }
  std::copy(built.value->bytes.begin(), built.value->bytes.end(), bytes.begin());
  s.summary += "; HOB store rewritten (" + std::to_string(records.size()) + " records" + note + ")";
  s.stores.push_back({0, built.value->bytes});
  return bytes;
}

Setup RandomSetup(Rng& rng) {
  Setup s;
  vm::Platform& p = s.platform;
  p.boot_mode = rng.Chance(0.25) ? vm::kBootWithDefaultSettings : 0;
  s.summary = "boot mode " + std::to_string(p.boot_mode) + "; ";
  const uint32_t flash_kind = rng.Below(10);
  if (flash_kind == 0) {
    p.flash_ppi_installed = false, s.summary += "no flash-area service";
  } else if (flash_kind == 1) {
    s.summary += "no flash area";
  } else {
    AddFlash(rng, s);
  }
  switch (rng.Below(20)) {
    case 0: p.failing_cache_creations = 1, s.summary += "; first cache creation fails"; break;
    case 1: p.failing_cache_creations = vm::Platform::kAlways, s.summary += "; no cache HOB"; break;
    default: break;
  }
  if (rng.Chance(0.04)) {
    p.hob_store.reset(), s.summary += "; no HOB store";
  } else if (rng.Chance(0.2)) {
    s.hob_override = RandomHobStore(rng, s);
  }
  return s;
}

// ---------------------------------------------------------------------------
// One sequence

struct Outcome {
  uint32_t calls = 0;
  std::optional<std::string> disagreement;
};

// A change made to the model alone after start-up, to show that the
// comparison notices when the two sides part.
using Skew = std::function<void(vm::Model&, const vm::Platform&)>;

class Sequence {
 public:
  Sequence(uint64_t seed, uint32_t calls, bool verbose, Skew skew = {})
      : seed_(seed), calls_(calls), verbose_(verbose), skew_(std::move(skew)), rng_(seed) {}

  Outcome Run();

 private:
  // A caller buffer: where it lies and what it held before the call.
  struct Buffer {
    uint32_t address = 0;
    uint32_t size = 0;
  };
  struct Observed {
    peisim::CallResult call;
    std::vector<AssertReport> asserts;
  };

  bool SetUpPlatform();
  Buffer Place(int slot, const Bytes& bytes);
  Buffer PlaceOptional(int slot, const std::optional<Bytes>& bytes);
  AccessPolicy PolicyFor(const std::vector<Buffer>& reads, const std::vector<Buffer>& writes) const;
  Observed Invoke(uint32_t member, std::vector<uint32_t> args, const AccessPolicy& policy);

  std::optional<std::string> StepSet();
  std::optional<std::string> StepGet();
  std::optional<std::string> StepNext();
  std::optional<std::string> CheckHobStore(bool was_valid);
  std::string Interfere();

  std::optional<Bytes> SimHobStore() const;
  std::optional<Bytes> ReadBuffer(const Buffer& b) const {
    return b.size ? sim_->Read(b.address, b.size) : std::optional<Bytes>(Bytes{});
  }
  std::optional<Guid> RandomGuid(double null_chance);
  uint32_t KnownSize(const std::u16string& name, const Guid& guid);
  // A name and GUID that some store holds or held.
  std::pair<std::u16string, Guid> KnownVariable();

  uint64_t seed_;
  uint32_t calls_;
  bool verbose_;
  Skew skew_;
  Rng rng_;
  Setup setup_;
  std::unique_ptr<Simulator> sim_;
  std::optional<vm::Model> model_;
  std::vector<uint32_t> slots_;
  std::vector<Range> flash_reads_;  // flash areas and the entry arrays of the answers
  uint32_t call_index_ = 0;
  std::string current_;  // the call being made, for messages
  std::map<std::pair<std::u16string, Guid>, uint32_t> sizes_;
  // Enumeration state: the name and GUID last returned, and the size last
  // asked for by a too-small buffer.
  std::optional<std::pair<std::u16string, Guid>> cursor_;
  std::optional<uint32_t> needed_;
};

enum Slot { kSlotName, kSlotGuid, kSlotAttributes, kSlotSize, kSlotData, kSlotCount };

bool Sequence::SetUpPlatform() {
  setup_ = RandomSetup(rng_);
  if (!setup_.error.empty()) {
    ADD_FAILURE() << "seed " << seed_ << ": " << setup_.error;
    return false;
  }
  auto created = vm::Model::Create(setup_.platform);
  if (!created) {
    ADD_FAILURE() << "seed " << seed_ << ": the model refuses the platform: " << created.error;
    return false;
  }
  model_ = std::move(*created.value);
  sim_ = LoadModule();
  if (!sim_) return false;

  const vm::Platform& p = setup_.platform;
  for (const auto& region : p.flash) {
    auto mapped = sim_->MapFlash(region.base, region.bytes);
    if (!mapped) {
      ADD_FAILURE() << "seed " << seed_ << ": " << mapped.error;
      return false;
    }
    flash_reads_.push_back({region.base, region.bytes.size()});
  }
  for (const auto& [type, answer] : p.areas) {
    peisim::QueryAreaAnswer a;
    a.status = answer.status;
    for (const auto& e : answer.entries) a.entries.push_back({.base = e.base, .length = e.length});
    if (auto set = sim_->SetQueryArea(type, a); !set) {
      ADD_FAILURE() << "seed " << seed_ << ": " << set.error;
      return false;
    }
  }
  for (const auto& r : sim_->machine().Regions())
    if (r.kind == peisim::RegionKind::kFlashAreaEntries) flash_reads_.push_back({r.base, r.size});
  if (!p.flash_ppi_installed) sim_->SetFlashAreaPpiInstalled(false);
  sim_->SetBootMode(p.boot_mode);
  if (!p.hob_store) sim_->FailNextCreateHob(kOutOfResources);

  const peisim::CallResult dispatched = sim_->Dispatch();
  if (!dispatched.ok() || dispatched.eax != kSuccess || !sim_->Asserts().empty()) {
    ADD_FAILURE() << "seed " << seed_ << ": dispatch "
                  << (dispatched.ok() ? StatusName(dispatched.eax) : dispatched.fault->ToString());
    return false;
  }
  if (p.failing_cache_creations == 1) sim_->FailNextCreateHob(kOutOfResources);
  if (p.failing_cache_creations == vm::Platform::kAlways)
    sim_->FailCreateHobOfLength(kCacheHobBytes, kOutOfResources);
  if (setup_.hob_override) {
    auto hob = sim_->FindGuidHob(guids::kHobVariableStore);
    if (!hob || !sim_->Write(*hob + vss::kGuidHobDataOffset, *setup_.hob_override) ||
        !model_->OverwriteHobStore(*setup_.hob_override)) {
      ADD_FAILURE() << "seed " << seed_ << ": cannot rewrite the HOB store";
      return false;
    }
  }
  if (skew_) skew_(*model_, p);
  for (const auto& [key, size] : setup_.known_sizes) sizes_[key] = size;
  for (int i = 0; i < kSlotCount; ++i) slots_.push_back(sim_->Alloc(kSlotBytes) + kSlotBytes);
  if (verbose_) {
    std::printf("seed %llu: %s\n", static_cast<unsigned long long>(seed_), setup_.summary.c_str());
    for (const auto& [base, bytes] : setup_.stores)
      std::printf("%s\n", vss::RenderStore(vss::ParseStore(bytes, base)).c_str());
  }
  return true;
}

Sequence::Buffer Sequence::Place(int slot, const Bytes& bytes) {
  const uint32_t at = slots_[slot] - uint32_t(bytes.size());
  sim_->Write(at, bytes);
  return {at, uint32_t(bytes.size())};
}

Sequence::Buffer Sequence::PlaceOptional(int slot, const std::optional<Bytes>& bytes) {
  return bytes ? Place(slot, *bytes) : Buffer{};
}

// Reads: the platform's HOB list and services, the flash areas and their
// entries, and the caller's buffers. Writes: the two HOBs' data and the
// caller's output buffers. The image and the stack are always allowed.
AccessPolicy Sequence::PolicyFor(const std::vector<Buffer>& reads,
                                 const std::vector<Buffer>& writes) const {
  AccessPolicy policy;
  policy.read = {Simulator::HobRange(), Simulator::ServicesRange()};
  policy.read.insert(policy.read.end(), flash_reads_.begin(), flash_reads_.end());
  for (const Buffer& b : reads)
    if (b.address) policy.read.push_back({b.address, b.size});
  for (const Buffer& b : writes)
    if (b.address) policy.write.push_back({b.address, b.size});
  if (auto store = sim_->FindGuidHob(guids::kHobVariableStore))
    policy.write.push_back({*store + vss::kGuidHobDataOffset, kHobStoreBytes});
  if (auto cache = sim_->FindGuidHob(guids::kVarIndexCache)) {
    policy.write.push_back({*cache + vss::kGuidHobDataOffset, kIndexCacheBytes});
  } else {
    // The cache HOB the call may create takes the end HOB's place; creating
    // it names it, then its data is set up.
    const uint32_t end_hob = sim_->Hobs().back().address;
    policy.write.push_back({end_hob + 8, kCacheHobBytes - 8});
  }
  return policy;
}

Sequence::Observed Sequence::Invoke(uint32_t member, std::vector<uint32_t> args,
                                    const AccessPolicy& policy) {
  sim_->ClearLogs();
  args.insert(args.begin(), sim_->PeiServicesPointer());
  sim_->SetAccessPolicy(policy);
  Observed o;
  o.call = sim_->Call(member, args);
  for (const auto& r : sim_->Asserts()) o.asserts.push_back({r.file, r.line, r.expression});
  return o;
}

std::optional<Guid> Sequence::RandomGuid(double null_chance) {
  if (rng_.Chance(null_chance)) return std::nullopt;
  if (rng_.Chance(0.03)) return guids::kResetRequestVar;
  return rng_.Pick(kGuids);
}

uint32_t Sequence::KnownSize(const std::u16string& name, const Guid& guid) {
  auto it = sizes_.find({name, guid});
  const uint32_t choice = rng_.Below(10);
  if (it != sizes_.end() && choice < 5) return it->second;
  if (it != sizes_.end() && choice < 7 && it->second > 0) return it->second - 1;
  return rng_.Chance(0.2) ? 0 : rng_.Below(321);
}

std::pair<std::u16string, Guid> Sequence::KnownVariable() {
  if (sizes_.empty()) return {rng_.Pick(kNames), rng_.Pick(kGuids)};
  return std::next(sizes_.begin(), rng_.Below(uint32_t(sizes_.size())))->first;
}

std::optional<Bytes> Sequence::SimHobStore() const {
  auto hob = sim_->FindGuidHob(guids::kHobVariableStore);
  if (!hob) return std::nullopt;
  return sim_->Read(*hob + vss::kGuidHobDataOffset, kHobStoreBytes);
}

// The call left a store that checked out still checking out, and the same
// bytes as the model's.
std::optional<std::string> Sequence::CheckHobStore(bool was_valid) {
  const auto mine = SimHobStore();
  const auto& theirs = model_->HobStore();
  if (mine.has_value() != theirs.has_value())
    return std::string("the HOB store exists in ") + (mine ? "the image" : "the model") + " only";
  if (!mine) return std::nullopt;
  if (was_valid && vss::CheckStoreHeader(*mine).verdict != vss::Verdict::Valid)
    return std::string("the HOB store no longer checks out");
  if (!std::equal(mine->begin(), mine->end(), theirs->begin())) {
    size_t i = 0;
    while ((*mine)[i] == (*theirs)[i]) ++i;
    return "HOB store bytes differ first at offset " + std::to_string(i) + ": image " +
           Hex((*mine)[i]) + ", model " + Hex((*theirs)[i]);
  }
  return std::nullopt;
}

// What the two sides answered, side by side, for a disagreement message.
struct Diff {
  std::vector<std::string> lines;
  template <typename T>
  void Check(const char* what, const T& image, const T& model, std::string (*text)(const T&)) {
    if (!(image == model)) lines.push_back(std::string(what) + ": image " + text(image) + ", model " + text(model));
  }
  std::optional<std::string> Result() const {
    if (lines.empty()) return std::nullopt;
    std::string s;
    for (const auto& l : lines) s += "\n    " + l;
    return s;
  }
};

std::string StatusText(const uint32_t& s) { return StatusName(s); }

std::optional<std::string> Sequence::StepSet() {
  vm::SetVariableCall c;
  const bool late = call_index_ > calls_ / 2;
  if (late && rng_.Chance(0.01)) {
    c.name = kResetName, c.guid = guids::kResetRequestVar;
  } else {
    c.name = rng_.Chance(0.03) ? std::nullopt
             : rng_.Chance(0.04) ? std::optional<std::u16string>(u"")
                                 : std::optional(rng_.Pick(kNames));
    c.guid = RandomGuid(0.03);
  }
  c.attributes = rng_.Pick(std::vector<uint32_t>{7, 7, 3, 0x80000007, 0x80000000, 0})
                 | (rng_.Chance(0.1) ? rng_.Fill(1)[0] << 8 : 0);
  if (rng_.Chance(0.1)) c.attributes = rng_.Below(0xFFFFFFFF);
  // Mostly small, so that a store takes a dozen or more writes before the
  // room test starts to refuse them.
  const uint32_t size_kind = rng_.Below(20);
  c.data_size = size_kind < 4 ? 0 : size_kind < 17 ? rng_.Between(1, 24) : rng_.Between(25, 300);
  if (rng_.Chance(0.01)) c.data_size = 0xFFFFFFF0;  // far too big: must fail before Data is read
  if (!rng_.Chance(0.04)) c.data = rng_.Fill(c.data_size > 300 ? 16 : c.data_size);
  current_ = Describe(c);

  const Buffer name = c.name ? Place(kSlotName, vss::NameBytes(*c.name)) : Buffer{};
  const Buffer guid = c.guid ? Place(kSlotGuid, Bytes(c.guid->begin(), c.guid->end())) : Buffer{};
  const Buffer data = PlaceOptional(kSlotData, c.data);
  const Observed o = Invoke(*sim_->ReadPpiMember(guids::kVarServicePpi, 0),
                            {name.address, guid.address, c.attributes, c.data_size, data.address},
                            PolicyFor({name, guid, data}, {}));
  if (!o.call.ok()) return "\n    fault: " + o.call.fault->ToString();
  auto m = model_->SetVariable(c);
  if (!m) return "\n    the model cannot run the call: " + m.error;
  Diff d;
  d.Check("status", o.call.eax, m->status, StatusText);
  d.Check("assertions", o.asserts, m->asserts, ReportsText);
  if (m->status == efi::kSuccess) sizes_[{*c.name, *c.guid}] = c.data_size;
  return d.Result();
}

std::optional<std::string> Sequence::StepGet() {
  vm::GetVariableCall c;
  c.name = rng_.Chance(0.02) ? std::nullopt
           : rng_.Chance(0.05) ? std::optional<std::u16string>(u"")
           : rng_.Chance(0.02) ? std::optional(kResetName)
                               : std::optional(rng_.Pick(kNames));
  c.guid = RandomGuid(0.02);
  if (c.name == kResetName && rng_.Chance(0.7)) c.guid = guids::kResetRequestVar;
  if (c.name && c.guid && rng_.Chance(0.5)) std::tie(c.name, c.guid) = KnownVariable();
  c.attributes_null = rng_.Chance(0.3);
  const uint32_t room = KnownSize(c.name.value_or(u""), c.guid.value_or(Guid{}));
  if (!rng_.Chance(0.03)) c.data_size = room;
  if (!rng_.Chance(0.04)) c.data = rng_.Fill(room + (rng_.Chance(0.2) ? rng_.Below(8) : 0));
  current_ = Describe(c);

  const uint32_t attributes_in = 0xA5A5A5A5;
  const Buffer name = c.name ? Place(kSlotName, vss::NameBytes(*c.name)) : Buffer{};
  const Buffer guid = c.guid ? Place(kSlotGuid, Bytes(c.guid->begin(), c.guid->end())) : Buffer{};
  const Buffer attributes =
      c.attributes_null ? Buffer{} : Place(kSlotAttributes, Bytes{0xA5, 0xA5, 0xA5, 0xA5});
  Buffer size{};
  if (c.data_size) {
    const uint32_t v = *c.data_size;
    size = Place(kSlotSize, Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
  }
  const Buffer data = PlaceOptional(kSlotData, c.data);
  const Guid& ppi = rng_.Chance(0.3) ? guids::kReadOnlyVariablePpi : guids::kVarServicePpi;
  const uint32_t index = ppi == guids::kVarServicePpi ? 1 : 0;
  const Observed o = Invoke(*sim_->ReadPpiMember(ppi, index),
                            {name.address, guid.address, attributes.address, size.address, data.address},
                            PolicyFor({name, guid, attributes, size, data}, {attributes, size, data}));
  if (!o.call.ok()) return "\n    fault: " + o.call.fault->ToString();
  auto m = model_->GetVariable(c);
  if (!m) return "\n    the model cannot run the call: " + m.error;

  Diff d;
  d.Check("status", o.call.eax, m->status, StatusText);
  d.Check("assertions", o.asserts, m->asserts, ReportsText);
  if (c.data_size) d.Check("*DataSize", sim_->ReadU32(size.address), m->data_size, Word);
  if (c.data) d.Check("Data", ReadBuffer(data), m->data, BytesText);
  if (!c.attributes_null)
    d.Check("*Attributes", sim_->ReadU32(attributes.address),
            std::optional(m->attributes.value_or(attributes_in)), Word);
  return d.Result();
}

std::optional<std::string> Sequence::StepNext() {
  vm::GetNextCall c;
  std::u16string in_name;
  Guid in_guid = rng_.Pick(kGuids);
  const uint32_t start = rng_.Below(20);
  if (start < 13 && cursor_) {
    in_name = cursor_->first, in_guid = cursor_->second;
  } else if (start < 16) {
    cursor_.reset();  // start over
  } else {
    // Stale or absent.
    if (rng_.Chance(0.5)) {
      std::tie(in_name, in_guid) = KnownVariable();
    } else {
      in_name = rng_.Pick(kNames);
    }
  }
  const uint32_t size_kind = rng_.Below(10);
  uint32_t claimed = size_kind < 5 ? 64 : size_kind < 7 ? rng_.Below(10) : rng_.Below(40);
  if (needed_ && rng_.Chance(0.6)) claimed = rng_.Chance(0.8) || !*needed_ ? *needed_ : *needed_ - 1;
  const size_t in_bytes = 2 * in_name.size() + 2;
  const size_t buffer_bytes = std::max<size_t>(claimed, in_bytes) + rng_.Below(4);
  if (!rng_.Chance(0.02)) c.name_size = claimed;
  if (!rng_.Chance(0.02)) c.name_buffer = vm::NameBuffer(in_name, buffer_bytes, rng_.Fill(1)[0]);
  if (!rng_.Chance(0.02)) c.guid = in_guid;
  current_ = Describe(c);

  Buffer size{};
  if (c.name_size)
    size = Place(kSlotSize, Bytes{uint8_t(claimed), uint8_t(claimed >> 8), uint8_t(claimed >> 16),
                                  uint8_t(claimed >> 24)});
  const Buffer name = PlaceOptional(kSlotName, c.name_buffer);
  const Buffer guid = c.guid ? Place(kSlotGuid, Bytes(c.guid->begin(), c.guid->end())) : Buffer{};
  const Guid& ppi = rng_.Chance(0.3) ? guids::kReadOnlyVariablePpi : guids::kVarServicePpi;
  const uint32_t index = ppi == guids::kVarServicePpi ? 2 : 1;
  const Observed o = Invoke(*sim_->ReadPpiMember(ppi, index),
                            {size.address, name.address, guid.address},
                            PolicyFor({size, name, guid}, {size, name, guid}));
  if (!o.call.ok()) return "\n    fault: " + o.call.fault->ToString();
  auto m = model_->GetNextVariableName(c);
  if (!m) return "\n    the model cannot run the call: " + m.error;

  Diff d;
  d.Check("status", o.call.eax, m->status, StatusText);
  d.Check("assertions", o.asserts, m->asserts, ReportsText);
  if (c.name_size) d.Check("*VariableNameSize", sim_->ReadU32(size.address), m->name_size, Word);
  if (c.name_buffer) d.Check("VariableName", ReadBuffer(name), m->name_buffer, BytesText);
  if (c.guid) d.Check("*VendorGuid", sim_->ReadGuid(guid.address), m->guid, GuidText);

  needed_.reset();
  if (m->status == efi::kSuccess) {
    std::u16string next;
    for (uint32_t i = 0; i + 1 < *m->name_size; i += 2) {
      char16_t u = char16_t((*m->name_buffer)[i] | (*m->name_buffer)[i + 1] << 8);
      if (!u) break;
      next.push_back(u);
    }
    cursor_ = {{next, *m->guid}};
  } else if (m->status == efi::kBufferTooSmall) {
    needed_ = m->name_size;
  } else if (m->status == efi::kNotFound) {
    cursor_.reset();
  }
  return d.Result();
}

// Between calls, another module or the platform changes what the module
// sees: a byte of the HOB store (its checksum fixed up or not), or the boot
// mode. Both sides get the same change.
std::string Sequence::Interfere() {
  if (rng_.Chance(0.25)) {
    const uint32_t mode = rng_.Chance(0.5) ? vm::kBootWithDefaultSettings : 0;
    sim_->SetBootMode(mode);
    model_->SetBootMode(mode);
    return "boot mode becomes " + std::to_string(mode);
  }
  auto hob = sim_->FindGuidHob(guids::kHobVariableStore);
  auto store = SimHobStore();
  if (!hob || !store) return "";
  const uint32_t at = rng_.Chance(0.7) ? rng_.Between(16, 300) : rng_.Between(16, kHobStoreBytes - 1);
  (*store)[at] ^= uint8_t(rng_.Between(1, 255));
  const bool sealed = rng_.Chance(0.7) && vss::SealStore(*store);
  vm::HobStoreBytes bytes;
  std::copy(store->begin(), store->end(), bytes.begin());
  sim_->Write(*hob + vss::kGuidHobDataOffset, *store);
  model_->OverwriteHobStore(bytes);
  return "another module changes HOB store byte " + std::to_string(at) +
         (sealed ? " and fixes up its Crc32" : "");
}

Outcome Sequence::Run() {
  Outcome out;
  if (!SetUpPlatform()) {
    out.disagreement = "the platform could not be set up";
    return out;
  }
  if (auto bad = CheckHobStore(false)) {
    out.disagreement = "after start-up: " + *bad;
    return out;
  }
  for (call_index_ = 0; call_index_ < calls_; ++call_index_) {
    if (rng_.Chance(0.02)) {
      const std::string event = Interfere();
      if (verbose_ && !event.empty()) std::printf("  between calls: %s\n", event.c_str());
    }
    const auto before = SimHobStore();
    const bool was_valid = before && vss::CheckStoreHeader(*before).verdict == vss::Verdict::Valid;
    const uint32_t kind = rng_.Below(20);
    auto bad = kind < 8 ? StepSet() : kind < 14 ? StepGet() : StepNext();
    if (!bad)
      if (auto store = CheckHobStore(was_valid)) bad = "\n    " + *store;
    ++out.calls;
    if (verbose_) std::printf("  call %u: %s%s\n", call_index_, current_.c_str(), bad ? "  <-- disagrees" : "");
    if (bad) {
      out.disagreement = "call " + std::to_string(call_index_) + ": " + current_ + *bad +
                         "\n  platform: " + setup_.summary;
      return out;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Seeds and the summary

struct Campaign {
  std::vector<uint64_t> seeds;
  uint32_t calls = kDefaultCalls;
  bool verbose = false;
  std::string error;
};

std::optional<uint64_t> EnvNumber(const char* name, std::string& error) {
  const char* text = std::getenv(name);
  if (!text) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (!*text || *end || errno || text[0] == '-') {
    error = std::string(name) + "=" + text + " is not a whole number";
    return std::nullopt;
  }
  return v;
}

Campaign ReadCampaign() {
  Campaign c;
  const auto seeds = EnvNumber("KIV_MODEL_SEEDS", c.error);
  const auto seed = EnvNumber("KIV_MODEL_SEED", c.error);
  const auto calls = EnvNumber("KIV_MODEL_CALLS", c.error);
  if (!c.error.empty()) return c;
  if (calls) {
    if (*calls == 0 || *calls > 100000) c.error = "KIV_MODEL_CALLS must lie in 1..100000";
    c.calls = uint32_t(*calls);
  }
  if (seed) {
    c.seeds = {*seed}, c.verbose = true;
  } else {
    const uint64_t n = seeds.value_or(kDefaultSeeds);
    if (n == 0) c.error = "KIV_MODEL_SEEDS must be at least 1";
    for (uint64_t s = 1; s <= n; ++s) c.seeds.push_back(s);
  }
  return c;
}

std::string SelfPath() {
  return ::testing::internal::GetArgvs().empty() ? "model_test" : ::testing::internal::GetArgvs()[0];
}

TEST(ModelAgreement, RandomCallSequencesAgreeWithTheModel) {
  const Campaign campaign = ReadCampaign();
  ASSERT_TRUE(campaign.error.empty()) << campaign.error;
  const auto started = std::chrono::steady_clock::now();
  uint64_t calls = 0, disagreements = 0;
  for (uint64_t seed : campaign.seeds) {
    Outcome o = Sequence(seed, campaign.calls, campaign.verbose).Run();
    calls += o.calls;
    if (o.disagreement) {
      ++disagreements;
      ADD_FAILURE() << "seed " << seed << ", " << *o.disagreement << "\n  replay: KIV_MODEL_SEED="
                    << seed << " KIV_MODEL_CALLS=" << campaign.calls << " " << SelfPath()
                    << " --gtest_filter=ModelAgreement.*";
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("model test: %zu sequences, %llu calls, %llu disagreements, %.1f s\n",
              campaign.seeds.size(), static_cast<unsigned long long>(calls),
              static_cast<unsigned long long>(disagreements), seconds);
}

// The comparison itself: a model made to part from the image is caught on
// the first call (or at start-up) where the difference shows.
TEST(ModelAgreement, CatchesAModelThatPartsFromTheImage) {
  struct Case {
    const char* what;
    Skew skew;
    const char* expected;
  };
  const Case cases[] = {
      {"a byte of the HOB store's unused tail",
       [](vm::Model& m, const vm::Platform&) {
         if (!m.HobStore()) return;
         vm::HobStoreBytes bytes = *m.HobStore();
         bytes[kHobStoreBytes - 1] ^= 1;
         m.OverwriteHobStore(bytes);
       },
       "HOB store bytes differ first at offset 1023"},
      {"the boot mode",
       [](vm::Model& m, const vm::Platform& p) {
         m.SetBootMode(p.boot_mode ^ vm::kBootWithDefaultSettings);
       },
       "status: image"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> caught;
    for (uint64_t seed = 1; seed <= 10 && !caught; ++seed) {
      Outcome o = Sequence(seed, kDefaultCalls, false, c.skew).Run();
      if (o.disagreement && o.disagreement->find(c.expected) != std::string::npos)
        caught = o.disagreement;
    }
    EXPECT_TRUE(caught) << c.what << ": no sequence reported \"" << c.expected << "\"";
  }
}

}  // namespace
}  // namespace kiv::test
