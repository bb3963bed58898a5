// Releases for tests: zip archives, Ed25519 signing keys and a release server over HTTPS. The
// server needs the TLS front, which only the Linux build has.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_device_api.h"
#include "tests/support/fake_tls_front.h"
#include "tests/support/release_signing.h"
#include "tests/support/zip_writer.h"

namespace tarnix::testing {

// The release server: the fake service behind a TLS front. The test installs what the two
// paths answer through api().
class ReleaseServer {
 public:
  ReleaseServer() : front_(api_.port()) {}
  FakeDeviceApi& api() { return api_; }
  std::string url() const { return front_.url(); }
  std::string ca_file() const { return front_.certificate_file().string(); }

 private:
  FakeDeviceApi api_;
  FakeTlsFront front_;
};

}  // namespace tarnix::testing
