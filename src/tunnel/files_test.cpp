// The two cloudflared files byte for byte, the account tag's order of sources, and the kept
// ingress rules.
#include "tunnel/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "platform/files.h"
#include "tests/support/temp_home.h"

namespace tarnix::tunnel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Unwraps json::Parse's result directly, so it is only given literals that the tests write as
// valid JSON.
json::Json Parsed(std::string_view text) { return *json::Parse(text); }

// The permission bits as the platform reads them (on Windows, from the file's access list, where
// whoever may read a file may also run it: execute bits of files are left out).
unsigned ModeOf(const fs::path& path) {
  // A failed read is recorded as a test failure and yields 0, which then also fails the caller's
  // mode comparison.
  auto mode = platform::GetPermissions(path);
  EXPECT_TRUE(mode) << path;
  if (!mode) return 0;
  // Masking with perms::all keeps only the nine read, write and execute bits, so set-id and sticky
  // bits cannot spoil a comparison with 0600, 0644 or 0755.
  fs::perms bits = *mode & fs::perms::all;
  // Directories keep their execute bits because the tunnel folder is expected to read back as
  // 0755, while files are compared without them.
  if (!fs::is_directory(path)) {
    bits &= ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
  }
  return static_cast<unsigned>(bits);
}

// Each case checks the whole text byte for byte and whether the default rules were used.
TEST(ConfigYamlTest, ComposesTheReceivedRulesOrTheDefaults) {
  struct Case {
    const char* name;
    const char* cloudflared_config;
    std::vector<IngressRule> kept;
    std::string credentials;
    std::string want;
    bool defaults;
  };
  // In the kept-rules case the kept a.example.com rule (port 9) is dropped because the received
  // list already routes that host, and app.example.com lands before the last received rule, the
  // 404 catch-all. An empty list still counts as a received list, so it gives a bare "ingress:"
  // and no defaults.
  const std::vector<Case> cases = {
      {"two rules, the second without a host name",
       R"({"tunnel":"t-1","ingress":[{"hostname":"a.example.com","service":"http://localhost:4222"},
                                    {"service":"http_status:404"}]})",
       {},
       "/h/.cloudflared/t-1.json",
       "tunnel: t-1\ncredentials-file: /h/.cloudflared/t-1.json\n\ningress:\n"
       "  - hostname: a.example.com\n    service: http://localhost:4222\n"
       "  - service: http_status:404\n",
       false},
      {"no ingress: the defaults with the quoted wildcard",
       R"({"tunnel":"t-1"})",
       {},
       "",
       "tunnel: t-1\n\ningress:\n  - hostname: \"*\"\n    service: http://localhost:4222\n"
       "  - service: http_status:404\n",
       true},
      {"ingress not a list: the defaults",
       R"({"tunnel":"t-1","ingress":"x"})",
       {},
       "",
       "tunnel: t-1\n\ningress:\n  - hostname: \"*\"\n    service: http://localhost:4222\n"
       "  - service: http_status:404\n",
       true},
      {"non-object elements and a rule without service give nothing",
       R"({"tunnel":"t","ingress":["text",7,{"hostname":"h.example.com"},{"service":"http_status:404"}]})",
       {},
       "",
       "tunnel: t\n\ningress:\n  - service: http_status:404\n",
       false},
      {"an empty list gives no rules",
       R"({"tunnel":"t","ingress":[]})",
       {},
       "",
       "tunnel: t\n\ningress:\n",
       false},
      {"kept rules go before the catch-all, routed host names left out",
       R"({"tunnel":"t","ingress":[{"hostname":"a.example.com","service":"http://localhost:4222"},
                                  {"service":"http_status:404"}]})",
       {{.hostname = "app.example.com", .service = "http://localhost:3000"},
        {.hostname = "a.example.com", .service = "http://localhost:9"}},
       "",
       "tunnel: t\n\ningress:\n  - hostname: a.example.com\n    service: http://localhost:4222\n"
       "  - hostname: app.example.com\n    service: http://localhost:3000\n"
       "  - service: http_status:404\n",
       false},
      {"kept rules on an empty list get a catch-all",
       R"({"tunnel":"t","ingress":[]})",
       {{.hostname = "app.example.com", .service = "http://localhost:3000"}},
       "",
       "tunnel: t\n\ningress:\n  - hostname: app.example.com\n    service: http://localhost:3000\n"
       "  - service: http_status:404\n",
       false},
      {"values that are not texts are written as JSON",
       R"({"tunnel":"t","ingress":[{"hostname":5,"service":true}]})",
       {},
       "",
       "tunnel: t\n\ningress:\n  - hostname: 5\n    service: true\n",
       false},
  };
  for (const Case& c : cases) {
    // The flag starts as the opposite of the expected value, so the later check passes only if
    // ComposeConfigYaml writes it in either direction rather than leaving it as it was.
    bool defaults = !c.defaults;
    const json::Json config = Parsed(c.cloudflared_config);
    // The tunnel identifier is taken from the same configuration, so the expected "tunnel:" line
    // matches the object's own "tunnel" member.
    auto composed = ComposeConfigYaml(config["tunnel"].get<std::string>(), c.credentials, config,
                                      c.kept, &defaults);
    ASSERT_TRUE(composed) << c.name << ": " << composed.error().message();
    EXPECT_EQ(*composed, c.want) << c.name;
    EXPECT_EQ(defaults, c.defaults) << c.name;
  }
}

