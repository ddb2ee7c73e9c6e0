// Model-based test: random platforms and random call sequences, run through
// the module's image in the simulator and through the host reference model
// side by side by the agreement harness (host/agreement). Every call must
// agree on its status, on every byte of the caller's buffers, on the
// assertion reports it made and on the HOB store, and pass every oracle:
// among them, that it touched only the memory a caller and the platform give
// it.
//
// Each sequence also has the harness enumerate (from an empty name, each
// answer fed back, to its end: the enumeration oracle) now and then between
// its calls and once at its end. Those points are drawn from a stream of
// their own, and an enumeration leaves what the sequence has learned as it
// was, so a seed makes the same calls of its own with or without them.
//
// The ordinary run covers a fixed set of seeds. Environment knobs:
//   KIV_MODEL_SEEDS=N    run seeds 1..N (a long campaign)
//   KIV_MODEL_SEED=S     replay seed S alone, printing its platform and calls
//   KIV_MODEL_CALLS=M    calls per sequence (default 80)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <tuple>

#include "address_space.h"
#include "breakages.h"
#include "guids.h"
#include "reports.h"
#include "run.h"
#include "store_image.h"

namespace kiv::test {
namespace {

using agreement::CallOutcome;
using agreement::CreateHobFailure;
using Bytes = std::vector<uint8_t>;
using store::RecordDesc;
using store::StoreDesc;

constexpr uint32_t kDefaultSeeds = 40;
constexpr uint32_t kDefaultCalls = 80;

const std::vector<Guid>& kGuids = agreement::VendorGuids();
// A small alphabet so that names collide, records supersede each other and
// prefixes of the reset request's name turn up.
const std::vector<std::u16string> kNames = {u"A",   u"B",   u"C",         u"AB",
                                            u"BA",  u"ABC", u"ResetNVRa", u"ResetNVRamX"};
const std::u16string kResetName(kResetRequestName);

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
  uint8_t Byte() { return uint8_t(Below(256)); }

