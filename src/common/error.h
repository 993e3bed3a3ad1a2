// Errors as values: a message and an optional wrapped cause.
//
// A default-constructed Error means "no error". Sentinels (ErrX) are Errors
// created once; `errorIs` walks the cause chain comparing identity, so a
// wrapped sentinel still matches however its message was decorated.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qx {

class [[nodiscard]] Error {
 public:
  Error() = default;

  static Error make(std::string message) { return Error(std::make_shared<Node>(Node{std::move(message), nullptr, 0})); }
  // An error that carries a system error number (errno, or a Winsock code).
  static Error withCode(std::string message, int code) {
    return Error(std::make_shared<Node>(Node{std::move(message), nullptr, code}));
  }
  // A new error with its own message that keeps `cause` attached (Go's %w).
  static Error wrap(std::string message, const Error& cause) {
    return Error(std::make_shared<Node>(Node{std::move(message), cause.node_, 0}));
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The message; empty for "no error".
  const std::string& message() const {
    static const std::string empty;
    return node_ ? node_->message : empty;
  }
  Error cause() const { return Error(node_ ? node_->cause : nullptr); }
  // The first system error number along the cause chain, 0 when none.
  int code() const {
    for (auto n = node_; n; n = n->cause)
      if (n->code) return n->code;
    return 0;
  }

  // True when this error or any error it wraps is `target` (identity).
  bool is(const Error& target) const {
    if (!target.node_) return !node_;
    for (auto n = node_; n; n = n->cause)
      if (n == target.node_) return true;
    return false;
  }

  bool operator==(const Error& o) const { return node_ == o.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    int code;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

inline bool errorIs(const Error& err, const Error& target) { return err.is(target); }

// A value or an error, for functions that produce something.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}    // NOLINT: implicit on purpose, like a Go return
  Result(Error e) : err(std::move(e)) {}  // NOLINT
  bool ok() const { return !err; }
};

}  // namespace qx
