#include "scenario.h"

#include <algorithm>

#include "efi_status.h"
#include "guids.h"
#include "platform.h"

namespace kiv::fuzz {
namespace {

// Reads the input front to back; past the end every field is 0.
class Reader {
 public:
  static constexpr bool kReading = true;
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}

  // pos_ stops at in_.size() and never passes it, which keeps the subtraction in Take from
  // wrapping.
  void U8(uint8_t& v) { v = pos_ < in_.size() ? in_[pos_++] : 0; }
  void U16(uint16_t& v) {
    uint8_t lo, hi;
    U8(lo), U8(hi);
    v = uint16_t(lo | hi << 8);
  }
  void U32(uint32_t& v) {
    uint16_t lo, hi;
    U16(lo), U16(hi);
    // The halves are widened before the shift: a uint16_t promotes to int, and 0x8000 << 16 does
    // not fit there.
    v = uint32_t(lo) | uint32_t(hi) << 16;
  }
  void U64(uint64_t& v) {
    uint32_t lo, hi;
    U32(lo), U32(hi);
    v = uint64_t(lo) | uint64_t(hi) << 32;
  }
  // n bytes, or as many as are left.
  void Take(Bytes& b, size_t n) {
    n = std::min(n, in_.size() - pos_);
    b.assign(in_.begin() + ptrdiff_t(pos_), in_.begin() + ptrdiff_t(pos_ + n));
    pos_ += n;
  }
  void Pick(uint8_t& v, uint8_t n) {
    U8(v);
    // n must not be 0. The remainder lets any byte select something: with n = 6, byte 200 gives 2.
    v = uint8_t(v % n);
  }
  // Damage and null pointers are wanted now and then, not in half of all
  // calls: a bit of `rare` only counts when the marker bits are all set too;
  // bits of `always` always count.
  void Flags(uint8_t& v, uint8_t always, uint8_t rare, uint8_t marker) {
    U8(v);
    const uint8_t b = v;
    // For GetStep (always 1, rare 0x3E, marker 0xC0) byte 0x43 gives 1, as only one marker bit is
    // set, while 0xC3 gives 3. The marker bits themselves are dropped from the result.
    v = uint8_t(b & always);
    if ((b & marker) == marker) v = uint8_t(v | (b & rare));
  }
  template <typename T>
  void Count(std::vector<T>& v, size_t max) {
    uint8_t n;
    U8(n);
    // With max = 12, byte 12 gives 12 elements and byte 13 gives none. The new elements hold their
    // defaults until the caller visits each one.
    v.resize(n % (max + 1));
  }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

// Writes the bytes that read back as the given fields.
class Writer {
 public:
  static constexpr bool kReading = false;
  // Takes a non-const reference only so that one Visit body compiles for both classes; Writer's
  // methods leave the value as it is.
  void U8(uint8_t& v) { out_.push_back(v); }
  void U16(uint16_t& v) { out_.insert(out_.end(), {uint8_t(v), uint8_t(v >> 8)}); }
  void U32(uint32_t& v) {
    uint16_t lo = uint16_t(v), hi = uint16_t(v >> 16);
    U16(lo), U16(hi);
  }
  void U64(uint64_t& v) {
    uint32_t lo = uint32_t(v), hi = uint32_t(v >> 32);
    U32(lo), U32(hi);
  }
  // Writes all of b whatever length is passed, so the length field written before it has to equal
  // b.size() for the bytes to read back.
  void Take(Bytes& b, size_t) { out_.insert(out_.end(), b.begin(), b.end()); }
  // The value is not reduced here. It must already be below the limit, or it reads back as
  // something else: 9 with a limit of 6 would return as 3.
  void Pick(uint8_t& v, uint8_t) { out_.push_back(v); }
  void Flags(uint8_t& v, uint8_t, uint8_t rare, uint8_t marker) {
    // A rare bit reads back only beside the full marker, so the marker is added when one is set:
    // flags 3 of a GetStep go out as 0xC3. This relies on the marker sharing no bit with `always`
    // or `rare`.
    out_.push_back((v & rare) ? uint8_t(v | marker) : v);
  }
  template <typename T>
  void Count(std::vector<T>& v, size_t) {
    out_.push_back(uint8_t(v.size()));
  }
  Bytes Done() { return std::move(out_); }

