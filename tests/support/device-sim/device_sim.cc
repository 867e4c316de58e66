// SPDX-License-Identifier: MIT
#include "device_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#ifndef WENVO_DEVICE_SIM_PATH
#define WENVO_DEVICE_SIM_PATH ""
#endif

namespace wenvo::test {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor, with -1 for none. The declared moves rule out copies, so two objects never
// close the same descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    // Back to -1, so a second reset() closes nothing. read_until_closed() also reads a negative
    // get() as "this pipe has ended".
    fd_ = -1;
  }

 private:
  int fd_;
};

// Takes its reason from errno, so call it right after the failing call, before anything else can
// change errno.
std::runtime_error system_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

std::pair<UniqueFd, UniqueFd> make_pipe() {
  int fds[2];
  // With O_CLOEXEC the pipe ends do not leak into other programs the process starts. The copies
  // that dup2 makes on descriptors 0 to 2 do not carry the flag and survive exec.
  if (pipe2(fds, O_CLOEXEC) != 0) throw system_error("pipe2");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::vector<char*> c_argv(std::vector<std::string>& args) {
  // The pointers lead into the strings of `args`, which must outlive the result and stay
  // unchanged. The callers build this before fork, since allocating is not async-signal-safe in
  // the child. exec needs the closing null pointer.
  std::vector<char*> out;
  for (std::string& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A death by signal becomes 128 plus its number, as shells report it: SIGKILL is 9, so the code
  // is 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits for `pid` up to `timeout`; the exit code, or nothing if it is still running.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds timeout) {
  // Asks with WNOHANG every 5 ms instead of blocking, so the deadline can be kept. The child is
  // asked before the clock is checked, so even a zero timeout finds one that has already exited.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return decode_status(status);
    if (r < 0 && errno != EINTR) return -1;  // not our child any more
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// SIGTERM, then SIGKILL after `timeout`; always reaps. -1 when SIGKILL was needed.
int terminate(pid_t pid, std::chrono::milliseconds timeout) {
  kill(pid, SIGTERM);
  if (auto code = wait_for_exit(pid, timeout)) return *code;
  kill(pid, SIGKILL);
  // SIGKILL cannot be caught, so this normally returns at once. It is needed to reap the child,
  // which would otherwise stay a zombie; the hour is only an upper bound.
  wait_for_exit(pid, std::chrono::hours(1));
  return -1;
}

std::string read_text(const std::string& path) {
  // A file that cannot be opened reads as empty text, so callers cannot tell it from an empty
  // file.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads one flat JSON object as the simulator writes them: string, number and boolean values.
class FlatJsonReader {
 public:
  // Keeps a reference, not a copy: the line has to outlive the reader.
  explicit FlatJsonReader(const std::string& line) : line_(line) {}

  // The members as text; empty when the line is no such object.
  std::map<std::string, std::string> members() {
    // One pass with i_ as the cursor, in which each helper consumes what it accepts.
    // {"status":200,"tls":true} gives status as "200" and tls as "true". A repeated key keeps its
    // last value, any syntax error drops the members read so far, and text after the closing brace
    // is not looked at.
    std::map<std::string, std::string> out;
    skip_blanks();
    if (!take('{')) return {};
    for (;;) {
      std::string key;
      std::string value;
      skip_blanks();
      if (!string(key)) return {};
      skip_blanks();
      if (!take(':')) return {};
      skip_blanks();
      // The local string `value` hides the method of that name, hence this->.
      if (!this->value(value)) return {};
      out[key] = value;
      skip_blanks();
      if (take('}')) return out;
      if (!take(',')) return {};
    }
  }

 private:
  bool at_end() const { return i_ >= line_.size(); }
  void skip_blanks() {
    while (!at_end() && (line_[i_] == ' ' || line_[i_] == '\t')) ++i_;
  }
  bool take(char c) {
    if (at_end() || line_[i_] != c) return false;
    ++i_;
    return true;
  }

  // A string, or the bare text of a number or a boolean.
  bool value(std::string& out) {
    // Bare text is copied unchecked up to the next comma or brace, so 200 arrives as "200";
    // converting it is left to the caller.
    if (!at_end() && line_[i_] == '"') return string(out);
    while (!at_end() && line_[i_] != ',' && line_[i_] != '}') out.push_back(line_[i_++]);
    return true;
  }

  bool string(std::string& out) {
    if (!take('"')) return false;
    // Escapes are resolved while scanning, so an escaped quote is consumed by escape() and does
    // not end the string. A line that ends inside the string fails at the final take().
    while (!at_end() && line_[i_] != '"') {
      char c = line_[i_++];
      if (c == '\\' && !escape(c)) return false;
      out.push_back(c);
    }
    return take('"');
  }

  // The character after a backslash, as `c`.
  bool escape(char& c) {
    if (at_end()) return false;
    const char e = line_[i_++];
    if (e != 'u') {
      // Beyond n, t and r, a character stands for itself, which covers the escaped quote,
      // backslash and slash.
      c = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
      return true;
    }
    if (i_ + 4 > line_.size()) return false;
    const unsigned long code = std::strtoul(line_.substr(i_, 4).c_str(), nullptr, 16);
    i_ += 4;
    c = static_cast<char>(code & 0xff);  // the simulator only escapes single bytes
    return true;
  }

  const std::string& line_;
  std::size_t i_ = 0;
};

std::map<std::string, std::string> parse_flat_json(const std::string& line) {
  return FlatJsonReader(line).members();
}

// Text without leading digits, the empty string included, gives 0, so a field absent from the log
// counts as 0.
std::uint64_t to_u64(const std::string& s) { return std::strtoull(s.c_str(), nullptr, 10); }

}  // namespace

// ---- TempDir --------------------------------------------------------------------------------

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp creates the directory and writes the chosen name over the X characters in place, so
  // `pattern` holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw system_error("mkdtemp " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  const char* keep = std::getenv("WENVO_KEEP_TEST_FILES");
  if (keep != nullptr && std::strcmp(keep, "1") == 0) return;
  // The overload with an error_code reports a failed removal there instead of throwing, and an
  // exception leaving a destructor would end the process.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write_file(const std::string& name, const std::string& content) const {
  const std::string path = path_ + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing first flushes the buffer, so a write that only fails then, as on a full disk, still
  // shows in the check below.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
  return path;
}

namespace {

// Reads both pipes until each is closed, into `out` and `err`. Returns false when `deadline`
// came first.
bool read_until_closed(UniqueFd& out_read, UniqueFd& err_read, Clock::time_point deadline,
                       std::string& out, std::string& err) {
  // Both pipes are polled together. Reading one to its end first could hang: a child that fills
  // the other pipe blocks in its write and never closes the first.
  UniqueFd* fds[2] = {&out_read, &err_read};
  std::string* sinks[2] = {&out, &err};
  while (out_read.get() >= 0 || err_read.get() >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p[2];
    // A pipe that has ended has descriptor -1 here; poll skips negative descriptors and leaves
    // their revents at 0.
    for (int k = 0; k < 2; ++k) p[k] = {fds[k]->get(), POLLIN, 0};
    if (poll(p, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int k = 0; k < 2; ++k) {
      // POLLHUP counts too: once the writer is gone and the pipe is empty, poll may report only
      // that, and the read returning 0 is what marks the end.
      if (p[k].fd < 0 || (p[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[65536];
      const ssize_t n = read(p[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[k]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // End of file or a real error closes this side, which is what lets the outer loop finish.
        // After EINTR it stays open and is read again.
        fds[k]->reset();
      }
    }
  }
  return true;
}

// The simulator's first line of standard output from `fd`, up to its line feed; `failure`
// says why there is none within `timeout`.
std::string read_first_line(int fd, std::chrono::milliseconds timeout, std::string& failure) {
  std::string first_line;
  const auto deadline = Clock::now() + timeout;
  // The line may arrive in pieces, so reads are appended until a line feed turns up or `failure`
  // is set.
  while (failure.empty() && first_line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      failure = "no 'listening on' line within " + std::to_string(timeout.count()) + " ms";
      break;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) failure = std::string("poll: ") + std::strerror(errno);
    // Neither a poll that ran out of time nor an interrupted one has data to read; the loop goes
    // back to check the deadline or the failure.
    if (ready <= 0) continue;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      first_line.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      failure = "it exited before listening";
    } else if (errno != EINTR) {
      failure = std::string("read: ") + std::strerror(errno);
    }
  }
  // Cuts off the line feed and whatever came after it in the same read. With `failure` set there
  // may be no line feed to find, so the text stays as it is.
  if (failure.empty()) first_line.resize(first_line.find('\n'));
  return first_line;
}

// The port of "listening on ADDR:PORT"; 0 with `failure` set when the line is not that.
int listening_port(const std::string& first_line, std::string& failure) {
  const std::size_t colon = first_line.rfind(':');
  if (first_line.rfind("listening on ", 0) != 0 || colon == std::string::npos) {
    failure = "unexpected first line '" + first_line + "'";
    return 0;
  }
  const int port = std::atoi(first_line.c_str() + colon + 1);
  // atoi gives 0 for text that is no number, so the range check refuses that as well.
  if (port > 0 && port <= 65535) return port;
  failure = "bad port in '" + first_line + "'";
  return 0;
}

}  // namespace

// ---- run_command ----------------------------------------------------------------------------

CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  if (argv.empty()) throw std::invalid_argument("run_command: empty argv");
  auto [out_read, out_write] = make_pipe();
  auto [err_read, err_write] = make_pipe();
  std::vector<std::string> args = argv;
  std::vector<char*> cargs = c_argv(args);

  const pid_t pid = fork();
  if (pid < 0) throw system_error("fork");
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_write.get(), 1) < 0 ||
        dup2(err_write.get(), 2) < 0) {
      // _exit, unlike exit, runs no atexit handlers and does not flush the stdio buffers copied
      // from the parent, whose contents would otherwise appear twice.
      _exit(127);
    }
    // Closes every inherited descriptor from 3 up, including those opened without O_CLOEXEC, so
    // the command cannot keep the test's sockets or pipes open.
    close_range(3, ~0U, 0);
    // execvp searches PATH, which lets callers pass a bare name such as "openssl". It returns only
    // on failure, and the child then exits with 127, the shell's code for a command not found.
    execvp(cargs[0], cargs.data());
    _exit(127);
  }
  // The parent has to drop its own write ends: while they are open, the pipes never report end of
  // file and the reading below would last until the deadline.
  out_write.reset();
  err_write.reset();

  CommandResult result;
  const auto deadline = Clock::now() + timeout;
  // Waits for the pipes, not the process, so a descendant that inherited the output keeps this
  // going too. On a timeout the result still holds what was read until then.
  result.timed_out = !read_until_closed(out_read, err_read, deadline, result.out, result.err);
  if (result.timed_out) {
    kill(pid, SIGKILL);
    wait_for_exit(pid, std::chrono::hours(1));
    result.exit_code = -1;
    return result;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A command that has closed its output gets at least a second to exit, even when the deadline is
  // nearly used up: with 10 ms left it still has 1000 ms.
  if (auto code = wait_for_exit(pid, std::max(left, std::chrono::milliseconds(1000)))) {
    result.exit_code = *code;
  } else {
    kill(pid, SIGKILL);
    wait_for_exit(pid, std::chrono::hours(1));
    result.timed_out = true;
  }
  return result;
}

// ---- DeviceSim ------------------------------------------------------------------------------

std::string DeviceSim::binary_path() {
  // A non-empty environment variable takes precedence over the path set at build time.
  const char* env = std::getenv("WENVO_DEVICE_SIM");
  if (env != nullptr && *env != '\0') return env;
  return WENVO_DEVICE_SIM_PATH;
}

DeviceSim::DeviceSim(std::vector<std::string> args)
    : DeviceSim([&] {
        Options options;
        options.args = std::move(args);
        return options;
      }()) {}

DeviceSim::DeviceSim(const Options& options) : dir_("wenvo-sim") {
  const std::string binary = binary_path();
  if (binary.empty()) throw std::runtime_error("DeviceSim: the simulator was not built");
  // Port 0 leaves the choice of a free port to the system, so simulators can run side by side; the
  // port in use is read from the first output line below.
  std::vector<std::string> args = {binary, "--port", "0", "--log", dir_.path() + "/requests.log"};
  if (!options.scenario.empty()) {
    args.push_back("--scenario");
    args.push_back(dir_.write_file("scenario", options.scenario));
  }
  if (options.password) {
    args.push_back("--password-file");
    // Passed through a file, the password stays out of the argument list and so out of the command
    // quoted in the exception below.
    args.push_back(dir_.write_file("password", *options.password + "\n"));
  }
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> cargs = c_argv(args);

  const std::string err_path = dir_.path() + "/stderr";
  // Standard error goes to a file, not a pipe, so nobody has to drain it while the simulator runs
  // and stderr_text() can read it at any time.
  const UniqueFd err_fd(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (err_fd.get() < 0) throw system_error("open " + err_path);
  auto [out_read, out_write] = make_pipe();
  // Taken before the fork, so the child can compare it with getppid().
  const pid_t parent = getpid();

  pid_ = fork();
  if (pid_ < 0) throw system_error("fork");
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec. The simulator goes when the test
    // process does, even if it dies without running destructors.
    const int null_fd = open("/dev/null", O_RDONLY);
    // The death signal only covers a parent that dies after prctl. If it died between fork and
    // prctl, the child already has another parent, which the getppid() comparison catches. The
    // kernel ties the signal to the thread that forked, so the simulator also goes when that
    // thread ends.
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_write.get(), 1) < 0 ||
        dup2(err_fd.get(), 2) < 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
      _exit(127);
    }
    close_range(3, ~0U, 0);
    execv(cargs[0], cargs.data());
    _exit(127);
  }
  // Without this, a simulator that dies at startup would not show as end of file, and
  // read_first_line() would wait out the whole startup timeout.
  out_write.reset();

  // The first line of standard output says where it listens: "listening on ADDR:PORT".
  std::string failure;
  const std::string first_line = read_first_line(out_read.get(), options.startup_timeout, failure);
  if (failure.empty()) port_ = listening_port(first_line, failure);
  if (!failure.empty()) {
    // The destructor does not run for an object whose constructor throws, so the child has to be
    // ended and reaped here. stderr_text() goes into the message now because dir_ is destroyed as
    // the exception leaves.
    const int code = terminate(pid_, std::chrono::seconds(5));
    std::string command;
    for (const std::string& a : args) command += (command.empty() ? "" : " ") + a;
    throw std::runtime_error("DeviceSim: " + failure + " (exit code " + std::to_string(code) +
                             ")\ncommand: " + command + "\nstderr:\n" + stderr_text());
  }
}

