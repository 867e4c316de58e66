// SPDX-License-Identifier: MIT
#include "scenario.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace wenvo::sim {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Splits off the first whitespace-delimited word of `s`.
std::string_view next_word(std::string_view& s) {
  // `s` is trimmed before and after the word is taken, so callers can test the remainder with
  // empty() to learn whether arguments are left. With nothing left the word comes back empty,
  // which the number parsers reject.
  s = trim(s);
  std::size_t end = 0;
  while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end]))) ++end;
  const std::string_view word = s.substr(0, end);
  s = trim(s.substr(end));
  return word;
}

// Digits only, with no sign. "inf" becomes kUnlimited where the caller allows it, and `out` stays
// untouched on failure.
bool parse_count(std::string_view word, bool allow_inf, std::uint64_t& out) {
  if (allow_inf && word == "inf") {
    out = kUnlimited;
    return true;
  }
  // Eighteen digits reach at most 10^18 - 1, well below 2^64, so the loop can't overflow and a
  // typed number can't collide with kUnlimited.
  if (word.empty() || word.size() > 18) return false;
  std::uint64_t value = 0;
  for (const char c : word) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = value;
  return true;
}

bool parse_number(std::string_view word, bool allow_inf, double& out) {
  if (allow_inf && word == "inf") {
    out = kForever;
    return true;
  }
  // strtod needs a terminating zero, which a view into the middle of a line doesn't have.
  const std::string text(word);
  if (text.empty()) return false;
  char* end = nullptr;
  // strtod sets errno on a range error but doesn't clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // The end check refuses trailing characters as in "5x". strtod itself understands "inf" and
  // "nan", so isfinite keeps them out where "inf" isn't allowed. Refusing negative values keeps a
  // rate of -1 free to mean the default rate.
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(value) || value < 0) {
    return false;
  }
  out = value;
  return true;
}

bool parse_hex(std::string_view digits, std::string& out) {
  std::string compact;
  for (const char c : digits) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    compact.push_back(c);
  }
  // Whitespace is dropped before pairing, so "02 0a" and "020a" both give the two bytes 2 and 10.
  // An odd digit count is an error, and so is no digit at all.
  if (compact.empty() || compact.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < compact.size(); i += 2) {
    // Can't throw: each pair is known to be two hex digits, so the value lies between 0 and 255.
    out.push_back(static_cast<char>(std::stoi(compact.substr(i, 2), nullptr, 16)));
  }
  return true;
}

// A step's arguments into `step`, whose kind the table has set; returns what is wrong with
// them, or null.
using ArgumentParser = const char* (*)(std::string_view& rest, Step& step);

const char* no_arguments(std::string_view& rest, Step&) {
  return rest.empty() ? nullptr : "takes no arguments";
}

// Optional "rate FPS" after a frame step's amount.
const char* optional_rate(std::string_view& rest, Step& step) {
  // Leaves step.rate at -1, which the server replaces with --rate. An explicit 0 is different and
  // means unpaced.
  if (rest.empty()) return nullptr;
  // Relies on || working from left to right: each next_word takes one word off `rest`, and the
  // last test sees what remains.
  if (next_word(rest) != "rate" || !parse_number(next_word(rest), false, step.rate) ||
      !rest.empty()) {
    return "expected 'rate FPS' (FPS >= 0)";
  }
  return nullptr;
}

const char* status_arguments(std::string_view& rest, Step& step) {
  std::uint64_t code = 0;
  if (!parse_count(next_word(rest), false, code) || code < 100 || code > 999) {
    return "needs a status code between 100 and 999";
  }
  step.status = static_cast<int>(code);
  if (rest.empty()) return nullptr;
  if (rest == "endless") {
    step.endless_body = true;
    return nullptr;
  }
  // Whatever follows "body" is kept as one text, inner spaces included: "503 body try later"
  // stores "try later". It can't contain a semicolon, because parse_script has already split
  // there.
  if (next_word(rest) != "body") return "expected 'body TEXT' or 'endless' after the code";
  step.text = std::string(rest);
  return nullptr;
}

const char* header_arguments(std::string_view& rest, Step& step) {
  step.name = std::string(next_word(rest));
  if (step.name.empty() || rest.empty()) return "needs a name and a value";
  step.text = std::string(rest);
  return nullptr;
}

