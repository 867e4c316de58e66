// SPDX-License-Identifier: MIT
// What the application's callbacks may do: replace themselves, throw, be missing, or destroy
// the Consumer that calls them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "consumer_impl.h"
#include "fault_injection.h"
#include "unit_support.h"

namespace wenvo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives the callbacks through fed bytes and checks who was called, what was reported and what was
// still alive. The engine tests feed frames straight into a ConsumerImpl, while the Consumer tests
// connect first and then feed the engine behind that transfer. Lifetimes are watched through weak
// pointers to captured tokens or through recorded fault_injection calls, which is why a
// fault::Reset comes before each harness built in a test body. This constant is a frame the
// decoder rejects, used wherever a protocol error is needed.
const Bytes kInvalidFrameBytes = test::framed(test::hex({0x0f}));

// ---- Replacement while running -------------------------------------------------------------

using CallbackReplacementTest = test::EngineTest;

// The callable owns the only reference to the token once the test drops its own, so the weak
// pointer expires exactly when the callable is destroyed. The replacement takes effect within the
// same delivery: frame a goes to the original and frame b to the new callback.
TEST_F(CallbackReplacementTest, DataCallbackReplacingItselfRunsToItsEnd) {
  auto token = std::make_shared<std::string>("original");
  const std::weak_ptr<std::string> watch = token;
  std::vector<std::string> log;
  bool alive_after_replacing = false;
  engine().replace_data_callback([&, token](const unsigned char*, size_t) {
    engine().replace_data_callback([&](const unsigned char* data, size_t size) {
      log.push_back("new:" + std::string(reinterpret_cast<const char*>(data), size));
    });
    alive_after_replacing = !watch.expired();
    log.push_back(*token + ":done");  // reads its own capture after the replacement
  });
  token.reset();

  harness_.feed(frame("a") + frame("b"));
  EXPECT_TRUE(alive_after_replacing);
  EXPECT_TRUE(watch.expired()) << "released once it returned";
  EXPECT_THAT(log, ElementsAre("original:done", "new:b"));
}

// A callable that replaced the running one and was itself replaced during the same call is
// kept until that call returns, like the running one, and released then.
TEST_F(CallbackReplacementTest, IntermediateReplacementIsKeptUntilTheCallReturns) {
  auto running = std::make_shared<int>(1);
  auto intermediate = std::make_shared<int>(2);
  const std::weak_ptr<int> running_watch = running, intermediate_watch = intermediate;
  bool running_alive = false, intermediate_alive = false;
  int calls = 0;
  // The lambda is mutable so that it can move the token out of its own capture. From then on only
  // the intermediate callable owns it, and its watch reports that callable's lifetime.
  engine().replace_data_callback([&, running, intermediate](const unsigned char*, size_t) mutable {
    engine().replace_data_callback(
        [held = std::move(intermediate)](const unsigned char*, size_t) {});
    // This displaces a callable that was never called. It must survive all the same until the
    // outer call returns, which the two flags below record from inside the call.
    engine().replace_data_callback([&calls](const unsigned char*, size_t) { ++calls; });
    running_alive = !running_watch.expired();
    intermediate_alive = !intermediate_watch.expired();
  });
  running.reset();
  intermediate.reset();

  harness_.feed(frame("a") + frame("b"));
  EXPECT_TRUE(running_alive);
  EXPECT_TRUE(intermediate_alive);
  EXPECT_EQ(calls, 1) << "the last replacement takes the next frame";
  EXPECT_TRUE(running_watch.expired());
  EXPECT_TRUE(intermediate_watch.expired());
}

TEST_F(CallbackReplacementTest, ReplacingTheSiblingDestroysItAtOnce) {
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = token;
  engine().replace_error_callback([token](int, const char*) {});
  token.reset();
  bool sibling_gone = false;
  engine().replace_data_callback([&](const unsigned char*, size_t) {
    engine().replace_error_callback([](int, const char*) {});
    // Read while the data callback is still running. The error callback is not in a call, so
    // nothing has to keep the old one and it goes at once.
    sibling_gone = watch.expired();
  });
  harness_.feed(frame("a"));
  EXPECT_TRUE(sibling_gone);
}