DeviceSim::~DeviceSim() { stop(); }

int DeviceSim::stop(std::chrono::milliseconds timeout) {
  // Only the first call signals the process. Once reaped, its pid may belong to another process,
  // so later calls, the destructor's among them, return the stored code and ignore `timeout`.
  if (!exit_code_) exit_code_ = terminate(pid_, timeout);
  return *exit_code_;
}

std::string DeviceSim::base_url(bool https) const {
  return std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string DeviceSim::stream_url(const std::optional<std::string>& serial, bool https) const {
  std::string url = base_url(https) + "/kovi-cgi/radar/protobuf.cgi";
  // No serial leaves the query out, while an empty one still gives "?serno=". The serial is
  // appended as it is, without percent-encoding.
  if (serial) url += "?serno=" + *serial;
  return url;
}

std::string DeviceSim::stderr_text() const { return read_text(dir_.path() + "/stderr"); }

std::vector<SimRequest> DeviceSim::requests() const {
  std::vector<SimRequest> out;
  const std::string text = read_text(dir_.path() + "/requests.log");
  std::size_t pos = 0;
  // Only lines that already have their line feed are taken. The simulator may be writing while
  // this reads, and an unfinished last line is picked up by a later call.
  for (std::size_t end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) {
    const auto fields = parse_flat_json(text.substr(pos, end - pos));
    if (fields.empty()) continue;
    // A missing member reads as empty text, which the conversions below turn into 0 or false.
    auto get = [&](const char* key) {
      const auto it = fields.find(key);
      return it == fields.end() ? std::string() : it->second;
    };
    SimRequest r;
    r.number = to_u64(get("request"));
    r.line = to_u64(get("line"));
    r.client = get("client");
    r.method = get("method");
    r.path = get("path");
    r.query = get("query");
    r.user = get("user");
    r.auth = get("auth");
    r.tls = get("tls") == "true";
    r.status = std::atoi(get("status").c_str());
    r.frames = to_u64(get("frames"));
    r.bytes = to_u64(get("bytes"));
    r.end = get("end");
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<SimRequest> DeviceSim::wait_for_requests(std::size_t count,
                                                     std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Reads the log afresh each time, and at least once even with a zero timeout. At the deadline
    // it returns what is there, so the caller has to check the size.
    std::vector<SimRequest> now = requests();
    if (now.size() >= count || Clock::now() >= deadline) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ---- certificates ---------------------------------------------------------------------------

TestCertificates make_test_certificates(const std::string& dir,
                                        const std::vector<std::string>& dns_names,
                                        const std::vector<std::string>& ip_addresses) {
  TestCertificates certs;
  certs.ca_cert = dir + "/ca.pem";
  certs.ca_dir = dir + "/ca-dir";
  certs.server_cert = dir + "/server.pem";
  certs.server_key = dir + "/server.key";
  const std::string ca_key = dir + "/ca.key";
  const std::string csr = dir + "/server.csr";
  const std::string ext = dir + "/server.ext";

  std::string names;
  for (const std::string& n : dns_names) names += (names.empty() ? "" : ",") + ("DNS:" + n);
  for (const std::string& ip : ip_addresses) names += (names.empty() ? "" : ",") + ("IP:" + ip);
  {
    // The inner block closes, and so flushes, the extension file before the signing step reads it.
    std::ofstream out(ext);
    out << "basicConstraints=critical,CA:FALSE\n"
        << "keyUsage=critical,digitalSignature,keyEncipherment\n"
        << "extendedKeyUsage=serverAuth\n";
    if (!names.empty()) out << "subjectAltName=" << names << "\n";
    if (!out) throw std::runtime_error("cannot write " + ext);
  }
  const std::string subject =
      "/CN=" + (dns_names.empty() ? std::string("wenvo test server") : dns_names.front());
  // The order matters: the first step makes the CA's key and certificate, the second the server's
  // key and signing request, and the third signs that request with the CA, adding the extensions
  // from `ext`.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl",
       "req",
       "-x509",
       "-newkey",
       "ec",
       "-pkeyopt",
       "ec_paramgen_curve:prime256v1",
       "-nodes",
       "-keyout",
       ca_key,
       "-out",
       certs.ca_cert,
       "-days",
       "7",
       "-subj",
       "/CN=wenvo test CA",
       "-addext",
       "basicConstraints=critical,CA:TRUE",
       "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", certs.server_key, "-out", csr, "-subj", subject},
      {"openssl", "x509", "-req", "-in", csr, "-CA", certs.ca_cert, "-CAkey", ca_key,
       "-CAcreateserial", "-out", certs.server_cert, "-days", "7", "-extfile", ext},
  };
  for (const auto& step : steps) {
    const CommandResult r = run_command(step);
    if (r.exit_code != 0) {
      throw std::runtime_error("openssl " + step[1] + " failed (exit " +
                               std::to_string(r.exit_code) + "): " + r.err);
    }
  }
  std::filesystem::create_directories(certs.ca_dir);
  std::filesystem::copy_file(certs.ca_cert, certs.ca_dir + "/ca.pem",
                             std::filesystem::copy_options::overwrite_existing);
  // OpenSSL looks up a CA in a directory by a file name derived from the subject's hash. rehash
  // creates those links, so the certificate has to be copied there first.
  const CommandResult rehash = run_command({"openssl", "rehash", certs.ca_dir});
  if (rehash.exit_code != 0) {
    throw std::runtime_error("openssl rehash failed (exit " + std::to_string(rehash.exit_code) +
                             "): " + rehash.err);
  }
  return certs;
}

}  // namespace wenvo::test
