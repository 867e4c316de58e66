// SPDX-License-Identifier: MIT
// Internal: what lets the engine call the application back safely. A callback may replace
// itself, end the stream it is being handed, or destroy the engine that called it; these
// pieces keep the engine's own frames on the stack valid through all three.

#ifndef WENVO_SRC_REENTRY_H_
#define WENVO_SRC_REENTRY_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace wenvo {

// One application callback. The callable lives in the slot, beside the flags its call reads,
// so a call reads no line of the heap besides the callable's own. One replaced while a call
// runs stays where it is until the outermost call returns: its replacement waits behind a
// pointer meanwhile, and every callable replaced during a call, nested calls included, is kept
// until then. A replacement takes its place at once, so the next call reaches it.
template <typename Callback>
class CallbackSlot {
 public:
  CallbackSlot() = default;
  CallbackSlot(const CallbackSlot&) = delete;
  CallbackSlot& operator=(const CallbackSlot&) = delete;

  explicit operator bool() const noexcept { return current() != nullptr; }
  friend bool operator==(const CallbackSlot& slot, std::nullptr_t) noexcept { return !slot; }
  friend bool operator!=(const CallbackSlot& slot, std::nullptr_t) noexcept {
    return static_cast<bool>(slot);
  }

  // True while a call is on the stack.
  bool running() const noexcept { return running_; }

  // Throws only std::bad_alloc, and then leaves the current callable in place.
  void replace(Callback callback) {
    if (!running_) {
      // The callable replaced goes once the slot is whole again: its destructor may replace
      // the callback once more.
      const Callback replaced = std::move(callable_);
      callable_ = std::move(callback);
      return;
    }
    std::unique_ptr<Callback> next =
        callback ? std::make_unique<Callback>(std::move(callback)) : nullptr;
    if (!waiting_) {
      waiting_ = std::make_unique<Waiting>();
    } else {
      // The replacement before may be on the stack too (a nested call): parked as well.
      waiting_->displaced.reserve(waiting_->displaced.size() + 1);
      waiting_->displaced.push_back(std::move(waiting_->next));
    }
    waiting_->next = std::move(next);
  }

  // Calls the callable; an empty slot throws std::bad_function_call, as the callable would.
  template <typename... Args>
  void call(Args&&... args) {
    const Running running(*this);
    Callback* const callable = current();
    if (callable == nullptr) throw std::bad_function_call();
    (*callable)(std::forward<Args>(args)...);
  }

 private:
  class Running {
   public:
    explicit Running(CallbackSlot& slot) : slot_(slot), was_running_(slot.running_) {
      slot_.running_ = true;
    }
    ~Running() {
      slot_.running_ = was_running_;
      if (!was_running_ && slot_.waiting_) slot_.settle();
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    CallbackSlot& slot_;
    const bool was_running_;
  };

  // A replacement made during a call, and the ones it displaced, which may be on the stack
  // too (nested calls). Made only then, so that the slot is the callable and two words.
  struct Waiting {
    std::unique_ptr<Callback> next;  // null: the callback was removed
    std::vector<std::unique_ptr<Callback>> displaced;
  };

  Callback* current() noexcept {
    if (waiting_) return waiting_->next.get();
    return callable_ ? &callable_ : nullptr;
  }
  const Callback* current() const noexcept {
    if (waiting_) return waiting_->next.get();
    return callable_ ? &callable_ : nullptr;
  }

  // After the outermost call: the replacement moves in. The callables it displaced are
  // destroyed last, once the slot is whole, since their destructors may replace it again.
  void settle() noexcept {
    const Callback replaced = std::move(callable_);
    const std::unique_ptr<Waiting> waiting = std::move(waiting_);
    callable_ = waiting->next ? std::move(*waiting->next) : Callback();
  }

  Callback callable_;  // empty or the current callable, unless a replacement waits
  std::unique_ptr<Waiting> waiting_;
  bool running_ = false;
};

// Lets the owner of a `T` destroy it from inside one of the object's handlers (that is, from
// an application callback the object runs): the object then keeps itself until the outermost
// handler returns, and calls nobody back meanwhile. Also tells a handler whether the stream
// it was serving outlived a callback.
template <typename T>
class SelfRelease {
 public:
  // One of the object's handlers on the stack. The outermost one to end releases the object
  // if its owner destroyed it meanwhile.
  class Scope {
   public:
    explicit Scope(SelfRelease& release) : release_(release) { ++release_.depth_; }
    ~Scope() {
      if (--release_.depth_ == 0 && release_.self_) {
        const std::unique_ptr<T> doomed = std::move(release_.self_);
      }
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    SelfRelease& release_;
  };

  // A stream's identity, taken before a callback runs.
  using StreamMark = std::uint64_t;

  bool dispatching() const noexcept { return depth_ > 0; }

  // The owner destroys the object, which holds this piece, while a handler runs: the object
  // is kept here until that handler's scope ends.
  void keep_until_dispatch_ends(std::unique_ptr<T> self) {
    destroy_requested_ = true;
    self_ = std::move(self);
  }
  // The object is going away (kept or in its destructor): nobody is called back any more.
  void mark_destroy_requested() noexcept { destroy_requested_ = true; }
  bool destroy_requested() const noexcept { return destroy_requested_; }

  // The current stream ends (a teardown); marks taken before name a stream that is gone.
  void end_stream() noexcept { ++streams_ended_; }
  StreamMark mark_stream() const noexcept { return streams_ended_; }
  // False once the stream `mark` names has ended or the object is going away.
  bool stream_current(StreamMark mark) const noexcept {
    return !destroy_requested_ && mark == streams_ended_;
  }

 private:
  // What every handler reads first, then the object kept once its owner let it go.
  int depth_ = 0;
  bool destroy_requested_ = false;
  std::uint64_t streams_ended_ = 0;
  std::unique_ptr<T> self_;
};

}  // namespace wenvo

#endif  // WENVO_SRC_REENTRY_H_