 private:
  Bytes out_;
};

template <typename Io>
void Visit(Io& io, WordChoice& c, uint8_t pool_size) {
  // The index just past the pool stands for a raw value: with pool_size 3, indexes 0 to 2 take one
  // byte and index 3 is followed by four more.
  io.Pick(c.pool, uint8_t(pool_size + 1));
  if (c.pool == pool_size) io.U32(c.raw);
}

// A name's raw units, when its pool index says raw.
template <typename Io>
void VisitRawName(Io& io, NameChoice& c) {
  if (c.pool != NameChoice::kRaw) return;
  uint8_t n = uint8_t(c.raw.size());
  io.Pick(n, 16);
  // Only reading sizes the string from n; in writing, n came from the string.
  if constexpr (Io::kReading) c.raw.resize(n);
  for (char16_t& u : c.raw) {
    // Goes through a copy because char16_t is a type of its own and cannot bind to uint16_t&.
    uint16_t v = uint16_t(u);
    io.U16(v);
    u = v ? char16_t(v) : u'?';  // a NUL would end the name early
  }
}

template <typename Io>
void Visit(Io& io, NameChoice& c) {
  io.Pick(c.pool, NameChoice::kRaw + 1);
  VisitRawName(io, c);
}

template <typename Io>
void Visit(Io& io, GuidChoice& c) {
  io.Pick(c.pool, GuidChoice::kRaw + 1);
  if (c.pool != GuidChoice::kRaw) return;
  for (uint8_t& b : c.raw) io.U8(b);
}

// Record `index` of a store. Its name's pool byte, from 0xF0 on and after
// the first record, makes it a copy instead: of the record (low four bits
// modulo index) + 1 places before it, with no name or GUID of its own.
template <typename Io>
void Visit(Io& io, RecordPlan& r, size_t index) {
  // A copy_of of 3 is written as 0xF2, which reads back as 2 % index + 1 = 3 from the fourth
  // record on. For that, copy_of must not exceed index.
  uint8_t name = r.copy_of ? uint8_t(0xF0 | (r.copy_of - 1)) : r.name.pool;
  io.U8(name);
  if (index && name >= 0xF0) {
    // The modulo keeps the source inside the store: at index 2, byte 0xF5 gives 5 % 2 + 1 = 2, the
    // first record.
    r.copy_of = uint8_t((name & 0x0F) % index + 1);
  } else {
    // The first record has nothing to copy, so there 0xF3 is an ordinary index: 243 % 16 = 3.
    r.name.pool = uint8_t(name % (NameChoice::kRaw + 1));
    VisitRawName(io, r.name);
    Visit(io, r.guid);
  }
  Visit(io, r.attributes, 5);
  io.U8(r.data_length);  // data bytes
  uint8_t from_input = r.data_from_input;
  io.Pick(from_input, 2);
  r.data_from_input = from_input;
  if (r.data_from_input) {
    io.Take(r.data_raw, r.data_length);
    r.data_length = uint8_t(r.data_raw.size());  // fewer when the input ran out
  } else
    io.U8(r.data_fill);
  // With nothing in `always`, a byte below 0xC0 means no damage. Each of the replacement values
  // below is present only if its bit survived, so an undamaged record spends no input on them.
  io.Flags(r.damage, 0, 0x3F, 0xC0);
  if (r.damage & RecordPlan::kDamageState) io.U8(r.state);
  if (r.damage & RecordPlan::kDamageStartId) io.U16(r.start_id);
  if (r.damage & RecordPlan::kDamageNameSize) io.U32(r.name_size);
  if (r.damage & RecordPlan::kDamageDataSize) io.U32(r.data_size);
}

template <typename Io>
void Visit(Io& io, StorePlan& s) {
  // Bulk counts run from 100 to 163, kept as 0x80 plus the excess over 100: 122 is written as 0x96
  // and read back as 100 + 0x16. Bit 6 is ignored, and a byte below 0x80 means no bulk records.
  uint8_t bulk = s.bulk ? uint8_t(0x80 | (s.bulk - 100)) : 0;
  io.U8(bulk);
  if constexpr (Io::kReading) s.bulk = (bulk & 0x80) ? uint8_t(100 + (bulk & 0x3F)) : 0;
  io.Count(s.records, kMaxRecords);
  for (size_t i = 0; i < s.records.size(); ++i) Visit(io, s.records[i], i);
  io.Pick(s.crc_mode, 4);
  if (s.crc_mode == 3) io.U32(s.crc_value);
  io.Flags(s.header_damage, 0, 0x0F, 0xF0);
  if (s.header_damage & StorePlan::kBadSignature) io.U32(s.signature);
  if (s.header_damage & StorePlan::kBadFormat) io.U8(s.format);
  if (s.header_damage & StorePlan::kBadState) io.U8(s.state);
  if (s.header_damage & StorePlan::kBadFlags) io.U8(s.flags);
  io.Pick(s.size_mode, 4);
  // Modes 0 and 1 take a slack of one byte, mode 2 a full word, and mode 3 no value at all.
  if (s.size_mode < 2) {
    uint8_t slack = uint8_t(s.size_value);
    io.U8(slack);
    s.size_value = slack;
  } else if (s.size_mode == 2) {
    io.U32(s.size_value);
  }
  io.Pick(s.area_mode, 3);
  if (s.area_mode != 0) io.U16(s.area_delta);
}

template <typename Io>
void Visit(Io& io, FlashPlan& f) {
  io.Pick(f.placement, 2);
  io.U16(f.offset);
  io.Pick(f.content, 3);
  if (f.content == 0) {
    Visit(io, f.store);
    return;
  }
  // In reading, f.raw is still empty and U16 replaces this 0 with the length from the input. Take
  // may then deliver fewer bytes than that.
  uint16_t n = uint16_t(std::min<size_t>(f.raw.size(), 0xFFFF));
  io.U16(n);
  io.Take(f.raw, n);
}

template <typename Io>
void Visit(Io& io, EntryPlan& e) {
  io.Pick(e.base, 6);
  // Bases 0, 1 and 3 need no value and consume none; base 2 takes a 16-bit offset, 4 and 5 take 32
  // bits.
  if (e.base == 2 || e.base == 4 || e.base == 5) {
    uint32_t v = uint32_t(e.base_value);
    if (e.base == 2) {
      uint16_t off = uint16_t(v);
      io.U16(off);
      v = off;
    } else {
      io.U32(v);
    }
    e.base_value = v;
  }
  io.Pick(e.length, 9);
  // Only length 4 takes the full 64 bits. Lengths 2, 3 and 6 to 8 take a 16-bit delta, and 0, 1
  // and 5 take nothing.
  if (e.length == 4) {
    io.U64(e.length_value);
  } else if (e.length == 2 || e.length == 3 || e.length >= 6) {
    uint16_t delta = uint16_t(e.length_value);
    io.U16(delta);
    e.length_value = delta;
  }
}

template <typename Io>
void Visit(Io& io, AnswerPlan& a) {
  io.Pick(a.kind, 4);
  if (a.kind >= 2) Visit(io, a.status, 3);
  // Entries follow for both error kinds as well as for success; only an unanswered request has
  // none.
  if (a.kind == 0) return;
  io.Count(a.entries, 2);
  for (EntryPlan& e : a.entries) Visit(io, e);
}

template <typename Io>
void Visit(Io& io, SizeChoice& s) {
  io.Pick(s.kind, 5);
  if (s.kind == 0) {
    uint16_t v = uint16_t(s.value);
    io.U16(v);
    // Keeps the size within 0 to kMaxBuffer: 0x1400 stays, 0x1401 becomes 0. Kinds 1 to 3 carry no
    // value, and kind 4 is left unreduced.
    s.value = v % (kMaxBuffer + 1);
  } else if (s.kind == 4) {
    io.U32(s.value);
  }
}

template <typename Io>
void Visit(Io& io, GetStep& g) {
  // The read-only PPI whenever bit 0 is set; null pointers only rarely.
  io.Flags(g.flags, GetStep::kReadOnly, 0x3E, 0xC0);
  Visit(io, g.name);
  Visit(io, g.guid);
  Visit(io, g.size);
  io.Pick(g.extra, 4);
}

template <typename Io>
void Visit(Io& io, NextStep& n) {
  // Here all four high bits form the marker, so null pointers are rarer than in GetStep: 0xF2 sets
  // kSizeNull, 0xE2 sets nothing.
  io.Flags(n.flags, NextStep::kReadOnly, 0x0E, 0xF0);
  io.Pick(n.start, 3);
  if (n.start == 2) Visit(io, n.name);
  Visit(io, n.guid);
  Visit(io, n.size);
  io.Pick(n.extra, 4);
  io.U8(n.fill);
}

template <typename Io>
void Visit(Io& io, SetStep& s) {
  // Only bytes from 0xF9 to 0xFF yield a null pointer; all others, 0xF8 included, give flags 0.
  io.Flags(s.flags, 0, 0x07, 0xF8);
  Visit(io, s.name);
  Visit(io, s.guid);
  Visit(io, s.attributes, 5);
  io.Pick(s.size_mode, 3);
  if (s.size_mode == 0) {
    uint8_t v = uint8_t(s.data_value);
    io.U8(v);
    s.data_value = v;
  } else if (s.size_mode == 1) {
    uint16_t v = uint16_t(s.data_value);
    io.U16(v);
    // Stores the remainder only, without the 256 that this mode adds: 1000 becomes 200, for 456
    // bytes.
    s.data_value = v % 800;
  } else {
    io.U32(s.data_value);
  }
  io.U8(s.data_fill);
}

template <typename Io>
void Visit(Io& io, CorruptStep& c) {
  io.Pick(c.mode, 3);
  if (c.mode == 0) {
    io.Count(c.edits, 8);
    for (auto& [offset, value] : c.edits) {
      io.U16(offset);
      offset %= KIV_HOB_VARIABLE_STORE_SIZE;
      io.U8(value);
    }
  } else if (c.mode == 1) {
    Visit(io, c.store);
  } else {
    io.U32(c.size);
  }
  io.Pick(c.crc, 3);
}

template <typename Io>
void Visit(Io& io, BootModeStep& b) {
  Visit(io, b.mode, 3);
}

template <typename Io>
void Visit(Io& io, EnumerateStep& e) {
  io.Pick(e.flags, 2);
}

template <typename Io>
void Visit(Io& io, Step& step) {
  // Selectors (modulo 8) 0-2 read, 3-4 enumerate, 5-6 write, 7 is another
  // module; 4 from 0x80 on is the harness's whole enumeration, which the
  // other enumerating selectors leave to single calls.
  constexpr uint8_t kWhole = 0x84;
  // In writing, gives one fixed selector per step type; in reading, `step` is still a default
  // GetStep, and U8 overwrites the 0 this yields.
  uint8_t selector = std::visit(
      [](const auto& s) -> uint8_t {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, GetStep>) return 0;
        if constexpr (std::is_same_v<T, NextStep>) return 3;
        if constexpr (std::is_same_v<T, SetStep>) return 5;
        if constexpr (std::is_same_v<T, EnumerateStep>) return kWhole;
        return 7;
      },
      step);
  io.U8(selector);
  const uint8_t kind = selector % 8;
  if (kind == 4 && selector >= 0x80) {
    // Reading has to put the chosen type into the variant before the std::visit below fills its
    // fields. Writing must not, since that would wipe the step being written.
    if constexpr (Io::kReading) step = EnumerateStep{};
  } else if (kind == 7) {
    uint8_t other = std::holds_alternative<BootModeStep>(step) ? 1 : 0;
    io.Pick(other, 2);
    if constexpr (Io::kReading) {
      if (other)
        step = BootModeStep{};
      else
        step = CorruptStep{};
    }
  } else if constexpr (Io::kReading) {
    if (kind < 3)
      step = GetStep{};
    else if (kind < 5)
      step = NextStep{};
    else
      step = SetStep{};
  }
  std::visit([&](auto& s) { Visit(io, s); }, step);
}

template <typename Io>
void Visit(Io& io, Scenario& s) {
  io.Flags(s.platform, 0, 0x3F, 0xC0);
  Visit(io, s.boot_mode, 3);
  Visit(io, s.agent_status, 3);
  io.Count(s.flash, 2);
  for (FlashPlan& f : s.flash) Visit(io, f);
  Visit(io, s.primary);
  Visit(io, s.fallback);
  io.Count(s.steps, kMaxSteps);
  for (Step& step : s.steps) Visit(io, step);
}

// Any index past the pool falls back to raw, so each list must be as long as the pool size its
// Visit call passes: 5 for attributes, 3 for the others.
uint32_t FromPool(const WordChoice& c, std::initializer_list<uint32_t> pool) {
  return c.pool < pool.size() ? pool.begin()[c.pool] : c.raw;
}

}  // namespace

