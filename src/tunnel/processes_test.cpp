// Which command lines count as a tunnel process.
#include "tunnel/processes.h"

#include <gtest/gtest.h>

namespace tarnix::tunnel {
namespace {

// The cases cover the program found by path or through a shell script, and "--config" written as
// two words or joined by "=". The negative cases cover another file, a longer path, other
// subcommands, other programs naming the word, a similar file name, an empty line, and a bare
// "tunnel run" with and without without_config_counts.
TEST(TunnelCommandLineTest, OnlyATunnelRunCounts) {
  struct Case {
    const char* command_line;
    const char* config;  // nullptr: any configuration
    bool want;
    // Defaults to false, so most cases give only three fields.
    bool without_config_counts = false;
  };
  for (const Case& c : std::vector<Case>{
           {"cloudflared tunnel --config /h/.cloudflared/config.yml run", nullptr, true},
           {"/usr/local/bin/cloudflared tunnel --config /h/.cloudflared/config.yml run",
            "/h/.cloudflared/config.yml", true},
           {"/bin/sh /t/bin/cloudflared tunnel --config /h/c.yml run", "/h/c.yml", true},
           {"cloudflared tunnel --config=/h/c.yml run", "/h/c.yml", true},
           {"cloudflared tunnel run", nullptr, true},
           {"cloudflared tunnel --config /other.yml run", "/h/c.yml", false},
           {"cloudflared tunnel --config /h/c.yml.bak run", "/h/c.yml", false},
           {"cloudflared tunnel list", nullptr, false},
           {"cloudflared update", nullptr, false},
           {"vim /h/.cloudflared/cloudflared.yml", nullptr, false},
           {"grep cloudflared tunnel run", nullptr, false},
           {"less cloudflared tunnel run", nullptr, false},
           {"/usr/bin/cloudflared-helper tunnel run", nullptr, false},
           {"", nullptr, false},
           {"cloudflared tunnel run", "/h/c.yml", false},
           {"cloudflared tunnel run", "/h/c.yml", true, true},
           {"cloudflared tunnel --config /other.yml run", "/h/c.yml", false, true},
       }) {
    std::optional<std::filesystem::path> config;
    // A null config stays nullopt, so the check accepts any configuration.
    if (c.config) config = c.config;
    // Streams the command line, so a failing case is named in the output.
    EXPECT_EQ(IsTunnelCommandLine(c.command_line, config, c.without_config_counts), c.want)
        << c.command_line;
  }
}

}  // namespace
}  // namespace tarnix::tunnel
