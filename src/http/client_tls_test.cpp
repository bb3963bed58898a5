// Tests of the HTTP client over TLS, against OpenSSL fakes on 127.0.0.1 (Linux only: the Windows
// build has no OpenSSL to make them).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <optional>
#include <thread>

#include "http/client.h"
#include "http/redirect_test_support.h"
#include "tests/support/fake_device_api.h"
#include "tests/support/fake_tls_front.h"
#include "tests/support/one_connection_server.h"

namespace tarnix::http {
namespace {

using std::chrono::milliseconds;
using tarnix::testing::FakeDeviceApi;

constexpr milliseconds kTlsPatience{10000};

// Accepts one connection on 127.0.0.1 and offers a TLS handshake on it with the given context.
class HandshakeOnceServer : public tarnix::testing::OneConnectionServer {
 public:
  explicit HandshakeOnceServer(SSL_CTX* tls)
      : OneConnectionServer([tls](boost::asio::ip::tcp::socket& socket) {
          SSL* ssl = SSL_new(tls);
          SSL_set_fd(ssl, socket.native_handle());
          SSL_accept(ssl);
          SSL_free(ssl);
        }) {}
};

// A TLS server context with a certificate that signs itself, as an impostor would present.
class SelfSignedContext {
 public:
  SelfSignedContext() {
    key_ = EVP_EC_gen("P-256");
    certificate_ = X509_new();
    X509_set_version(certificate_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate_), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate_), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate_), 3600);
    X509_set_pubkey(certificate_, key_);
    X509_NAME* name = X509_get_subject_name(certificate_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(certificate_, name);
    X509_sign(certificate_, key_, EVP_sha256());
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context_, certificate_);
    SSL_CTX_use_PrivateKey(context_, key_);
  }
  ~SelfSignedContext() {
    SSL_CTX_free(context_);
    X509_free(certificate_);
    EVP_PKEY_free(key_);
  }
  SSL_CTX* get() const { return context_; }

 private:
  EVP_PKEY* key_ = nullptr;
  X509* certificate_ = nullptr;
  SSL_CTX* context_ = nullptr;
};

// A download trusted for having come over TLS must not be sent on to plain HTTP elsewhere, where
// anyone on the way could answer; this computer itself is as safe as the first address may be.
// (From plain HTTP on this computer: client_test.cpp.)
TEST(ClientTest, HttpsOnlyRedirectsRefuseToLeaveHttps) {
  FakeDeviceApi api;
  api.Respond("GET", "/final", {.status = 200, .body = "final"});
  tarnix::testing::FakeTlsFront front(api.port());
  const std::string local = api.url();  // plain http on 127.0.0.1
  const std::string local_by_name = fmt::format("http://localhost:{}", api.port());
  struct Case {
    std::string start;                        // where the request goes first
    std::string location;                     // what "/start" answers 302 with
    std::optional<std::string> want_refused;  // the cause, or nullopt: "final" arrives
  };
  const Case cases[] = {
      {front.url(), "http://release-mirror.invalid/tarnix.zip",
       "redirect to http://release-mirror.invalid/tarnix.zip refused: it leaves https"},
      {front.url(), "HTTP://release-mirror.invalid:443/x",
       "redirect to HTTP://release-mirror.invalid:443/x refused: it leaves https"},
      {front.url(), "http://user:secret@release-mirror.invalid/x",
       "redirect to http://user:xxxxx@release-mirror.invalid/x refused: it leaves https"},
      {front.url(), "http://192.0.2.10/x",
       "redirect to http://192.0.2.10/x refused: it leaves https"},
      {front.url(), "http://[::ffff:192.0.2.10]/x",
       "redirect to http://[::ffff:192.0.2.10]/x refused: it leaves https"},
      {front.url(), "http://[bad", "redirect to http://[bad refused: it leaves https"},
      {front.url(), "/final", std::nullopt},
      {front.url(), front.url() + "/final", std::nullopt},
      {front.url(), local + "/final", std::nullopt},
      {front.url(), local_by_name + "/final", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start + " -> " + c.location);
    api.Respond("GET", "/start", {.status = 302, .headers = {{"Location", c.location}}});
    const size_t finals = api.Requests("GET", "/final").size();
    const std::string url = c.start + "/start";
    auto response = Send(Request{.url = url,
                                 .timeout = kTlsPatience,
                                 .ca_file = front.certificate_file().string(),
                                 .https_only_redirects = true});
    ExpectFinalOrRefused(response, url, c.want_refused, api, finals);
  }
  // Without the option the same redirect to plain HTTP on this computer's own name is followed,
  // as every other request of the program follows its redirects.
  api.Respond("GET", "/start", {.status = 302, .headers = {{"Location", local + "/final"}}});
  auto followed = Send(Request{.url = front.url() + "/start",
                               .timeout = kTlsPatience,
                               .ca_file = front.certificate_file().string()});
  ASSERT_TRUE(followed.has_value()) << followed.error().message();
  EXPECT_EQ(followed->body, "final");
}

TEST(ClientTest, RefusesAnUnverifiedCertificate) {
  SelfSignedContext tls;
  HandshakeOnceServer server(tls.get());
  std::string url = fmt::format("https://127.0.0.1:{}/api/health", server.port());
  auto response = Send(Request{.url = url, .timeout = kTlsPatience});
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(response.error().message().starts_with("Get \"" + url + "\": "))
      << response.error().message();
  EXPECT_NE(response.error().message().find("certificate"), std::string::npos)
      << response.error().message();
}

TEST(ClientTest, TrustsAGivenAuthorityOnly) {
  FakeDeviceApi api;
  api.Respond("GET", "/downloads/version.json", {.status = 200, .body = "{\"version\":\"2\"}"});
  tarnix::testing::FakeTlsFront front(api.port());
  const std::string url = front.url() + "/downloads/version.json";
  auto trusted = Send(
      Request{.url = url, .timeout = kTlsPatience, .ca_file = front.certificate_file().string()});
  ASSERT_TRUE(trusted.has_value()) << trusted.error().message();
  EXPECT_EQ(trusted->status, 200);
  EXPECT_EQ(trusted->body, "{\"version\":\"2\"}");
  // The same server without the authority is an impostor.
  auto untrusted = Send(Request{.url = url, .timeout = kTlsPatience});
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_NE(untrusted.error().message().find("certificate"), std::string::npos)
      << untrusted.error().message();
}

}  // namespace
}  // namespace tarnix::http