const std::vector<std::u16string>& NamePool() {
  // Names that collide with each other and with the reset request's name,
  // prefixes and extensions of it, numbered names of bulk stores, and a unit
  // with its top bit set (names compare as unsigned 16-bit units).
  static const std::vector<std::u16string> pool = {u"",
                                                   u"A",
                                                   u"B",
                                                   u"AB",
                                                   u"Lang",
                                                   std::u16string(kResetRequestName),
                                                   u"ResetNVRa",
                                                   u"ResetNVRamX",
                                                   u"V0",
                                                   u"V1",
                                                   u"V121",
                                                   u"V122",
                                                   u"BootOrder",
                                                   u"C",
                                                   u"\x8000"
                                                   u"A"};
  static_assert(NameChoice::kRaw == 15);
  return pool;
}

std::u16string NameOf(const NameChoice& c) {
  return c.pool == NameChoice::kRaw ? c.raw : NamePool()[c.pool];
}

const std::vector<Guid>& GuidPool() {
  static const std::vector<Guid> pool = [] {
    std::vector<Guid> guids = agreement::VendorGuids();
    guids.push_back(guids::kResetRequestVar);
    return guids;
  }();
  return pool;
}

Guid GuidOf(const GuidChoice& c) { return c.pool == GuidChoice::kRaw ? c.raw : GuidPool()[c.pool]; }

