// The registration wizard's steps, questions and texts.
#include "wizard/wizard.h"

#include <chrono>

#include "common/time.h"
#include "config/paths.h"
#include "host/device_name_validator.h"
#include "host/host_facts.h"
#include "referral/referral.h"

namespace tarnix::wizard {
namespace {

using console::Color;

// Each place that uses Unavailable() only prints its message as a warning, so a missing hook never
// ends the wizard.
Status Unavailable() { return Fail("not available in this build"); }

// An empty std::function tests false, so an unset hook yields Unavailable() instead of throwing
// std::bad_function_call.
Status Call(const std::function<Status(config::Config&)>& hook, config::Config& config) {
  return hook ? hook(config) : Unavailable();
}

// "2026-12-15T16:18:22+01:00", when a profile was registered.
std::string RegisteredNow() {
  // Flooring to whole seconds means the time point handed to Rfc3339 carries no sub-second part.
  return Rfc3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// The decimal count of whole seconds since the epoch, used as the suffix of the local transaction
// ids written when the on-chain call fails; duration_cast truncates, so 12.9 s counts as 12.
std::string UnixSecondsNow() {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

// The numbering must stay in step with TierForChoice: "2" is Premium, "3" Enterprise, and every
// other answer, Enter included, falls to the first entry.
void PrintTierMenu(console::Console& console) {
  console.Write(
      "   🏆 Select node tier:\n"
      "\n"
      "     1. Basic (recommended for testing)\n"
      "        • CPU: 2-4 cores, 4-8GB RAM, 50-100GB storage\n"
      "        • Rewards: Standard rate\n"
      "        • Stake: 1 ETH minimum\n"
      "        • Suitable for: Testing, development, light workloads\n"
      "\n"
      "     2. Premium\n"
      "        • CPU: 4-8 cores, 8-16GB RAM, 200-500GB storage\n"
      "        • Rewards: Enhanced rate (1.5x multiplier)\n"
      "        • Stake: 5 ETH minimum\n"
      "        • Suitable for: Production workloads, reliable uptime\n"
      "\n"
      "     3. Enterprise\n"
      "        • CPU: 8+ cores, 16GB+ RAM, 500GB+ storage\n"
      "        • Rewards: Maximum rate (2x multiplier)\n"
      "        • Stake: 10 ETH minimum\n"
      "        • Suitable for: High-performance, mission-critical workloads\n"
      "\n");
}

// The numbering must stay in step with ProviderTypeForChoice: "2" is Compute, "3" Hybrid, and any
// other answer gives Storage.
void PrintProviderMenu(console::Console& console) {
  console.Write(
      "   Select provider type:\n"
      "\n"
      "     1. Storage\n"
      "        • Provides: Distributed storage services\n"
      "        • Requirements: High disk I/O, reliable storage\n"
      "        • Rewards: Based on storage capacity and uptime\n"
      "\n"
      "     2. Compute\n"
      "        • Provides: Processing power for applications\n"
      "        • Requirements: High CPU/GPU, fast memory\n"
      "        • Rewards: Based on compute cycles and performance\n"
      "\n"
      "     3. Hybrid (Storage + Compute)\n"
      "        • Provides: Both storage and compute services\n"
      "        • Requirements: Balanced CPU, memory, and storage\n"
      "        • Rewards: Combined rewards from both services\n"
      "\n");
}

// A service without the on-chain endpoints answers with a placeholder: stored all the same, but
// not shown as a success.
void ReportChainTransaction(const std::string& transaction, console::Console& console) {
  // Only an exact match with the placeholder id counts as unconfirmed; the caller stores the id as
  // the profile's transaction hash in both cases.
  if (transaction == deviceapi::kPlaceholderTransactionId) {
    console.Line(Color::kYellow,
                 "   ⚠️  Blockchain registration not confirmed (placeholder: {})", transaction);
  } else {
    console.Line(Color::kGreen, "   Blockchain registration successful: {}", transaction);
  }
}

// Ask writes this without a newline and answers are not echoed, so whatever is printed next
// follows on the same line.
constexpr std::string_view kChoicePrompt = "   🔢 Enter choice (1-3): ";

// Tunnel failures are reported and swallowed here, so neither a fresh nor an already registered
// device can end the wizard over the tunnel.
void SetUpTunnel(config::Config& config, console::Console& console, const Hooks& hooks) {
  if (Status up = Call(hooks.setup_tunnel, config); !up) {
    console.Line(Color::kYellow, "⚠️  {}", up.error().message());
    console.Write("   Continuing without tunnel - you can retry later\n");
    return;
  }
  console.Line(Color::kGreen, "✅ Network connection established");
}

// Step 1 for a device without an identifier. Errors end the wizard.
Status RegisterNewDevice(config::Config& config, const Flags& flags, console::Console& console,
                         const Hooks& hooks) {
  // Step 1 gives up only when the registration request fails; the tunnel and auto-start parts
  // after it only warn.
  console.Line(Color::kCyan, "\nStep 1: Device Registration");
  // The hook lets callers fix the offered name; without it the host's own device name is offered.
  const std::string default_name =
      hooks.default_device_name ? hooks.default_device_name() : host::GetDeviceName();
  // Blocks until the user accepts the proposal with Enter or types a name the validator accepts.
  const std::string name = GetValidatedDeviceName(default_name, console);
  // On failure the wizard has not saved anything itself; the error comes back wrapped as "device
  // registration failed: ...".
  if (Status registered = registration::PerformDeviceRegistration(config, name, flags.link_token,
                                                                  console, hooks.node_loop);
      !registered) {
    return Wrap(registered.error(), "device registration failed");
  }
  console.Line(Color::kGreen, "Device registered successfully");

  // Allocation runs before set-up, and set-up is still attempted when allocation failed, with only
  // a warning for each.
  if (Status allocated = Call(hooks.allocate_tunnel, config); !allocated) {
    console.Line(Color::kYellow, "⚠️  Network setup incomplete - {}",
                 allocated.error().message());
    console.Line(Color::kYellow, "   Continuing without tunnel...");
  } else {
    console.Line(Color::kGreen, "✅ Network allocation successful");
  }
  SetUpTunnel(config, console, hooks);
  console.Line(Color::kGreen, "Device registration completed");

  // The auto-start outcome only decides whether a warning is printed.
  Status auto_start = hooks.prompt_auto_start ? hooks.prompt_auto_start() : Unavailable();
  if (!auto_start) {
    console.Line(Color::kYellow, "⚠️  Failed to set up auto-start service: {}",
                 auto_start.error().message());
  }
  console.Line(Color::kCyan, "\n🚀 Ready to start your Tarnix node!");
  console.Line(Color::kWhite, "To start the node with welcome interface and monitoring:");
  console.Line(Color::kGreen, "   Run: tarnix device heartbeat start");
  console.Line(Color::kWhite, "\nThis will start:");
  console.Line(Color::kWhite, "   • Welcome interface at http://localhost:{}", config::kNodePort);
  console.Line(Color::kWhite, "   • Heartbeat monitoring service");
  console.Line(Color::kWhite, "   • Network tunnel management");
  return Ok();
}

// Step 2 for a machine without a user profile. Errors end the wizard.
Status CreateUser(config::Config& config, const Flags& flags, console::Console& console) {
  const std::string name = console.Ask("   Enter your full name: ");
  const std::string email = console.Ask("   Enter your email: ");
  // The user type is fixed, so every profile made here is a provider profile.
  const std::string user_type = "PROVIDER";
  // A new wallet address is generated on every call, so replacing a profile also replaces its
  // wallet.
  const std::string wallet = host::GenerateWalletAddress();
  // The hash input joins the three fields with "|": name "Ada", email "a@x" gives
  // "Ada|a@x|PROVIDER"; empty answers still give "||PROVIDER".
  const std::string hash = host::GenerateProfileHash(name + "|" + email + "|" + user_type);
  console.Write("   Wallet Address: {}\n", wallet);
  console.Write("   Profile Hash: {}\n", hash);

  // A network lookup failure ends the wizard before the user profile is stored.
  auto network = config.GetCurrentNetwork(console);
  if (!network) return Wrap(network.error(), "failed to get network configuration");
  console.Line(Color::kCyan, "   Registering user on blockchain...");
  console.Line(Color::kBlue, "   Debug: Device API URL: {}", config.GetDeviceApiUrl(console));
  console.Line(Color::kBlue, "   Debug: Profile Hash: {}", hash);
  console.Line(Color::kBlue, "   Debug: Access Token: {}", console::MaskToken(config.access_token));

  std::string transaction;
  // The chain call takes the user type as a number, mapped by UserTypeNumber.
  auto chain = registration::RegisterUserOnBlockchain(
      *network, wallet, hash, registration::UserTypeNumber(user_type), config, console);
  if (!chain) {
    console.Line(Color::kYellow, "   Blockchain registration failed: {}", chain.error().message());
    console.Line(Color::kYellow, "   Continuing with local registration...");
    // With a local id the profile can still be saved, e.g. "local-registration-" followed by the
    // current Unix seconds.
    transaction = "local-registration-" + UnixSecondsNow();
  } else {
    transaction = chain->transaction_id;
    ReportChainTransaction(transaction, console);
  }

  // Assigning replaces any earlier profile in memory; nothing reaches the file until the Save
  // below.
  config.user = config::UserProfile{.name = name,
                                    .email = email,
                                    .user_type = user_type,
                                    .wallet_address = wallet,
                                    .profile_hash = hash,
                                    .transaction_hash = transaction,
                                    .registered_at = RegisteredNow()};
  // Saving before the wallet registration keeps the profile on disk even if that registration
  // fails.
  if (Status saved = config.Save(); !saved)
    return Wrap(saved.error(), "failed to save user profile");

  console.Line(Color::kCyan, "📝 Registering wallet with Device API...");
  // A failed wallet registration only warns; the saved profile stays.
  if (Status wallet_registered = registration::RegisterWalletWithApi(wallet, config, console);
      !wallet_registered) {
    console.Line(Color::kYellow, "⚠️  Failed to register wallet: {}",
                 wallet_registered.error().message());
  } else {
    console.Line(Color::kGreen, "✅ Wallet registered successfully!");
  }
  console.Line(Color::kGreen, "User registration completed");

  // Applied only here, right after a profile is created, so a kept profile never has the code
  // applied; a failure prints the command to retry.
  if (!flags.referral_code.empty()) {
    console.Write("\n");
    console.Line(Color::kCyan, "🔗 Applying referral code...");
    if (Status applied = referral::ApplyReferralCodeSilent(flags.referral_code, config, console);
        !applied) {
      console.Line(Color::kYellow, "⚠️  Failed to apply referral code: {}",
                   applied.error().message());
      console.Line(Color::kYellow, "   You can apply it later with: tarnix referral apply {}",
                   flags.referral_code);
    } else {
      console.Line(Color::kGreen, "✅ Referral code applied successfully!");
    }
  }
  return Ok();
}

// Step 3 for a machine without a node profile. Errors end the wizard.
Status CreateNode(config::Config& config, console::Console& console) {
  // A new node id, address and hash are made on every call, so replacing a node replaces all
  // three.
  const std::string node_id = host::GenerateNodeID();
  PrintTierMenu(console);
  // The answer is compared exactly: "4", "two" or " 2" all give BASIC.
  const std::string tier = TierForChoice(console.Ask(kChoicePrompt));
  PrintProviderMenu(console);
  const std::string provider = ProviderTypeForChoice(console.Ask(kChoicePrompt));
  const std::string address = host::GenerateWalletAddress();
  // The metadata hash is derived from the id, tier and provider type, so it changes with any menu
  // choice.
  const std::string hash = host::GenerateNodeMetadataHash(node_id, tier, provider);
  console.Write("   Node ID: {}\n", node_id);
  console.Write("   Node Address: {}\n", address);
  console.Write("   Tier: {}\n", tier);
  console.Write("   Provider Type: {}\n", provider);
  console.Write("   Metadata Hash: {}\n", hash);

  auto network = config.GetCurrentNetwork(console);
  if (!network) return Wrap(network.error(), "failed to get network configuration");
  console.Line(Color::kCyan, "   Registering node on blockchain...");
  console.Line(Color::kBlue, "   Debug: Device API URL: {}", config.GetDeviceApiUrl(console));
  console.Line(Color::kBlue, "   Debug: Metadata Hash: {}", hash);
  console.Line(Color::kBlue, "   Debug: Access Token: {}", console::MaskToken(config.access_token));

  std::string transaction;
  // Tier and provider type go to the chain call as numbers from their mapping functions.
  auto chain = registration::RegisterNodeOnBlockchain(
      *network, address, hash, registration::NodeTierNumber(tier),
      registration::ProviderTypeNumber(provider), config, console);
  if (!chain) {
    console.Line(Color::kYellow, "   Blockchain registration failed: {}", chain.error().message());
    console.Line(Color::kYellow, "   Continuing with local registration...");
    // The node's local id has its own prefix, e.g. "local-node-registration-" plus the Unix
    // seconds.
    transaction = "local-node-registration-" + UnixSecondsNow();
  } else {
    transaction = chain->transaction_id;
    ReportChainTransaction(transaction, console);
  }

  // The stored stake is the same constant for every tier.
  config.node = config::NodeProfile{.node_id = node_id,
                                    .tier = tier,
                                    .provider_type = provider,
                                    .node_address = address,
                                    .metadata_hash = hash,
                                    .transaction_hash = transaction,
                                    .stake_amount = deviceapi::kNodeStakeAmount,
                                    .registered_at = RegisteredNow()};
  // Only a failed save ends step 3; the profile then stays in memory but not on disk.
  if (Status saved = config.Save(); !saved)
    return Wrap(saved.error(), "failed to save node profile");
  console.Line(Color::kGreen, "Node registration completed");
  return Ok();
}

void PrintSummary(const config::Config& config, console::Console& console, const Hooks& hooks) {
  // Built once so the same rule opens and closes the block.
  const std::string rule = console::Rule(console::kReportRuleWidth) + "\n";
  console.Line(Color::kGreen, "\nRegistration Complete!");
  console.Write(rule);
  console.Write("Device ID: {}\n", config.device_id);
  // The user line is printed even for an empty name, giving "User:  (PROVIDER)".
  if (config.user) {
    console.Write("User: {} ({})\n", config.user->name, config.user->user_type);
    console.Write("Wallet: {}\n", config.user->wallet_address);
  }
  if (config.node) {
    console.Write("Node: {} ({})\n", config.node->node_id, config.node->tier);
    console.Write("Node Address: {}\n", config.node->node_address);
  }
  // The tunnel line appears only once an allocation has stored a tunnel id.
  if (!config.tunnel_id.empty()) {
    console.Write("Tunnel: {} (Port {})\n", config.tunnel_id, config::kNodePort);
  }
  // An unset heartbeat hook counts as not running, so the line is left out.
  if (hooks.heartbeat_running && hooks.heartbeat_running()) {
    console.Write("Heartbeat: Active (2-minute intervals)\n");
  }
  console.Write(rule);

  console.Line(Color::kCyan, "\nDevice Management Commands:");
  console.Write(
      "   tarnix device tunnel status    - Check tunnel status\n"
      "   tarnix device heartbeat status - Check heartbeat service\n"
      "   tarnix device status           - Check overall device status\n"
      "   tarnix device heartbeat stop   - Stop heartbeat monitoring\n"
      "\n");
}

// Called only for a user with a wallet address; generation needs one.
void ShareReferralCode(config::Config& config, console::Console& console) {
  console.Write("\n");
  console.Line(Color::kCyan, "🎁 Generating your referral code...");
  // Failure only warns, with the command to generate the code later.
  if (Status generated = referral::GenerateReferralCodeSilent(config, console); !generated) {
    console.Line(Color::kYellow, "⚠️  Could not generate referral code: {}",
                 generated.error().message());
    console.Line(Color::kYellow, "   You can generate it later with: tarnix referral generate");
    return;
  }
  // A successful call that left no code prints nothing more.
  if (config.referral_code.empty()) return;
  console.Write("\n");
  console.Line(Color::kGreen, "✅ Your Referral Code: {}", config.referral_code);
  console.Write("\n");
  console.Write("📋 Share this code with friends to earn rewards!\n");
  console.Write("   • View stats: {}\n", console.Paint(Color::kCyan, "tarnix referral status"));
  console.Write("   • Share code: {}\n", console.Paint(Color::kCyan, config.referral_code));
}

}  // namespace

// Exact comparison only; whitespace is not trimmed, so " 2" maps to BASIC.
std::string TierForChoice(std::string_view answer) {
  if (answer == "2") return "PREMIUM";
  if (answer == "3") return "ENTERPRISE";
  return "BASIC";
}

std::string ProviderTypeForChoice(std::string_view answer) {
  if (answer == "2") return "COMPUTE";
  if (answer == "3") return "HYBRID";
  return "STORAGE";
}

// Loops until it returns; the default is validated again on every round, so the same prompt is
// repeated after each rejected name.
std::string GetValidatedDeviceName(const std::string& default_name, console::Console& console) {
  const host::DeviceNameValidator validator;
  for (;;) {
    // Reset each round, since the branch below may replace it with a suggestion.
    std::string proposal = default_name;
    std::string answer;
    if (validator.ValidateDeviceName(default_name).valid) {
      console.Write("   Default Device Name: {}\n", default_name);
      answer = console.Ask("   Enter device name (or press Enter to use default): ");
    } else {
      const std::vector<std::string> alternatives = validator.SuggestAlternatives(default_name);
      // The first alternative is offered, or the fixed fallback when the validator has none.
      proposal = alternatives.empty() ? std::string(host::kFallbackSuggestion) : alternatives[0];
      console.Line(Color::kYellow, "   ⚠️  Default hostname contains brand names");
      console.Write("   Suggested Device Name: {}\n", proposal);
      answer = console.Ask("   Enter device name (or press Enter to use suggestion): ");
    }
    // An empty answer takes the proposal without validating it again, which also ends the loop
    // once input runs out.
    if (answer.empty()) return proposal;
    const host::DeviceNameVerdict verdict = validator.ValidateDeviceName(answer);
    if (verdict.valid) return answer;
    console.Line(Color::kRed, "   ❌ Invalid device name: {}", verdict.message);
    if (!verdict.suggestions.empty()) {
      console.Line(Color::kYellow, "   💡 Suggestions:");
      // At most three suggestions are listed, however many the verdict holds.
      for (size_t i = 0; i < verdict.suggestions.size() && i < 3; ++i) {
        console.Line(Color::kYellow, "      - {}", verdict.suggestions[i]);
      }
    }
  }
}

Status RegisterDevice(const Flags& flags, console::Console& console, const Hooks& hooks) {
  // Nothing can be done without the stored record, so a load failure ends the wizard first.
  auto loaded = config::LoadConfig(console);
  if (!loaded) return Wrap(loaded.error(), "failed to load config");
  config::Config& config = *loaded;
  // The record this process's node shares: after each step the wizard takes in what the node
  // changed meanwhile (tokens its loop renewed) and hands over what the step changed.
  if (hooks.record) hooks.record->Adopt(config);
  // Sync's result is ignored: a failed sync must not end the wizard.
  auto sync = [&] {
    if (hooks.record) (void)hooks.record->Sync(config);
  };

  console.Line(Color::kCyan, "Starting complete Tarnix registration...");
  console.Write("   This will register your device, user profile, and optionally your node\n");
  console.Write("\n");
  // The port check comes before any question or request, and its error is returned as it is;
  // without the hook the port counts as free.
  if (hooks.check_port_conflict) {
    if (Status free = hooks.check_port_conflict(config::kNodePort); !free) return free;
  }

  // Step 1: the device.
  bool register_device = config.device_id.empty();
  if (!register_device) {
    console.Line(Color::kYellow, "Device already registered");
    console.Write("   Device ID: {}\n", config.device_id);
    // Without an access token the tunnel is not attempted for a kept device.
    if (!config.access_token.empty()) SetUpTunnel(config, console, hooks);
    // Enter or end of input keeps the device; any other answer registers again.
    if (console.AskDefaultYes("\nSkip device registration and continue to user registration? "
                              "(Y/n): ")) {
      console.Line(Color::kGreen, "Skipping device registration");
    } else {
      // Written with the next save; an error before it leaves the file as it was.
      config.device_id.clear();
      config.access_token.clear();
      config.refresh_token.clear();
      register_device = true;
    }
  }
  // Reached for a fresh machine or after the stored identity was cleared above.
  if (register_device) {
    if (Status registered = RegisterNewDevice(config, flags, console, hooks); !registered) {
      return registered;
    }
  }

  // Step 2: the user.
  sync();
  console.Line(Color::kCyan, "\nStep 2: User Registration");
  // A stored profile with an empty name skips this question and is kept as it is, because only a
  // missing profile leads to CreateUser.
  if (config.user && !config.user->name.empty()) {
    console.Line(Color::kYellow, "User profile already exists");
    console.Write("   Name: {}\n", config.user->name);
    console.Write("   Email: {}\n", config.user->email);
    console.Write("   Type: {}\n", config.user->user_type);
    if (!console.AskDefaultYes("\nSkip user registration and continue? (Y/n): ")) {
      // Dropping the profile sends the flow into CreateUser below.
      config.user.reset();
    }
  }
  if (!config.user) {
    if (Status created = CreateUser(config, flags, console); !created) return created;
  }

  // Step 3: the node, only when asked for.
  sync();
  console.Line(Color::kCyan, "\nStep 3: Node Registration (Optional)");
  // Enter or end of input skips the node.
  if (!console.AskDefaultNo("   Do you want to register this device as a node provider? (y/N): ")) {
    console.Line(Color::kBlue, "Skipped node registration");
  } else {
    if (config.node && !config.node->node_id.empty()) {
      console.Line(Color::kYellow, "Node already registered");
      console.Write("   Node ID: {}\n", config.node->node_id);
      console.Write("   Tier: {}\n", config.node->tier);
      console.Write("   Provider Type: {}\n", config.node->provider_type);
      // Enter keeps the stored node; any other answer replaces it.
      if (!console.AskDefaultYes("\nSkip node registration? (Y/n): ")) config.node.reset();
    }
    if (!config.node) {
      if (Status created = CreateNode(config, console); !created) return created;
    }
  }

  // Brings the copy in step before the summary and the preview read it.
  sync();
  PrintSummary(config, console, hooks);

  console.Line(Color::kCyan, "Starting welcome interface for registration preview...");
  // A preview failure only warns.
  Status preview = hooks.start_welcome_server ? hooks.start_welcome_server(config) : Unavailable();
  if (!preview) {
    console.Line(Color::kYellow, "Failed to start welcome interface preview: {}",
                 preview.error().message());
  } else {
    console.Line(Color::kGreen, "Registration preview available at: http://localhost:{}",
                 config::kNodePort);
    console.Line(Color::kWhite, "(Note: This preview will close when registration ends)");
  }
  // Nothing is switched when the heartbeat is not running or the hook is unset.
  if (hooks.heartbeat_running && hooks.heartbeat_running()) {
    if (hooks.heartbeat_normal_mode) hooks.heartbeat_normal_mode();
    console.Line(Color::kBlue, "   Heartbeat service switched to normal mode");
  }

  // Only a profile with a wallet gets a referral code.
  if (config.user && !config.user->wallet_address.empty()) ShareReferralCode(config, console);
  // Hands over the referral code ShareReferralCode may have stored.
  sync();

  // The closing block tells the user the one command that starts the node's persistent services.
  const std::string rule = console::Rule(console::kReportRuleWidth) + "\n";
  console.Write("\n" + rule);
  console.Line(Color::kGreen, "🎉 Registration Complete!");
  console.Write("\nTo start your Tarnix node with persistent services:\n");
  console.Line(Color::kCyan, "   tarnix device heartbeat start");
  console.Write("\nThis will provide:\n");
  console.Write("   • Welcome interface at http://localhost:{}\n", config::kNodePort);
  console.Write("   • Heartbeat monitoring service\n");
  console.Write("   • Network tunnel management\n");
  console.Write(rule);
  return Ok();
}

}  // namespace tarnix::wizard
