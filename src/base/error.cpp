/*
 * Builds errors as immutable shared nodes, each wrap adding one that points at its cause.
 */
#include "base/error.h"

namespace orvane::base {

Error::Error(std::string message) : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

Error::Error(std::string message, const Error& cause)
    : node_(std::make_shared<const Node>(Node{std::move(message), cause.node_})) {}

std::optional<Error> Error::cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

Error Wrap(std::string_view context, const Error& cause) {
  std::string message;
  message.reserve(context.size() + 2 + cause.message().size());
  // The cause's message already holds its own chain: "dial" around "read: timeout" gives "dial:
  // read: timeout".
  message.append(context).append(": ").append(cause.message());
  return Error(std::move(message), cause);
}

bool Is(const Error& err, const Error& target) {
  // Compares nodes, not text, then walks down the causes. Two errors built separately from equal
  // text don't match.
  if (err.SameAs(target)) return true;
  const std::optional<Error> cause = err.cause();
  return cause && Is(*cause, target);
}

bool Is(const std::optional<Error>& err, const Error& target) { return err && Is(*err, target); }

std::ostream& operator<<(std::ostream& os, const Error& err) { return os << err.message(); }

}  // namespace orvane::base