 private:
  std::mt19937_64 gen_;
};

// ---------------------------------------------------------------------------
// Random stores

RecordDesc RandomRecord(Rng& rng, uint32_t max_data) {
  RecordDesc r;
  // An empty name now and then: a record no lookup of its own name finds.
  r.name = rng.Chance(0.04) ? u"" : rng.Pick(kNames);
  r.guid = rng.Pick(kGuids);
  r.attributes = (rng.Chance(0.5) ? VAR_ATTR_DATA_CRC : 0) | rng.Below(8);
  r.data = rng.Chance(0.15) ? Bytes{} : rng.Fill(rng.Between(1, max_data));
  // The two states the module leaves, and others no record should have.
  if (rng.Chance(0.2))
    r.state = rng.Pick(std::vector<uint8_t>{VAR_SUPERSEDED_RECORD_STATE, VAR_DATA_BAD_RECORD_STATE,
                                            0x3F, 0x7E, 0xFF});
  if ((r.attributes & VAR_ATTR_DATA_CRC) && !r.data.empty() && rng.Chance(0.12))
    r.bad_data_crc = true;
  if (rng.Chance(0.03)) r.omit_name_nul = true;
  // Now and then a NameSize one byte off the name's bytes, the record's size
  // kept: the NUL then lies inside NameSize with a data byte after it, or
  // straddles its end; and an empty name whose NameSize takes in data bytes.
  // A data CRC over the data as written would fail as the module reads it.
  const uint32_t name_size = store::StoredNameSize(r), data_size = store::StoredDataSize(r);
  const bool long_empty = r.name.empty() && r.data.size() >= 4 && rng.Chance(0.5);
  if (long_empty || rng.Chance(0.04)) {
    const bool into_name = long_empty || (data_size > 0 && rng.Chance(0.5));
    const uint32_t moved = long_empty ? 4 : 1;
    r.name_size = into_name ? name_size + moved : name_size - moved;
    r.data_size = into_name ? data_size - moved : data_size + moved;
    r.attributes &= ~VAR_ATTR_DATA_CRC;
    r.bad_data_crc = false;
  }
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
  for (const auto& r : records) n += store::RecordBytes(r).size();
  return n;
}

std::vector<RecordDesc> RandomRecords(Rng& rng, uint32_t count, uint32_t max_data,
                                      double reset_chance) {
  std::vector<RecordDesc> records;
  for (uint32_t i = 0; i < count; ++i) records.push_back(RandomRecord(rng, max_data));
  // The small alphabet makes many records share a name and GUID; now and
  // then, also a second copy of one record, right after it or further on,
  // as a power cut during a rewrite leaves it.
  if (records.size() > 1 && rng.Chance(0.15)) {
    const uint32_t i = rng.Below(uint32_t(records.size()) - 1);
    RecordDesc copy = RandomRecord(rng, max_data);
    copy.name = records[i].name, copy.guid = records[i].guid;
    const uint32_t at = rng.Chance(0.5) ? i + 1 : rng.Between(i + 1, uint32_t(records.size()));
    records.insert(records.begin() + at, copy);
  }
  if (rng.Chance(reset_chance) && !records.empty()) {
    RecordDesc& r = records[rng.Below(uint32_t(records.size()))];
    r.name = kResetName;
    // Mostly a live request; sometimes one that requests nothing.
    r.guid = rng.Chance(0.75) ? guids::kResetRequestVar : kGuids[0];
    if (rng.Chance(0.2)) r.state = VAR_SUPERSEDED_RECORD_STATE;
  }
  if (rng.Chance(0.2) && !records.empty()) Damage(rng, records[rng.Below(uint32_t(records.size()))]);
  return records;
}

// ---------------------------------------------------------------------------
// Platforms

// A platform for the harness, and what this front end does with it after
// start-up and prints on replay.
struct Setup {
  agreement::Platform platform;
  std::optional<model::HobStoreBytes> hob_override;  // another module's store, written after start-up
  std::string summary;
  std::string error;  // why no platform could be made
};

void AddKnown(Setup& s, const std::vector<RecordDesc>& records) {
  for (const auto& r : records) s.platform.known_sizes[{r.name, r.guid}] = uint32_t(r.data.size());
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
      r.state = VAR_STATE_VALID, r.bad_data_crc = false, r.omit_name_nul = false;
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
    case 0: desc.crc_mode = store::CrcMode::Zero, store_note = ", Crc32 0"; break;
    case 1: desc.crc_mode = store::CrcMode::Bad, store_note = ", bad Crc32"; break;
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
  if (at_top && splits_a_read(kAddressSpaceEnd - area, area)) desc.data_size += 4, area += 4;
  desc.area_size = std::max<uint64_t>(area, 16);
  auto built = store::BuildStore(desc);
  if (!built) {
    s.error = "cannot build a flash store: " + built.error;
    return;
  }
  built.value->bytes.resize(area);
  // Flash lies below the image (0xFFF80000) or in the last pages of memory.
  uint32_t base = at_top ? uint32_t(kAddressSpaceEnd - area)
                         : 0xFFE00000u + rng.Below(0x100000 - uint32_t(area) - 0x1000);
  while (splits_a_read(base, area)) base -= 4;  // OPEN, see above
  s.platform.flash.push_back({base, built.value->bytes});

  const simulator::QueryAreaAnswer good = agreement::AreaAnswer(efi::kSuccess, {{base, area}});
  std::string how;
  switch (rng.Below(20)) {
    case 0: case 1:
      s.platform.areas[FLASH_AREA_TYPE_FALLBACK] = good, how = "fallback type only";
      break;
    case 2:
      s.platform.areas[FLASH_AREA_TYPE_PRIMARY] = agreement::AreaAnswer(efi::kDeviceError, {});
      s.platform.areas[FLASH_AREA_TYPE_FALLBACK] = good, how = "primary query fails";
      break;
    case 3:
      s.platform.areas[FLASH_AREA_TYPE_PRIMARY] =
          agreement::AreaAnswer(efi::kSuccess, {{base, area}, {base, area}});
      if (rng.Chance(0.5)) s.platform.areas[FLASH_AREA_TYPE_FALLBACK] = good;
      how = "primary answers two entries";
      break;
    case 4: {
      // Entries the module must refuse without reading the area: too short
      // for a header, wrapping past 4 GiB, or based at 0. Then the good one.
      const std::pair<uint64_t, uint64_t> bad[] = {{base, rng.Below(16)},
                                                   {base, kAddressSpaceEnd - base + 1 + rng.Below(64)},
                                                   {0, area},
                                                   {base, kAddressSpaceEnd + area}};
      s.platform.areas[FLASH_AREA_TYPE_PRIMARY] =
          agreement::AreaAnswer(efi::kSuccess, {bad[rng.Below(4)]});
      s.platform.areas[FLASH_AREA_TYPE_FALLBACK] = good, how = "primary entry unusable";
      break;
    }
    case 5:
      // Only the low 32 bits of the base count.
      s.platform.areas[FLASH_AREA_TYPE_PRIMARY] =
          agreement::AreaAnswer(efi::kSuccess, {{base | kAddressSpaceEnd, area}});
      how = "primary base above 4 GiB";
      break;
    default:
      s.platform.areas[FLASH_AREA_TYPE_PRIMARY] = good, how = "primary type";
  }
  s.summary += "flash store at " + Hex(base) + " (" + std::to_string(records.size()) +
               (cache_edge ? " live" : "") +
               " records, Size " + Hex(desc.data_size) + ", area " + Hex(area) + store_note +
               (at_top ? ", ends at 4 GiB" : "") + ", " + how + ")";
}

// A HOB store another module filled before the calls: valid records, dead
// and damaged ones, sometimes a short Size or a store that does not check out.
model::HobStoreBytes RandomHobStore(Rng& rng, Setup& s) {
  auto records = RandomRecords(rng, rng.Between(1, 8), 48, 0.04);
  while (RecordsBytes(records) > 900) records.pop_back();
  AddKnown(s, records);
  StoreDesc desc{.data_size = KIV_HOB_VARIABLE_STORE_RECORD_BYTES, .records = records, .area_size = KIV_HOB_VARIABLE_STORE_SIZE};
  std::string note;
  switch (rng.Below(12)) {
    case 0: desc.data_size = uint32_t(RecordsBytes(records) + rng.Below(200)), note = " short Size"; break;
    case 1: desc.crc_mode = store::CrcMode::Zero, note = " Crc32 0"; break;
    case 2: desc.crc_mode = store::CrcMode::Bad, note = " bad Crc32"; break;
    case 3:
      desc.data_size = KIV_HOB_VARIABLE_STORE_RECORD_BYTES + 1 + rng.Below(64), desc.crc_mode = store::CrcMode::Zero;
      note = " Size past the HOB";
      break;
    default: break;
  }
  auto built = store::BuildStore(desc);
  model::HobStoreBytes bytes = store::FreshHobStore();
  if (!built || built.value->bytes.size() != KIV_HOB_VARIABLE_STORE_SIZE) {
    s.error = "cannot build a HOB store: " + built.error;
    return bytes;
  }
  std::copy(built.value->bytes.begin(), built.value->bytes.end(), bytes.begin());
  s.summary += "; HOB store rewritten (" + std::to_string(records.size()) + " records" + note + ")";
  return bytes;
}

Setup RandomSetup(Rng& rng) {
  Setup s;
  agreement::Platform& p = s.platform;
  p.boot_mode = rng.Chance(0.25) ? BOOT_WITH_DEFAULT_SETTINGS : 0;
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
    case 0:
      p.cache_failure = CreateHobFailure::kError, s.summary += "; first cache creation fails";
      break;
    case 1: p.cache_failure = CreateHobFailure::kEvery, s.summary += "; no cache HOB"; break;
    default: break;
  }
  if (rng.Chance(0.04)) {
    p.store_failure = CreateHobFailure::kError, s.summary += "; no HOB store";
  } else if (rng.Chance(0.2)) {
    s.hob_override = RandomHobStore(rng, s);
  }
  return s;
}

