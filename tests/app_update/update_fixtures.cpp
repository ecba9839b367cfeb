/*
 * Produces the inputs of an update run and serves them locally. `SigningKey` drives the minisign
 * tool through files in its own directory and returns their content as Base64, while `make_tar_gz`
 * builds archives in memory. A test usually signs an archive, puts URL and signature into a
 * `manifest`, publishes that with `Site::feed` and the archive with `Site::route`, and hands
 * `Site::config` to the updater. The route table is shared between the test and the server's
 * handler, so `mutex_` guards each access to it.
 */
#include "app_update/update_fixtures.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <stdexcept>

#include "common/process.hpp"

namespace update_testing {

using testing_support::StubRequest;
using testing_support::StubResponse;

std::string base64(std::string_view bytes) {
  // The length from libsodium includes the NUL that `sodium_bin2base64` writes, and the call needs
  // room for it: 3 bytes give a length of 5, cut to 4 characters below.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

namespace {

void run_minisign(std::vector<std::string> args) {
  common::ProcessRequest request;
  request.program = "/usr/bin/minisign";
  request.args = std::move(args);
  request.deadline = std::chrono::seconds(20);
  auto outcome = common::run_process(request);
  // Failing to start, not exiting normally and a non-zero exit code all throw, so no caller goes
  // on to read a key or signature file that was not written. googletest reports the exception as a
  // failure of the running test.
  if (!outcome || !outcome->exited || outcome->exit_code != 0)
    throw std::runtime_error("minisign failed: " + (outcome ? outcome->err : outcome.error()));
}

}  // namespace

SigningKey::SigningKey() {
  auto pub = dir_.path() / "key.pub", sec = dir_.path() / "key.sec";
  // `-W` makes a secret key without a password; otherwise the tool would ask for one and the run
  // would wait for input. The secret key stays in `dir_`, where `sign` reads it.
  run_minisign({"-G", "-p", pub.string(), "-s", sec.string(), "-W"});
  pubkey_ = base64(testing_support::read_file(pub));
}

std::string SigningKey::sign(std::string_view data, const std::string& trusted_comment, bool legacy) const {
  // Each call gets fresh file names (artefact-0, artefact-1 and so on), so a later signature never
  // overwrites an earlier one. The counter is shared by all keys and is atomic, so calls from
  // several threads get different numbers.
  static std::atomic<int> counter{0};
  std::string stem = "artefact-" + std::to_string(counter++);
  auto file = dir_.write(stem, std::string(data));
  auto sig = dir_.path() / (stem + ".minisig");
  std::vector<std::string> args{"-S",         "-s",          (dir_.path() / "key.sec").string(),
                                "-m",         file.string(), "-x",
                                sig.string(), "-t",          trusted_comment};
  // `-l` asks for the legacy format, which signs the data itself; without it the tool signs a hash
  // of the data.
  if (legacy) args.push_back("-l");
  run_minisign(args);
  return base64(testing_support::read_file(sig));
}

std::string make_tar_gz(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // libarchive hands over compressed blocks, and the callback appends them to `out`. Returning the
  // full length reports the block as written; a smaller number would mean a partial write.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    // A fixed time keeps the entries independent of the clock.
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.type) {
      case Entry::Type::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // Tar stores the size in the header, so it has to be set before `archive_write_header`,
        // and libarchive takes no more data than this for the entry.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::Type::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case Entry::Type::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case Entry::Type::Hardlink:
        // A hard link has no file type of its own in libarchive: the entry stays a regular file,
        // and the link target makes it a link.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
      case Entry::Type::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
      case Entry::Type::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdevmajor(entry, 1);
        archive_entry_set_rdevminor(entry, 3);
        break;
    }
    archive_write_header(a, entry);
    // For links `data` is the target, already stored in the header, so only files write a body.
    if (e.type == Entry::Type::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the tar and flushes gzip through the callback, so `out` is complete
  // only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string bundle_archive(const std::string& marker) {
  // Folders come before their content, and the program before the hard link to it. The hard link
  // names its target by the full path inside the archive, whereas the symlink target is relative
  // to `Contents`.
  return make_tar_gz({
      {"Zeptu Connect.app/", Entry::Type::Dir, "", 0755},
      {"Zeptu Connect.app/Contents/", Entry::Type::Dir, "", 0755},
      {"Zeptu Connect.app/Contents/MacOS/", Entry::Type::Dir, "", 0755},
      {"Zeptu Connect.app/Contents/MacOS/zeptu-connect", Entry::Type::File,
       "#!/bin/sh\necho " + marker + "\n", 0755},
      {"Zeptu Connect.app/Contents/Info.plist", Entry::Type::File, "<plist>" + marker + "</plist>", 0644},
      {"Zeptu Connect.app/Contents/Resources", Entry::Type::Symlink, "MacOS", 0777},
      {"Zeptu Connect.app/Contents/MacOS/zeptu", Entry::Type::Hardlink,
       "Zeptu Connect.app/Contents/MacOS/zeptu-connect", 0755},
  });
}

// Builds the path layout that the trust rule expects, with the version as the folder right before
// the file name.
std::string artefact_url(const std::string& version, const std::string& file) {
  return std::string("https://") + kSiteHost + "/downloads/connect/mac/" + version + "/" + file;
}

common::Json manifest(const std::string& version, const std::string& url, const std::string& signature,
                      const std::string& dmg) {
  common::Json entry = {{"url", url}, {"signature", signature}};
  // Without a disk image the key is left out altogether and not set to an empty text.
  if (!dmg.empty()) entry["dmg"] = dmg;
  return common::Json{{"version", version},
                      {"notes", "Fixes"},
                      {"pub_date", "2026-12-01T00:00:00Z"},
                      {"platforms", {{"darwin-x86_64", entry}}}};
}

Site::Site() {
  // The server writes to connections that the client may already have given up (refused statuses, bodies
  // over the cap): a broken pipe must be an error of that write, not the end of the test process.
  std::signal(SIGPIPE, SIG_IGN);
  // The handler uses `routes_` and `mutex_` through `this`. `stub_` is declared last, so it is
  // built after them and destroyed before them.
  stub_ = std::make_unique<testing_support::TlsStub>(
      [this](const StubRequest& request) {
        std::function<StubResponse(const StubRequest&)> handler;
        {
          std::lock_guard lock(mutex_);
          // Copies the handler under the lock and calls it after the lock is gone, so a slow
          // handler does not block others and a handler may itself call `route`.
          if (auto it = routes_.find(request.path); it != routes_.end()) handler = it->second;
        }
        if (!handler) {
          StubResponse missing;
          missing.status = 404;
          return missing;
        }
        return handler(request);
      },
      std::vector<std::string>{kSiteHost});
}

void Site::route(const std::string& path, StubResponse response) {
  route(path, [response](const StubRequest&) { return response; });
}

void Site::route(const std::string& path, std::function<StubResponse(const StubRequest&)> handler) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier handler for the path, so a test can change an answer between two
  // requests.
  routes_[path] = std::move(handler);
}

void Site::feed(const common::Json& manifest) { route(kFeedPath, StubResponse::json(manifest.dump())); }

app_update::UpdateConfig Site::config(const std::string& pubkey) const {
  app_update::UpdateConfig config;
  config.endpoints = {std::string("https://") + kSiteHost + kFeedPath};
  config.pubkey = pubkey;
  config.require_signed_version = true;
  // One patch below 0.1.47, the version that the signature tests use, so a manifest with that
  // version is an update.
  config.current_version = "0.1.46";
  config.site_host = kSiteHost;
  config.arch = "x86_64";
  config.feed_timeout = std::chrono::seconds(5);
  config.download_timeout = std::chrono::seconds(10);
  // Connections to the site's host on port 443 go to the stub's local port. The URLs can therefore
  // do without a port, and the stub's own CA makes its certificate verify.
  config.transport = app_update::TestTransport{
      stub_->ca_pem(), {std::string(kSiteHost) + ":443:127.0.0.1:" + std::to_string(stub_->port())}};
  return config;
}

}  // namespace update_testing
