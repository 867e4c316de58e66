// SPDX-License-Identifier: MIT
// What the event writer makes of state changes and statistics, in text and in JSON.
#include "events.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using wenvo::ConnectionState;
using wenvo::FailureKind;
using wenvo::StateChange;
using wenvo::consume::EventWriter;
using wenvo::consume::FlowOutput;
using wenvo::consume::OutputMode;
using wenvo::consume::RunFigures;

// Puts the same code into the failure and into the statistics' last completion code. The
// statistics' reconnect count keeps its default, which is why the JSON below shows
// "reconnect_attempts" 0 beside an "attempt" of 2 or 10.
StateChange change_of(ConnectionState state, FailureKind kind, int code, const char* text,
                      unsigned attempt) {
  StateChange change;
  change.state = state;
  change.failure.kind = kind;
  change.failure.code = code;
  // At most one byte less than the array is copied, so its last byte stays as StateChange
  // initialised it; a text long enough to fill the array relies on that byte being zero.
  std::strncpy(change.failure.text, text, sizeof change.failure.text - 1);
  change.attempt = attempt;
  change.stats.last_completion_code = code;
  change.stats.state = state;
  return change;
}

// The writer's output through a pipe, as standard output would carry it.
class EventsTest : public testing::Test {
 protected:
  void SetUp() override {
    unsetenv("JOURNAL_STREAM");  // plain lines, without priority prefixes
    ASSERT_EQ(pipe(fds_), 0);
  }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  // Call it once, after the last event: it gives up the write end. Nothing drains the pipe before
  // this, so a test's whole output has to fit in the pipe's buffer.
  std::string written() {
    // read() reports the end of a pipe only when no write end is open; with this one left open the
    // loop below would block after the last byte.
    close(fds_[1]);
    // Marks the end as closed, so TearDown's close() gets -1 and fails harmlessly instead of
    // hitting a descriptor that has since reused the number.
    fds_[1] = -1;
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fds_[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
  }
  int fds_[2] = {-1, -1};
};

// Both tests feed these in this order, and their expected output follows it. They cover no
// failure, a code with a text of its own, a text that only repeats what the code means, and a
// failure without a code.
const StateChange kCases[] = {
    change_of(ConnectionState::kStreaming, FailureKind::kNone, 0, "", 0),
    change_of(ConnectionState::kWaitingToReconnect, FailureKind::kClosed, 200,
              "transfer closed with outstanding read data remaining", 2),
    change_of(ConnectionState::kFailed, FailureKind::kHttpStatus, 401, "HTTP status 401", 10),
    change_of(ConnectionState::kWaitingToReconnect, FailureKind::kResolve, 0,
              "Could not resolve host: nowhere", 0),
};

// The text lines carry the failure's kind and text after what its code means.
TEST_F(EventsTest, StateLinesNameTheFailureKindAndText) {
  wenvo::consume::Options options;
  FlowOutput output(fds_[1]);
  EventWriter events(options, output, nullptr, nullptr);
  testing::internal::CaptureStderr();
  for (const StateChange& change : kCases) events.state(change);
  // The text in parentheses appears only where it adds something. Code 200 gives "HTTP status 200"
  // and the closed text follows the kind; for 401 the text equals the meaning, so the kind stands
  // alone. With code 0 the failure's text itself takes the place of the meaning.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "wenvo-consume: streaming\n"
            "wenvo-consume: waiting to reconnect after HTTP status 200 (closed: transfer closed "
            "with outstanding read data remaining)\n"
            "wenvo-consume: failed after HTTP status 401 (http status)\n"
            "wenvo-consume: waiting to reconnect after Could not resolve host: nowhere "
            "(resolve)\n");
  // State lines in text mode belong to standard error; the output pipe must stay empty.
  EXPECT_EQ(written(), "");
}

// The JSON objects carry the kind, the text and the attempt; the completion code only where
// a transfer ended. Statistics say "last_error" null when there is none.
TEST_F(EventsTest, JsonStateObjectsCarryTheFailureAndTheAttempt) {
  wenvo::consume::Options options;
  options.output = OutputMode::kJson;
  options.stats = true;
  FlowOutput output(fds_[1]);
  EventWriter events(options, output, nullptr, nullptr);
  for (const StateChange& change : kCases) events.state(change);
  RunFigures figures;
  // Written twice, before and after an error is set, to get both forms of "last_error": null, then
  // the quoted string.
  events.stats(figures, 1, 0, 0);
  figures.last_error = "401 HTTP status 401";
  events.stats(figures, 1, 0, 0);
  std::string text = written();
  // The times differ from run to run.
  for (std::size_t at; (at = text.find("\"time\":\"")) != std::string::npos;) {
    // The searched key with its opening quote is 8 characters, so at + 8 is where the value
    // starts; the + 2 takes in the closing quote and the comma. In {"time":"T","type" the key is
    // at 1 and the closing quote at 10, so 11 characters go and {"type" remains. This needs
    // another member after the time.
    text.erase(at, text.find('"', at + 8) + 2 - at);
  }
  // The failed state has no "last_completion_code" although its change holds 401, while the
  // resolve failure shows one of 0: the state decides whether the member appears, not the value.
  EXPECT_EQ(
      text,
      "{\"type\":\"state\",\"state\":\"streaming\",\"reconnect_attempts\":0,"
      "\"failure_kind\":\"none\",\"failure_text\":\"\",\"attempt\":0}\n"
      "{\"type\":\"state\",\"state\":\"waiting to reconnect\",\"reconnect_attempts\":0,"
      "\"last_completion_code\":200,\"failure_kind\":\"closed\",\"failure_text\":"
      "\"transfer closed with outstanding read data remaining\",\"attempt\":2}\n"
      "{\"type\":\"state\",\"state\":\"failed\",\"reconnect_attempts\":0,"
      "\"failure_kind\":\"http status\",\"failure_text\":\"HTTP status 401\",\"attempt\":10}\n"
      "{\"type\":\"state\",\"state\":\"waiting to reconnect\",\"reconnect_attempts\":0,"
      "\"last_completion_code\":0,\"failure_kind\":\"resolve\",\"failure_text\":"
      "\"Could not resolve host: nowhere\",\"attempt\":0}\n"
      "{\"type\":\"stats\",\"frames_per_second\":0.000,\"bytes_per_second\":0.000,\"frames\":0,"
      "\"reconnect_attempts\":0,\"state\":\"idle\",\"output_pauses\":0,\"last_error\":null}\n"
      "{\"type\":\"stats\",\"frames_per_second\":0.000,\"bytes_per_second\":0.000,\"frames\":0,"
      "\"reconnect_attempts\":0,\"state\":\"idle\",\"output_pauses\":0,"
      "\"last_error\":\"401 HTTP status 401\"}\n");
}

}  // namespace