// The order differs from SetAttributes: index 1 is 0x80000007 here and 3 there, so a WordChoice
// cannot move between the two unchanged.
uint32_t RecordAttributes(const WordChoice& c) {
  return FromPool(c, {7, 0x80000007, 3, 0, 0x80000000});
}
uint32_t SetAttributes(const WordChoice& c) {
  return FromPool(c, {7, 3, 0x80000007, 0, 0x80000000});
}
uint32_t BootMode(const WordChoice& c) { return FromPool(c, {0, 4, 0x11}); }
// 1 is a warning: no error, so the agent's breakpoint follows.
uint32_t AgentStatus(const WordChoice& c) { return FromPool(c, {efi::kSuccess, efi::kUnsupported, 1}); }
uint32_t ErrorStatus(const WordChoice& c) {
  return FromPool(c, {efi::kDeviceError, efi::kNotFound, efi::kUnsupported});
}

// Input left over after the last step is ignored.
Scenario Decode(std::span<const uint8_t> input) {
  Reader r(input);
  Scenario s;
  Visit(r, s);
  return s;
}

Bytes Encode(const Scenario& scenario) {
  Writer w;
  // The visitors take mutable references and reduce some fields even in writing, so they work on a
  // copy. Encoding a decoded input need not return the same bytes: a step selector of 1 comes back
  // as 0, with the same meaning.
  Scenario copy = scenario;
  Visit(w, copy);
  return w.Done();
}

}  // namespace kiv::fuzz
