// SPDX-License-Identifier: MIT
#include "reload.h"

#include <signal.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "consumer_setup.h"

namespace wenvo::consume {
namespace {

// The options same_device() compares: restarting the stream applies them.
constexpr const char* kDeviceOptions[] = {"--host",
                                          "--port",
                                          "--user",
                                          "--password-file",
                                          "--serial",
                                          "--tls",
                                          "--no-verify",
                                          "--ca-path",
                                          "--ca-file",
                                          "--cn",
                                          "--max-frame-size",
                                          "--first-frame-timeout",
                                          "--flood-limit",
                                          "--frame-timeout",
                                          "--connect-timeout",
                                          "--reconnect-attempts",
                                          "--reconnect-delay",
                                          "--reconnect-max-delay",
                                          "--reconnect-growth",
                                          "--reconnect-jitter",
                                          "--final-statuses",
                                          "--auth"};

// Applies changed device options to a running consumer on SIGHUP and names the other changes,
// which wait for the next start. ControlSignals turns the signals into callbacks;
// Reloader::reload() expands the config files again, parses and checks the result, and compares it
// with what the run uses. Two views of the options serve this: the argument lists, for the options
// that cannot change now, and the parsed fields, for those that can. kDeviceOptions and
// device_fields() must therefore name the same settings, with the port handled apart.
std::string option_name(const std::string& arg) { return arg.substr(0, arg.find('=')); }

// An option listed here but absent from device_fields() would change without being applied or
// reported; one only in device_fields() would be applied and yet reported as waiting for the next
// start.
bool is_device_option(const std::string& name) {
  return std::find(std::begin(kDeviceOptions), std::end(kDeviceOptions), name) !=
         std::end(kDeviceOptions);
}

// The arguments of `args` that are not the device's, as "--name=value" whatever way they
// were written, in order.
std::vector<std::string> other_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.rfind("--", 0) != 0) {
      // A value of the option before it: taken with it below.
      continue;
    }
    const std::string name = option_name(arg);
    // The next argument is the value only when this one has no '=' and the next does not start
    // with "--". So "--subject a.b" and "--subject=a.b" both become "--subject=a.b", and a flag
    // such as --update-stream becomes "--update-stream=".
    const bool takes_next = arg.find('=') == std::string::npos && i + 1 < args.size() &&
                            args[i + 1].rfind("--", 0) != 0;
    const std::string value = arg.find('=') != std::string::npos ? arg.substr(arg.find('=') + 1)
                              : takes_next                       ? args[i + 1]
                                                                 : std::string();
    if (!is_device_option(name)) out.push_back(name + "=" + value);
  }
  return out;
}

// The device settings of `o`, as a tuple of references (const or not, as `o` is).
template <typename AnyOptions>
auto device_fields(AnyOptions& o) {
  // References let the same function serve for comparing two Options and for assigning one's
  // device settings to the other's. The port is left out because it is compared through
  // effective_port() but copied as the raw field.
  return std::tie(o.host, o.user, o.password_file, o.serial, o.tls, o.verify_tls, o.ca_path,
                  o.ca_file, o.cn, o.max_frame_size, o.first_frame_timeout, o.flood_limit,
                  o.frame_timeout, o.connect_timeout, o.reconnect_attempts, o.reconnect_delay,
                  o.reconnect_max_delay, o.reconnect_growth, o.reconnect_jitter, o.final_statuses,
                  o.auth);
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

}  // namespace

bool ControlSignals::start(sd_event* event, std::function<void()> on_reload,
                           std::function<void()> on_stats) {
  // The handlers are stored before any source exists, so a signal cannot arrive ahead of them.
  on_reload_ = std::move(on_reload);
  on_stats_ = std::move(on_stats);
  for (const int signal_number : {SIGHUP, SIGUSR1}) {
    sd_event_source* source = nullptr;
    // sd-event takes signals through a signalfd, so the caller must have blocked SIGHUP and
    // SIGUSR1 beforehand, or this call fails. `this` is the userdata, so the object must stay in
    // place while the sources live.
    if (sd_event_add_signal(event, &source, signal_number, &on_signal, this) < 0) return false;
    sources_.emplace_back(source);
  }
  return true;
}

int ControlSignals::on_signal(sd_event_source*, const signalfd_siginfo* info, void* userdata) {
  auto* const self = static_cast<ControlSignals*>(userdata);
  const std::function<void()>& handler =
      info->ssi_signo == SIGHUP ? self->on_reload_ : self->on_stats_;
  // With an empty handler the signal is still consumed, and its default action, ending the
  // process, does not happen.
  if (handler) handler();
  return 0;
}

bool same_device(const Options& a, const Options& b) {
  return a.effective_port() == b.effective_port() && device_fields(a) == device_fields(b);
}

