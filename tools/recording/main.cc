// SPDX-License-Identifier: MIT
// wenvo-recording: looks into recordings made by wenvo-consume --record, checking every
// record as the simulator's replay does: what a file holds (info), each record (dump), and
// a part of it as a recording of its own (cut).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "recording.h"
#include "safe_file.h"

#ifndef WENVO_VERSION
#error "WENVO_VERSION must be defined by the build"
#endif

namespace {

namespace rec = wenvo::recording;
namespace files = wenvo::files;

// Picks one of three commands, parses its options and file names into an Args, and runs it. The
// commands share one path: the file is read whole into a Contents, its records are checked until
// the reader stops, and the reason for stopping is kept beside them. Then the records are printed,
// or the chosen ones are copied into a new file, and the reader's verdict feeds into the exit
// status. Records are views into the bytes held in Contents, so that object has to outlive their
// use.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // unreadable, damaged, or the output cannot be written
constexpr int kExitUsage = 2;

// Printed as it stands by --help. The options named here have to agree with the lists in main(),
// which decide what a command accepts.
const char kUsage[] = R"(usage: wenvo-recording COMMAND [OPTIONS] FILE

Reads a recording made by wenvo-consume --record, checking every record's checksums.

Commands:
  info [--json] FILE       what FILE holds: records, payload bytes, transfers, the times
                           of its first and last frames, the spacing of its frames, and
                           whether it is whole, cut at its end, or damaged
  dump [--json] [--payload] FILE
                           one line per record: its number, offset, flags, receive times,
                           the gap since the record before, and the payload size
                           (--payload: the payload in hex as well)
  cut [--first N] [--count N] [--from S] [--to S] [--salvage] FILE OUT
                           writes the chosen records of FILE into a new recording OUT:
                           from record N (counted from 0), at most N records, received
                           S seconds or more after the first frame, less than S seconds
                           after it. A damaged FILE is refused unless --salvage, which
                           keeps the records before the damage.

Options:
  -h, --help               this text
  --version                the program's version

Exit status: 0 the file is whole, or cut in its last record (a writer killed mid-write:
a note on standard error says where); 1 the file cannot be read, is damaged, or OUT
cannot be written; 2 a usage error.
)";

int usage_error(const std::string& message) {
  std::fprintf(stderr, "wenvo-recording: %s\ntry 'wenvo-recording --help'\n", message.c_str());
  return kExitUsage;
}

int failure(const std::string& message) {
  std::fprintf(stderr, "wenvo-recording: %s\n", message.c_str());
  return kExitFailed;
}

// The records of a file as far as they are whole, and what ended them.
struct Contents {
  // Owns the memory the payloads in `records` point into. It must not change once they are filled,
  // and the records of a copied Contents would still point into the first one's bytes.
  std::string bytes;
  std::vector<rec::Record> records;
  rec::Reader::Status end = rec::Reader::Status::kEnd;
  std::string problem;  // "offset N: ..." when cut or damaged
};

// Reads `path` (a regular file) whole and checks every record. Returns an error text when the
// file cannot be read at all.
std::string read_contents(const std::string& path, Contents& contents) {
  std::string why;
  const files::Fd fd = files::open_regular_for_reading(path, why);
  if (!fd) return "cannot open " + path + ": " + why;
  if (!files::read_bounded(fd.get(), contents.bytes.max_size() - 1, contents.bytes, why)) {
    return "cannot read " + path + ": " + why;
  }
  rec::Reader reader(contents.bytes);
  rec::Record record;
  // Damage is no error here: the loop stops at it and keeps the records before it, so that each
  // command can decide what to do with them.
  while ((contents.end = reader.next(record)) == rec::Reader::Status::kRecord) {
    contents.records.push_back(record);
  }
  contents.problem = reader.problem();
  return {};
}

// The note on standard error about a file's end, and the exit status it makes.
int report_end(const std::string& path, const Contents& contents) {
  switch (contents.end) {
    case rec::Reader::Status::kCut:
      std::fprintf(stderr, "wenvo-recording: note: %s: %s; the %zu record%s before it %s whole\n",
                   path.c_str(), contents.problem.c_str(), contents.records.size(),
                   contents.records.size() == 1 ? "" : "s",
                   contents.records.size() == 1 ? "is" : "are");
      return kExitOk;
    case rec::Reader::Status::kCorrupt:
      return failure(path + ": " + contents.problem);
    default:
      return kExitOk;
  }
}

