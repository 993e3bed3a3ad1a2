// Printf-style formatting with Go's verb meanings, so every message can be
// written exactly as the system's texts give it:
//   %s %d %v %q %x %t %w %f (with width and precision, e.g. %.1f %5d) and %%.
// %v of a bool prints true/false, of a list "[a b]", of a missing value "<nil>";
// %q quotes with Go's escapes; durations print compactly (5s, 1m30s, 1.2s).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/error.h"

namespace qx {

using Duration = std::chrono::nanoseconds;

// Go's time.Duration.String(): "0s", "1.5s", "1m30s", "250ms", "1h0m0s".
std::string formatDuration(Duration d);
// Go's strconv.Quote.
std::string quote(std::string_view s);
// Go's %v of a float64 (%g with the shortest representation).
std::string formatFloatV(double v);

class FmtArg {
 public:
  struct Nil {};
  using List = std::vector<FmtArg>;

  FmtArg() : v_(Nil{}) {}
  FmtArg(std::nullptr_t) : v_(Nil{}) {}
  FmtArg(bool b) : v_(b) {}
  FmtArg(const char* s) : v_(s ? std::string(s) : std::string()) {}
  FmtArg(std::string s) : v_(std::move(s)) {}
  FmtArg(std::string_view s) : v_(std::string(s)) {}
  FmtArg(const Error& e) : v_(e) {}
  FmtArg(double d) : v_(d) {}
  FmtArg(float d) : v_(static_cast<double>(d)) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>, int> = 0>
  FmtArg(I i) : v_(static_cast<int64_t>(i)) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>, int> = 0>
  FmtArg(I i) : v_(static_cast<uint64_t>(i)) {}
  template <class R, class P>
  FmtArg(std::chrono::duration<R, P> d) : v_(std::chrono::duration_cast<Duration>(d)) {}
  template <class T>
  FmtArg(const std::vector<T>& list) {
    List l;
    l.reserve(list.size());
    for (const auto& x : list) l.emplace_back(x);
    v_ = std::move(l);
  }
  template <class T>
  FmtArg(const std::optional<T>& o) : FmtArg() {
    if (o) *this = FmtArg(*o);
  }

  using Value = std::variant<Nil, bool, int64_t, uint64_t, double, std::string, Error, Duration, List>;
  const Value& value() const { return v_; }

 private:
  Value v_;
};

// Formats with the given arguments.
std::string formatArgs(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
std::string fmt(std::string_view format, const A&... args) {
  return formatArgs(format, std::vector<FmtArg>{FmtArg(args)...});
}

// An error whose message is the formatted text; the first error argument
// consumed by %w becomes its wrapped cause.
Error errorfArgs(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
Error errorf(std::string_view format, const A&... args) {
  return errorfArgs(format, std::vector<FmtArg>{FmtArg(args)...});
}

}  // namespace qx