TEST_F(CallbackReplacementTest, ErrorCallbackReplacingItselfRunsToItsEnd) {
  auto token = std::make_shared<std::string>("first");
  const std::weak_ptr<std::string> watch = token;
  std::vector<std::string> log;
  engine().replace_error_callback([&, token](int code, const char*) {
    engine().replace_error_callback([&](int, const char*) { log.push_back("second"); });
    // The token is read after the replacement, so the line comes out whole only if the running
    // callable was kept. 71 is the code reported for the invalid frame.
    log.push_back(*token + ":" + std::to_string(code) + (watch.expired() ? ":gone" : ":alive"));
  });
  token.reset();

  harness_.feed(kInvalidFrameBytes);
  EXPECT_THAT(log, ElementsAre("first:71:alive"));
  EXPECT_TRUE(watch.expired());
}

// ---- Replacement while running, through the Consumer, by callables of every size -----------

// libstdc++ keeps a small, trivially copyable callable inside the std::function itself, a
// larger one on the heap: both must keep their captures while they replace themselves.
enum class Shape { kOneReference, kTwoReferences, kLargeCopy };

// What the callables record and the one action the first of them takes before it reads its
// own captures.
struct Scene {
  std::vector<std::string> seen;
  std::function<void()> first_call;
};
// Some shapes keep a reference to the tag or to its name, so a tag has to outlive every call of
// the callables made from it.
struct Tag {
  std::string name;
  Scene* scene;
};

// The action is taken out of the scene before it runs, so a nested call that shares the scene
// finds nothing to do and only records. The local copy also keeps the action alive while it
// executes.
void act_once(Scene& scene) {
  if (const auto action = std::exchange(scene.first_call, nullptr)) action();
}

// A callable of `shape` that acts, then records the name it captured. Fits every callback.
template <typename Callback>
Callback tagged(Shape shape, const Tag& tag) {
  switch (shape) {
    case Shape::kOneReference:
      // The name is looked up through the capture after the action has replaced this callable, so
      // a capture overwritten in place would show up as a wrong name. The generic parameters let
      // one lambda serve as data, error and log callback.
      return [&tag](auto&&...) {
        act_once(*tag.scene);
        tag.scene->seen.push_back(tag.name);
      };
    case Shape::kTwoReferences: {
      const std::string& name = tag.name;
      Scene& scene = *tag.scene;
      // Both captures refer to the caller's name and scene, not to the local references, so they
      // remain valid after this function returns.
      return [&name, &scene](auto&&...) {
        act_once(scene);
        scene.seen.push_back(name);
      };
    }
    case Shape::kLargeCopy: {
      // Sixty-four characters exceed what libstdc++ stores inside a std::function, which forces
      // the heap case. The array starts zeroed and at most 63 characters are copied, so the name
      // always ends in a null.
      std::array<char, 64> name{};
      tag.name.copy(name.data(), name.size() - 1);
      return [name, scene = tag.scene](auto&&...) {
        act_once(*scene);
        scene->seen.push_back(name.data());
      };
    }
  }
  // Reached only by a value outside the enum, for which the callback is empty.
  return nullptr;
}

const struct {
  const char* name;
  Shape shape;
} kShapes[] = {
    {"one reference", Shape::kOneReference},
    {"two references", Shape::kTwoReferences},
    {"large copy", Shape::kLargeCopy},
};

