// The local Device API's command line and its help text.
#include <charconv>

#include "devapi/devapi.h"

namespace tarnix::devapi {
namespace {

// Parses the whole text as a decimal int64_t within [low, high]. An empty text, trailing
// characters such as "80x", a leading blank or plus sign, overflow and out-of-range values all
// give one message naming the flag and the range.
Result<int64_t> Number(std::string_view flag, std::string_view text, int64_t low, int64_t high) {
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return Fail("invalid value for {}: \"{}\" (a number from {} to {})", flag, text, low, high);
  }
  return value;
}

}  // namespace

std::string HelpText() {
  return "tarnix-devapi: a local Device API for trying Tarnix on one machine and for tests.\n"
         "\n"
         "Serves every endpoint the agent calls. Point the agent at it with NODE_ENV=local\n"
         "(the default address, http://localhost:3443) or, with NODE_ENV=local, with\n"
         "DEVICE_API_URL=http://127.0.0.1:<port>.\n"
         "\n"
         "Usage:\n"
         "  tarnix-devapi [flags]\n"
         "\n"
         "Flags:\n"
         "      --address string        address to listen on (default \"127.0.0.1\")\n"
         "      --port int              port to listen on; 0 picks a free one (default 3443)\n"
         "      --state file            keep the state in this JSON file, replaced atomically\n"
         "                              after every change (default: memory only)\n"
         "      --token-lifetime secs   refuse access tokens this many seconds after they were\n"
         "                              issued, to exercise the agent's re-login (default: never)\n"
         "      --no-chain              answer the on-chain registration endpoints with 404\n"
         "      --tunnel-domain string  domain of the locally allocated tunnels\n"
         "                              (default \"tunnel.localhost\")\n"
         "      --link-token wallet     issue a one-time link token for this wallet address and\n"
         "                              print it (may be repeated)\n"
         "  -h, --help                  show this help\n"
         "\n"
         "The first line on standard output is \"listening on <url>\"; link tokens follow, one\n"
         "per line as \"link token for <wallet>: <token>\". Each request is logged on standard\n"
         "error. More link tokens: POST /dev/link-tokens {\"walletAddress\": \"0x...\"}. The\n"
         "devices with their heartbeat counts: GET /dev/devices.\n";
}

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  // Flags may come in any order. A repeated flag keeps its last value, except --link-token, whose
  // values add up.
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::optional<std::string> inline_value;
    // Only double-dash flags split, and they split at the first '=': "--port=8080" gives flag
    // "--port" and value "8080", and the value may itself contain '='.
    if (auto equals = flag.find('='); flag.starts_with("--") && equals != std::string::npos) {
      inline_value = flag.substr(equals + 1);
      flag.resize(equals);
    }
    // The value is the inline part when there is one. Otherwise the next argument is consumed,
    // whatever it looks like, and the loop skips past it.
    auto value = [&]() -> Result<std::string> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return Fail("flag needs an argument: {}", flag);
      return args[++i];
    };
    // Help is only noted and parsing goes on, so a later bad argument still fails.
    if (flag == "-h" || flag == "--help") {
      line.help = true;
    } else if (flag == "--no-chain" && !inline_value) {
      line.options.chain_endpoints = false;
    } else if (flag == "--port") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      auto port = Number(flag, *text, 0, 65535);
      if (!port) return std::unexpected(port.error());
      line.options.port = int(*port);
    } else if (flag == "--token-lifetime") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      // The lifetime ranges from one second to 365 days, which is 31,536,000 seconds.
      auto seconds = Number(flag, *text, 1, 365LL * 24 * 3600);
      if (!seconds) return std::unexpected(seconds.error());
      line.options.token_lifetime = std::chrono::seconds(*seconds);
    } else if (flag == "--address" || flag == "--state" || flag == "--tunnel-domain" ||
               flag == "--link-token") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      // These flags refuse an empty value such as "--state=".
      if (text->empty()) return Fail("flag needs a non-empty argument: {}", flag);
      if (flag == "--address") line.options.address = *text;
      if (flag == "--state") line.options.state_file = *text;
      if (flag == "--tunnel-domain") line.options.tunnel_domain = *text;
      if (flag == "--link-token") line.link_token_wallets.push_back(*text);
    } else {
      // The message repeats the argument as given, inline value included.
      return Fail("unknown argument: {}", args[i]);
    }
  }
  return line;
}

}  // namespace tarnix::devapi
