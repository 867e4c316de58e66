// SPDX-License-Identifier: MIT
// Command lines read by a table: each option's name, short name, argument, target, check and
// help text in one row. The table parses the arguments, says what is wrong in one text for
// each kind of mistake, and writes --help.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "values.h"

namespace wenvo::options {

// Takes an option's value. Returns empty when it is taken, else what the value is not ("a port
// (1-65535)"), for the table's bad-value text. A flag's setter gets an empty value.
using Setter = std::function<std::string(const std::string& value)>;

struct Option {
  std::string name;        // "--port"; empty for a row of plain --help text
  char short_name = 0;     // 'p': "-p" as well
  std::string value_name;  // "N" in --help; empty: a flag, which takes no value
  Setter set;
  // --help text; a row without a name prints it as it stands, a named row without help is
  // left out (a row of text lists it).
  std::string help;
  std::string refusal;  // not empty: the option is refused with this text, value or not
};

// The texts of the mistakes, with {name}, {value} and {what} replaced.
struct Wording {
  std::string unknown = "unknown option '{name}'";
  std::string unexpected = "unexpected argument '{name}'";  // an argument that is no option
  std::string needs_value = "{name} needs a value";
  std::string takes_no_value = "{name} takes no value";
  std::string bad_value = "{name}: '{value}' is not {what}";  // bad number, out of range, ...
};

// Where --help puts the options' help texts.
inline constexpr std::size_t kHelpColumn = 27;

class Table {
 public:
  Table(Wording wording, std::vector<Option> rows);

  // Applies `args` through the setters. `origins`, when given, holds for each argument where
  // it came from: "FILE:LINE" for one that a config file gave, empty for the command line. An
  // option from a file takes its value only from its own argument ("--port=80"), and an error
  // about it starts with its origin. Returns the first mistake; empty when there is none.
  std::string parse(const std::vector<std::string>& args,
                    const std::vector<std::string>& origins = {}) const;

  // Every row in order: "  -p, --port N           help", the help's further lines at
  // kHelpColumn, a label too long for its column on a line of its own.
  std::string help() const;

 private:
  std::string parse_one(const std::vector<std::string>& args,
                        const std::vector<std::string>& origins, std::size_t& i) const;
  const Option* find(const std::string& name) const;

  Wording wording_;
  std::vector<Option> rows_;
};

// A row of plain --help text: a heading, a paragraph.
Option text(std::string help);

Option flag(std::string name, bool& target, std::string help, char short_name = 0);

// A string; `what_if_empty` set: an empty value is refused as not being that.
Option string(std::string name, std::string value_name, std::string& target, std::string help,
              std::string what_if_empty = {}, char short_name = 0);

// Refused whenever it is given, with `refusal` as the whole text; not in --help.
Option refused(std::string name, std::string refusal);

// A row whose value `set` checks and takes.
Option custom(std::string name, std::string value_name, Setter set, std::string help,
              char short_name = 0);

// The type an option's value is stored as: T itself, or T in an optional<T>.
template <typename T>
struct Unwrap {
  using type = T;
};
template <typename T>
struct Unwrap<std::optional<T>> {
  using type = T;
};

// A whole number in [min, max] into `target` (an integer, or an optional of one).
template <typename T>
Option count(std::string name, std::string value_name, T& target, std::uint64_t min,
             std::uint64_t max, std::string what, std::string help, char short_name = 0) {
  return custom(
      std::move(name), std::move(value_name),
      [&target, min, max, what = std::move(what)](const std::string& value) {
        const auto number = parse_count(value, min, max);
        if (!number) return what;
        target = static_cast<typename Unwrap<T>::type>(*number);
        return std::string();
      },
      std::move(help), short_name);
}

// A finite decimal number in [min, max] into `target` (a double, or an optional of one).
template <typename T>
Option number(std::string name, std::string value_name, T& target, double min, double max,
              std::string what, std::string help, char short_name = 0) {
  return custom(
      std::move(name), std::move(value_name),
      [&target, min, max, what = std::move(what)](const std::string& value) {
        const auto number = parse_seconds(value, min, max);
        if (!number) return what;
        target = *number;
        return std::string();
      },
      std::move(help), short_name);
}

// One of the names in `choices`, each with the value it stands for.
template <typename T>
Option choice(std::string name, std::string value_name, T& target,
              std::vector<std::pair<std::string, T>> choices, std::string what, std::string help,
              char short_name = 0) {
  return custom(
      std::move(name), std::move(value_name),
      [&target, choices = std::move(choices), what = std::move(what)](const std::string& value) {
        for (const auto& [word, meaning] : choices) {
          if (word == value) {
            target = meaning;
            return std::string();
          }
        }
        return what;
      },
      std::move(help), short_name);
}

// Replaces each "--config FILE", "--config=FILE" (or "-c FILE" when `short_name` is 'c') in
// `args` by the options in FILE: one per line, its name without the leading dashes, then its
// value after blanks or '=' ("host 192.0.2.10", "tls"); blank lines and lines starting with
// '#' are skipped. Each line becomes one argument ("--host=192.0.2.10", "--tls"), and
// `origins` gets "FILE:LINE" for it (empty for the command line's own arguments). Options
// after the file on the command line override the file's. Returns false with `error` set.
bool expand_config_files(std::vector<std::string>& args, std::vector<std::string>& origins,
                         std::string& error, const std::string& name = "--config",
                         char short_name = 0);

}  // namespace wenvo::options
