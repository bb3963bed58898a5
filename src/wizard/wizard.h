// The registration wizard, `device register`: the first-run flow that registers the device, its
// owner and optionally the node, then shows a preview and tells the user how to start the node.
// It only orchestrates: the requests, names, referral and auto-start operations are other
// modules'; what lives in other processes' modules (the node loop, the tunnel, the welcome
// server) it reaches through Hooks.
//
// Runs on its caller's thread. All questions go through the one console it is given, which reads
// one line per answer from standard input; end of input is an empty answer, so piped answers
// drive it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "config/config.h"
#include "config/shared_config.h"
#include "console/console.h"
#include "registration/registration.h"

namespace tarnix::wizard {

// The operations of other modules that the wizard calls. The program fills them with the real
// ones (cli); tests pass fakes. An empty function counts as an operation that failed with "not
// available in this build" (the port check as one that found the port free).
struct Hooks {
  // The process's shared record, which the node's loop and tunnel use too: the wizard adopts the
  // record it loads and brings its copy in step after its own saves, so a token the loop renewed
  // meanwhile is neither lost nor written over. Null: nobody shares the record.
  std::shared_ptr<config::SharedConfig> record;
  // Whether the port is taken; prints its own lines and returns the error the wizard returns
  // unchanged ("port %d is in use - please free it and try again").
  std::function<Status(int port)> check_port_conflict;
  // Brings the tunnel up once for this process; the error's text is meant for the user.
  std::function<Status(config::Config&)> setup_tunnel;
  // Asks the Device API for a tunnel for the newly registered device and stores it.
  std::function<Status(config::Config&)> allocate_tunnel;
  // The auto-start question (autostart::PromptForAutoStartService).
  std::function<Status()> prompt_auto_start;
  // The welcome server on the port, as a preview that ends with this process.
  std::function<Status(config::Config&)> start_welcome_server;
  // The heartbeat service of this process: whether it runs, and switching off its quiet mode.
  std::function<bool()> heartbeat_running;
  std::function<void()> heartbeat_normal_mode;
  // The node loop as the device registration uses it.
  registration::NodeLoop node_loop;
  // The name offered for the device (host::GetDeviceName when empty).
  std::function<std::string()> default_device_name;
};

struct Flags {
  std::string referral_code;  // --referral-code: applied only to a profile created in this run
  std::string link_token;     // --link-token: links the device while it registers
};

// The whole flow. Errors that end it: "failed to load config: %v", the port check's,
// "device registration failed: %v", "failed to get network configuration: %v", "failed to save
// user profile: %v", "failed to save node profile: %v". Everything else is a warning and the
// flow goes on. The file is saved only by the operations it calls and after each new profile.
Status RegisterDevice(const Flags& flags, console::Console& console, const Hooks& hooks);

// Asks for a device name until one passes the validator, offering `default_name` (or the
// validator's first suggestion for it, or "Personal Device") on an empty answer.
std::string GetValidatedDeviceName(const std::string& default_name, console::Console& console);

// The tier and provider type for a menu answer: "2" and "3" choose the second and third, any
// other answer the first.
std::string TierForChoice(std::string_view answer);
std::string ProviderTypeForChoice(std::string_view answer);

}  // namespace tarnix::wizard