// Unlike ComposeConfigYaml's text, there is no empty line between "credentials-file:" and
// "ingress:", which is what makes the count exactly six lines.
TEST(ConfigYamlTest, TheReconfiguredFileHasExactlySixLines) {
  EXPECT_EQ(*ComposeReconfiguredYaml("tid", "/h/.cloudflared/tid.json", "abc.tunnel.test", 8080),
            "tunnel: tid\ncredentials-file: /h/.cloudflared/tid.json\ningress:\n"
            "  - hostname: abc.tunnel.test\n    service: http://localhost:8080\n"
            "  - service: http_status:404\n");
}

TEST(CredentialsTest, MembersInOrderWithTwoSpacesAndNoFinalLineEnd) {
  EXPECT_EQ(ComposeCredentials("acct", "tid", "s3cr<t>"),
            "{\n  \"AccountTag\": \"acct\",\n  \"TunnelID\": \"tid\",\n  \"TunnelSecret\": "
            "\"s3cr\\u003ct\\u003e\"\n}");
}

class CreateFilesTest : public ::testing::Test {
 protected:
  // A fresh context is built for each call, and every callback writes into this fixture's members.
  ConfigFileContext Context() {
    ConfigFileContext context;
    // Text is appended with no separator, so the expected output carries the line ends that
    // CreateTunnelConfigFile puts in what it prints.
    context.print = [this](std::string_view text) { printed_ += text; };
    // Counts calls and hands back whatever credentials_ holds at the moment of the call.
    context.fetch_credentials = [this]() -> Result<json::Json> {
      ++credential_fetches_;
      return credentials_;
    };
    // TunnelDirectory() resolves under the temporary home, which is why results are compared
    // against Dir().
    context.directory = TunnelDirectory();
    return context;
  }
  fs::path Dir() const { return home_.home() / ".cloudflared"; }

  testing::TempHome home_;
  std::string printed_;
  int credential_fetches_ = 0;
  // Starts as a failure, so a test that never sets it but still triggers a fetch goes down the
  // failed-fetch path.
  Result<json::Json> credentials_ = Fail("unreachable");
};

// The data names "accountTag", so the credentials endpoint must not be asked, which the final
// fetch count checks.
TEST_F(CreateFilesTest, WritesBothFilesWithTheirModes) {
  const json::Json data = Parsed(R"({"tunnelSecret":"sec","accountTag":"acct",
      "cloudflaredConfig":{"tunnel":"tid","ingress":[
        {"hostname":"x.example.com","service":"http://localhost:4222"},{"service":"http_status:404"}]}})");
  auto path = CreateTunnelConfigFile(data, Context());
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, Dir() / "config.yml");
  EXPECT_EQ(
      testing::ReadText(Dir() / "tid.json"),
      "{\n  \"AccountTag\": \"acct\",\n  \"TunnelID\": \"tid\",\n  \"TunnelSecret\": \"sec\"\n}");
  EXPECT_EQ(testing::ReadText(*path),
            "tunnel: tid\ncredentials-file: " + (Dir() / "tid.json").string() +
                "\n\ningress:\n  - hostname: x.example.com\n    service: http://localhost:4222\n"
                "  - service: http_status:404\n");
  EXPECT_EQ(ModeOf(Dir() / "tid.json"), 0600u);
  EXPECT_EQ(ModeOf(*path), 0644u);
  EXPECT_EQ(ModeOf(Dir()), 0755u);
  EXPECT_EQ(printed_, "📝 Created credentials file: " + (Dir() / "tid.json").string() +
                          "\n📝 Created config file: " + path->string() + "\n");
  EXPECT_EQ(credential_fetches_, 0);
}

// Without "tunnelSecret" the existing "old" file must survive untouched, and the missing ingress
// list brings in the defaults together with their warning.
TEST_F(CreateFilesTest, WithoutASecretTheCredentialsAreLeftAlone) {
  testing::WriteText(Dir() / "tid.json", "old");
  auto path =
      CreateTunnelConfigFile(Parsed(R"({"cloudflaredConfig":{"tunnel":"tid"}})"), Context());
  ASSERT_TRUE(path);
  EXPECT_EQ(testing::ReadText(Dir() / "tid.json"), "old");
  EXPECT_THAT(testing::ReadText(*path), ::testing::StartsWith("tunnel: tid\n\ningress:\n"));
  EXPECT_EQ(printed_,
            "⚠️  No tunnel secret found, will try to use existing credentials\n"
            "⚠️  No ingress rules found, using default configuration\n"
            "📝 Created config file: " +
                path->string() + "\n");
}

