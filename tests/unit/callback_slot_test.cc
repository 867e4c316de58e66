// SPDX-License-Identifier: MIT
// The callback slot on its own: which callable a call reaches, and how long each one lives,
// when callables replace the slot's callback during calls and from their destructors.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "reentry.h"

namespace wenvo::test {
namespace {

using Slot = CallbackSlot<std::function<void(int)>>;

// Runs `on_destroy` from its destructor, once, whichever copy goes last.
struct Tripwire {
  explicit Tripwire(std::function<void()> on_destroy) : on_destroy_(std::move(on_destroy)) {}
  ~Tripwire() { on_destroy_(); }
  std::function<void()> on_destroy_;
};

TEST(CallbackSlot, ARunningCallableOutlivesEveryReplacementMadeInItsCall) {
  Slot slot;
  std::vector<std::string> log;
  auto first = std::make_shared<std::string>("first");
  const std::weak_ptr<std::string> first_watch = first;
  auto second = std::make_shared<std::string>("second");
  const std::weak_ptr<std::string> second_watch = second;
  slot.replace([&, first, second](int depth) {
    log.push_back(*first + std::to_string(depth));
    // The replacement reached by a nested call replaces itself too.
    slot.replace([&, second](int nested) {
      log.push_back(*second + std::to_string(nested));
      slot.replace([&](int last) { log.push_back("third" + std::to_string(last)); });
      log.push_back(*second + " still whole");
    });
    slot.call(depth + 1);
    log.push_back(*first + " still whole");
    EXPECT_FALSE(second_watch.expired());
  });
  first.reset();
  second.reset();

  slot.call(0);
  EXPECT_TRUE(first_watch.expired());
  EXPECT_TRUE(second_watch.expired());
  slot.call(5);
  EXPECT_EQ(log, (std::vector<std::string>{"first0", "second1", "second still whole",
                                           "first still whole", "third5"}));
}

TEST(CallbackSlot, RemovalDuringACallEmptiesTheSlotAtOnce) {
  Slot slot;
  bool empty_inside = false;
  slot.replace([&](int) {
    slot.replace(nullptr);
    empty_inside = !slot;
    EXPECT_THROW(slot.call(1), std::bad_function_call);
  });
  slot.call(0);
  EXPECT_TRUE(empty_inside);
  EXPECT_FALSE(slot);
  EXPECT_THROW(slot.call(0), std::bad_function_call);
  // And a callback set afterwards is called.
  int called = 0;
  slot.replace([&](int) { ++called; });
  slot.call(0);
  EXPECT_EQ(called, 1);
}

// A callable whose destructor sets the next callback: the slot must be whole when it runs,
// whether the callable goes in a plain replacement or after the call that replaced it.
TEST(CallbackSlot, ADestructorThatReplacesTheCallbackAgainWins) {
  struct Case {
    const char* name;
    bool replaced_in_its_call;
  };
  for (const Case& c :
       {Case{"replaced between calls", false}, Case{"replaced in its call", true}}) {
    SCOPED_TRACE(c.name);
    Slot slot;
    std::vector<int> seen;
    auto wire =
        std::make_shared<Tripwire>([&] { slot.replace([&](int v) { seen.push_back(-v); }); });
    slot.replace([&, wire](int v) {
      seen.push_back(v);
      if (c.replaced_in_its_call) slot.replace([&](int w) { seen.push_back(100 + w); });
    });
    wire.reset();
    slot.call(1);
    if (!c.replaced_in_its_call) slot.replace([&](int w) { seen.push_back(100 + w); });
    // The destructor ran last: its callback is the one in place.
    slot.call(2);
    EXPECT_EQ(seen, (std::vector<int>{1, -2}));
  }
}

}  // namespace
}  // namespace wenvo::test