// ---------------------------------------------------------------------------
// One sequence

struct Outcome {
  uint32_t calls = 0;  // those of its enumerations too
  uint32_t enumerations = 0;
  std::optional<std::string> disagreement;
};

class Sequence {
 public:
  Sequence(uint64_t seed, uint32_t calls, bool verbose, agreement::Hooks hooks = {})
      : seed_(seed),
        calls_(calls),
        verbose_(verbose),
        hooks_(std::move(hooks)),
        rng_(seed),
        enumerations_(seed ^ 0x9E3779B97F4A7C15ull) {}

  Outcome Run();

 private:
  // Start-up and the HOB store written over; the disagreement, if any.
  std::optional<std::string> Start();
  CallOutcome StepSet();
  CallOutcome StepGet();
  CallOutcome StepNext();
  std::string Interfere();
  // The harness's enumeration, `when` naming the point for messages; the
  // disagreement, if any.
  std::optional<std::string> Enumerate(Outcome& out, const std::string& when);

  std::optional<Guid> RandomGuid(double null_chance);
  uint32_t KnownSize(const std::u16string& name, const Guid& guid);
  // A name and GUID that some store holds or held.
  std::pair<std::u16string, Guid> KnownVariable();
  agreement::Learned& Learned() { return run_->learned(); }