// Splits off the whole seconds for the calendar date and puts the rest back as nine digits:
// 1500000000 gives 1970-01-01T00:00:01.500000000Z. A value that cannot be turned into a date is
// shown as the plain number of nanoseconds.
std::string utc_time(std::uint64_t realtime_ns) {
  const auto seconds = static_cast<std::time_t>(realtime_ns / 1'000'000'000u);
  std::tm tm{};
  char date[32];
  if (gmtime_r(&seconds, &tm) == nullptr ||
      std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm) == 0) {
    return std::to_string(realtime_ns) + " ns";
  }
  char text[48];
  std::snprintf(text, sizeof text, "%s.%09" PRIu64 "Z", date, realtime_ns % 1'000'000'000u);
  return text;
}

// Nanoseconds from `from` to `to` of the monotonic clock; none when `to` is not later.
std::uint64_t gap_ns(std::uint64_t from, std::uint64_t to) { return to > from ? to - from : 0; }

// Quotes and backslashes get a backslash, bytes below 0x20 a four-digit hex escape, so a newline
// (byte 10) ends in 000a. Other bytes pass unchanged, so a path that is not UTF-8 stays that way
// in the output.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

const char* end_name(rec::Reader::Status end) {
  switch (end) {
    case rec::Reader::Status::kCut:
      return "cut";
    case rec::Reader::Status::kCorrupt:
      return "damaged";
    default:
      return "whole";
  }
}

// What info shows: sums over the records read.
struct Summary {
  std::uint64_t payload_bytes = 0;
  std::uint64_t smallest = 0;
  std::uint64_t largest = 0;
  std::uint64_t transfers = 0;
  std::uint64_t span_ns = 0;  // monotonic, first to last record
  std::uint64_t longest_gap_ns = 0;
  std::size_t longest_gap_before = 0;  // the record after it
  std::uint64_t median_gap_ns = 0;
  std::size_t backward_steps = 0;  // monotonic times earlier than the one before
};

Summary summarize(const std::vector<rec::Record>& records) {
  Summary s;
  if (records.empty()) return s;
  // Starts at the largest value so that the first payload replaces it; starting from 0, the
  // minimum would stay 0.
  s.smallest = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> gaps;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const rec::Record& r = records[i];
    s.payload_bytes += r.payload.size();
    s.smallest = std::min<std::uint64_t>(s.smallest, r.payload.size());
    s.largest = std::max<std::uint64_t>(s.largest, r.payload.size());
    if ((r.flags & rec::kFlagTransferStart) != 0) ++s.transfers;
    if (i == 0) continue;
    const std::uint64_t before = records[i - 1].monotonic_ns;
    // A step back is counted separately because gap_ns() turns it into 0, which by itself looks
    // the same as two frames at one time.
    if (r.monotonic_ns < before) ++s.backward_steps;
    const std::uint64_t gap = gap_ns(before, r.monotonic_ns);
    gaps.push_back(gap);
    if (gap > s.longest_gap_ns) {
      s.longest_gap_ns = gap;
      s.longest_gap_before = i;
    }
  }
  // Taken from the two ends, not by adding the gaps. With times 10, 50, 20 and 30 the gaps add up
  // to 50, while the span is 20.
  s.span_ns = gap_ns(records.front().monotonic_ns, records.back().monotonic_ns);
  if (!gaps.empty()) {
    // Finds the middle gap without a full sort. For an even number it is the upper of the two
    // middle ones: gaps 1, 2, 3 and 4 give index 2, so 3. The order of `gaps` is lost here.
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    s.median_gap_ns = gaps[gaps.size() / 2];
  }
  return s;
}

void print_info_json(const std::string& path, const Contents& c, const Summary& s) {
  std::printf("{\"file\":%s,\"version\":%u,\"status\":\"%s\",\"records\":%zu",
              json_string(path).c_str(), static_cast<unsigned>(rec::kVersion), end_name(c.end),
              c.records.size());
  if (!c.problem.empty()) std::printf(",\"problem\":%s", json_string(c.problem).c_str());
  std::printf(",\"payload_bytes\":%" PRIu64 ",\"transfers\":%" PRIu64, s.payload_bytes,
              s.transfers);
  // Guards front() and back(), which are undefined on an empty vector. Whoever parses the output
  // has to expect these keys to be missing when "records" is 0.
  if (!c.records.empty()) {
    std::printf(",\"smallest_payload\":%" PRIu64 ",\"largest_payload\":%" PRIu64
                ",\"first_realtime_ns\":%" PRIu64 ",\"last_realtime_ns\":%" PRIu64
                ",\"span_ns\":%" PRIu64 ",\"median_gap_ns\":%" PRIu64 ",\"longest_gap_ns\":%" PRIu64
                ",\"longest_gap_before\":%zu"
                ",\"backward_steps\":%zu",
                s.smallest, s.largest, c.records.front().realtime_ns, c.records.back().realtime_ns,
                s.span_ns, s.median_gap_ns, s.longest_gap_ns, s.longest_gap_before,
                s.backward_steps);
  }
  std::printf("}\n");
}

