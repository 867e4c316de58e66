// SPDX-License-Identifier: MIT
// Several wenvo-consume units' metrics files in one textfile directory, read by a real
// node_exporter: every series of every file is served, none is dropped as "collected before",
// and each names its device by serial and address.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_sim.h"
#include "exposition_parser.h"

namespace {

using ::testing::HasSubstr;
using wenvo::test::CommandResult;
using wenvo::test::DeviceSim;
using wenvo::test::Exposition;
using wenvo::test::parse_exposition;
using wenvo::test::run_command;
using wenvo::test::TempDir;

const std::string kConsume = WENVO_CONSUME_PATH;

// A file that can't be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The wenvo_ families of an exposition text, with their HELP and TYPE lines.
std::string wenvo_lines(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 can match only at the start of the line, so this is a prefix test. It
    // drops the series node_exporter adds about itself, which are in no unit's file.
    if (line.rfind("wenvo_", 0) == 0 || line.rfind("# HELP wenvo_", 0) == 0 ||
        line.rfind("# TYPE wenvo_", 0) == 0) {
      out += line + "\n";
    }
  }
  return out;
}

using Series = std::map<std::pair<std::string, std::map<std::string, std::string>>, double>;

// Keyed by name and complete label set, so the order of samples doesn't matter when two maps are
// compared. A series repeated within one text would collapse to its last value.
Series series_of(const Exposition& exposition) {
  Series out;
  for (const auto& sample : exposition.samples) out[{sample.name, sample.labels}] = sample.value;
  return out;
}

// A loopback port nobody listens on now.
int free_port() {
  // The port in the address stays 0, so the kernel picks a free one and getsockname tells which.
  // It is released again on return, so another process may take it before the caller does;
  // NodeExporter tries again for that reason.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(fd);
    return -1;
  }
  close(fd);
  return ntohs(address.sin_port);
}

#ifdef WENVO_NODE_EXPORTER
// node_exporter on a loopback port with only the textfile collector, reading `dir`.
class NodeExporter {
 public:
  // Returns with pid_ set once a scrape succeeds. After five failed attempts pid_ is -1 and up()
  // is false, so the caller must check up() before it scrapes.
  NodeExporter(const std::string& dir, const std::string& log) {
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
      port_ = free_port();
      const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
      const std::string textfiles = "--collector.textfile.directory=" + dir;
      const pid_t pid = fork();
      if (pid == 0) {
        // Opened for appending, so the output of failed attempts is kept as well; the tests print
        // this log when the exporter doesn't come up and search it for dropped series.
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(out, 1);
        dup2(out, 2);
        execl(WENVO_NODE_EXPORTER, WENVO_NODE_EXPORTER, listen.c_str(),
              "--collector.disable-defaults", "--collector.textfile", textfiles.c_str(),
              static_cast<char*>(nullptr));
        // Reached only if execl failed. _exit leaves without running the test process's exit
        // handlers or flushing its copied stdio buffers a second time.
        _exit(127);
      }
      pid_ = pid;
      // Up once it answers; a port taken meanwhile ends it, and another is tried.
      for (int i = 0; i < 100; ++i) {
        if (scrape().exit_code == 0) return;
        // Without WNOHANG this would wait for an exporter that is merely slow to start; with it,
        // only one that has already ended cuts the polling short.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      stop();
    }
  }
  ~NodeExporter() { stop(); }
  NodeExporter(const NodeExporter&) = delete;
  NodeExporter& operator=(const NodeExporter&) = delete;

  bool up() const { return pid_ > 0; }
  CommandResult scrape() const {
    // With -f curl exits non-zero on an HTTP error status too, so exit code 0 means the metrics
    // page itself was served, which the constructor's polling relies on.
    return run_command({"curl", "-sSf", "http://127.0.0.1:" + std::to_string(port_) + "/metrics"},
                       std::chrono::seconds(10));
  }

