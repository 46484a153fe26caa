#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace orvane::base {

// The two ways a context ends. Compare with Is().
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"
extern const Error ErrCanceled;          // "context canceled"

using Clock = std::chrono::steady_clock;
using CancelFunc = std::function<void()>;

class Context;
struct ContextWithCancel;

// A shared, cancellable handle with an optional deadline. Children end when
// their parent ends. Cheap to copy; safe to use from any thread.
class Context {
 public:
  struct State;

  // A context that never ends.
  static Context Background();
  static ContextWithCancel WithCancel(const Context& parent);
  static ContextWithCancel WithDeadline(const Context& parent, Clock::time_point deadline);
  static ContextWithCancel WithTimeout(const Context& parent, Clock::duration timeout);

  // True once the context has ended (cancelled or past its deadline).
  bool Done() const;
  // The reason it ended, or nothing while it runs.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (zero when passed), or nothing without one.
  std::optional<Clock::duration> Remaining() const;

  // Sleeps for up to `d`, returning early when the context ends.
  // Returns true when the context has ended.
  bool Wait(Clock::duration d) const;

  // Runs `fn` once when the context ends (at once, on this thread, if it
  // already has). The callback runs on the thread that ends the context and
  // must not block. Dropping the returned handle unregisters it; once the
  // handle is gone the callback is neither running nor will run.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    Registration(std::weak_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    void reset();
    std::weak_ptr<State> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static ContextWithCancel derive(const Context& parent, std::optional<Clock::time_point> deadline);
  std::shared_ptr<State> state_;
};

struct ContextWithCancel {
  Context ctx;
  CancelFunc cancel;
};

}  // namespace orvane::base