// The order checked is: a non-empty environment value, then a text "accountTag", then
// "AccountTag", then the credentials fetch, then the default. An empty "accountTag" goes straight
// to the default without any fetch.
TEST_F(CreateFilesTest, TheAccountTagComesFromTheFirstSourceThatHasOne) {
  struct Case {
    const char* name;
    const char* environment;  // nullptr: unset
    const char* data;
    Result<json::Json> credentials;
    std::string want_tag;
    int want_fetches;
    const char* want_printed;
  };
  const std::vector<Case> cases = {
      {"the environment wins over accountTag", "env-tag",
       R"({"tunnelSecret":"s","accountTag":"a","cloudflaredConfig":{"tunnel":"t"}})",
       Fail("unused"), "env-tag", 0, ""},
      {"an empty environment value does not count", "",
       R"({"tunnelSecret":"s","accountTag":"a","cloudflaredConfig":{"tunnel":"t"}})",
       Fail("unused"), "a", 0, ""},
      {"accountTag before AccountTag", nullptr,
       R"({"tunnelSecret":"s","accountTag":"a","AccountTag":"B","cloudflaredConfig":{"tunnel":"t"}})",
       Fail("unused"), "a", 0, ""},
      {"an empty accountTag ends the search", nullptr,
       R"({"tunnelSecret":"s","accountTag":"","AccountTag":"B","cloudflaredConfig":{"tunnel":"t"}})",
       Fail("unused"), "default-dev-account", 0,
       "⚠️  No AccountTag found, using default development account\n"},
      {"AccountTag when accountTag is no text", nullptr,
       R"({"tunnelSecret":"s","accountTag":1,"AccountTag":"B","cloudflaredConfig":{"tunnel":"t"}})",
       Fail("unused"), "B", 0, ""},
      {"the credentials endpoint as the last source", nullptr,
       R"({"tunnelSecret":"s","cloudflaredConfig":{"tunnel":"t"}})",
       Parsed(R"({"AccountTag":"from-api"})"), "from-api", 1,
       "📡 Fetching AccountTag from credentials endpoint...\n"
       "✅ Got AccountTag from credentials endpoint: from-api\n"},
      {"a failed credentials fetch falls back to the default", nullptr,
       R"({"tunnelSecret":"s","cloudflaredConfig":{"tunnel":"t"}})", Fail("boom"),
       "default-dev-account", 1,
       "📡 Fetching AccountTag from credentials endpoint...\n"
       "⚠️  Could not fetch credentials: boom\n"
       "⚠️  No AccountTag found, using default development account\n"},
  };
  // The printed text, the fetch counter and the canned credentials are reset for each case,
  // because the fixture is shared across the loop.
  for (const Case& c : cases) {
    printed_.clear();
    credential_fetches_ = 0;
    credentials_ = c.credentials;
    // A null entry means the variable is removed, so an earlier case's value cannot carry over
    // into the next one.
    if (c.environment) {
      home_.env().Set("CLOUDFLARE_ACCOUNT_TAG", c.environment);
    } else {
      home_.env().Unset("CLOUDFLARE_ACCOUNT_TAG");
    }
    auto path = CreateTunnelConfigFile(Parsed(c.data), Context());
    ASSERT_TRUE(path) << c.name;
    // Every case has the tunnel "t" and a secret, so "t.json" is rewritten each time and read back
    // to check the tag.
    auto written = json::Parse(testing::ReadText(Dir() / "t.json"));
    ASSERT_TRUE(written) << c.name;
    EXPECT_EQ((*written)["AccountTag"], c.want_tag) << c.name;
    EXPECT_EQ(credential_fetches_, c.want_fetches) << c.name;
    // Only the text before the first "📝" line is compared, which holds just the account-tag
    // messages.
    EXPECT_EQ(printed_.substr(0, printed_.find("📝")), c.want_printed) << c.name;
  }
}