void print_info_text(const std::string& path, const Contents& c, const Summary& s) {
  std::printf("file:        %s\nformat:      version %u\n", path.c_str(),
              static_cast<unsigned>(rec::kVersion));
  std::printf("status:      %s%s%s\n", end_name(c.end), c.problem.empty() ? "" : " at ",
              c.problem.c_str());
  std::printf("records:     %zu\n", c.records.size());
  std::printf("payload:     %" PRIu64 " bytes", s.payload_bytes);
  if (!c.records.empty())
    std::printf(", %" PRIu64 " to %" PRIu64 " a record", s.smallest, s.largest);
  std::printf("\ntransfers:   %" PRIu64 "\n", s.transfers);
  if (c.records.empty()) return;
  const double span = static_cast<double>(s.span_ns) / 1e9;
  std::printf("first frame: %s\nlast frame:  %s\n", utc_time(c.records.front().realtime_ns).c_str(),
              utc_time(c.records.back().realtime_ns).c_str());
  std::printf("span:        %.3f s", span);
  // Counts intervals, not frames: 11 records over 2 s are 10 intervals, so 5.00 frames/s. With a
  // span of 0, as for a single record, there is nothing to divide by and the rate is left out.
  if (span > 0) std::printf(", %.2f frames/s", static_cast<double>(c.records.size() - 1) / span);
  std::printf("\n");
  if (c.records.size() > 1) {
    std::printf("gaps:        median %.3f ms, longest %.3f ms before record %zu\n",
                static_cast<double>(s.median_gap_ns) / 1e6,
                static_cast<double>(s.longest_gap_ns) / 1e6, s.longest_gap_before);
  }
  if (s.backward_steps > 0) {
    std::printf(
        "clock:       %zu monotonic time%s earlier than the one before (replayed as no gap)\n",
        s.backward_steps, s.backward_steps == 1 ? "" : "s");
  }
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    out += kDigits[u >> 4];
    out += kDigits[u & 15];
  }
  return out;
}

void print_record(std::size_t index, const rec::Record& r, std::uint64_t gap, bool json,
                  bool payload) {
  if (json) {
    std::printf("{\"record\":%zu,\"offset\":%" PRIu64 ",\"flags\":%" PRIu32
                ",\"realtime_ns\":%" PRIu64 ",\"monotonic_ns\":%" PRIu64 ",\"gap_ns\":%" PRIu64
                ",\"size\":%zu",
                index, r.offset, r.flags, r.realtime_ns, r.monotonic_ns, gap, r.payload.size());
    if (payload) std::printf(",\"payload\":\"%s\"", hex(r.payload).c_str());
    std::printf("}\n");
    return;
  }
  std::printf("%zu offset %" PRIu64 " %s +%.3f ms %zu bytes%s", index, r.offset,
              utc_time(r.realtime_ns).c_str(), static_cast<double>(gap) / 1e6, r.payload.size(),
              (r.flags & rec::kFlagTransferStart) != 0 ? " transfer-start" : "");
  // The raw value is added when a bit besides the transfer start is set, and then in full: flags 5
  // print as " transfer-start flags 0x5".
  if ((r.flags & ~rec::kFlagTransferStart) != 0) {
    std::printf(" flags 0x%" PRIx32, r.flags);
  }
  if (payload) std::printf(" %s", hex(r.payload).c_str());
  std::printf("\n");
}

// The flags of a command, each known to the commands that take it.
struct Args {
  bool json = false;
  bool payload = false;
  bool salvage = false;
  // Optional, so that an option not given differs from one given as 0: no --count sets no limit,
  // while --count 0 chooses nothing.
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> count;
  std::optional<double> from;
  std::optional<double> to;
  std::vector<std::string> files;
};

// Checks the characters first because strtoull by itself would take leading blanks and a sign, and
// turn "-1" into the largest value. What is left can still be too large, which shows as ERANGE.
std::optional<std::uint64_t> parse_count(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return {};
  // strtoull leaves errno alone on success, so an older ERANGE would otherwise reject a good
  // number.
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return {};
  return value;
}