 private:
  void stop() {
    // Makes a second call harmless, as when the destructor runs after the constructor has already
    // given up.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};
#endif

TEST(MetricsExport, NodeExporterServesEverySeriesOfSeveralUnits) {
#ifndef WENVO_NODE_EXPORTER
  GTEST_SKIP() << "prometheus-node-exporter was not found at configure time";
#else
  const TempDir dir;
  // A directory of its own, so that the exporter's log, written one level up, isn't among the
  // files it collects.
  const std::string textfiles = dir.path() + "/textfile";
  ASSERT_EQ(mkdir(textfiles.c_str(), 0755), 0);
  DeviceSim a({"--rate", "20"});
  DeviceSim b({"--rate", "20"});
  // Units as a host would run them: two serials on one device address, the same serial on
  // two addresses, devices without a serial told apart by their address alone.
  const std::vector<std::pair<const DeviceSim*, std::string>> units = {
      {&a, "SN1"}, {&a, "SN2"}, {&b, "SN1"}, {&b, ""}, {&a, ""}};
  // Declared after the simulators on purpose to keep: a future from std::async waits for its task
  // when destroyed, so if an assertion leaves the test early, the runs end before the devices they
  // read from go away.
  std::vector<std::future<CommandResult>> runs;
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::vector<std::string> argv{kConsume,
                                  "--host",
                                  "127.0.0.1",
                                  "--port",
                                  std::to_string(units[i].first->port()),
                                  "--seconds",
                                  "1.5",
                                  "--metrics-interval",
                                  "0.2",
                                  "--metrics-file",
                                  textfiles + "/unit-" + std::to_string(i) + ".prom"};
    // Without a serial the option is left out altogether; the file is still expected to have a
    // serial label, an empty one.
    if (!units[i].second.empty()) {
      argv.push_back("--serial");
      argv.push_back(units[i].second);
    }
    // launch::async makes the units run side by side instead of one by one at get(). argv is
    // captured by value because it ends with this pass of the loop.
    runs.push_back(std::async(std::launch::async, [argv] { return run_command(argv); }));
  }
  Series expected;
  std::size_t file_series = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // get() returns after the process has ended, so the file read next is in its final state.
    const CommandResult r = runs[i].get();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Exposition file =
        parse_exposition(read_file(textfiles + "/unit-" + std::to_string(i) + ".prom"));
    ASSERT_EQ(file.error, "");
    const std::string port = std::to_string(units[i].first->port());
    EXPECT_GT(file.value("wenvo_frames_total",
                         {{"serial", units[i].second}, {"host", "127.0.0.1:" + port}}),
              0)
        << i;
    const Series own = series_of(file);
    file_series += own.size();
    // insert skips a series that is already there, while file_series counts it again. Two files of
    // 10 series with one in common would give 19 against 20, and the size check after the loop
    // would fail.
    expected.insert(own.begin(), own.end());
  }
  // Different identities: no two files share a series.
  ASSERT_EQ(expected.size(), file_series);

  const std::string log = dir.path() + "/node_exporter.log";
  // Started only after the runs are over: the files no longer change, so the served values can be
  // compared exactly.
  NodeExporter exporter(textfiles, log);
  ASSERT_TRUE(exporter.up()) << read_file(log);
  const CommandResult scraped = exporter.scrape();
  ASSERT_EQ(scraped.exit_code, 0) << scraped.err;
  // node_exporter sets this gauge to 1 when it can't read or parse a textfile.
  EXPECT_THAT(scraped.out, HasSubstr("node_textfile_scrape_error 0\n"));
  const Exposition served = parse_exposition(wenvo_lines(scraped.out));
  ASSERT_EQ(served.error, "") << wenvo_lines(scraped.out);
  // Map equality covers names, labels and values, so a missing series, an extra one and a changed
  // value all fail here.
  EXPECT_EQ(series_of(served), expected);
  EXPECT_THAT(read_file(log), ::testing::Not(HasSubstr("collected before")));
#endif
}

