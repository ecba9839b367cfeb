#pragma once
// Shared pieces of the update suites: a minisign key pair made at run time with the minisign tool, signed
// artefacts, gzip-compressed tar archives built in memory, and a local HTTPS site that answers for the
// web site's host name.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app_update/config.hpp"
#include "common/json.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_stub.hpp"

namespace update_testing {

inline constexpr const char* kSiteHost = "updates.zeptu.test";
inline constexpr const char* kFeedPath = "/downloads/connect/mac/latest.json";

std::string base64(std::string_view bytes);

class SigningKey {
 public:
  SigningKey();
  // Standard Base64 of the public-key file, as the configuration holds it.
  const std::string& pubkey() const { return pubkey_; }
  // Standard Base64 of the signature file of `data` with this trusted comment.
  std::string sign(std::string_view data, const std::string& trusted_comment, bool legacy = false) const;

 private:
  testing_support::TempDir dir_{"zeptu-update-key"};
  std::string pubkey_;
};

struct Entry {
  enum class Type { File, Dir, Symlink, Hardlink, Fifo, CharDevice };
  std::string name;
  Type type = Type::File;
  std::string data;  // file content, or link target
  int mode = 0644;
};
std::string make_tar_gz(const std::vector<Entry>& entries);

// A bundle archive "Zeptu Connect.app" whose program prints `marker`.
std::string bundle_archive(const std::string& marker);

// A manifest offering `version` for this build's platform.
common::Json manifest(const std::string& version, const std::string& url, const std::string& signature,
                      const std::string& dmg = "");
std::string artefact_url(const std::string& version, const std::string& file = "Zeptu.Connect.app.tar.gz");

// The web site on 127.0.0.1 with a certificate for kSiteHost; routes by path, 404 otherwise.
class Site {
 public:
  Site();
  void route(const std::string& path, testing_support::StubResponse response);
  void route(const std::string& path,
             std::function<testing_support::StubResponse(const testing_support::StubRequest&)> handler);
  // The feed answers this manifest.
  void feed(const common::Json& manifest);
  app_update::UpdateConfig config(const std::string& pubkey) const;
  testing_support::TlsStub& stub() { return *stub_; }
  std::size_t hits(const std::string& path) const { return stub_->requests_to(path).size(); }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::function<testing_support::StubResponse(const testing_support::StubRequest&)>>
      routes_;
  std::unique_ptr<testing_support::TlsStub> stub_;
};

}  // namespace update_testing
