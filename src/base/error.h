#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace orvane::base {

// An error value: a full message and an optional cause. Copies share identity,
// so a package-level error constant can be compared with Is() after any number
// of wraps.
class Error {
 public:
  explicit Error(std::string message);
  // An error whose message is `message` and whose cause stays reachable.
  Error(std::string message, const Error& cause);

  const std::string& message() const { return node_->message; }
  // The wrapped error, or nothing.
  std::optional<Error> cause() const;

  // Same identity: this error and `other` are copies of one value.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// "context: cause's message", keeping the cause reachable.
Error Wrap(std::string_view context, const Error& cause);

// A message built around the cause's text (for formats such as
// "%w (after %d attempts)"): the format takes the cause's message as its
// first argument and the cause stays reachable.
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<const std::string&, Args...> format, Args&&... args) {
  return Error(fmt::format(format, cause.message(), std::forward<Args>(args)...), cause);
}

// True when `target` is `err` or one of its causes.
bool Is(const Error& err, const Error& target);
bool Is(const std::optional<Error>& err, const Error& target);

std::ostream& operator<<(std::ostream& os, const Error& err);

// No error when empty.
using Status = std::optional<Error>;

}  // namespace orvane::base

template <>
struct fmt::formatter<orvane::base::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const orvane::base::Error& err, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(err.message(), ctx);
  }
};