const char* frames_arguments(std::string_view& rest, Step& step) {
  if (!parse_count(next_word(rest), true, step.count)) return "needs a frame count or 'inf'";
  return optional_rate(rest, step);
}

const char* stream_arguments(std::string_view& rest, Step& step) {
  // With no limit on the count, the duration alone ends the step; a "frames" step is the reverse,
  // with `seconds` left at kForever.
  step.count = kUnlimited;
  if (!parse_number(next_word(rest), true, step.seconds)) return "needs a duration in seconds";
  return optional_rate(rest, step);
}

// "inf" is refused because burst and garbage build their whole output in a single pass, which
// would never finish.
const char* count_argument(std::string_view& rest, Step& step) {
  if (!parse_count(next_word(rest), false, step.count) || !rest.empty()) return "needs a count";
  return nullptr;
}

const char* stall_arguments(std::string_view& rest, Step& step) {
  if (!parse_number(next_word(rest), true, step.seconds) || !rest.empty()) {
    return "needs a duration in seconds or 'inf'";
  }
  return nullptr;
}

const char* hex_arguments(std::string_view& rest, Step& step) {
  return parse_hex(rest, step.text) ? nullptr : "needs an even number of hex digits";
}

const char* replay_arguments(std::string_view& rest, Step& step) {
  // The default for a bare "replay"; a number after it overwrites this.
  step.count = kUnlimited;
  if (!rest.empty() && (!parse_count(next_word(rest), true, step.count) || !rest.empty())) {
    return "expected 'replay' or 'replay N'";
  }
  return nullptr;
}

const char* drip_arguments(std::string_view& rest, Step& step) {
  std::uint64_t delay = 0;
  // The delay is capped at 3600000 ms, one hour, while still 64 bits wide, so the cast below loses
  // nothing.
  if (!parse_count(next_word(rest), false, step.count) ||
      !parse_count(next_word(rest), false, delay) || delay > 3'600'000 || !rest.empty()) {
    return "expected 'drip N DELAY_MS'";
  }
  step.delay_ms = static_cast<unsigned>(delay);
  return nullptr;
}

// Several verbs can share a kind: "silence" is a stall that keeps the default of kForever seconds.
// `bytes` is a view with a stated length because the "invalid" bytes include zeros, which would
// end a C string early.
struct StepRow {
  std::string_view verb;
  Step::Kind kind;
  ArgumentParser arguments;
  std::string_view bytes;  // kRaw steps without arguments: the bytes they send
};

// Every step: its word, its kind and how its arguments are read.
constexpr StepRow kSteps[] = {
    {"status", Step::Kind::kStatus, status_arguments, {}},
    {"header", Step::Kind::kHeader, header_arguments, {}},
    {"begin", Step::Kind::kBegin, no_arguments, {}},
    {"close", Step::Kind::kClose, no_arguments, {}},
    {"abort", Step::Kind::kAbort, no_arguments, {}},
    {"reset", Step::Kind::kReset, no_arguments, {}},
    {"cut", Step::Kind::kCut, no_arguments, {}},
    {"silence", Step::Kind::kStall, no_arguments, {}},
    // A frame whose submessage claims 5 bytes and has none.
    {"invalid", Step::Kind::kRaw, no_arguments, {"\x02\x00\x00\x00\x0a\x05", 6}},
    // Length 2^32-1, then the start of a plausible Frame.
    {"huge", Step::Kind::kRaw, no_arguments, {"\xff\xff\xff\xff\x0a\x05\x0a\x03", 8}},
    {"frames", Step::Kind::kFrames, frames_arguments, {}},
    {"stream", Step::Kind::kFrames, stream_arguments, {}},
    {"burst", Step::Kind::kBurst, count_argument, {}},
    {"garbage", Step::Kind::kGarbage, count_argument, {}},
    {"stall", Step::Kind::kStall, stall_arguments, {}},
    {"hex", Step::Kind::kRaw, hex_arguments, {}},
    {"replay", Step::Kind::kReplay, replay_arguments, {}},
    {"drip", Step::Kind::kDrip, drip_arguments, {}},
    {"empties", Step::Kind::kEmpties, no_arguments, {}},
    {"endless", Step::Kind::kEndless, no_arguments, {}},
};

