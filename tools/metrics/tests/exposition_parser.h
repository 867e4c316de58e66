// SPDX-License-Identifier: MIT
// A strict reader of the Prometheus text exposition format (version 0.0.4), for tests: it
// checks the grammar and the family rules a scraper relies on, and returns the samples.
#pragma once

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace wenvo::test {

// Parses exposition text one line at a time and stops at the first violation. HELP and TYPE lines
// fill two maps keyed by family, while each other non-comment line is split into name, labels and
// value and becomes one sample. Across lines the parser remembers which family is being read,
// which ones have ended and which name and label pairs were seen, and so catches scattered
// families and repeated series. Callers look at `error` first, because the samples read before a
// violation stay in the result.
struct MetricSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct Exposition {
  std::vector<MetricSample> samples;
  std::map<std::string, std::string> types;  // family name -> counter, gauge, ...
  std::map<std::string, std::string> help;
  std::string error;  // "line N: ..." for the first violation; empty when valid

  // The value of the sample `name` with exactly `labels`; NaN when there is none.
  double value(const std::string& name,
               const std::map<std::string, std::string>& labels = {}) const {
    // The whole label map must match, so a lookup without labels finds only an unlabelled sample.
    for (const MetricSample& s : samples) {
      if (s.name == name && s.labels == labels) return s.value;
    }
    return std::nan("");
  }
};

inline Exposition parse_exposition(const std::string& text) {
  Exposition out;
  std::size_t number = 0;
  std::size_t pos = 0;
  std::string family;              // of the samples being read
  std::set<std::string> finished;  // families whose samples have ended
  std::set<std::pair<std::string, std::map<std::string, std::string>>> seen;
  // Returns a copy of `out` as filled so far, with `number` as the line at fault.
  const auto fail = [&](const std::string& why) {
    out.error = "line " + std::to_string(number) + ": " + why;
    return out;
  };
  // A colon is allowed in metric names but not in label names. The casts matter because the
  // <cctype> functions are undefined for negative char values.
  const auto is_name = [](const std::string& s, bool colon) {
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    for (const char c : s) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && !(colon && c == ':')) {
        return false;
      }
    }
    return true;
  };
  // This check guarantees that the search for a line feed in the loop below succeeds. Empty text
  // passes and gives no samples.
  if (!text.empty() && text.back() != '\n') {
    number = 1;
    return fail("the text does not end with a line feed");
  }
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    if (line.empty()) continue;
    if (line[0] == '#') {
      // Any other line starting with # is a plain comment and is skipped.
      if (line.rfind("# HELP ", 0) != 0 && line.rfind("# TYPE ", 0) != 0) continue;
      // Both prefixes are seven characters long: "# HELP up Is it up" leaves the name up and the
      // argument "Is it up".
      const std::string rest = line.substr(7);
      const std::size_t blank = rest.find(' ');
      const std::string name = rest.substr(0, blank);
      const std::string arg = blank == std::string::npos ? "" : rest.substr(blank + 1);
      if (!is_name(name, true)) return fail("bad metric name '" + name + "'");
      if (line[2] == 'H') {
        if (out.help.count(name)) return fail("second HELP for " + name);
        out.help[name] = arg;
        continue;
      }
      static const std::set<std::string> kTypes = {"counter", "gauge", "histogram", "summary",
                                                   "untyped"};
      if (!kTypes.count(arg)) return fail("unknown type '" + arg + "'");
      if (out.types.count(name)) return fail("second TYPE for " + name);
      // Catches a TYPE line that comes too late, after samples of that name.
      for (const MetricSample& s : out.samples) {
        if (s.name == name) return fail("TYPE for " + name + " after its samples");
      }
      out.types[name] = arg;
      continue;
    }
    MetricSample sample;
    std::size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
    sample.name = line.substr(0, i);
    if (!is_name(sample.name, true)) return fail("bad metric name '" + sample.name + "'");
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        std::size_t eq = line.find('=', i);
        if (eq == std::string::npos) return fail("label without '='");
        const std::string label = line.substr(i, eq - i);
        if (!is_name(label, false)) return fail("bad label name '" + label + "'");
        if (eq + 1 >= line.size() || line[eq + 1] != '"') return fail("label value not quoted");
        std::string value;
        std::size_t j = eq + 2;
        // A backslash uses up the next character as well, so an escaped quote does not end the
        // value: a\"b is read as a"b.
        for (; j < line.size() && line[j] != '"'; ++j) {
          if (line[j] != '\\') {
            value.push_back(line[j]);
            continue;
          }
          // Steps onto the escaped character, and must check for the end before that character is
          // read.
          if (++j == line.size()) return fail("escape at the end of the line");
          if (line[j] == 'n') {
            value.push_back('\n');
          } else if (line[j] == '\\' || line[j] == '"') {
            value.push_back(line[j]);
          } else {
            return fail(std::string("unknown escape \\") + line[j]);
          }
        }
        if (j == line.size()) return fail("unterminated label value");
        if (!sample.labels.emplace(label, value).second) return fail("label " + label + " twice");
        i = j + 1;
        // The comma is stepped over before the loop looks for the brace, so {a="1",} is accepted.
        if (i < line.size() && line[i] == ',') ++i;
      }
      if (i == line.size()) return fail("unterminated label set");
      ++i;
    }
    if (i >= line.size() || line[i] != ' ') return fail("no blank before the value");
    // The value runs to the next blank or to the end of the line; without a second blank the
    // length is huge and substr() cuts it at the end. Text after a second blank is not read.
    const std::string value_text = line.substr(i + 1, line.find(' ', i + 1) - i - 1);
    if (value_text == "NaN" || value_text == "+Inf" || value_text == "-Inf") {
      sample.value = value_text == "NaN"    ? std::nan("")
                     : value_text[0] == '-' ? -HUGE_VAL
                                            : HUGE_VAL;
    } else {
      char* stop = nullptr;
      sample.value = std::strtod(value_text.c_str(), &stop);
      // strtod() must have used up the whole text, so 1x is refused. Empty text needs its own
      // test, because there too `stop` points at the terminator.
      if (value_text.empty() || *stop != '\0') return fail("bad value '" + value_text + "'");
    }
    // A family's samples come together, after its TYPE line.
    if (sample.name != family) {
      // With samples in the order a, b, a, the change to b puts a in `finished`, and the second a
      // fails here.
      if (finished.count(sample.name)) return fail(sample.name + " samples are not together");
      if (!family.empty()) finished.insert(family);
      family = sample.name;
    }
    // The labels are compared as a sorted map, so the same labels in another order still count as
    // a repeat.
    if (!seen.emplace(sample.name, sample.labels).second) {
      return fail("sample " + sample.name + " repeated with the same labels");
    }
    out.samples.push_back(std::move(sample));
  }
  return out;
}

}  // namespace wenvo::test
