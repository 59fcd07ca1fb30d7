#pragma once
// Errors are values. An Error carries its full message and, optionally, the error it wraps.
// Shared errors (declared once, compared by identity) are matched with `is`, which walks
// the chain of wrapped causes like errors.Is would.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace sd {

class Error {
 public:
  explicit Error(std::string message);
  // `message` is the complete text; `cause` stays inspectable through `cause()`/`is()`.
  Error(std::string message, const Error& cause);

  // "<prefix>: <cause message>", wrapping `cause`.
  static Error wrap(std::string_view prefix, const Error& cause);

  const std::string& message() const { return node_->message; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // True when this error, or any error it wraps, is the very same error value as `target`.
  bool is(const Error& target) const;
  bool sameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(const Error& err) {
  return std::unexpected<Error>(err);
}

}  // namespace sd

template <>
struct fmt::formatter<sd::Error> : fmt::formatter<std::string_view> {
  auto format(const sd::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