  uint64_t seed_;
  uint32_t calls_;
  bool verbose_;
  agreement::Hooks hooks_;
  Rng rng_;
  Rng enumerations_;  // where they go, and through which PPI
  Setup setup_;
  std::optional<agreement::Run> run_;
  uint32_t call_index_ = 0;
};

std::optional<std::string> Sequence::Start() {
  setup_ = RandomSetup(rng_);
  if (!setup_.error.empty()) return setup_.error;
  run_.emplace(setup_.platform, hooks_);
  const agreement::Verdict v = run_->Start();
  if (v.failure) return *v.failure;
  if (!v.stopped.empty()) return "the model refuses the platform: " + v.stopped;
  if (setup_.hob_override) {
    const model::HobStoreBytes& bytes = *setup_.hob_override;
    auto rewrite = [&](Bytes& b) { b.assign(bytes.begin(), bytes.end()); };
    if (!run_->WriteHobStore(rewrite, agreement::Crc::kLeft)) return "cannot rewrite the HOB store";
  }
  if (verbose_) {
    std::printf("seed %llu: %s\n", static_cast<unsigned long long>(seed_), setup_.summary.c_str());
    for (const auto& region : setup_.platform.flash)
      std::printf("%s\n", store::RenderStore(store::ParseStore(region.bytes, region.base)).c_str());
    if (setup_.hob_override)
      std::printf("%s\n", store::RenderStore(store::ParseStore(*setup_.hob_override)).c_str());
  }
  return std::nullopt;
}

std::optional<Guid> Sequence::RandomGuid(double null_chance) {
  if (rng_.Chance(null_chance)) return std::nullopt;
  if (rng_.Chance(0.03)) return guids::kResetRequestVar;
  return rng_.Pick(kGuids);
}

uint32_t Sequence::KnownSize(const std::u16string& name, const Guid& guid) {
  const auto& sizes = Learned().sizes;
  auto it = sizes.find({name, guid});
  const uint32_t choice = rng_.Below(10);
  if (it != sizes.end() && choice < 5) return it->second;
  if (it != sizes.end() && choice < 7 && it->second > 0) return it->second - 1;
  return rng_.Chance(0.2) ? 0 : rng_.Below(321);
}

std::pair<std::u16string, Guid> Sequence::KnownVariable() {
  const auto& sizes = Learned().sizes;
  if (sizes.empty()) return {rng_.Pick(kNames), rng_.Pick(kGuids)};
  return std::next(sizes.begin(), rng_.Below(uint32_t(sizes.size())))->first;
}

simulator::VariablePpi RandomPpi(Rng& rng) {
  return rng.Chance(0.3) ? simulator::VariablePpi::kReadOnly : simulator::VariablePpi::kVarService;
}

CallOutcome Sequence::StepSet() {
  std::optional<std::u16string> name;
  std::optional<Guid> guid;
  const bool late = call_index_ > calls_ / 2;
  if (late && rng_.Chance(0.01)) {
    name = kResetName, guid = guids::kResetRequestVar;
  } else {
    name = rng_.Chance(0.03) ? std::nullopt
           : rng_.Chance(0.04) ? std::optional<std::u16string>(u"")
                               : std::optional(rng_.Pick(kNames));
    guid = RandomGuid(0.03);
  }
  uint32_t attributes = rng_.Pick(std::vector<uint32_t>{7, 7, 3, 0x80000007, 0x80000000, 0}) |
                        (rng_.Chance(0.1) ? rng_.Byte() << 8 : 0);
  if (rng_.Chance(0.1)) attributes = rng_.Below(0xFFFFFFFF);
  // Mostly small, so that a store takes a dozen or more writes before the
  // room test starts to refuse them.
  const uint32_t size_kind = rng_.Below(20);
  uint32_t data_size = size_kind < 4    ? 0
                       : size_kind < 17 ? rng_.Between(1, 24)
                                        : rng_.Between(25, 300);
  if (rng_.Chance(0.01)) data_size = 0xFFFFFFF0;  // far too big: must fail before Data is read
  const bool data_null = rng_.Chance(0.04);
  return run_->Set({.name = name.value_or(u""),
                    .guid = guid.value_or(Guid{}),
                    .attributes = attributes,
                    .data = data_null ? Bytes{} : rng_.Fill(data_size > 300 ? 16 : data_size),
                    .data_size = data_size,
                    .null_name = !name,
                    .null_guid = !guid,
                    .empty_data = !data_null});
}

