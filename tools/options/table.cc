// SPDX-License-Identifier: MIT
#include "table.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "safe_file.h"

namespace wenvo::options {
namespace {

// `text` with {name}, {value} and {what} replaced, in one pass: a value holding "{what}"
// stays as it is.
std::string fill(const std::string& text, const std::string& name, const std::string& value = {},
                 const std::string& what = {}) {
  // The table points at the arguments instead of copying them. A key whose argument was left out
  // is replaced by nothing.
  const std::pair<const char*, const std::string*> keys[] = {
      {"{name}", &name}, {"{value}", &value}, {"{what}", &what}};
  std::string out;
  // Moves on by one character or by a whole key. What was put into `out` is never searched again,
  // which keeps braces in a value untouched.
  for (std::size_t i = 0; i < text.size();) {
    const auto key = std::find_if(std::begin(keys), std::end(keys), [&](const auto& k) {
      // Near the end of the text compare sees only the characters that are left, so a cut-off key
      // such as "{na" is copied as plain text.
      return text.compare(i, std::strlen(k.first), k.first) == 0;
    });
    if (key == std::end(keys)) {
      out += text[i++];
    } else {
      out += *key->second;
      i += std::strlen(key->first);
    }
  }
  return out;
}

// "-p, --port N" or "--port N".
std::string label(const Option& option) {
  std::string text;
  if (option.short_name != 0) text = std::string("-") + option.short_name + ", ";
  text += option.name;
  if (!option.value_name.empty()) text += " " + option.value_name;
  return text;
}

}  // namespace

Table::Table(Wording wording, std::vector<Option> rows)
    : wording_(std::move(wording)), rows_(std::move(rows)) {}

// The pointer leads into rows_ and lives no longer than the table. If two rows share a name, the
// first one wins.
const Option* Table::find(const std::string& name) const {
  const auto row = std::find_if(rows_.begin(), rows_.end(), [&](const Option& option) {
    // Rows of help text have no name; without this check an empty argument would match them.
    if (option.name.empty()) return false;
    // A short name matches only an argument of exactly two characters, so "-pv" is not split into
    // two flags but ends up as an unknown option.
    return name == option.name || (option.short_name != 0 && name.size() == 2 && name[0] == '-' &&
                                   name[1] == option.short_name);
  });
  return row == rows_.end() ? nullptr : &*row;
}

std::string Table::parse(const std::vector<std::string>& args,
                         const std::vector<std::string>& origins) const {
  for (std::size_t i = 0; i < args.size(); ++i) {
    // parse_one moves `i` on when it takes the next argument as a value, so the position of the
    // name is kept to look up the origin.
    const std::size_t at = i;
    std::string error = parse_one(args, origins, i);
    // Options are applied as they are read: when a later one is wrong, the targets of the earlier
    // ones stay set.
    if (error.empty()) continue;
    // `origins` may be empty or shorter than `args`; arguments beyond its end count as coming from
    // the command line.
    if (at < origins.size() && !origins[at].empty()) error = origins[at] + ": " + error;
    return error;
  }
  return {};
}

// Handles the argument at `i` and leaves `i` on the last one it used, so that the loop in parse
// steps on to the next option.
std::string Table::parse_one(const std::vector<std::string>& args,
                             const std::vector<std::string>& origins, std::size_t& i) const {
  std::string name = args[i];
  std::optional<std::string> inline_value;
  // Only long names are split, and at the first '=': "--host=a=b" gives the value "a=b", while
  // "-p=80" stays whole and is unknown.
  if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
    inline_value = name.substr(eq + 1);
    name.resize(eq);
  }
  const Option* const option = find(name);
  if (!option) return fill(name.rfind('-', 0) == 0 ? wording_.unknown : wording_.unexpected, name);
  // Checked before anything about values, so the refusal text comes out the same with or without
  // one and never repeats the value.
  if (!option->refusal.empty()) return option->refusal;
  if (option->value_name.empty()) {
    if (inline_value) return fill(wording_.takes_no_value, name);
    return option->set({});
  }
  // A config line carries its value in its own argument: a name alone there must not take
  // the next argument, which comes from another line or the command line.
  const bool from_file = i < origins.size() && !origins[i].empty();
  // An empty value after '=' still counts as given: "--host=" reaches the setter with an empty
  // string instead of asking for a value.
  if (!inline_value) {
    if (from_file || i + 1 == args.size()) return fill(wording_.needs_value, name);
    // The next argument is taken whatever it looks like, so that "--delay -1" is judged as a
    // number and not as an option.
    inline_value = args[++i];
  }
  const std::string what = option->set(*inline_value);
  return what.empty() ? what : fill(wording_.bad_value, name, *inline_value, what);
}

std::string Table::help() const {
  std::string out;
  for (const Option& option : rows_) {
    // Refused options, and those listed by a row of text, get no row of their own.
    if (!option.refusal.empty() || (!option.name.empty() && option.help.empty())) continue;
    if (option.name.empty()) {
      out += option.help;
      continue;
    }
    const std::string indent(kHelpColumn, ' ');
    std::string row = "  " + label(option);
    // "  -p, --port N" has 14 characters and gets 13 blanks to reach column 27. A label of 27 or
    // more is followed by a line break, so at least one blank always parts a label from help on
    // the same line.
    row += row.size() < kHelpColumn ? std::string(kHelpColumn - row.size(), ' ') : "\n" + indent;
    // The help's own line breaks continue at the column.
    for (const char c : option.help) {
      row += c;
      if (c == '\n') row += indent;
    }
    out += row + "\n";
  }
  return out;
}

