// The top-level commands, each built with its flags, texts and handlers in a file of its own;
// root.cpp only assembles them.
#pragma once

#include <memory>

#include "cli/command.h"
#include "console/console.h"
#include "registration/registration.h"
#include "tunnel/allocation.h"
#include "wizard/wizard.h"

namespace tarnix::node {
class Node;
}  // namespace tarnix::node

namespace tarnix::cli {

std::unique_ptr<Command> DeviceCommand();      // device.cpp: with heartbeat and tunnel
std::unique_ptr<Command> NetworkCommand();     // network.cpp
std::unique_ptr<Command> ReferralCommand();    // referral.cpp
std::unique_ptr<Command> ServiceCommand();     // service.cpp
std::unique_ptr<Command> UninstallCommand();   // uninstall.cpp
std::unique_ptr<Command> UpdateCommand();      // update.cpp
std::unique_ptr<Command> CompletionCommand();  // completion.cpp
// "help [command]", which looks commands up in `root`; root must outlive it.
std::unique_ptr<Command> HelpCommand(const Command& root);  // help.cpp

// The node's loop and its token renewal as the account commands use them; `node` must outlive
// what is returned (node_loop.cpp).
registration::NodeLoop NodeLoopFor(node::Node& node);
// The node's welcome server as tunnel allocation starts and updates it (node_loop.cpp).
tunnel::WelcomeSeam WelcomeSeamFor(node::Node& node);

// The wizard's operations as `device register` uses them, printing on `console`; `node` and
// `console` must outlive what is returned (register.cpp).
wizard::Hooks WizardHooksFor(node::Node& node, console::Console& console);
// The handler of `device register` (register.cpp).
Status RegisterDevice(const Invocation& invocation);

}  // namespace tarnix::cli
