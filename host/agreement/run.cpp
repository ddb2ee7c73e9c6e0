/*
 * Runs the image in a simulator and the reference model side by side on one platform and reports
 * the first disagreement. Start builds both sides, dispatches the image's start-up and creates the
 * client, so it must succeed before a call is made. Get, Next and Set translate their arguments
 * for the model and go through Compare, which calls the image by way of Invoke, applies the
 * oracles and then compares outputs and HOB stores. Enumerate repeats Next with each answer fed
 * back. WriteHobStore and SetBootMode change both sides together, so that the next comparison
 * starts from equal states.
 */
#include "run.h"

#include <algorithm>
#include <tuple>

#include "file_io.h"
#include "reports.h"
#include "store_format.h"
#include "text.h"
#include "store_image.h"

#ifndef KIV_AGREEMENT_TE_PATH
#define KIV_AGREEMENT_TE_PATH "build/VariablePei.te"
#endif
#ifndef KIV_AGREEMENT_MAP_PATH
#define KIV_AGREEMENT_MAP_PATH "build/VariablePei.map"
#endif

namespace kiv::agreement {

using Bytes = std::vector<uint8_t>;
using simulator::AccessPolicy;
using simulator::CallResult;
using simulator::ServiceClient;
using simulator::ServiceResult;
using simulator::Simulator;

namespace {

// The Foundation writes a new HOB's generic header; the module writes what
// follows it.
constexpr uint32_t kHobHeaderBytes = sizeof(EFI_HOB_GENERIC_HEADER);

// ---------------------------------------------------------------------------
// The image, read once per process

struct Image {
  Bytes te;
  // Empty when the map could not be loaded; fault messages then lack a symbol name, but the run
  // goes on.
  std::optional<simulator::SymbolMap> map;
  // Not empty when the image could not be read; `te` is then empty and LoadImage hands this text
  // on.
  std::string error;
};

std::string& TePath() {
  static std::string path = KIV_AGREEMENT_TE_PATH;
  return path;
}
std::string& MapPath() {
  static std::string path = KIV_AGREEMENT_MAP_PATH;
  return path;
}

const Image& TheImage() {
  // The static's initialiser runs once, on first use, so a failed read is remembered too and is
  // not tried again in this process.
  static const Image image = [] {
    Image img;
    auto te = kiv::ReadRegularFile(TePath(), Simulator::kMaxImageBytes);
    if (!te) {
      img.error = "cannot read the image: " + te.error;
      return img;
    }
    img.te = std::move(*te.value);
    auto map = simulator::SymbolMap::Load(MapPath());
    if (map) img.map = std::move(*map.value);
    return img;
  }();
  return image;
}

// Sets up how the next CreateHob calls for a HOB of `length` bytes fail.
void InjectCreateHobFailure(Simulator& sim, CreateHobFailure f, uint16_t length) {
  switch (f) {
    case CreateHobFailure::kNone:
      break;
    case CreateHobFailure::kError:
      // This and the two fakes below act on the next CreateHob whatever its length, so they may be
      // set up only when the intended HOB is the next to be created. Only kEvery selects by
      // length.
      sim.FailNextCreateHob(efi::kOutOfResources);
      break;
    case CreateHobFailure::kNullHob:
      sim.FakeNextCreateHob(simulator::FakeHob::kPointerNull);
      break;
    case CreateHobFailure::kPointerUntouched:
      sim.FakeNextCreateHob(simulator::FakeHob::kPointerUntouched);
      break;
    case CreateHobFailure::kEvery:
      sim.FailCreateHobOfLength(length, efi::kOutOfResources);
      break;
  }
}

// Repeats the byte in each of the four places: 0xCC gives 0xCCCCCCCC, the word a buffer filled
// with 0xCC holds.
uint32_t FillWord(uint8_t fill) { return fill * 0x01010101u; }

}  // namespace

// Has to be called before the first LoadImage; after that TheImage keeps the bytes it read from
// the former paths.
void SetImagePaths(std::string te_path, std::string map_path) {
  TePath() = std::move(te_path);
  MapPath() = std::move(map_path);
}

// Builds a new simulator from the shared bytes on each call, so runs do not share simulator state.
// Returns null on failure and fills `error` if the caller gave one.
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

// ---------------------------------------------------------------------------
// Start-up

Run::Run(Platform platform, Hooks hooks)
    : platform_(std::move(platform)), hooks_(std::move(hooks)) {}
Run::~Run() = default;

Verdict Run::Start() {
  Verdict v;
  // The model is created first because it may refuse the platform. That is reported as `stopped`,
  // an input that cannot be run, and not as a failure of the image.
  auto model = model::Model::Create(ModelPlatform(platform_));
  if (!model) {
    v.stopped = "the platform cannot be run: " + model.error;
    return v;
  }
  std::string error;
  sim_ = LoadImage(&error);
  if (!sim_) {
    v.failure = "harness: " + error;
    return v;
  }
  model_ = std::move(*model.value);
  // Set before Dispatch, so the observer also sees the blocks of start-up.
  if (hooks_.on_block) sim_->machine().SetBlockObserver(hooks_.on_block);

  const Platform& p = platform_;
  for (const auto& r : p.flash)
    if (auto s = sim_->MapFlash(r.base, r.bytes); !s) return {"harness: " + s.error, {}};
  for (const auto& [type, answer] : p.areas)
    if (auto s = sim_->SetQueryArea(type, answer); !s) return {"harness: " + s.error, {}};
  flash_reads_ = ReadableStores(p);
  // Read after the SetQueryArea calls above, so that the list of regions already includes the
  // entries those calls put in place.
  for (const auto& r : sim_->machine().Regions())
    if (r.kind == simulator::RegionKind::kFlashAreaEntries) flash_reads_.push_back({r.base, r.size});
  if (!p.flash_ppi_installed) sim_->SetFlashAreaPpiInstalled(false);
  sim_->SetBootMode(p.boot_mode);
  boot_mode_ = p.boot_mode;
  sim_->SetAgentStatus(p.agent_status);
  // Has to be in place before Dispatch, since start-up is when the module creates its HOB store.
  InjectCreateHobFailure(*sim_, p.store_failure, store::kHobStoreHobBytes);
  learned_.sizes = p.known_sizes;

  // Start-up may write only the HOB store it creates in place of the end HOB.
  const uint32_t end_hob = sim_->Hobs().back().address;
  // Kept to detect, after Dispatch, a write behind the list that created no HOB.
  const Bytes free_space = sim_->Read(end_hob, store::kHobStoreHobBytes).value_or(Bytes{});
  AccessPolicy policy;
  policy.read = {Simulator::HobRange(), Simulator::ServicesRange()};
  // Leaves out the generic header, which the Foundation writes, so a module that writes it is
  // caught.
  policy.write = {{end_hob + kHobHeaderBytes, store::kHobStoreHobBytes - kHobHeaderBytes}};
  sim_->SetAccessPolicy(policy);
  sim_->SetInstructionBudget(kCallBudget);
  const CallResult r = sim_->Dispatch();
  start_up_stack_ = r.stack_bytes;
  // These limits hold for start-up alone; Invoke sets a fresh policy for each call.
  sim_->SetAccessPolicy(std::nullopt);
  // The fault is judged first, because EAX holds no answer if the dispatch did not return
  // normally.
  if (auto bad = JudgeFault(*sim_, r)) return {"start-up: " + *bad, {}};
  if (r.eax != efi::kSuccess)
    return {"model: start-up answered " + StatusText(r.eax) + ", not EFI_SUCCESS", {}};
  if (!sim_->Asserts().empty()) return {"model: start-up made an assertion report", {}};
  const auto store = HobStore(*sim_);
  const auto& expected = model_->HobStore();
  if (store.has_value() != expected.has_value())
    return {std::string("model: after start-up the HOB store exists in ") +
                (store ? "the image" : "the model") + " only",
            {}};
  // `expected` has a value here, as the test above made sure that both stores exist or neither
  // does.
  if (store && !std::equal(store->begin(), store->end(), expected->begin()))
    return {"model: start-up wrote other HOB store bytes than a fresh store", {}};
  if (!store && sim_->Read(end_hob, store::kHobStoreHobBytes).value_or(Bytes{}) != free_space)
    return {"platform: start-up wrote past the end HOB without creating a HOB", {}};
  // Made only after Dispatch, because the interface tables checked below are installed by
  // start-up.
  client_.emplace(*sim_);
  // The function keeps `this`, so the Run must stay at the same address while the client can call
  // it.
  client_->SetBufferSource([this](uint32_t size, uint8_t fill) { return SlotBuffer(size, fill); });
  if (!client_->Table(simulator::VariablePpi::kVarService) ||
      !client_->Table(simulator::VariablePpi::kReadOnly))
    return {"model: start-up did not install both PPIs", {}};

  // Set up only now: a failure of the next CreateHob would otherwise have hit the HOB store's
  // creation during start-up.
  InjectCreateHobFailure(*sim_, p.cache_failure, store::kIndexCacheHobBytes);
  return v;
}

// ---------------------------------------------------------------------------
// Calls

// Reads: the platform's HOB list and services, the flash stores the module
// may read and the area entries (and the caller's buffers, which the client
// adds). Writes: the two HOBs' data (and the caller's output buffers). The
// image and the stack are always allowed.
AccessPolicy Run::CallPolicy() const {
  AccessPolicy policy;
  policy.read = {Simulator::HobRange(), Simulator::ServicesRange()};
  policy.read.insert(policy.read.end(), flash_reads_.begin(), flash_reads_.end());
  // The addresses are looked up afresh for each call, since a lookup may have created the cache
  // HOB in the call before. From then on only the cache's data is writable, and no longer the
  // space behind the list.
  if (auto store = HobStoreAddress(*sim_)) policy.write.push_back({*store, KIV_HOB_VARIABLE_STORE_SIZE});
  if (auto cache = IndexCacheAddress(*sim_)) {
    policy.write.push_back({*cache, VAR_INDEX_CACHE_SIZE});
  } else {
    // The cache HOB a lookup may create takes the end HOB's place: the
    // module names it and sets up its data.
    policy.write.push_back({sim_->Hobs().back().address + kHobHeaderBytes,
                            store::kIndexCacheHobBytes - kHobHeaderBytes});
  }
  return policy;
}

uint32_t Run::SlotBuffer(uint32_t size, uint8_t fill) {
  // Room for the largest buffers callers usually pass; larger ones get a
  // slot of their own size.
  constexpr uint32_t kSlotBytes = 0x2000;
  // Invoke sets next_slot_ back to 0, so the first buffer of each call reuses slot 0, the second
  // slot 1, and so on. Repeated calls thus do not use up simulator memory.
  const size_t k = next_slot_++;
  if (k == slots_.size()) slots_.push_back({});
  Slot& slot = slots_[k];
  if (!slot.end || slot.size < size) {
    // Rounds up to whole 4 KiB pages: a size of 0x2001 gets 0x3000 bytes, while 16 bytes get the
    // minimum of 0x2000.
    const uint32_t bytes = std::max(kSlotBytes, uint32_t((uint64_t(size) + 0xFFF) & ~0xFFFull));
    const uint32_t at = sim_->Alloc(bytes);
    // Address 0 tells the client that no buffer could be made.
    if (!at) return 0;
    slot = {at + bytes, bytes};
  }
  // The buffer is placed so that it ends exactly where the slot ends: 16 bytes in a 0x2000 slot
  // start at offset 0x1FF0. The first byte past the buffer is then also past the slot.
  const uint32_t at = slot.end - size;
  // An empty buffer still gets an address, the slot's end, and nothing is written for it.
  return !size || sim_->Write(at, Bytes(size, fill)) ? at : 0;
}

std::optional<std::string> Run::Invoke(const ClientCall& call, ServiceResult& result) {
  // The order matters: the snapshot must show the state before the call, and the logs must be
  // empty so that the oracles count this call's entries alone.
  const Before before = Snapshot(*sim_);
  sim_->ClearLogs();
  client_->SetAccessPolicy(CallPolicy());
  next_slot_ = 0;
  auto made = call(*client_);
  // A client error means that the harness could not make the call; the oracles are not asked, and
  // `result` stays as the caller passed it.
  if (!made) return "harness: " + made.error;
  result = std::move(*made.value);
  // Runs before the verdict, so whatever the hook changes in the simulator is judged as if the
  // call had done it.
  if (hooks_.after_call) hooks_.after_call(*this);
  return JudgeCall({*sim_, platform_, before, result.call});
}

// Both sides of one call: the model's answer first (a call it refuses is
// not made), then the image's under every oracle and `check`, then
// statuses, reports and `outputs` compared; `learn` takes in what a caller
// learns from an answer that agreed, and the HOB stores are compared last.
template <typename M, typename Outputs, typename Learn>
CallOutcome Run::Compare(std::string text, const kiv::Result<M>& m, const ClientCall& image,
                         Outputs outputs, Learn learn, const ImageCheck& check) {
  // `m` was computed before this function began, so the model has already taken the call when the
  // image makes it. After a failure the two sides may therefore no longer match.
  CallOutcome o;
  o.call = std::move(text);
  if (!m) {
    o.stopped = "ill-formed call: " + m.error;
    return o;
  }
  ServiceResult r;
  o.failure = Invoke(image, r);
  o.called = r.member != 0;
  // The extra check runs only on a call the oracles accepted, and before the comparison with the
  // model, so its message wins over a difference.
  if (!o.failure && check) o.failure = check(r);
  if (o.failure) return o;
  Diff d;
  d.Check("status", r.status, m->status, StatusText);
  d.Check("assertions", r.asserts, m->asserts, ReportsText);
  outputs(r, *m, d);
  if ((o.failure = d.Result())) return o;
  learn(r, *m);
  o.failure = CompareHobStores(HobStore(*sim_), model_->HobStore());
  o.answer =
      StatusText(r.status) + ", " + std::to_string(r.call.instructions) + " instructions" +
      (r.asserts.empty() ? "" : ", " + std::to_string(r.asserts.size()) + " assertion reports");
  o.instructions = r.call.instructions;
  o.stack_bytes = r.call.stack_bytes;
  return o;
}

CallOutcome Run::Get(const simulator::GetVariableArgs& a, simulator::VariablePpi ppi) {
  model::GetVariableCall c;
  // A null pointer is passed to the model as an empty optional, and the matching output is then
  // left out of the comparison below.
  if (!a.null_name) c.name = a.name;
  if (!a.null_guid) c.guid = a.guid;
  c.attributes_null = a.null_attributes;
  if (!a.null_data_size) c.data_size = a.data_size;
  // Filled with the same byte as the image's buffer, so bytes that neither side writes compare
  // equal, and a stray write past the answer shows up as a difference.
  if (!a.null_data) c.data = Bytes(a.DataBufferBytes(), a.fill);
  return Compare(
      Describe(a, ppi), model_->GetVariable(c),
      [&](ServiceClient& client) { return client.GetVariable(a, ppi); },
      [&](const ServiceResult& r, const model::GetVariableResult& m, Diff& d) {
        if (c.data_size) d.Check("*DataSize", std::optional(r.data_size), m.data_size, WordText);
        if (c.data) d.Check("Data", std::optional(r.data), m.data, BytesText);
        // When the model gives no attributes, the image must have left the word alone. With a fill
        // of 0xCC it then has to read 0xCCCCCCCC.
        if (!c.attributes_null)
          d.Check("*Attributes", std::optional(r.attributes),
                  std::optional(m.attributes.value_or(FillWord(a.fill))), WordText);
      },
      [&](const ServiceResult&, const model::GetVariableResult& m) {
        if (m.status == efi::kSuccess) learned_.sizes[{a.name, a.guid}] = *m.data_size;
        // The size the answer asked for, kept so that a later call can be made with a buffer that
        // fits.
        if (m.status == efi::kBufferTooSmall) learned_.needed = m.data_size;
      });
}

CallOutcome Run::Next(const simulator::GetNextArgs& a, simulator::VariablePpi ppi) {
  return NextChecked(a, ppi, {});
}

CallOutcome Run::NextChecked(const simulator::GetNextArgs& a, simulator::VariablePpi ppi,
                             const ImageCheck& check) {
  model::GetNextCall c;
  if (!a.null_name_size) c.name_size = a.name_size;
  // The whole buffer is modelled, not just the name, so what lies behind the name is compared as
  // well.
  if (!a.null_name) c.name_buffer = model::NameBuffer(a.name, a.NameBufferBytes(), a.fill);
  if (!a.null_guid) c.guid = a.guid;
  return Compare(
      Describe(a, ppi), model_->GetNextVariableName(c),
      [&](ServiceClient& client) { return client.GetNextVariableName(a, ppi); },
      [&](const ServiceResult& r, const model::GetNextResult& m, Diff& d) {
        if (c.name_size)
          d.Check("*VariableNameSize", std::optional(r.name_size), m.name_size, WordText);
        if (c.name_buffer)
          d.Check("VariableName", std::optional(r.name_buffer), m.name_buffer, BytesText);
        if (c.guid) d.Check("*VendorGuid", std::optional(r.guid), m.guid, GuidText);
      },
      [&](const ServiceResult& r, const model::GetNextResult& m) {
        if (m.status == efi::kSuccess) {
          // The cursor follows the last name answered, ready for the next step of a walk.
          // EFI_NOT_FOUND ends the walk and clears it; other errors leave it where it was.
          learned_.cursor = {{r.name, r.guid}};
        } else if (m.status == efi::kBufferTooSmall) {
          learned_.needed = m.name_size;
        } else if (m.status == efi::kNotFound) {
          learned_.cursor.reset();
        }
      },
      check);
}

CallOutcome Run::Set(const simulator::SetVariableArgs& a) {
  model::SetVariableCall c;
  if (!a.null_name) c.name = a.name;
  if (!a.null_guid) c.guid = a.guid;
  c.attributes = a.attributes;
  c.data_size = a.DataSize();
  // A null pointer with a non-zero DataSize is a legal test input, so size and data are handed
  // over separately.
  if (!a.NullData()) c.data = a.data;
  return Compare(
      Describe(a), model_->SetVariable(c),
      [&](ServiceClient& client) { return client.SetVariable(a); },
      [](const ServiceResult&, const model::SetVariableResult&, Diff&) {},
      [&](const ServiceResult&, const model::SetVariableResult& m) {
        if (m.status == efi::kSuccess) learned_.sizes[{a.name, a.guid}] = c.data_size;
      });
}

// ---------------------------------------------------------------------------
// The enumeration oracle

size_t Run::RecordsInStores() const {
  // Counts records across the HOB store and the readable flash stores. The sum is an upper bound
  // for an enumeration: 3 records in one store and 5 in another allow at most 8 answers.
  size_t n = 0;
  auto records = [](std::span<const uint8_t> store) {
    return store::WalkStore(store, {.limit_included = true}).records.size();
  };
  if (auto store = HobStore(*sim_)) n += records(*store);
  for (const simulator::Range& store : ReadableStores(platform_))
    if (const auto* region = model::RegionHolding(platform_.flash, store.base, store.size))
      n += records(
          std::span(region->bytes).subspan(size_t(store.base - region->base), size_t(store.size)));
  return n;
}

EnumerationOutcome Run::Enumerate(simulator::VariablePpi ppi, uint64_t instruction_limit) {
  EnumerationOutcome out;
  out.records = RecordsInStores();
  // The walk's calls go through the normal learning path, so the caller's cursor and sizes are
  // saved here and put back at the end.
  const Learned caller_knew = learned_;
  std::vector<std::pair<std::u16string, Guid>> answered;
  uint32_t status = 0;  // the image's answer to the last call
  // Call N + 1 may only end the walk. No stored name is larger than its
  // record, so no answer needs a larger buffer.
  simulator::GetNextArgs args{.name = u"", .name_size = uint32_t(VAR_RECORD_MAX)};
  auto check = [&](const simulator::ServiceResult& r) -> std::optional<std::string> {
    // Kept in a local because CallOutcome carries the status only as text.
    status = r.status;
    if (r.status != efi::kSuccess) return std::nullopt;
    const std::string what = NameText(r.name) + " under " + GuidText(r.guid);
    if (r.name.empty())
      return "enumeration: the empty name answered (under " + GuidText(r.guid) +
             "): fed back, it starts the walk again";
    for (size_t i = 0; i < answered.size(); ++i)
      if (answered[i] == std::pair(r.name, r.guid))
        return "enumeration: " + what + " answered again, as by call " + std::to_string(i + 1) +
               ": fed back, it goes round for ever";
    // Tested before the new answer is added. With 2 records, two successes pass and a third one
    // fails here, which also bounds the loop below.
    if (answered.size() == out.records)
      return "enumeration: " + what + " answered after as many answers as the " +
             std::to_string(out.records) + " records of the stores it may walk";
    answered.push_back({r.name, r.guid});
    return std::nullopt;
  };
  for (;;) {
    // Set before the call, so that it holds the call's number, counted from 1, while the call and
    // its hook run.
    enumeration_calls_ = out.calls.size() + 1;
    out.calls.push_back(NextChecked(args, ppi, check));
    const CallOutcome& o = out.calls.back();
    const std::string k = "call " + std::to_string(out.calls.size());
    // Failure and stop are tested before `status`, which still holds the previous call's answer if
    // the check did not run.
    if (o.failure) {
      out.failure = k + ", " + o.call + ": " + *o.failure;
      break;
    }
    if (!o.stopped.empty()) {
      out.stopped = k + ": " + o.stopped;
      break;
    }
    out.instructions += o.instructions;
    // An error status is the normal end of the walk; Compare has already made sure that the model
    // gave the same one.
    if (status != efi::kSuccess) {
      out.answers += (answered.empty() ? "" : ", then ") + StatusText(status);
      break;
    }
    out.answers += (answered.size() > 1 ? ", " : "") + NameText(answered.back().first) + " " +
                   GuidText(answered.back().second);
    // A limit of 0 means no limit. The test comes after the call, so the total may pass the limit
    // by part of the last call.
    if (instruction_limit && out.instructions >= instruction_limit) {
      out.cut_short = true;
      out.answers += ", then cut short after " + std::to_string(out.instructions) + " instructions";
      break;
    }
    // Only name and GUID are fed back; name_size keeps its starting value, so each call offers the
    // same room.
    std::tie(args.name, args.guid) = answered.back();
  }
  enumeration_calls_ = 0;
  learned_ = caller_knew;
  return out;
}

// ---------------------------------------------------------------------------
// Between calls

std::optional<Crc> Run::WriteHobStore(const std::function<void(Bytes&)>& edit, Crc crc) {
  const auto at = HobStoreAddress(*sim_);
  auto bytes = HobStore(*sim_);
  if (!at || !bytes) return std::nullopt;
  edit(*bytes);
  // The edit may change the length. A shortened store is filled up with erased bytes and a longer
  // one is cut, so the HOB's size is kept.
  bytes->resize(KIV_HOB_VARIABLE_STORE_SIZE, VAR_ERASED_BYTE);
  // This first write is needed before the CRC is computed, because the covered bytes are read back
  // from the simulator and must include the edit.
  if (!sim_->Write(*at, *bytes)) return std::nullopt;
  Crc done = Crc::kLeft;
  if (crc == Crc::kRecomputed) {
    // Over the bytes the header's Size names, wherever they lie in the HOB
    // list: a Size past the store takes in the HOBs after it.
    const uint64_t size = store::GetLe32(*bytes, offsetof(VAR_STORE_HEADER, Size)).value_or(0);
    const uint64_t hob_end = Simulator::HobRange().base + Simulator::HobRange().size;
    // A Size of 0, or one that reaches past the HOB list, leaves the CRC as the edit left it. The
    // caller learns this from the returned kLeft.
    if (size && *at + store::kStoreHeaderBytes + size <= hob_end)
      if (auto covered = sim_->Read(*at + store::kStoreHeaderBytes, size_t(size))) {
        store::PutLe32(*bytes, offsetof(VAR_STORE_HEADER, Crc32), store::Crc32(*covered));
        done = Crc::kRecomputed;
      }
  } else if (crc == Crc::kZeroed) {
    store::PutLe32(*bytes, offsetof(VAR_STORE_HEADER, Crc32), 0);
    done = Crc::kZeroed;
  }
  if (!sim_->Write(*at, *bytes)) return std::nullopt;
  store::HobStoreBytes image;
  std::copy(bytes->begin(), bytes->end(), image.begin());
  // The model receives the very bytes written to the image, so the next comparison does not blame
  // a call for this edit.
  model_->OverwriteHobStore(image);
  return done;
}

void Run::SetBootMode(uint32_t boot_mode) {
  // Run's copy, the simulator and the model must change together, or the next call would be
  // compared under two different boot modes.
  boot_mode_ = boot_mode;
  sim_->SetBootMode(boot_mode);
  model_->SetBootMode(boot_mode);
}

}  // namespace kiv::agreement