// Has no setter and needs none, since find passes over rows without a name.
Option text(std::string help) {
  Option row;
  row.help = std::move(help);
  return row;
}

// The empty value name is what makes parse_one treat the row as a flag. `target` is captured by
// reference and has to outlive the table that holds the row.
Option flag(std::string name, bool& target, std::string help, char short_name) {
  return custom(
      std::move(name), {},
      [&target](const std::string&) {
        target = true;
        return std::string();
      },
      std::move(help), short_name);
}

Option string(std::string name, std::string value_name, std::string& target, std::string help,
              std::string what_if_empty, char short_name) {
  return custom(
      std::move(name), std::move(value_name),
      [&target, what = std::move(what_if_empty)](const std::string& value) {
        // Returns before the assignment, so a refused empty value leaves the target as it was.
        // With no `what`, an empty string is a value like any other.
        if (value.empty() && !what.empty()) return what;
        target = value;
        return std::string();
      },
      std::move(help), short_name);
}

// The setter stays empty: parse_one returns the refusal before it would call it, and help leaves
// the row out.
Option refused(std::string name, std::string refusal) {
  Option row;
  row.name = std::move(name);
  row.refusal = std::move(refusal);
  return row;
}

Option custom(std::string name, std::string value_name, Setter set, std::string help,
              char short_name) {
  Option row;
  row.name = std::move(name);
  row.short_name = short_name;
  row.value_name = std::move(value_name);
  row.set = std::move(set);
  row.help = std::move(help);
  return row;
}

namespace {

// One file's lines as arguments; false with `error` set.
bool read_config_file(const std::string& path, std::vector<std::string>& args,
                      std::vector<std::string>& origins, const std::string& nest_name,
                      std::string& error) {
  std::string text;
  if (!files::read_regular_file(path, files::kConfigLimit, text, error)) return false;
  std::istringstream in(text);
  // The carriage return is among the blanks, so files with CRLF line ends read the same.
  static constexpr char kBlanks[] = " \t\r";
  std::string line;
  // Skipped lines are counted too, so the number in an origin is the line's place in the file.
  for (int number = 1; std::getline(in, line); ++number) {
    const std::size_t first = line.find_first_not_of(kBlanks);
    if (first == std::string::npos || line[first] == '#') continue;
    line.erase(0, first);
    line.erase(line.find_last_not_of(kBlanks) + 1);
    const std::size_t end_of_name = line.find_first_of(" \t=");
    const std::string name = line.substr(0, end_of_name);
    const std::string where = path + ":" + std::to_string(number);
    // With nothing but dashes the search finds no end; std::min then makes the quoted name empty,
    // where substr would throw for a start past the end.
    if (name.rfind('-', 0) == 0) {
      error = where + ": write '" +
              name.substr(std::min(name.find_first_not_of('-'), name.size())) +
              "' without the dashes";
      return false;
    }
    // `nest_name` comes without its dashes, as names are written in the file.
    if (name == nest_name) {
      error = where + ": config files cannot nest";
      return false;
    }
    // One origin for the one argument that each branch below adds, which keeps both lists in step.
    origins.push_back(where);
    if (end_of_name == std::string::npos) {
      args.push_back("--" + name);
      continue;
    }
    // For "port = 80" the name ends at 4, the '=' is found at 5 and the value starts at 7, giving
    // "--port=80". Only one '=' is skipped, so a second one belongs to the value.
    std::size_t value_start = line.find_first_not_of(" \t", end_of_name);
    if (value_start != std::string::npos && line[value_start] == '=') {
      value_start = line.find_first_not_of(" \t", value_start + 1);
    }
    // Name and value go into one argument, blanks inside the value included. A line that ends in
    // '=' gives "--name=", an empty value and not a missing one.
    args.push_back("--" + name + "=" +
                   (value_start == std::string::npos ? "" : line.substr(value_start)));
  }
  if (in.bad()) {
    error = "cannot read " + path;
    return false;
  }
  return true;
}

}  // namespace

bool expand_config_files(std::vector<std::string>& args, std::vector<std::string>& origins,
                         std::string& error, const std::string& name, char short_name) {
  // Empty when there is no short name; the check on it below keeps an empty argument from being
  // taken for the option.
  const std::string short_form = short_name ? std::string("-") + short_name : std::string();
  std::vector<std::string> expanded;
  std::vector<std::string> expanded_origins;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string path;
    if (args[i] == name || (!short_form.empty() && args[i] == short_form)) {
      if (i + 1 == args.size()) {
        error = args[i] + " needs a value";
        return false;
      }
      path = args[++i];
    } else if (args[i].rfind(name + "=", 0) == 0) {
      path = args[i].substr(name.size() + 1);
    } else {
      expanded.push_back(args[i]);
      expanded_origins.emplace_back();
      continue;
    }
    // The file's options go in where the option stood, so the order of the command line decides
    // which value comes last. substr(2) takes off the two dashes, so `name` has to start with
    // them.
    if (!read_config_file(path, expanded, expanded_origins, name.substr(2), error)) return false;
  }
  // The caller's lists are replaced only once every file has been read; on an error both are as
  // they were.
  args = std::move(expanded);
  origins = std::move(expanded_origins);
  return true;
}

}  // namespace wenvo::options