std::optional<double> parse_seconds(const std::string& text) {
  if (text.empty()) return {};
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // `end` is where reading stopped: at the s for "3s", at the start for "abc", and both are
  // refused. NaN has to go as well, since the comparisons in choose() would be false for it and
  // the limit would have no effect.
  if (errno == ERANGE || *end != '\0' || !std::isfinite(value) || value < 0) return {};
  return value;
}

// Takes option `name` with `value` (none given inline: nullopt) into `out`; `next` gives the
// following argument when a value is needed. Returns an error text.
std::string take_option(const std::string& name, std::optional<std::string> value,
                        const std::function<std::optional<std::string>()>& next, Args& out) {
  if (name == "--json" || name == "--payload" || name == "--salvage") {
    if (value) return name + " takes no value";
    (name == "--json" ? out.json : name == "--payload" ? out.payload : out.salvage) = true;
    return {};
  }
  // Asked for just when there is no inline value, because `next` uses up an argument. "--first="
  // counts as given, with an empty text that parse_count() refuses.
  if (!value) value = next();
  if (!value) return name + " needs a value";
  if (name == "--first" || name == "--count") {
    const std::optional<std::uint64_t> n = parse_count(*value);
    if (!n) return name + ": '" + *value + "' is not a whole number";
    (name == "--first" ? out.first : out.count) = n;
    return {};
  }
  // Whatever is neither a switch nor a count ends up here as a time, with names other than --from
  // stored in `to`. A new option with a value needs its own branch above.
  const std::optional<double> s = parse_seconds(*value);
  if (!s) return name + ": '" + *value + "' is not a number of seconds (0 or more)";
  (name == "--from" ? out.from : out.to) = s;
  return {};
}

// Parses the arguments after the command. `takes` lists the options the command knows.
std::string parse_args(const std::vector<std::string>& args, const std::vector<std::string>& takes,
                       Args& out) {
  // The index is shared with `next` below, which moves it past an option's value so that the loop
  // does not take the value for an argument of its own.
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    if (name == "--") {
      out.files.insert(out.files.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                       args.end());
      break;
    }
    if (name.empty() || name[0] != '-' || name == "-") {
      out.files.push_back(name);
      continue;
    }
    std::optional<std::string> value;
    // Splits --first=5 at the first equals sign into --first and 5. The value is copied out before
    // the name is shortened, which would remove it.
    if (const std::size_t eq = name.find('=');
        name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.erase(eq);
    }
    if (std::find(takes.begin(), takes.end(), name) == takes.end()) {
      return "unknown option '" + name + "'";
    }
    const auto next = [&]() -> std::optional<std::string> {
      if (i + 1 == args.size()) return std::nullopt;
      return args[++i];
    };
    if (std::string error = take_option(name, value, next, out); !error.empty()) return error;
  }
  return {};
}

// Prints what was found even when the file is damaged and leaves the ending to report_end(), so
// output on stdout does not by itself mean success.
int info(const Args& args) {
  if (args.files.size() != 1) return usage_error("info takes one FILE");
  const std::string& path = args.files[0];
  Contents contents;
  if (const std::string error = read_contents(path, contents); !error.empty()) {
    return failure(error);
  }
  const Summary summary = summarize(contents.records);
  if (args.json) {
    print_info_json(path, contents, summary);
  } else {
    print_info_text(path, contents, summary);
  }
  // Sends the buffered output out before the note on standard error, so that they appear in this
  // order on a shared terminal.
  std::fflush(stdout);
  return report_end(path, contents);
}

int dump(const Args& args) {
  if (args.files.size() != 1) return usage_error("dump takes one FILE");
  const std::string& path = args.files[0];
  Contents contents;
  if (const std::string error = read_contents(path, contents); !error.empty()) {
    return failure(error);
  }
  for (std::size_t i = 0; i < contents.records.size(); ++i) {
    const std::uint64_t gap =
        i == 0 ? 0 : gap_ns(contents.records[i - 1].monotonic_ns, contents.records[i].monotonic_ns);
    print_record(i, contents.records[i], gap, args.json, args.payload);
  }
  std::fflush(stdout);
  return report_end(path, contents);
}