Parsed<Step> parse_step(std::string_view text) {
  Parsed<Step> result;
  std::string_view rest = text;
  const std::string_view verb = next_word(rest);
  const auto row = std::find_if(std::begin(kSteps), std::end(kSteps),
                                [verb](const StepRow& r) { return r.verb == verb; });
  // Stands if no row matches; otherwise the argument parser's answer replaces it, null meaning
  // success.
  const char* why = "unknown step";
  if (row != std::end(kSteps)) {
    result.value.kind = row->kind;
    // Must come before the argument parser, since "hex" appends its bytes to this text and would
    // lose them if it were set afterwards.
    result.value.text = std::string(row->bytes);
    why = row->arguments(rest, result.value);
  }
  if (why) result.error = "step '" + std::string(trim(text)) + "': " + why;
  return result;
}

bool ends_script(Step::Kind kind) {
  return kind == Step::Kind::kStatus || kind == Step::Kind::kClose || kind == Step::Kind::kAbort ||
         kind == Step::Kind::kReset || kind == Step::Kind::kCut;
}

}  // namespace

// The server runs the kinds listed as false before it queues the 200 headers, which is why an
// early stall delays them. A kind added to the enum counts as body unless it is listed here.
bool starts_body(Step::Kind kind) {
  switch (kind) {
    case Step::Kind::kStatus:
    case Step::Kind::kHeader:
    case Step::Kind::kStall:
    case Step::Kind::kAbort:
    case Step::Kind::kReset:
      return false;
    default:
      return true;
  }
}

bool uses_replay(const std::vector<Script>& scenario) {
  for (const Script& script : scenario) {
    for (const Step& step : script) {
      if (step.kind == Step::Kind::kReplay) return true;
    }
  }
  return false;
}

Parsed<Script> parse_script(std::string_view line) {
  Parsed<Script> result;
  bool body_started = false;
  std::size_t pos = 0;
  // `<=` gives even an empty line one pass. The loop still ends, because the last piece sets pos
  // to size() + 1.
  while (pos <= line.size()) {
    std::size_t end = line.find(';', pos);
    if (end == std::string_view::npos) end = line.size();
    const std::string_view piece = trim(line.substr(pos, end - pos));
    pos = end + 1;
    // Tolerates a trailing or doubled semicolon, as in "begin;; close;".
    if (piece.empty()) continue;
    Parsed<Step> step = parse_step(piece);
    if (!step.ok()) {
      result.error = step.error;
      return result;
    }
    // Looking at the last step is enough, since each earlier one passed this test when its
    // successor was added.
    if (!result.value.empty() && ends_script(result.value.back().kind)) {
      result.error = "step '" + std::string(piece) + "' comes after the response has ended";
      return result;
    }
    const Step::Kind kind = step.value.kind;
    // "stall 2; status 503" passes because a stall doesn't start the body, while "frames 5; status
    // 503" fails: the 200 headers are already out by then.
    if (body_started && (kind == Step::Kind::kStatus || kind == Step::Kind::kHeader)) {
      result.error = "step '" + std::string(piece) + "' must come before the body starts";
      return result;
    }
    body_started = body_started || starts_body(kind);
    result.value.push_back(std::move(step.value));
  }
  if (result.value.empty()) result.error = "no steps";
  return result;
}

Parsed<std::vector<Script>> parse_scenario(std::string_view text) {
  Parsed<std::vector<Script>> result;
  std::size_t number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    // Counts skipped lines too, so errors give the position in the file. Scripts are numbered
    // without them: request 1 gets the first script even when comments come before it.
    ++number;
    if (line.empty() || line.front() == '#') continue;
    Parsed<Script> script = parse_script(line);
    if (!script.ok()) {
      result.error = "line " + std::to_string(number) + ": " + script.error;
      return result;
    }
    result.value.push_back(std::move(script.value));
  }
  // A successful result holds at least one script, which script_for needs when it falls back to
  // the last one.
  if (result.value.empty()) result.error = "no scripts";
  return result;
}

}  // namespace wenvo::sim