std::vector<std::string> changed_other_options(const std::vector<std::string>& before,
                                               const std::vector<std::string>& after) {
  const std::vector<std::string> a = other_arguments(before);
  const std::vector<std::string> b = other_arguments(after);
  std::set<std::string> names;
  if (a == b) return {};
  // An option given differently, added or dropped; one whose place alone moved is not.
  std::multiset<std::string> left(a.begin(), a.end());
  // Multisets are sorted, as set_symmetric_difference() requires, and they keep repeats, so an
  // option given twice before and once now counts as changed.
  std::multiset<std::string> right(b.begin(), b.end());
  std::vector<std::string> differ;
  std::set_symmetric_difference(left.begin(), left.end(), right.begin(), right.end(),
                                std::back_inserter(differ));
  // A changed value leaves two entries, say "--subject=a" and "--subject=b"; the set reduces them
  // to one name.
  for (const std::string& arg : differ) names.insert(option_name(arg));
  return {names.begin(), names.end()};
}

Reloader::Reloader(std::vector<std::string> command_line, Options& options, std::string password,
                   wenvo::Consumer& consumer, Say say)
    : command_line_(std::move(command_line)),
      options_(options),
      password_(std::move(password)),
      consumer_(consumer),
      say_(std::move(say)) {
  std::vector<std::string> origins;
  std::string error;
  // expanded_ is what the next reload is compared with. command_line_ stays unexpanded, so each
  // reload reads the config files afresh.
  expanded_ = command_line_;
  expand_config_files(expanded_, origins, error);
}

Reloader::~Reloader() { std::fill(password_.begin(), password_.end(), '\0'); }

// The checks that can refuse the new options come before options_ and password_ change, so a
// return through keep() leaves both as they were.
void Reloader::reload() {
  const auto keep = [this](const std::string& why) {
    say_(Priority::kWarning, "warning: SIGHUP: " + why + "; the current options stay");
  };
  std::vector<std::string> args = command_line_;
  std::vector<std::string> origins;
  std::string error;
  if (!expand_config_files(args, origins, error)) return keep(error);
  const ParsedOptions parsed = parse_options(args, origins);
  if (!parsed.ok()) return keep(parsed.error);
  const Options& fresh = parsed.options;
  if (const std::string unusable = check_ca_files(fresh); !unusable.empty()) return keep(unusable);

  // Starts from the password in use, which stays when the user is the same and no file is named. A
  // named file is read at each reload, so new contents under the same name are noticed.
  std::string password = password_;
  if (!fresh.user.empty() && !fresh.password_file.empty()) {
    std::string warning;
    if (!read_password_file(fresh.password_file, password, error, warning)) return keep(error);
  } else if (!fresh.user.empty() && fresh.user != options_.user) {
    return keep(
        "a new --user needs --password-file: a password typed at the prompt is not "
        "asked for again");
  }

  if (const std::vector<std::string> later = changed_other_options(expanded_, args);
      !later.empty()) {
    say_(Priority::kWarning,
         "warning: SIGHUP: " + joined(later) + " changed: that takes effect at the next start");
  }
  // Moved on even when the device's settings are the same, so a change that waits for the next
  // start is reported at one SIGHUP and not again at the following ones.
  expanded_ = args;
  // The password is compared by itself: device_fields() holds only the file's name, which stays
  // the same when its contents change.
  if (same_device(options_, fresh) && password == password_) {
    say_(Priority::kInfo, "SIGHUP: the device's settings are unchanged; the stream goes on");
    return;
  }
  // A copy of the running options with only the device's settings replaced, so the consumer's
  // settings are not built from options that wait for the next start.
  Options merged = options_;
  merged.port = fresh.port;
  device_fields(merged) = device_fields(fresh);
  feed::ConsumerSettings settings = consumer_settings(merged, password);
  const feed::SettingsError refused = feed::apply_settings(settings, consumer_);
  std::fill(settings.password.begin(), settings.password.end(), '\0');
  // A refused address leaves the consumer as it was; the options checked every other value.
  if (refused.address) return keep("the device address was refused: " + refused.text);
  // Any other refusal is only a warning; the new options are stored all the same and the stream
  // restarts with them.
  if (!refused.ok()) {
    say_(Priority::kWarning, "warning: SIGHUP: a setting was refused: " + refused.text);
  }
  // Field by field: the other options stay the very objects the run refers to.
  options_.port = fresh.port;
  device_fields(options_) = device_fields(fresh);
  std::fill(password_.begin(), password_.end(), '\0');
  password_ = std::move(password);
  say_(Priority::kInfo, "SIGHUP: the device's settings changed; the stream starts again");
  // A failed connect is reported, not passed on to the caller. The new settings are already stored
  // by then, so the next reload compares against them.
  try {
    consumer_.connect();
  } catch (const std::exception& e) {
    say_(Priority::kError, std::string("cannot connect: ") + e.what());
  }
}

}  // namespace wenvo::consume