CallOutcome Sequence::StepGet() {
  std::optional<std::u16string> name = rng_.Chance(0.02) ? std::nullopt
                                       : rng_.Chance(0.05) ? std::optional<std::u16string>(u"")
                                       : rng_.Chance(0.02) ? std::optional(kResetName)
                                                           : std::optional(rng_.Pick(kNames));
  std::optional<Guid> guid = RandomGuid(0.02);
  if (name == kResetName && rng_.Chance(0.7)) guid = guids::kResetRequestVar;
  if (name && guid && rng_.Chance(0.5)) std::tie(name, guid) = KnownVariable();
  const bool attributes_null = rng_.Chance(0.3);
  const uint32_t room = KnownSize(name.value_or(u""), guid.value_or(Guid{}));
  const bool size_null = rng_.Chance(0.03);
  const bool data_null = rng_.Chance(0.04);
  const uint32_t data_bytes = room + (rng_.Chance(0.2) ? rng_.Below(8) : 0);
  return run_->Get({.name = name.value_or(u""),
                    .guid = guid.value_or(Guid{}),
                    .data_size = room,
                    .data_buffer = data_bytes,
                    .fill = rng_.Byte(),
                    .null_name = !name,
                    .null_guid = !guid,
                    .null_attributes = attributes_null,
                    .null_data_size = size_null,
                    .null_data = data_null},
                   RandomPpi(rng_));
}

