// Git repositories served over HTTPS for tests: git's own smart-HTTP backend behind a TLS front.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnix::testing {

// Serves bare repositories under its own temporary root through `git http-backend` on a loopback
// port, behind a FakeTlsFront: clients reach "https://127.0.0.1:<port>/<name>.git" and trust
// certificate_file() (git through GIT_SSL_CAINFO). Lives from construction until destruction;
// requests are served on the server core's threads.
class GitHost {
 public:
  GitHost();
  ~GitHost();
  GitHost(const GitHost&) = delete;
  GitHost& operator=(const GitHost&) = delete;

  // Creates "<name>.git" holding one commit of `files` (path -> content) on branch "main". With a
  // token, every request must carry "Authorization: Basic" with that token as the user name and
  // an empty password, as git sends "https://<token>@host"; others get 401.
  void AddRepository(const std::string& name, const std::map<std::string, std::string>& files,
                     std::optional<std::string> token = std::nullopt);

  // Every request for "<name>.git" is answered with a redirect (302) to `target` followed by the
  // rest of the request's path and its query, e.g. another host's url(name).
  void Redirect(const std::string& name, const std::string& target);

  // "https://127.0.0.1:<port>/<name>.git".
  std::string url(const std::string& name) const;
  // The same repository over plain HTTP: "http://127.0.0.1:<another port>/<name>.git".
  std::string plain_url(const std::string& name) const;
  const std::filesystem::path& certificate_file() const;

  // While held, every request waits before it is served, until Release (or the host goes away).
  void Hold();
  void Release();
  // Whether a request arrived and is waiting, within the test patience.
  bool WaitForHeldRequest();

  // The Authorization headers of every request so far ("" for none), in order.
  std::vector<std::string> authorizations() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnix::testing
