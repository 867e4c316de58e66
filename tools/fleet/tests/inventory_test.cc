// SPDX-License-Identifier: MIT
// The inventory, the credential files it names, the fleet's retry schedule and its options.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "credential.h"
#include "device_runner.h"
#include "device_sim.h"
#include "fleet_options.h"
#include "inventory.h"
#include "loop_thread.h"
#include "nats_test_support.h"

namespace wenvo::fleet {
namespace {

using test::TempDir;
using namespace std::chrono_literals;

// Inventory tests go through real files: a test passes TOML text to load(), which writes it to the
// fixture's directory and parses it from there. Tests can put password files in the same directory
// first and name them in the text.
class InventoryTest : public ::testing::Test {
 protected:
  // Uses the same file name on each call, so one test should finish with an inventory's file
  // before loading the next. `credentials` is the directory in which a device's `credential` name
  // is looked up; left null, such a device is refused.
  Inventory load(const std::string& text, const char* credentials = nullptr) {
    path_ = dir_.write_file("devices.toml", text);
    return load_inventory(path_, credentials);
  }
  TempDir dir_{"wenvo-inventory"};
  // Set by load(). Expected origins and error prefixes are built from it, since both begin with
  // the inventory's path.
  std::string path_;
};

// Device A1 leaves out what [defaults] gives, and B2 overrides most of it, so one load shows both
// the inheriting and the overriding path. The two also take their passwords by different routes: a
// file path and a name in the credentials directory.
TEST_F(InventoryTest, DefaultsFillWhatDevicesLeaveOut) {
  // The CRLF and the second line are there on purpose: the password must come out as the first
  // line alone, without its carriage return.
  const std::string password = dir_.write_file("pw", "s3cret\r\nsecond line\n");
  chmod(password.c_str(), 0600);
  // Found by B2's `credential = "cam"`, because load() below gets this same directory as its
  // credentials directory.
  dir_.write_file("cam", "from-systemd\n");
  const Inventory inventory = load(
      "[defaults]\n"
      "user = \"viewer\"\n"
      "tls = true\n"
      "frame-timeout = 2.5\n"
      "final-kinds = [\"tls\", \"connect\"]\n"
      "\n"
      "[[device]]\n"
      "serial = \"A1\"\n"
      "host = \"192.0.2.1\"\n"
      "password-file = \"" +
          password +
          "\"\n"
          "\n"
          "[[device]]\n"
          "serial = \"B2\"\n"
          "host = \"::1\"\n"
          "port = 8443\n"
          "user = \"other\"\n"
          "credential = \"cam\"\n"
          "frame-timeout = 0\n"
          "final-statuses = [401]\n",
      dir_.path().c_str());
  ASSERT_TRUE(inventory.ok()) << inventory.error;
  ASSERT_EQ(inventory.devices.size(), 2u);
  const DeviceConfig& a = inventory.devices[0];
  EXPECT_EQ(a.port, 443);  // TLS from [defaults] picks the port
  EXPECT_EQ(a.user, "viewer");
  EXPECT_EQ(a.password, "s3cret");
  EXPECT_EQ(a.settings.frame_timeout, 2.5);
  EXPECT_EQ(a.settings.final_kinds,
            (std::vector<FailureKind>{FailureKind::kTls, FailureKind::kConnect}));
  EXPECT_EQ(a.origin, path_ + ":7");
  EXPECT_EQ(a.name, "A1");
  const DeviceConfig& b = inventory.devices[1];
  EXPECT_EQ(b.port, 8443);
  EXPECT_EQ(b.user, "other");
  EXPECT_EQ(b.password, "from-systemd");
  // An explicit 0 is a value of its own: it must replace the default of 2.5, not count as left
  // out.
  EXPECT_EQ(b.settings.frame_timeout, 0.0);
  EXPECT_EQ(b.settings.final_statuses, std::vector<int>{401});
  // The IPv6 host is put in brackets in the key; without them the colon before the port could not
  // be told from those of the address.
  EXPECT_EQ(b.key, "B2@[::1]:8443");
  EXPECT_NE(a.fingerprint(), b.fingerprint());
}

TEST_F(InventoryTest, RepeatedSerialsAreNamedWithTheirAddress) {
  // Two devices share serial S, so both get the long name, with port 80 as neither sets a port or
  // TLS. T shares its address with the second S but keeps its short name: only a repeated serial
  // matters, not a repeated host.
  const Inventory inventory = load(
      "[[device]]\nserial = \"S\"\nhost = \"10.0.0.1\"\n"
      "[[device]]\nserial = \"S\"\nhost = \"10.0.0.2\"\n"
      "[[device]]\nserial = \"T\"\nhost = \"10.0.0.2\"\n");
  ASSERT_TRUE(inventory.ok()) << inventory.error;
  EXPECT_EQ(inventory.devices[0].name, "S@10.0.0.1:80");
  EXPECT_EQ(inventory.devices[1].name, "S@10.0.0.2:80");
  EXPECT_EQ(inventory.devices[2].name, "T");
}

TEST_F(InventoryTest, AnEmptyInventoryHasNoDevices) {
  // A file holding just a comment is valid: no devices is a result, not an error.
  const Inventory inventory = load("# nothing yet\n");
  ASSERT_TRUE(inventory.ok()) << inventory.error;
  EXPECT_TRUE(inventory.devices.empty());
}

// One refused inventory: the text to load, and the place and message the error must give.
struct BadInventory {
  const char* name;
  std::string text;
  int line;           // where the error points; 0: no line
  const char* error;  // part of the message
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace.
// Without it a failing case would be printed as raw bytes instead of by its name.
void PrintTo(const BadInventory& c, std::ostream* os) { *os << c.name; }

// Adds GetParam() to the inventory fixture. WithParamInterface is used, not TestWithParam, because
// InventoryTest already derives from testing::Test and a second copy of that base would be
// ambiguous.
class BadInventoryTest : public InventoryTest,
                         public ::testing::WithParamInterface<BadInventory> {};

// Every error names the file and, where there is one, the line to look at.
TEST_P(BadInventoryTest, IsRefusedAtItsLine) {
  const BadInventory& c = GetParam();
  const Inventory inventory = load(c.text);
  ASSERT_FALSE(inventory.ok());
  const std::string where = path_ + (c.line > 0 ? ":" + std::to_string(c.line) + ": " : ": ");
  // rfind with position 0 can match only at the start, so the place must open the message, not
  // merely occur in it.
  EXPECT_EQ(inventory.error.rfind(where, 0), 0u) << inventory.error;
  EXPECT_NE(inventory.error.find(c.error), std::string::npos) << inventory.error;
}

const char kDevice[] = "[[device]]\nserial = \"A\"\nhost = \"h\"\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, BadInventoryTest,
    ::testing::Values(
        BadInventory{"Syntax", std::string(kDevice) + "port = = 1\n", 4, ""},
        BadInventory{"UnknownKey", std::string(kDevice) + "frame-timeuot = 3\n", 4,
                     "unknown key 'frame-timeuot'"},
        BadInventory{"UnknownTable", "[device]\nhost = \"h\"\n", 1, "unknown key 'device'"},
        BadInventory{"HostInDefaults", "[defaults]\nhost = \"h\"\n", 2, "in [defaults]"},
        BadInventory{"NoHost", "[[device]]\nserial = \"A\"\n", 1, "needs a host"},
        BadInventory{"NoSerial", "\n[[device]]\nhost = \"h\"\n", 2, "needs a serial"},
        BadInventory{"PortOutOfRange", std::string(kDevice) + "port = 70000\n", 4,
                     "port wants a whole number (1 to 65535)"},
        BadInventory{"WrongType", std::string(kDevice) + "tls = \"yes\"\n", 4,
                     "tls wants true or false"},
        BadInventory{"UnknownKind", std::string(kDevice) + "final-kinds = [\"tsl\"]\n", 4,
                     "final-kinds wants a list of failure kinds"},
        BadInventory{"StatusOutOfRange", std::string(kDevice) + "final-statuses = [401, 99]\n", 4,
                     "HTTP statuses"},
        BadInventory{
            "TwoCredentials",
            std::string(kDevice) + "user = \"u\"\npassword-file = \"/x\"\ncredential = \"c\"\n", 1,
            "exclude each other"},
        BadInventory{"CredentialWithoutUser", std::string(kDevice) + "password-file = \"/x\"\n", 1,
                     "needs a user"},
        BadInventory{"CredentialWithoutDirectory",
                     std::string(kDevice) + "user = \"u\"\ncredential = \"c\"\n", 1,
                     "$CREDENTIALS_DIRECTORY"},
        BadInventory{"MissingPasswordFile",
                     std::string(kDevice) + "user = \"u\"\npassword-file = \"/nonexistent/pw\"\n",
                     1, "cannot open /nonexistent/pw"},
        // The library's own checks, at the device's line.
        BadInventory{"SerialWithABlank", "[[device]]\nserial = \"A B\"\nhost = \"h\"\n", 1,
                     "serial"},
        BadInventory{"JitterOutOfRange", std::string(kDevice) + "reconnect-jitter = 2\n", 4,
                     "reconnect-jitter wants a fraction"},
        BadInventory{"FlapWindowZero", std::string(kDevice) + "flap-window = 0\n", 4,
                     "flap-window wants a number of seconds (1 to 1000000)"},
        BadInventory{"Duplicate", std::string(kDevice) + "\n" + kDevice, 5,
                     "is listed already at"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero never reaches an
// end, so the loader has to check the file's type before it reads.
TEST_F(InventoryTest, AFileThatIsNoInventoryIsRefusedWithoutHanging) {
  const std::string fifo = dir_.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const Inventory from_fifo = load_inventory(fifo, nullptr);
  EXPECT_EQ(from_fifo.error, "cannot open " + fifo + ": it is a FIFO, not a regular file");
  EXPECT_NE(load_inventory("/dev/zero", nullptr).error.find("not a regular file"),
            std::string::npos);
}

// ---- Credential files --------------------------------------------------------------------

struct BadCredential {
  const char* name;
  const char* error;  // part of the message
};
void PrintTo(const BadCredential& c, std::ostream* os) { *os << c.name; }

class BadCredentialTest : public ::testing::TestWithParam<BadCredential> {
 protected:
  // Makes the file of each case in `dir_`; returns its path.
  std::string make(const std::string& name) {
    const std::string path = dir_.path() + "/" + name;
    if (name == "Symlink") {
      // The target is a good password file, so the link is the only reason for a refusal.
      const std::string target = dir_.write_file("target", "pw\n");
      EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0);
    } else if (name == "Fifo") {
      EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else if (name == "Directory") {
      EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
    } else if (name == "TooLarge") {
      // One byte over the limit, the smallest size that has to be refused.
      dir_.write_file(name, std::string(kMaxCredentialSize + 1, 'x'));
    } else if (name == "EmptyFirstLine") {
      // A second line with text shows that the reader does not go on to look for a password
      // further down.
      dir_.write_file(name, "\nsecond\n");
    } else if (name == "DevZero") {
      // An existing device is used in place of a file in `dir_`.
      return "/dev/zero";
    }
    return path;
  }
  TempDir dir_{"wenvo-credential"};
};

// Each is refused at once: no link followed, no blocking open, no endless read.
TEST_P(BadCredentialTest, IsRefused) {
  const std::string path = make(GetParam().name);
  const auto start = std::chrono::steady_clock::now();
  const CredentialRead read = read_credential_file(path);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(read.ok());
  // A failed read must not hand back part of a password along with its error.
  EXPECT_TRUE(read.password.empty());
  // The path must be in the message, so that whoever reads it knows which of many credential files
  // to look at.
  EXPECT_NE(read.error.find(path), std::string::npos) << read.error;
  EXPECT_NE(read.error.find(GetParam().error), std::string::npos) << read.error;
}

INSTANTIATE_TEST_SUITE_P(Cases, BadCredentialTest,
                         ::testing::Values(BadCredential{"Symlink", "is a symbolic link"},
                                           BadCredential{"Fifo", "not a regular file"},
                                           BadCredential{"Directory", "not a regular file"},
                                           BadCredential{"DevZero", "not a regular file"},
                                           BadCredential{"TooLarge", "holds more than 4096 bytes"},
                                           BadCredential{"EmptyFirstLine", "first line is empty"},
                                           BadCredential{"Missing", "cannot open"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The name is joined to the directory with a slash, so it has to be a single path component: one
// with a slash or a dot entry could lead outside the directory.
TEST(CredentialPath, WantsAPlainNameUnderTheDirectory) {
  std::string path;
  EXPECT_TRUE(credential_path("cam1", "/run/credentials/x", path).ok());
  EXPECT_EQ(path, "/run/credentials/x/cam1");
  for (const char* bad : {"", ".", "..", "../etc/shadow", "a/b"}) {
    EXPECT_FALSE(credential_path(bad, "/run/credentials/x", path).ok()) << bad;
  }
  // A null directory is what getenv returns for an unset variable; the call must report an error
  // instead of building a path.
  EXPECT_FALSE(credential_path("cam1", nullptr, path).ok());
  EXPECT_FALSE(credential_path("cam1", "", path).ok());
}

// ---- The fleet's own schedule ------------------------------------------------------------

TEST(RetryWait, DoublesUpToItsCapLessUpToHalf) {
  EXPECT_DOUBLE_EQ(DeviceRunner::retry_wait(5, 300, 1, 0), 5);
  EXPECT_DOUBLE_EQ(DeviceRunner::retry_wait(5, 300, 2, 0), 10);
  EXPECT_DOUBLE_EQ(DeviceRunner::retry_wait(5, 300, 6, 0), 160);
  EXPECT_DOUBLE_EQ(DeviceRunner::retry_wait(5, 300, 7, 0), 300);
  EXPECT_DOUBLE_EQ(DeviceRunner::retry_wait(5, 300, 4'000'000'000U, 0), 300);  // no overflow
  EXPECT_DOUBLE_EQ(DeviceRunner::retry_wait(5, 300, 7, 0.5), 225);
  // Even a fraction just under 1 leaves more than half of the capped wait, so retries are spread
  // out but never come close to immediate.
  EXPECT_GT(DeviceRunner::retry_wait(5, 300, 7, 0.999999), 150);
}

// ---- Options -----------------------------------------------------------------------------

TEST(FleetOptions, RefuseAPasswordAndWhatDoesNotFit) {
  // Each case pairs a command line with a part of the message it must produce. A password is
  // refused in both spellings, as a separate value and after an equals sign, since other users of
  // the machine can often see a process's arguments.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--inventory", "f", "--password", "x"}, "--password: no password on the command line"},
      {{"--inventory", "f", "--password=x"}, "--password: no password on the command line"},
      {{"--device-list", "f"}, "replaced by --inventory"},
      {{"--inventory", "f", "--bogus"}, "unknown option '--bogus'"},
      {{"--inventory"}, "--inventory needs a value"},
      {{"--inventory", "f", "--threads", "0"}, "--threads: '0' is not a number of threads"},
      {{"--inventory", "f", "--host", "h", "--port", "1", "--devices", "2"}, "exclude each other"},
      {{"--host", "h", "--devices", "2"}, "go together"},
      {{}, "--inventory FILE is required"},
      {{"--host", "h", "--port", "1", "--devices", "2", "--flood-limit", "100001"},
       "--flood-limit: '100001' is not a frame count"},
      // The group's settings mean nothing without a group, its default TTL given included.
      {{"--inventory", "f", "--lease-ttl", "6"},
       "--lease-ttl, --group-replicas and --host-id go with --group"},
      {{"--inventory", "f", "--group-replicas", "3"}, "go with --group"},
      {{"--inventory", "f", "--host-id", "a"}, "go with --group"},
      {{"--inventory", "f", "--group", "g", "--lease-ttl", "6"}, "--group needs --publish URL"},
      {{"--inventory", "f", "--group", "g", "--publish", "nats://n", "--lease-ttl", "0.5"},
       "--lease-ttl: '0.5' is not a number of seconds (1 to 3600)"},
  };
  for (const auto& [args, error] : cases) {
    const ParsedFleetOptions parsed = parse_fleet_options(args);
    EXPECT_NE(parsed.error.find(error), std::string::npos) << parsed.error;
  }
  // Covers both spellings of an option with a value, and shows that 0 is accepted for --seconds.
  const ParsedFleetOptions good = parse_fleet_options(
      {"--inventory", "f", "--shard", "1/3", "--record-dir=/r", "--seconds", "0"});
  ASSERT_TRUE(good.ok()) << good.error;
  EXPECT_EQ(good.options.publish.shard->index, 1u);
  EXPECT_EQ(good.options.record_dir, "/r");
  // A load test's devices take the flood limit given, and the library's without one.
  for (const auto& [args, limit] :
       std::vector<std::pair<std::vector<std::string>, std::optional<std::size_t>>>{
           {{"--host", "h", "--port", "1", "--devices", "2", "--flood-limit", "40"}, 40},
           {{"--host", "h", "--port", "1", "--devices", "2", "--flood-limit", "0"}, 0},
           {{"--host", "h", "--port", "1", "--devices", "2"}, std::nullopt}}) {
    const ParsedFleetOptions load = parse_fleet_options(args);
    ASSERT_TRUE(load.ok()) << load.error;
    // The limit is compared as an optional: a given 0 must reach each device as 0, distinct from
    // no value, which leaves the choice to the library.
    for (const DeviceConfig& device : synthetic_devices(load.options)) {
      EXPECT_EQ(device.settings.flood_limit, limit);
    }
  }
  const ParsedFleetOptions group = parse_fleet_options(
      {"--inventory", "f", "--group", "g", "--publish", "nats://n", "--lease-ttl", "9"});
  ASSERT_TRUE(group.ok()) << group.error;
  EXPECT_EQ(group.options.lease_ttl, 9.0);
}

// ---- The loops' heartbeat ----------------------------------------------------------------

// A loop held up by a task stops beating, so the watchdog pings stop; it beats again after.
TEST(LoopThread, AStalledLoopStopsItsHeartbeat) {
  LoopThread loop(0, 20'000);
  // Microseconds since the loop's last beat.
  const auto age = [&loop] { return monotonic_usec() - loop.heartbeat_usec(); };
  // Waits for a first fresh beat, so that the age measured later comes from the stall and not from
  // the thread's start.
  ASSERT_TRUE(test::wait_until([&] { return age() < 200'000; }, 10s));
  // The posted task runs on the loop's own thread, so its sleep keeps the loop from beating.
  loop.post([] { std::this_thread::sleep_for(1500ms); });
  // Looks about halfway through the 1.5 s sleep: the last beat should then be some 800 ms old,
  // which leaves about 300 ms over the 500 ms bound for the task to get started.
  std::this_thread::sleep_for(800ms);
  EXPECT_GT(age(), 500'000u);
  EXPECT_TRUE(test::wait_until([&] { return age() < 200'000; }, 10s));
}

}  // namespace
}  // namespace wenvo::fleet
