// SPDX-License-Identifier: MIT
#include "table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace wenvo::options {
namespace {

enum class Mode { kA, kB };

// The defaults differ from the values the tests pass in, and the optional port tells "never set"
// apart from any number, so a setter that did not run is noticed.
struct Targets {
  std::optional<unsigned> port;
  double delay = 1;
  std::string host;
  bool verbose = false;
  Mode mode = Mode::kA;
};

// The rows keep references to the fields of `t`, so it has to outlive the table. Each way to make
// a row is used at least once, with one label too long for the help column and one refused option.
Table make_table(Targets& t) {
  return Table(
      {}, {
              text("Heading:\n"),
              count("--port", "N", t.port, 1, 65535, "a port (1-65535)", "the port", 'p'),
              number("--delay", "S", t.delay, 0, 10, "a delay (0 to 10)",
                     "wait S seconds\nbefore each try"),
              string("--host", "HOST", t.host, "the host", "a host name"),
              flag("--verbose", t.verbose, "say more", 'v'),
              choice("--mode", "M", t.mode, {{"a", Mode::kA}, {"b", Mode::kB}}, "a or b", "a mode"),
              custom(
                  "--a-very-long-option", "VALUE", [](const std::string&) { return std::string(); },
                  "long"),
              refused("--password", "passwords come from files"),
          });
}

TEST(OptionTable, TakesValuesInEveryFormAndShortNames) {
  Targets t;
  const Table table = make_table(t);
  // One call covers a short name, a value after '=', a value in the next argument and a flag
  // between options, so a value that took one argument too many would upset the rest.
  EXPECT_EQ(table.parse({"-p", "80", "--delay=0.5", "--host", "h", "-v", "--mode", "b"}), "");
  EXPECT_EQ(t.port, 80u);
  EXPECT_EQ(t.delay, 0.5);
  EXPECT_EQ(t.host, "h");
  EXPECT_TRUE(t.verbose);
  EXPECT_EQ(t.mode, Mode::kB);
  // A value may look like an option: a negative number is still checked as a value.
  EXPECT_EQ(table.parse({"--delay", "-1"}), "--delay: '-1' is not a delay (0 to 10)");
}

// One text for each kind of mistake, the first mistake wins, and an option from a file names
// its line while the command line's own arguments name nothing.
TEST(OptionTable, EachMistakeHasItsTextAndFileArgumentsTheirOrigin) {
  // An empty `origins` means that everything came from the command line. Where it is filled in,
  // each entry belongs to the argument at the same place.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> origins;
    std::string error;
  } cases[] = {
      {{"--bogus"}, {}, "unknown option '--bogus'"},  // last: not "needs a value"
      {{"--bogus", "1"}, {}, "unknown option '--bogus'"},
      {{"-x"}, {}, "unknown option '-x'"},
      {{"-pv"}, {}, "unknown option '-pv'"},
      {{"stray"}, {}, "unexpected argument 'stray'"},
      {{"--port"}, {}, "--port needs a value"},
      {{"-p"}, {}, "-p needs a value"},
      {{"--port", "http"}, {}, "--port: 'http' is not a port (1-65535)"},
      {{"--port", "65536"}, {}, "--port: '65536' is not a port (1-65535)"},
      {{"--delay", "1e999"}, {}, "--delay: '1e999' is not a delay (0 to 10)"},
      {{"--host="}, {}, "--host: '' is not a host name"},
      {{"--mode", "c"}, {}, "--mode: 'c' is not a or b"},
      {{"--verbose=yes"}, {}, "--verbose takes no value"},
      {{"--password"}, {}, "passwords come from files"},
      {{"--password", "secret"}, {}, "passwords come from files"},
      {{"--port", "1", "--port", "0"}, {}, "--port: '0' is not a port (1-65535)"},
      // A name alone on a config line never takes the next argument.
      {{"--port", "80"}, {"f.conf:3", ""}, "f.conf:3: --port needs a value"},
      {{"--host=h", "--port=x"},
       {"f.conf:1", "f.conf:2"},
       "f.conf:2: --port: 'x' is not a port (1-65535)"},
      {{"--host=h", "--port", "x"}, {"f.conf:1", "", ""}, "--port: 'x' is not a port (1-65535)"},
  };
  for (const auto& c : cases) {
    // New targets for each case, so nothing set by one case carries over to the next.
    Targets t;
    EXPECT_EQ(make_table(t).parse(c.args, c.origins), c.error) << c.args[0];
  }
}

TEST(OptionTable, WordingIsThePrograms) {
  Targets t;
  // Three of the texts are replaced; the two others keep their defaults.
  Wording wording;
  wording.unknown = "unknown option {name}";
  wording.needs_value = "option {name} needs a value";
  wording.bad_value = "option {name}: '{value}' is not {what}";
  const Table table(wording, {count("--port", "N", t.port, 1, 9, "a port", "")});
  EXPECT_EQ(table.parse({"--nope"}), "unknown option --nope");
  EXPECT_EQ(table.parse({"--port"}), "option --port needs a value");
  // The value is itself a placeholder and has to come out unchanged, as the replaced text is not
  // searched a second time.
  EXPECT_EQ(table.parse({"--port", "{name}"}), "option --port: '{name}' is not a port");
}

TEST(OptionTable, HelpHasOneRowPerOptionInItsColumn) {
  Targets t;
  // The long label is 28 characters with its indent, one more than the column allows, so its help
  // starts on the next line. The refused --password must not appear at all.
  EXPECT_EQ(make_table(t).help(),
            "Heading:\n"
            "  -p, --port N             the port\n"
            "  --delay S                wait S seconds\n"
            "                           before each try\n"
            "  --host HOST              the host\n"
            "  -v, --verbose            say more\n"
            "  --mode M                 a mode\n"
            "  --a-very-long-option VALUE\n"
            "                           long\n");
}

}  // namespace
}  // namespace wenvo::options