TEST(CallbackReplacementThroughConsumer, DataAndErrorCallbacksReplacingBothKeepTheirCaptures) {
  for (const auto& shape : kShapes) {
    for (const bool from_data : {true, false}) {
      SCOPED_TRACE(std::string(shape.name) + (from_data ? ", data callback" : ", error callback"));
      const fault::Reset reset;
      ConsumerHarness harness;
      Consumer& consumer = harness.consumer();
      Scene scene;
      const Tag data1{"data 1", &scene}, error1{"error 1", &scene};
      const Tag data2{"data 2", &scene}, error2{"error 2", &scene};
      consumer.set_host("192.0.2.10", 80, "user", "secret", "");
      consumer.set_data_callback(tagged<DataCallback>(shape.shape, data1));
      consumer.set_error_callback(tagged<ErrorCallback>(shape.shape, error1));
      // Whichever runs first replaces itself first, then its sibling.
      scene.first_call = [&] {
        if (from_data) {
          consumer.set_data_callback(tagged<DataCallback>(shape.shape, data2));
          consumer.set_error_callback(tagged<ErrorCallback>(shape.shape, error2));
        } else {
          consumer.set_error_callback(tagged<ErrorCallback>(shape.shape, error2));
          consumer.set_data_callback(tagged<DataCallback>(shape.shape, data2));
        }
      };
      consumer.connect();
      ConsumerImpl* const engine = ConsumerHarness::engine_of_last_transfer();

      if (from_data) {
        // Frame a reaches "data 1", which replaces both callbacks, frame b reaches "data 2" and
        // the invalid frame reaches "error 2". "error 1" is never called.
        EngineHarness::feed_to(engine, frame("a") + frame("b") + kInvalidFrameBytes);
        EXPECT_THAT(scene.seen, ElementsAre("data 1", "data 2", "error 2"));
      } else {
        EngineHarness::feed_to(engine, kInvalidFrameBytes);
        // The error ended the first transfer, so a second connect is needed to reach the callbacks
        // that "error 1" installed. The engine is looked up again for the new transfer.
        consumer.connect();
        EngineHarness::feed_to(ConsumerHarness::engine_of_last_transfer(),
                               frame("a") + kInvalidFrameBytes);
        EXPECT_THAT(scene.seen, ElementsAre("error 1", "data 2", "error 2"));
      }
    }
  }
}

TEST(CallbackReplacementThroughConsumer, LogCallbackReplacedInNestedCallsKeepsEveryCaller) {
  // Every source the teardown switches off logs a refusal, so a disconnect() from the log
  // callback logs again, nested. The first callable is replaced there and then logs; the
  // second replaces itself inside that nested call.
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    const fault::Reset reset;
    ConsumerHarness harness;
    harness.connect_recording();
    Consumer& consumer = harness.consumer();
    Scene outer, nested;
    const Tag first{"log 1", &outer}, second{"log 2", &nested}, third{"log 3", &nested};
    outer.first_call = [&] {
      consumer.set_log_callback(tagged<LogCallback>(shape.shape, second));
      consumer.disconnect();
    };
    nested.first_call = [&] { consumer.set_log_callback(tagged<LogCallback>(shape.shape, third)); };
    consumer.set_log_callback(tagged<LogCallback>(shape.shape, first));
    fault::fail_always("sd_event_source_set_enabled", -EIO);

    // The first refusal reaches "log 1", which installs "log 2" and disconnects again. The nested
    // refusal reaches "log 2", which installs "log 3" before recording itself, and the refusals
    // after that go to "log 3".
    consumer.disconnect();
    // The injected failure is lifted before the harness is destroyed, so its teardown runs against
    // working sd-event calls.
    fault::reset();
    EXPECT_THAT(outer.seen, ElementsAre("log 1"));
    // The number of lines depends on how many sources the teardown switches off, so the test asks
    // only for one line from "log 2" and at least one from "log 3".
    ASSERT_THAT(nested.seen, ::testing::SizeIs(::testing::Ge(2u)));
    EXPECT_EQ(nested.seen[0], "log 2") << "the nested line reached the first replacement";
    EXPECT_THAT(std::vector<std::string>(nested.seen.begin() + 1, nested.seen.end()),
                ::testing::Each("log 3"));
  }
}

// ---- Exceptions and a missing error callback -----------------------------------------------

