// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"
#include "scenario.h"

namespace wenvo::sim {
namespace {

using Kind = Step::Kind;

// Checks how text becomes what the simulator runs: script lines into steps, scenario files into
// one script per request, and command-line arguments into options. Each parser returns a value
// together with an error, so the accepting tests stop on an error before they index into the
// value. The rejecting tests look for a fragment of the message, which ties each refusal to its
// cause without fixing the whole wording.
TEST(Scenario, ParsesEveryStep) {
  const auto parsed = parse_script(
      "header X-Test a b; stall 0.5; frames inf rate 15; frames 3; stream 2.5 rate 0; burst 4; "
      "hex 02 00 00 00 0A05; invalid; huge; garbage 7; drip 2 30; silence; cut");
  ASSERT_TRUE(parsed.ok()) << parsed.error;
  const Script& s = parsed.value;
  ASSERT_EQ(s.size(), 13u);
  EXPECT_EQ(s[0].kind, Kind::kHeader);
  EXPECT_EQ(s[0].name, "X-Test");
  EXPECT_EQ(s[0].text, "a b");
  EXPECT_EQ(s[1].kind, Kind::kStall);
  EXPECT_DOUBLE_EQ(s[1].seconds, 0.5);
  EXPECT_EQ(s[2].kind, Kind::kFrames);
  EXPECT_EQ(s[2].count, kUnlimited);
  EXPECT_DOUBLE_EQ(s[2].rate, 15);
  EXPECT_EQ(s[3].count, 3u);
  // Rate 0 can be written in a script, as in the next step, so a rate left out needs a negative
  // value to be told apart.
  EXPECT_LT(s[3].rate, 0);  // the default rate applies
  // A stream step is bounded by its duration, which leaves its frame count unlimited.
  EXPECT_EQ(s[4].count, kUnlimited);
  EXPECT_DOUBLE_EQ(s[4].seconds, 2.5);
  EXPECT_DOUBLE_EQ(s[4].rate, 0);
  EXPECT_EQ(s[5].kind, Kind::kBurst);
  // The explicit length of 6 is needed because the literal contains zero bytes; without it the
  // string would end after the first byte.
  EXPECT_EQ(s[6].text, std::string("\x02\x00\x00\x00\x0a\x05", 6));
  EXPECT_EQ(s[7].text, s[6].text);
  // The length prefix announces 4294967295 bytes, but just four follow.
  EXPECT_EQ(s[8].text, std::string("\xff\xff\xff\xff\x0a\x05\x0a\x03", 8));
  EXPECT_EQ(s[9].kind, Kind::kGarbage);
  EXPECT_EQ(s[9].count, 7u);
  EXPECT_EQ(s[10].kind, Kind::kDrip);
  EXPECT_EQ(s[10].delay_ms, 30u);
  // Silence is a wait without end, yet the parser still accepts a step after it.
  EXPECT_EQ(s[11].seconds, kForever);
  EXPECT_EQ(s[12].kind, Kind::kCut);

  const auto reset = parse_script("header X a; reset");
  ASSERT_TRUE(reset.ok()) << reset.error;
  EXPECT_EQ(reset.value[1].kind, Kind::kReset);
  // A reset needs no body, so it must not count as a step that begins one.
  EXPECT_FALSE(starts_body(Kind::kReset));

  const auto hostile = parse_script("hex ff ff ff 7f; endless");
  ASSERT_TRUE(hostile.ok()) << hostile.error;
  EXPECT_EQ(hostile.value[1].kind, Kind::kEndless);
  const auto empties = parse_script("begin; empties");
  ASSERT_TRUE(empties.ok()) << empties.error;
  EXPECT_EQ(empties.value[1].kind, Kind::kEmpties);
  const auto endless_error = parse_script("status 500 endless");
  ASSERT_TRUE(endless_error.ok()) << endless_error.error;
  EXPECT_EQ(endless_error.value[0].status, 500);
  // The word endless is a flag on the status step here, not a step of its own as in the script
  // above.
  EXPECT_TRUE(endless_error.value[0].endless_body);

  const auto status = parse_script("status 503 body  try later ");
  ASSERT_TRUE(status.ok()) << status.error;
  EXPECT_EQ(status.value[0].status, 503);
  // Blanks around the body text are trimmed, while the one between its words stays.
  EXPECT_EQ(status.value[0].text, "try later");
}

TEST(Scenario, RejectsMalformedAndUnreachableSteps) {
  // Each line is paired with part of its expected message. The later cases cover order: headers
  // and a status must precede the body, and nothing may follow a step that ends the response, such
  // as close, status or reset.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"frames", "frame count"},
      {"frames -1", "frame count"},
      {"frames 3 speed 2", "rate FPS"},
      {"stall soon", "duration"},
      {"status 42", "status code"},
      {"status 404 text x", "body TEXT"},
      {"hex 0", "hex digits"},
      {"hex zz", "hex digits"},
      {"drip 3", "drip N DELAY_MS"},
      {"close now", "no arguments"},
      {"empties 3", "no arguments"},
      {"endless now", "no arguments"},
      {"explode", "unknown step"},
      {"frames 1; status 500", "before the body"},
      {"begin; header A b", "before the body"},
      {"close; frames 1", "after the response has ended"},
      {"status 403; frames 1", "after the response has ended"},
      {"reset now", "no arguments"},
      {"frames 1; reset; frames 1", "after the response has ended"},
      {" ; ", "no steps"},
  };
  for (const auto& [line, why] : cases) {
    SCOPED_TRACE(line);
    const auto parsed = parse_script(line);
    EXPECT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error.find(why), std::string::npos) << parsed.error;
  }
}

