/*
 * Implements cancellation as a tree of shared states: ending a state records the first reason,
 * wakes its waiters and runs its callbacks. derive links a child to its parent by a callback that
 * ends the child with the parent's reason, and one timer thread ends states whose deadline passes.
 * A child owns its parent, but the timer, the link callback and the cancel function hold weak
 * pointers, so an abandoned context can be freed. Where both locks of a state are taken,
 * callbacks_mu comes before mu.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace orvane::base {

const Error ErrDeadlineExceeded("context deadline exceeded");
const Error ErrCanceled("context canceled");

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;

  // Held while callbacks run, so that unregistering from another thread
  // waits for a running callback; recursive because a callback may end a
  // child context that unregisters itself from this one.
  std::recursive_mutex callbacks_mu;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Starts at 1, because id 0 marks an empty Registration.
  uint64_t next_id = 1;

  // Keeps the parent alive as long as a child lives, and the registration
  // with it as long as this context runs.
  std::shared_ptr<State> parent;
  // Declared after `parent`, so it is destroyed first and unregisters while the parent still
  // lives.
  Context::Registration parent_registration;

  // The first reason stays: a cancel at 1 s makes the deadline at 5 s return early, and Err keeps
  // ErrCanceled.
  void end(const Error& why) {
    std::map<uint64_t, std::function<void()>> toRun;
    {
      std::lock_guard<std::recursive_mutex> cbLock(callbacks_mu);
      {
        std::lock_guard<std::mutex> lock(mu);
        if (err) return;
        err = why;
      }
      cv.notify_all();
      // The loop runs over its own map, so a callback that erases a registration here can't
      // invalidate the iterator.
      toRun.swap(callbacks);
      for (auto& [id, fn] : toRun) fn();
    }
    // Release the link to the parent outside our own locks.
    Context::Registration drop = std::move(parent_registration);
  }

  bool done() {
    std::lock_guard<std::mutex> lock(mu);
    return err.has_value();
  }
};

namespace {

// One thread ends every context whose deadline passes, so that waiters and
// on-done callbacks (which wake blocking library calls) fire on time.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Never destroyed: contexts may outlive static destruction order.
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void Add(Clock::time_point when, std::weak_ptr<Context::State> state) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push(Entry{when, std::move(state)});
    }
    // The loop looks at the top again after each wake: asleep until 10 s, it sleeps until 3 s once
    // such an entry arrives.
    cv_.notify_one();
  }

 private:
  struct Entry {
    Clock::time_point when;
    std::weak_ptr<Context::State> state;
    // With std::greater this puts the earliest deadline on top.
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  DeadlineTimer() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto state = queue_.top().state.lock();
      queue_.pop();
      if (!state) continue;
      // Callbacks may derive contexts and so call Add, which takes mu_; holding it here would
      // deadlock.
      lock.unlock();
      state->end(ErrDeadlineExceeded);
      // This may be the last reference, and destroying a State waits for the parent's
      // callbacks_mu. That must not happen under mu_, which a callback of the parent may be
      // waiting for.
      state.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
};

}  // namespace

Context Context::Background() { return Context(nullptr); }

ContextWithCancel Context::derive(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto state = std::make_shared<State>();
  if (auto parentDeadline = parent.Deadline()) {
    // The earlier deadline wins: a child asking for 10 s under a parent with 5 s left gets 5 s.
    if (!deadline || *parentDeadline < *deadline) deadline = parentDeadline;
  }
  state->deadline = deadline;
  state->parent = parent.state_;
  std::weak_ptr<State> weak = state;
  std::weak_ptr<State> weakParent = parent.state_;
  // If the parent has already ended, this runs the callback at once and the child is ended before
  // the next step.
  auto reg = parent.OnDone([weak, weakParent] {
    auto s = weak.lock();
    auto p = weakParent.lock();
    if (!s) return;
    std::optional<Error> why;
    if (p) {
      std::lock_guard<std::mutex> lock(p->mu);
      why = p->err;
    }
    s->end(why ? *why : ErrCanceled);
  });
  {
    std::lock_guard<std::recursive_mutex> cbLock(state->callbacks_mu);
    // end sets err under this same lock and moves the registration out only afterwards, so the
    // store can't race with that move. For a child already ended, `reg` is dropped on return
    // instead.
    if (!state->done()) state->parent_registration = std::move(reg);
  }
  if (deadline) {
    if (Clock::now() >= *deadline) {
      // Ends on this thread, so the caller receives a context that is already done.
      state->end(ErrDeadlineExceeded);
    } else {
      DeadlineTimer::Get().Add(*deadline, weak);
    }
  }
  return ContextWithCancel{Context(state), [weak] {
                             if (auto s = weak.lock()) s->end(ErrCanceled);
                           }};
}

ContextWithCancel Context::WithCancel(const Context& parent) { return derive(parent, std::nullopt); }

ContextWithCancel Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  return derive(parent, deadline);
}

ContextWithCancel Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Context::Done() const { return state_ && state_->done(); }

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->deadline;
}

std::optional<Clock::duration> Context::Remaining() const {
  auto deadline = Deadline();
  if (!deadline) return std::nullopt;
  auto left = *deadline - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::Wait(Clock::duration d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  // The predicate is checked under mu, which end holds to set err, so no wakeup is lost and a
  // spurious one doesn't return early.
  return state_->cv.wait_for(lock, d, [&] { return state_->err.has_value(); });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  if (!state_) return Registration();
  std::unique_lock<std::recursive_mutex> cbLock(state_->callbacks_mu);
  if (state_->done()) {
    // Released first, so a late callback doesn't hold up other threads that register or
    // unregister.
    cbLock.unlock();
    fn();
    return Registration();
  }
  uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(fn));
  return Registration(state_, id);
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // Unregisters the old callback first, waiting for it if another thread is running it.
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { reset(); }

void Context::Registration::reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::lock_guard<std::recursive_mutex> cbLock(s->callbacks_mu);
    // Erasing an id that end has already swapped out does nothing.
    s->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

}  // namespace orvane::base