CallOutcome Sequence::StepNext() {
  std::u16string in_name;
  Guid in_guid = rng_.Pick(kGuids);
  auto& cursor = Learned().cursor;
  const uint32_t start = rng_.Below(20);
  if (start < 13 && cursor) {
    in_name = cursor->first, in_guid = cursor->second;
  } else if (start < 16) {
    cursor.reset();  // start over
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
  const auto& needed = Learned().needed;
  if (needed && rng_.Chance(0.6)) claimed = rng_.Chance(0.8) || !*needed ? *needed : *needed - 1;
  const size_t in_bytes = 2 * in_name.size() + 2;
  const size_t buffer_bytes = std::max<size_t>(claimed, in_bytes) + rng_.Below(4);
  return run_->Next({.name = in_name,
                     .guid = in_guid,
                     .name_size = claimed,
                     .name_buffer = uint32_t(buffer_bytes),
                     .fill = rng_.Byte(),
                     .null_name_size = rng_.Chance(0.02),
                     .null_name = rng_.Chance(0.02),
                     .null_guid = rng_.Chance(0.02)},
                    RandomPpi(rng_));
}

// Between calls, another module or the platform changes what the module
// sees: a byte of the HOB store (its checksum fixed up or not), or the boot
// mode. The harness makes the same change on both sides.
std::string Sequence::Interfere() {
  if (rng_.Chance(0.25)) {
    const uint32_t mode = rng_.Chance(0.5) ? BOOT_WITH_DEFAULT_SETTINGS : 0;
    run_->SetBootMode(mode);
    return "boot mode becomes " + std::to_string(mode);
  }
  const uint32_t at = rng_.Chance(0.7) ? rng_.Between(16, 300) : rng_.Between(16, KIV_HOB_VARIABLE_STORE_SIZE - 1);
  const uint8_t flip = uint8_t(rng_.Between(1, 255));
  const agreement::Crc crc = rng_.Chance(0.7) ? agreement::Crc::kRecomputed : agreement::Crc::kLeft;
  const auto done = run_->WriteHobStore([&](Bytes& b) { b[at] ^= flip; }, crc);
  if (!done) return "";
  return "another module changes HOB store byte " + std::to_string(at) +
         (*done == agreement::Crc::kRecomputed ? " and fixes up its Crc32" : "");
}

std::optional<std::string> Sequence::Enumerate(Outcome& out, const std::string& when) {
  const agreement::EnumerationOutcome e = run_->Enumerate(RandomPpi(enumerations_));
  ++out.enumerations;
  for (const CallOutcome& o : e.calls) {
    ++out.calls;
    if (verbose_)
      std::printf("  %s, enumeration: %s%s%s\n", when.c_str(), o.call.c_str(),
                  o.answer.empty() ? "" : " -> ", o.answer.c_str());
  }
  if (verbose_) std::printf("  %s, enumerated: %s\n", when.c_str(), e.answers.c_str());
  if (!e.failure && e.stopped.empty()) return std::nullopt;
  return "the harness's enumeration " + when + ", " +
         (e.failure ? *e.failure : "the model cannot run the call: " + e.stopped) +
         "\n  platform: " + setup_.summary;
}

Outcome Sequence::Run() {
  Outcome out;
  if (auto bad = Start()) {
    out.disagreement = "start-up: " + *bad + "\n  platform: " + setup_.summary;
    return out;
  }
  for (call_index_ = 0; call_index_ < calls_; ++call_index_) {
    if (enumerations_.Chance(0.02)) {
      if ((out.disagreement = Enumerate(out, "before call " + std::to_string(call_index_))))
        return out;
    }
    if (rng_.Chance(0.02)) {
      const std::string event = Interfere();
      if (verbose_ && !event.empty()) std::printf("  between calls: %s\n", event.c_str());
    }
    const uint32_t kind = rng_.Below(20);
    const CallOutcome o = kind < 8 ? StepSet() : kind < 14 ? StepGet() : StepNext();
    ++out.calls;
    // The calls are made to be well-formed: the model refusing one is a
    // fault of this test.
    const std::optional<std::string> bad =
        o.failure ? o.failure
        : o.stopped.empty() ? std::nullopt
                            : std::optional("the model cannot run the call: " + o.stopped);
    if (verbose_)
      std::printf("  call %u: %s%s%s\n", call_index_, o.call.c_str(),
                  o.answer.empty() ? "" : " -> ", bad ? "  <-- disagrees" : o.answer.c_str());
    if (bad) {
      out.disagreement = "call " + std::to_string(call_index_) + ", " + o.call + ": " + *bad +
                         "\n  platform: " + setup_.summary;
      return out;
    }
  }
  out.disagreement = Enumerate(out, "after the last call");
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
  auto v = ParseNumber(text);
  if (!v) error = std::string(name) + ": " + v.error;
  return v ? std::optional(*v.value) : std::nullopt;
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

// A failing sequence's report, with the line that replays it alone.
std::string Report(uint64_t seed, uint32_t calls, const std::string& disagreement) {
  return "seed " + std::to_string(seed) + ", " + disagreement + "\n  replay: KIV_MODEL_SEED=" +
         std::to_string(seed) + " KIV_MODEL_CALLS=" + std::to_string(calls) + " " + SelfPath() +
         " --gtest_filter=ModelAgreement.*";
}

TEST(ModelAgreement, RandomCallSequencesAgreeWithTheModel) {
  const Campaign campaign = ReadCampaign();
  ASSERT_TRUE(campaign.error.empty()) << campaign.error;
  const auto started = std::chrono::steady_clock::now();
  uint64_t calls = 0, enumerations = 0, disagreements = 0;
  for (uint64_t seed : campaign.seeds) {
    Outcome o = Sequence(seed, campaign.calls, campaign.verbose).Run();
    calls += o.calls;
    enumerations += o.enumerations;
    if (o.disagreement) {
      ++disagreements;
      ADD_FAILURE() << Report(seed, campaign.calls, *o.disagreement);
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("model test: %zu sequences, %llu calls (%llu enumerations among them), "
              "%llu disagreements, %.1f s\n",
              campaign.seeds.size(), static_cast<unsigned long long>(calls),
              static_cast<unsigned long long>(enumerations),
              static_cast<unsigned long long>(disagreements), seconds);
}

// The harness's table of runs broken on purpose, through random sequences:
// each oracle, and a model made to part from the image, reaches this front
// end's report on one of the first seeds.
TEST(ModelAgreement, EachOracleAnswersOnARunBrokenOnPurpose) {
  for (const agreement::Breakage& b : agreement::Breakages()) {
    std::optional<std::string> caught;
    for (uint64_t seed = 1; seed <= 30 && !caught; ++seed) {
      agreement::Hooks hooks;
      hooks.after_call = agreement::BreakOnce(b);
      Outcome o = Sequence(seed, kDefaultCalls, false, hooks).Run();
      if (o.disagreement && o.disagreement->find(b.oracle) != std::string::npos)
        caught = Report(seed, kDefaultCalls, *o.disagreement);
    }
    ASSERT_TRUE(caught) << b.oracle << ": no sequence reported it";
    EXPECT_NE(caught->find("replay: KIV_MODEL_SEED="), std::string::npos) << *caught;
  }
}

}  // namespace
}  // namespace kiv::test