TEST(Scenario, FileSkipsCommentsNamesBadLinesAndRepeatsTheLast) {
  const auto parsed = parse_scenario("# story\nstatus 403\n\nframes 3; close\nframes 1; cut\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error;
  // Five lines yield three scripts, since the comment and the blank line do not count as requests.
  ASSERT_EQ(parsed.value.size(), 3u);
  EXPECT_EQ(script_for(parsed.value, 1)[0].kind, Kind::kStatus);
  EXPECT_EQ(script_for(parsed.value, 2)[0].count, 3u);
  EXPECT_EQ(script_for(parsed.value, 3)[1].kind, Kind::kCut);
  // Comparing addresses shows that script_for returns a reference into the scenario, and that
  // request 9 gets the very script of request 3.
  EXPECT_EQ(&script_for(parsed.value, 9), &script_for(parsed.value, 3));

  const auto bad = parse_scenario("frames 1\n# fine\nframes x\n");
  EXPECT_NE(bad.error.find("line 3"), std::string::npos) << bad.error;
}

TEST(Options, ParsesValuesAndRejectsBadOnes) {
  // Values may be joined with an equals sign or given as the next argument, and both forms appear
  // here.
  const auto ok =
      parse_options({"--port=0", "--auth", "digest", "--password-file", "pw", "--payload-size",
                     "10-20", "--rate", "0", "--bind", "::1", "--phase", "spread"});
  ASSERT_TRUE(ok.ok()) << ok.error;
  EXPECT_EQ(ok.value.port, 0u);
  EXPECT_EQ(ok.value.auth, AuthMode::kDigest);
  EXPECT_EQ(ok.value.payload_min, 10u);
  EXPECT_EQ(ok.value.payload_max, 20u);
  EXPECT_EQ(ok.value.rate, 0);
  EXPECT_EQ(ok.value.phase, Phase::kSpread);
  EXPECT_EQ(parse_options({}).value.phase, Phase::kRequest);

  // Some of these fail for what is absent: a reversed range and a host name are bad values, but
  // --frames has no value at all, and --auth basic comes without a password file.
  const std::vector<std::vector<std::string>> bad = {
      {"--port", "70000"},       {"--payload-size", "20-10"}, {"--rate", "-1"},
      {"--auth", "basic"},       {"--auth", "kerberos"},      {"--password", "hunter2"},
      {"--tls-cert", "c.pem"},   {"--bind", "localhost"},     {"--frames"},
      {"--no-such-option", "1"}, {"--phase", "sideways"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(args[0]);
    EXPECT_FALSE(parse_options(args).ok());
  }
}

// The replay step and options: the step plays all of the recording unless told a count, and
// --speed and --loop only make sense with a recording.
TEST(Replay, StepAndOptionsParseAndRefuseWhatMakesNoSense) {
  const auto parsed = parse_script("replay; replay 3; replay inf");
  ASSERT_TRUE(parsed.ok()) << parsed.error;
  EXPECT_EQ(parsed.value[0].kind, Kind::kReplay);
  // A bare replay and replay inf must give the same count, which means the whole recording.
  EXPECT_EQ(parsed.value[0].count, kUnlimited);
  EXPECT_EQ(parsed.value[1].count, 3u);
  EXPECT_EQ(parsed.value[2].count, kUnlimited);
  EXPECT_TRUE(starts_body(Kind::kReplay));
  // The step is found in the second script, so a search that stopped at the first would fail here.
  EXPECT_TRUE(uses_replay({{}, parsed.value}));
  EXPECT_FALSE(uses_replay({parse_script("frames 3").value}));
  for (const char* bad : {"replay x", "replay 1 2", "replay -1"}) {
    EXPECT_NE(parse_script(bad).error.find("expected 'replay' or 'replay N'"), std::string::npos)
        << bad;
  }

  // No such recording is created, so parsing has to accept the name without opening the file.
  const auto ok = parse_options({"--replay", "a.wrec", "--speed=2.5", "--loop"});
  ASSERT_TRUE(ok.ok()) << ok.error;
  EXPECT_EQ(ok.value.replay_file, "a.wrec");
  EXPECT_DOUBLE_EQ(ok.value.speed, 2.5);
  EXPECT_TRUE(ok.value.loop);
  // The cases about bad values also pass --replay, so the rule that speed and loop need a
  // recording cannot be what refuses them.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"--speed", "2"}, "--speed and --loop go with --replay"},
      {{"--loop"}, "--speed and --loop go with --replay"},
      {{"--replay", "a", "--loop=yes"}, "--loop takes no value"},
      {{"--replay", "a", "--speed", "-1"}, "is not a speed factor"},
      {{"--replay", "a", "--speed", "2000000"}, "is not a speed factor"},
      {{"--replay", ""}, "is not a file name"},
  };
  for (const auto& [args, error] : refused) {
    EXPECT_NE(parse_options(args).error.find(error), std::string::npos) << args[0];
  }
}

}  // namespace
}  // namespace wenvo::sim
