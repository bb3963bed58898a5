// The rendered page: every value escaped, the device ID tile, and a link only for web addresses.
#include "web/welcome_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnix::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The baseline record; each test overrides only the field it examines.
NodeInfo Info() {
  return NodeInfo{.device_id = "0123456789abcdef",
                  .node_name = "Ada's Node",
                  .network = "Lisk Mainnet",
                  .status = "🟢 Online",
                  .tunnel_url = "Not configured",
                  .tunnel_id = "",
                  .uptime = "1h 0m",
                  .last_heartbeat = "Never"};
}

std::string Render(const NodeInfo& info) {
  auto page = RenderWelcomePage(info);
  // A rendering failure fails the test, and the empty page returned then also makes the following
  // expectations fail.
  EXPECT_TRUE(page) << page.error().message();
  return page.value_or("");
}

// The markup between the tunnel box's opening tag and the end of its element.
std::string TunnelBox(const std::string& page) {
  size_t start = page.find(R"(id="tunnelUrl">)");
  if (start == std::string::npos) return "";
  // 15 is the length of `id="tunnelUrl">`, so start lands on the first byte inside the box.
  start += 15;
  // The box holds no div, so the first "</div>" after start closes it.
  return page.substr(start, page.find("</div>", start) - start);
}

TEST(WelcomePage, ShowsTheRecord) {
  std::string page = Render(Info());
  // The apostrophe in the name is escaped as &apos; in the title as well as in the heading.
  EXPECT_THAT(page, HasSubstr("<title>Ada&apos;s Node - Tarnix Network</title>"));
  EXPECT_THAT(page, HasSubstr(R"(<h1 id="nodeName">Ada&apos;s Node</h1>)"));
  EXPECT_THAT(page, HasSubstr(R"(id="nodeStatus">🟢 Online<)"));
  EXPECT_THAT(page, HasSubstr(R"(id="networkName">Lisk Mainnet<)"));
  EXPECT_THAT(page, HasSubstr(R"(id="deviceId">01234567...<)"));
  EXPECT_THAT(page, HasSubstr(R"(id="lastHeartbeat">Never<)"));
  EXPECT_THAT(page, HasSubstr(R"(<span id="uptime">1h 0m</span>)"));
  EXPECT_THAT(page, HasSubstr("Building reputation on the Tarnix Network"));
  EXPECT_THAT(page, HasSubstr(R"(<html lang="en">)"));
}

TEST(WelcomePage, DeviceIdTile) {
  struct Case {
    std::string device_id;
    std::string want;
  };
  // The "é" case has nine two-byte characters; eight are kept, which shows the cut falls on
  // characters.
  const Case cases[] = {
      {"", "Not set"},
      {"abc", "abc..."},
      {"0123456789abcdef", "01234567..."},
      {"ééééééééé", "éééééééé..."},
  };
  for (const Case& c : cases) {
    NodeInfo info = Info();
    info.device_id = c.device_id;
    EXPECT_THAT(Render(info), HasSubstr(R"(id="deviceId">)" + c.want + "<")) << c.device_id;
  }
}

TEST(WelcomePage, EveryValueIsEscaped) {
  NodeInfo info = Info();
  info.node_name = R"(<b>&"x'</b>)";
  info.network = "<script>alert(1)</script>";
  info.status = "<i>";
  // "&amp;" is escaped again, giving "&amp;amp;", so a value that is already escaped is never
  // passed through as markup.
  info.uptime = "&amp;";
  std::string page = Render(info);
  EXPECT_THAT(page, HasSubstr("&lt;b&gt;&amp;&quot;x&apos;&lt;/b&gt;"));
  EXPECT_THAT(page, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_THAT(page, HasSubstr(R"(id="nodeStatus">&lt;i&gt;<)"));
  EXPECT_THAT(page, HasSubstr(R"(id="uptime">&amp;amp;<)"));
  EXPECT_THAT(page, Not(HasSubstr("<b>")));
  EXPECT_THAT(page, Not(HasSubstr("<script>alert")));
}

TEST(WelcomePage, TunnelBoxLinksOnlyWebAddresses) {
  struct Case {
    std::string url;
    std::string want;
  };
  // Each non-link case renders escaped text inside the "not-set" span, and the uppercase "HTTP"
  // case stays a link with its & escaped in both the href and the link text.
  const Case cases[] = {
      {"Not configured", R"(<span class="not-set">Not configured</span>)"},
      {"https://box-1.tunnel.example",
       R"(<a href="https://box-1.tunnel.example" target="_blank" rel="noopener noreferrer">)"
       R"(https://box-1.tunnel.example</a>)"},
      {"HTTP://box-1.tunnel.example/a?b=1&c=2",
       R"(<a href="HTTP://box-1.tunnel.example/a?b=1&amp;c=2" target="_blank" )"
       R"(rel="noopener noreferrer">HTTP://box-1.tunnel.example/a?b=1&amp;c=2</a>)"},
      {"javascript:alert(1)", R"(<span class="not-set">javascript:alert(1)</span>)"},
      {"JavaScript:alert(1)//https://x",
       R"(<span class="not-set">JavaScript:alert(1)//https://x</span>)"},
      {"data:text/html,<b>", R"(<span class="not-set">data:text/html,&lt;b&gt;</span>)"},
      {"//evil.example", R"(<span class="not-set">//evil.example</span>)"},
      {R"(https://x" onmouseover="alert(1))",
       R"(<span class="not-set">https://x&quot; onmouseover=&quot;alert(1)</span>)"},
  };
  for (const Case& c : cases) {
    NodeInfo info = Info();
    info.tunnel_url = c.url;
    EXPECT_EQ(TunnelBox(Render(info)), c.want) << c.url;
  }
}

TEST(IsLinkableUrl, Table) {
  struct Case {
    std::string url;
    bool want;
  };
  const Case cases[] = {
      {"https://a.example", true},
      {"http://127.0.0.1:4222/", true},
      {"HTTPS://A.EXAMPLE", true},
      {"https://", false},
      {"https:///path", false},
      {"ftp://a.example", false},
      {"javascript:x", false},
      {" https://a.example", false},
      {"https://a.example/\n", false},
      {"https://a b", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLinkableUrl(c.url), c.want) << c.url;
}

TEST(WelcomePage, ScriptTouchesTheDomOnly) {
  std::string page = Render(Info());
  // The script builds the tunnel link as an element and sets text, never markup.
  EXPECT_THAT(page, HasSubstr("document.createElement(\"a\")"));
  EXPECT_THAT(page, HasSubstr(".textContent = "));
  // The check covers the whole page, so these names must not appear even in the page's markup or
  // styles.
  EXPECT_THAT(page, Not(HasSubstr("innerHTML")));
  EXPECT_THAT(page, Not(HasSubstr("outerHTML")));
  EXPECT_THAT(page, Not(HasSubstr("document.write")));
  EXPECT_THAT(page, Not(HasSubstr("insertAdjacentHTML")));
}

}  // namespace
}  // namespace tarnix::web
