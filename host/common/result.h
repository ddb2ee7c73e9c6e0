// The one way host code reports a fault: a Result holds either the value an
// operation made or one line of text saying what is wrong and where. Nothing
// on the host throws for bad input and nothing returns a bare status, an
// empty string or a zero to mean a fault.
//
//   kiv::Result<Image> Load(const std::string& path) {
//     if (...) return kiv::Fail(path + ": not a TE image");
//     return image;
//   }
//   auto image = Load(path);
//   if (!image) return kiv::Fail(image.error);  // hand the fault on
//
// Result<void> is for operations that give back nothing but their outcome.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace kiv {

template <typename T>
struct Result;

// What a failed operation returns; converts to a Result of any type.
struct Failure {
  std::string text;
  template <typename T>
  operator Result<T>() const& {  // NOLINT(google-explicit-constructor): returned as is
    return Result<T>::Failed(text);
  }
  template <typename T>
  operator Result<T>() && {  // NOLINT(google-explicit-constructor)
    return Result<T>::Failed(std::move(text));
  }
};

inline Failure Fail(std::string text) { return Failure{std::move(text)}; }

template <typename T>
struct [[nodiscard]] Result {
  std::optional<T> value;
  std::string error;  // set exactly when value is empty

  Result(T v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  static Result Failed(std::string text) {
    Result r;
    r.error = std::move(text);
    return r;
  }

  explicit operator bool() const { return value.has_value(); }
  T& operator*() & { return *value; }
  const T& operator*() const& { return *value; }
  T&& operator*() && { return std::move(*value); }
  T* operator->() { return &*value; }
  const T* operator->() const { return &*value; }

 private:
  Result() = default;
};

template <>
struct [[nodiscard]] Result<void> {
  bool ok = true;
  std::string error;  // set exactly when ok is false

  Result() = default;
  static Result Failed(std::string text) {
    Result r;
    r.ok = false;
    r.error = std::move(text);
    return r;
  }
  explicit operator bool() const { return ok; }
};

// The outcome of an operation that gives back no value.
using Done = Result<void>;

}  // namespace kiv