TEST(CallbackFailures, DataCallbackExceptionEndsTheStreamWithMinus125) {
  const struct {
    const char* name;
    std::function<void()> thrower;
    ErrorReport expected;
  } cases[] = {
      {"std::exception",
       [] { throw std::runtime_error("boom"); },
       {expected::kCallbackCode, expected::kDataCallbackThrew + std::string("boom")}},
      {"bad_alloc",
       [] { throw std::bad_alloc(); },
       {expected::kCallbackCode,
        expected::kDataCallbackThrew + std::string(std::bad_alloc().what())}},
      {"not an exception class",
       [] { throw 42; },
       {expected::kCallbackCode, expected::kDataCallbackThrewUnknown}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fault::Reset reset;
    EngineHarness harness;
    ConsumerImpl& engine = harness.engine();
    int calls = 0;
    engine.replace_data_callback([&](const unsigned char*, size_t) {
      ++calls;
      c.thrower();
    });
    // The throw on frame a has to stop everything behind it: frame b is not delivered and the
    // first 3 bytes of frame c are not left in the buffer.
    const Bytes stream = frame("a") + frame("b") + frame("c").substr(0, 3);
    // The whole delivery counts as taken even though the stream ended, because libcurl treats a
    // shorter count from a write callback as a write error.
    EXPECT_EQ(harness.feed(stream), static_cast<ssize_t>(stream.size()));
    EXPECT_EQ(calls, 1);
    EXPECT_THAT(harness.errors_, ElementsAre(c.expected));
    EXPECT_FALSE(engine.TEST_transfer());
    EXPECT_TRUE(engine.TEST_receive_buffer().empty());
  }
}

TEST(CallbackFailures, DataCallbackThatDisconnectsAndThrowsIsOnlyLogged) {
  const fault::Reset reset;
  EngineHarness harness;
  ConsumerImpl& engine = harness.engine();
  engine.replace_data_callback([&](const unsigned char*, size_t) {
    // The callback has already closed the connection when it throws, so there is no stream left to
    // end. The exception becomes a warning on stderr and the error callback is not called.
    engine.reset_connection();
    throw std::runtime_error("after disconnect");
  });
  const test::Output output = test::capture_output([&] { harness.feed(frame("a") + frame("b")); });
  EXPECT_EQ(output.err,
            expected::warning_line(expected::kDataCallbackThrew + std::string("after disconnect")) +
                "\n");
  EXPECT_THAT(harness.errors_, IsEmpty());
  EXPECT_FALSE(engine.TEST_transfer());
}

TEST(CallbackFailures, ErrorCallbackProblemsAreLoggedAndTheStreamStillCloses) {
  const auto line = [](const std::string& text) {
    return expected::error_line(expected::kReportErrorSignature, text) + "\n";
  };
  const struct {
    const char* name;
    ErrorCallback callback;
    std::string log;
  } cases[] = {
      {"throws", [](int, const char*) { throw std::runtime_error("oops"); },
       line(expected::kErrorCallbackThrew + std::string("oops"))},
      {"throws a non-exception", [](int, const char*) { throw 7; },
       line(expected::kErrorCallbackThrewUnknown)},
      {"missing", nullptr,
       expected::no_error_callback_line(expected::kProtocolCode, expected::kInvalidFrameText) +
           "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fault::Reset reset;
    EngineHarness harness;
    ConsumerImpl& engine = harness.engine();
    engine.replace_error_callback(c.callback);
    ssize_t taken = 0;
    const test::Output output =
        test::capture_output([&] { taken = harness.feed(kInvalidFrameBytes + frame("x")); });
    // The valid frame behind the invalid one is consumed with the rest but never reaches the data
    // callback.
    EXPECT_EQ(taken, static_cast<ssize_t>(kInvalidFrameBytes.size() + frame("x").size()));
    EXPECT_EQ(output.err, c.log);
    EXPECT_EQ(output.out, "");
    EXPECT_FALSE(engine.TEST_transfer());
    EXPECT_THAT(harness.payloads_, IsEmpty());
    // The report is counted even when the error callback throws or is missing.
    EXPECT_EQ(engine.stats().error_reports, 1u);
  }
}

// ---- Destroying the Consumer from inside a callback ----------------------------------------

class DestroyInsideCallbackTest : public ::testing::Test {
 protected:
  DestroyInsideCallbackTest() {
    harness_.connect_recording();
    engine_ = ConsumerHarness::engine_of_last_transfer();
  }

  // Feeds bytes as libcurl would, into the engine the Consumer had.
  ssize_t feed(const Bytes& bytes) { return EngineHarness::feed_to(engine_, bytes); }

  const fault::Reset reset_;  // first: the constructor reads what connect() recorded
  ConsumerHarness harness_;
  // A plain pointer, because the tests go on feeding the engine while its Consumer is being
  // destroyed from inside that very feed.
  ConsumerImpl* engine_ = nullptr;
};

TEST_F(DestroyInsideCallbackTest, FromTheDataCallback) {
  // The -1 shows that the callback never ran, which a count of 0 cleanups could not.
  int data_calls = 0, error_calls = 0, cleanups_inside = -1;
  harness_.consumer().set_error_callback([&](int, const char*) { ++error_calls; });
  harness_.consumer().set_data_callback([&](const unsigned char*, size_t) {
    ++data_calls;
    harness_.consumer_ptr().reset();
    cleanups_inside = fault::calls("curl_easy_cleanup");
  });
  const Bytes stream = frame("a") + frame("b") + kInvalidFrameBytes;
  // Refused, so that libcurl hands the rest of its delivery to nobody: the engine is its data.
  EXPECT_EQ(feed(stream), 0);
  EXPECT_EQ(cleanups_inside, 0) << "the engine must outlive the handler that called back";
  EXPECT_EQ(data_calls, 1);
  EXPECT_EQ(error_calls, 0);
  EXPECT_EQ(fault::calls("curl_easy_cleanup"), 1) << "engine released with its transfer";
  // A pass with no wait that dispatches nothing shows that no event source is left pending on the
  // loop after the engine is gone.
  EXPECT_EQ(sd_event_run(harness_.loop(), 0), 0);
  // The loop is freed by this unref only if nobody else still holds a reference, so a source or
  // engine left behind would make the check fail.
  EXPECT_TRUE(test::freed_by_last_unref(harness_.take_loop()));
}

TEST_F(DestroyInsideCallbackTest, FromTheErrorCallback) {
  const struct {
    const char* name;
    Bytes stream;
    bool data_throws;
  } cases[] = {
      {"invalid frame", kInvalidFrameBytes + frame("a"), false},
      {"data callback threw", frame("a") + frame("b"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the recorded calls for each case, so the single cleanup expected below belongs to
    // this case's own harness and not to the fixture's or the previous case's.
    const fault::Reset reset;
    ConsumerHarness harness;
    harness.connect_recording();
    ConsumerImpl* const engine = ConsumerHarness::engine_of_last_transfer();
    int data_calls = 0, error_calls = 0;
    harness.consumer().set_data_callback([&](const unsigned char*, size_t) {
      ++data_calls;
      // Here the error callback runs because of the exception: the data callback throws, the
      // engine reports it, and the Consumer is destroyed during that report. Frame b is then
      // dropped, so data_calls stays at 1.
      if (c.data_throws) throw std::runtime_error("x");
    });
    harness.consumer().set_error_callback([&](int, const char*) {
      ++error_calls;
      harness.consumer_ptr().reset();
    });
    // The feed returns 0, not the number of bytes, since the Consumer was destroyed during the
    // call and the rest of the delivery must be refused.
    EXPECT_EQ(EngineHarness::feed_to(engine, c.stream), 0);
    EXPECT_EQ(data_calls, c.data_throws ? 1 : 0);
    EXPECT_EQ(error_calls, 1);
    EXPECT_EQ(fault::calls("curl_easy_cleanup"), 1);
    EXPECT_EQ(sd_event_run(harness.loop(), 0), 0);
    EXPECT_TRUE(test::freed_by_last_unref(harness.take_loop()));
  }
}

TEST_F(DestroyInsideCallbackTest, DestroyingAndDisconnectingInsideTheDataCallback) {
  harness_.consumer().set_data_callback([&](const unsigned char*, size_t) {
    // The disconnect has to come first, as there is no Consumer left to call after the reset. Both
    // steps ask for the same transfer to be torn down, and the count below checks that its easy
    // handle is cleaned up exactly once.
    harness_.consumer().disconnect();
    harness_.consumer_ptr().reset();
  });
  feed(frame("a") + frame("b"));
  EXPECT_EQ(fault::calls("curl_easy_cleanup"), 1);
  EXPECT_EQ(sd_event_run(harness_.loop(), 0), 0);
}

}  // namespace
}  // namespace wenvo::test