// A missing or non-object "cloudflaredConfig", and a "tunnel" that is absent or not a string, are
// each refused with their own message.
TEST_F(CreateFilesTest, RefusesAConfigurationWithoutTunnel) {
  struct Case {
    const char* data;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({})", "missing cloudflaredConfig in response"},
           {R"({"cloudflaredConfig":"x"})", "missing cloudflaredConfig in response"},
           {R"({"cloudflaredConfig":{}})", "missing tunnel ID in cloudflaredConfig"},
           {R"({"cloudflaredConfig":{"tunnel":3}})", "missing tunnel ID in cloudflaredConfig"},
       }) {
    auto path = CreateTunnelConfigFile(Parsed(c.data), Context());
    ASSERT_FALSE(path) << c.data;
    EXPECT_EQ(path.error().message(), c.want);
  }
  // None of the refused configurations may leave a "config.yml" behind.
  EXPECT_FALSE(platform::Exists(Dir() / "config.yml"));
}

// What the Device API sends becomes a file name and lines of "config.yml": an identifier that is
// not one plain path segment, or a value with control characters, is refused before anything is
// written, so neither another file nor another line can be named.
TEST_F(CreateFilesTest, RefusesIdentifiersAndValuesThatWouldEscapeTheirPlace) {
  struct Case {
    std::string data;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {R"({"tunnelSecret":"s","cloudflaredConfig":{"tunnel":"../.tarnix/config"}})",
       R"(invalid tunnel ID "../.tarnix/config")"},
      {R"({"tunnelSecret":"s","cloudflaredConfig":{"tunnel":"/etc/passwd"}})",
       R"(invalid tunnel ID "/etc/passwd")"},
      {R"({"tunnelSecret":"s","cloudflaredConfig":{"tunnel":".."}})", R"(invalid tunnel ID "..")"},
      {R"({"tunnelSecret":"s","cloudflaredConfig":{"tunnel":""}})", R"(invalid tunnel ID "")"},
      {R"({"tunnelSecret":"s","cloudflaredConfig":{"tunnel":"t\nurl: http://evil"}})",
       R"(invalid tunnel ID "t\nurl: http://evil")"},
      {R"({"tunnelSecret":"s","cloudflaredConfig":{"tunnel":"t","ingress":[)"
       R"({"hostname":"a.example\n  - hostname: b","service":"http://localhost:1"}]}})",
       R"(invalid ingress host name "a.example\n  - hostname: b")"},
      {R"({"tunnelSecret":"s","cloudflaredConfig":{"tunnel":"t","ingress":[)"
       R"({"service":"http_status:404\r"}]}})",
       R"(invalid ingress service "http_status:404\r")"},
  };
  // config.json sits where "../.tarnix/config" plus ".json" would lead from the tunnel folder, and
  // it is seeded with "{}" so that any overwrite would show.
  const fs::path config_json = home_.home() / ".tarnix" / "config.json";
  testing::WriteText(config_json, "{}");
  for (const Case& c : cases) {
    auto path = CreateTunnelConfigFile(Parsed(c.data), Context());
    ASSERT_FALSE(path) << c.data;
    EXPECT_THAT(path.error().message(), ::testing::StartsWith(c.want_prefix)) << c.data;
    EXPECT_FALSE(platform::Exists(Dir() / "config.yml")) << c.data;
    // The cases with a valid tunnel "t" but a bad host name or service also leave no credentials
    // file, so every value is checked before the secret is written.
    EXPECT_FALSE(platform::Exists(Dir() / "t.json")) << c.data;
  }
  EXPECT_EQ(testing::ReadText(config_json), "{}");
  EXPECT_FALSE(platform::Exists(Dir() / ".." / ".tarnix" / "config.json.json"));

  // The ordinary identifiers of the service pass: letters, digits, '-', '_' and '.'.
  for (const char* id : {"3f2c8a9e-1b4d-4c6e-9f00-0123456789ab", "tun_1.b"}) {
    EXPECT_TRUE(CheckTunnelId(id)) << id;
  }
  // The full domain carries a line break, which would otherwise start a new line in the
  // reconfigured file.
  auto reconfigured = ComposeReconfiguredYaml("tid", "/h/tid.json", "a.example\nb", 4222);
  ASSERT_FALSE(reconfigured);
  EXPECT_THAT(reconfigured.error().message(), HasSubstr("invalid full domain"));
}

// A missing file loads as no rules, a save followed by a load returns the same rules in the same
// order, and malformed JSON gives the parse error.
TEST_F(CreateFilesTest, KeptRulesRoundTripWithOwnerOnlyMode) {
  const fs::path path = KeptRulesPath();
  auto none = LoadKeptRules(path);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  const std::vector<IngressRule> rules = {
      {.hostname = "a.example.com", .service = "http://localhost:1"},
      {.hostname = "b.example.com", .service = "http_status:418"}};
  ASSERT_TRUE(SaveKeptRules(path, rules));
  EXPECT_EQ(ModeOf(path), 0600u);
  auto loaded = LoadKeptRules(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, rules);
  testing::WriteText(path, "{not json");
  auto broken = LoadKeptRules(path);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), HasSubstr("failed to parse ingress rules"));
}

}  // namespace
}  // namespace tarnix::tunnel
