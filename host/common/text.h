// Text helpers every host tool shares: printf-style formatting into a
// std::string of any length, hex numbers in the forms the tools print, and
// the parsing of numbers the user types.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "result.h"

namespace kiv {

// printf into a string, never cut short.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// "0x" and the value in hex, with at least `digits` digits (0: as many as it
// takes), upper case ("0x3F0") or lower case ("0x00200050").
enum class HexCase { kUpper, kLower };
std::string Hex(uint64_t value, unsigned digits = 0, HexCase letters = HexCase::kUpper);

// Two hex digits a byte, with one space between bytes: "65 6e 67", or
// another separator ("656e67" with none).
std::string HexBytes(std::span<const uint8_t> bytes, std::string_view separator = " ");

// A number as the user types it: decimal, or hex after 0x or 0X; the whole
// text, at most `max`. The failure names the text and what is wrong with it
// ("'0x1G' is not a number (decimal, or hex after 0x)"); callers put the name
// of the option or field in front of it.
Result<uint64_t> ParseNumber(std::string_view text, uint64_t max = UINT64_MAX);

// The text as a message may quote it: whole when it has at most `max`
// characters, else its first max - 3 and "...", so that a fault never
// echoes a whole runaway value.
std::string Excerpt(std::string_view text, size_t max = 60);
// How much of a path a message shows: a real one whole, a runaway one not.
inline constexpr size_t kShownPath = 200;

// "1 record", "2 records".
std::string Count(uint64_t n, std::string_view singular, std::string_view plural);

// Each line of `text` with `prefix` in front and a newline after, the last
// line too; "" for an empty text.
std::string PrefixLines(std::string_view prefix, std::string_view text);

}  // namespace kiv