// Whether `a` and `b` name one file.
bool same_file(const std::string& a, const std::string& b) {
  // Compares device and inode, which sees through links and different spellings of a path. If
  // either file does not exist, stat fails and the answer is no, as for an output still to be
  // created.
  struct stat sa {};
  struct stat sb {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The records `args` chooses, in order.
std::vector<const rec::Record*> choose(const std::vector<rec::Record>& records, const Args& args) {
  std::vector<const rec::Record*> chosen;
  if (records.empty()) return chosen;
  // Times count from the first record of the file, whatever --first says.
  const std::uint64_t start = records.front().monotonic_ns;
  const std::uint64_t first = args.first.value_or(0);
  for (std::size_t i = first; i < records.size(); ++i) {
    // Counts the records chosen, not those looked at: --first 10 --count 5 --from 3 goes on until
    // five records have passed the time limits or the file ends.
    if (args.count && chosen.size() >= *args.count) break;
    const double since = static_cast<double>(gap_ns(start, records[i].monotonic_ns)) / 1e9;
    if (args.from && since < *args.from) continue;
    // Goes on instead of stopping, since monotonic times may step back and a later record may lie
    // in the range again. The lower limit is included, the upper one is not: of records at 0, 1, 2
    // and 3 s, --from 1 --to 3 takes those at 1 and 2.
    if (args.to && since >= *args.to) continue;
    chosen.push_back(&records[i]);
  }
  return chosen;
}

// Checks the options and the source before it opens the output, because opening truncates an
// existing file: a cut refused by these checks leaves OUT as it was.
int cut(const Args& args) {
  if (args.files.size() != 2) return usage_error("cut takes FILE and OUT");
  const std::string& path = args.files[0];
  const std::string& out = args.files[1];
  if (args.from && args.to && *args.to <= *args.from) {
    return usage_error("--to must be later than --from");
  }
  if (same_file(path, out)) return usage_error(out + " is " + path + ": cut writes a new file");
  Contents contents;
  if (const std::string error = read_contents(path, contents); !error.empty()) {
    return failure(error);
  }
  if (contents.end == rec::Reader::Status::kCorrupt) {
    if (!args.salvage) {
      return failure(path + ": " + contents.problem + " (--salvage keeps the " +
                     std::to_string(contents.records.size()) + " records before it)");
    }
    std::fprintf(stderr, "wenvo-recording: warning: %s: %s; keeping the %zu records before it\n",
                 path.c_str(), contents.problem.c_str(), contents.records.size());
  } else {
    report_end(path, contents);
  }
  const std::vector<const rec::Record*> chosen = choose(contents.records, args);
  rec::Writer writer;
  std::string error = writer.open(out);
  // Stops at the first error. Flags and both times are copied unchanged, so the times in the new
  // file do not start again at 0. With nothing chosen the file holds just its header, which reads
  // as whole with 0 records.
  for (std::size_t i = 0; error.empty() && i < chosen.size(); ++i) {
    const rec::Record& r = *chosen[i];
    error = writer.write(r.flags, r.realtime_ns, r.monotonic_ns, r.payload);
  }
  // Closes in either case but keeps an earlier error, which is nearer to the cause. A failed close
  // counts too, as a write error may show up there.
  if (std::string closed = writer.close(); error.empty()) error = std::move(closed);
  if (!error.empty()) return failure(error);
  std::fprintf(stderr, "wenvo-recording: %s: %zu of %zu records\n", out.c_str(), chosen.size(),
               contents.records.size());
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage_error("a command is needed: info, dump or cut");
  const std::string& command = args[0];
  // --help counts anywhere on the line, -h just in the place of the command.
  if (command == "-h" || command == "--help" ||
      std::find(args.begin(), args.end(), "--help") != args.end()) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (command == "--version") {
    std::printf("wenvo-recording %s (recording format version %u)\n", WENVO_VERSION,
                static_cast<unsigned>(rec::kVersion));
    return kExitOk;
  }
  // parse_args() checks against these lists, so dump --count fails as an unknown option. A new
  // option needs an entry here and handling in take_option().
  const struct {
    const char* name;
    int (*run)(const Args&);
    std::vector<std::string> takes;
  } commands[] = {
      {"info", &info, {"--json"}},
      {"dump", &dump, {"--json", "--payload"}},
      {"cut", &cut, {"--first", "--count", "--from", "--to", "--salvage"}},
  };
  for (const auto& c : commands) {
    if (command != c.name) continue;
    Args parsed;
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (const std::string error = parse_args(rest, c.takes, parsed); !error.empty()) {
      return usage_error(command + ": " + error);
    }
    return c.run(parsed);
  }
  return usage_error("unknown command '" + command + "' (info, dump or cut)");
}