#ifdef WENVO_FLEET_PATH
// Two fleets on one host, as two units: the same serial behind two addresses, and one device
// in both inventories. Their files sit beside a wenvo-consume unit's in one directory, and
// node_exporter serves every series of all three.
TEST(MetricsExport, NodeExporterServesEverySeriesOfSeveralFleets) {
#ifndef WENVO_NODE_EXPORTER
  GTEST_SKIP() << "prometheus-node-exporter was not found at configure time";
#else
  const TempDir dir;
  const std::string textfiles = dir.path() + "/textfile";
  ASSERT_EQ(mkdir(textfiles.c_str(), 0755), 0);
  DeviceSim a({"--rate", "20"});
  DeviceSim b({"--rate", "20"});
  // Yields one inventory entry; entries are joined by plain concatenation, which is why the text
  // ends in a newline.
  const auto device = [](const std::string& serial, const DeviceSim& sim) {
    return "[[device]]\nserial = \"" + serial +
           "\"\nhost = \"127.0.0.1\"\nport = " + std::to_string(sim.port()) + "\n";
  };
  // The first fleet has the serial CAM on both addresses. The second repeats CAM on b, and its
  // GATE on a is also what the single unit below follows, so both devices of the second fleet are
  // read by another process too.
  const std::vector<std::string> inventories = {device("CAM", a) + device("CAM", b),
                                                device("CAM", b) + device("GATE", a)};
  std::vector<std::future<CommandResult>> runs;
  for (std::size_t i = 0; i < inventories.size(); ++i) {
    const std::string inventory =
        dir.write_file("site" + std::to_string(i) + ".toml", inventories[i]);
    // Captured by value, since inventory and i are gone or changed by the time the task runs.
    runs.push_back(std::async(std::launch::async, [inventory, textfiles, i] {
      return run_command({WENVO_FLEET_PATH, "--inventory", inventory, "--seconds", "1.5",
                          "--metrics-interval", "0.2", "--metrics-file",
                          textfiles + "/fleet-" + std::to_string(i) + ".prom"});
    }));
  }
  // Capturing by reference is enough here: a and textfiles are declared before runs, so they
  // outlive the task.
  runs.push_back(std::async(std::launch::async, [&] {
    return run_command({kConsume, "--host", "127.0.0.1", "--port", std::to_string(a.port()),
                        "--serial", "GATE", "--seconds", "1.5", "--metrics-interval", "0.2",
                        "--metrics-file", textfiles + "/unit.prom"});
  }));
  Series expected;
  std::size_t file_series = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const CommandResult r = runs[i].get();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The unit was pushed last, so the index past the inventories is its file.
    const std::string name = i < inventories.size() ? "fleet-" + std::to_string(i) : "unit";
    const Exposition file = parse_exposition(read_file(textfiles + "/" + name + ".prom"));
    ASSERT_EQ(file.error, "") << name;
    const Series own = series_of(file);
    file_series += own.size();
    expected.insert(own.begin(), own.end());
  }
  // The repeated serial is told apart by its address in the fleet's device label.
  const Exposition first = parse_exposition(read_file(textfiles + "/fleet-0.prom"));
  // The device label takes the form serial@host:port here because CAM occurs twice in this
  // inventory; the serial label stays plain.
  EXPECT_GT(
      first.value("wenvo_frames_total", {{"device", "CAM@127.0.0.1:" + std::to_string(a.port())},
                                         {"serial", "CAM"},
                                         {"host", "127.0.0.1:" + std::to_string(a.port())}}),
      0);
  const std::string log = dir.path() + "/node_exporter.log";
  NodeExporter exporter(textfiles, log);
  ASSERT_TRUE(exporter.up()) << read_file(log);
  const CommandResult scraped = exporter.scrape();
  ASSERT_EQ(scraped.exit_code, 0) << scraped.err;
  EXPECT_THAT(scraped.out, HasSubstr("node_textfile_scrape_error 0\n"));
  const Exposition served = parse_exposition(wenvo_lines(scraped.out));
  ASSERT_EQ(served.error, "") << wenvo_lines(scraped.out);
  EXPECT_EQ(series_of(served), expected);
  EXPECT_EQ(expected.size(), file_series) << "two files share a series";
  EXPECT_THAT(read_file(log), ::testing::Not(HasSubstr("collected before")));
#endif
}
#endif

}  // namespace
