#pragma once
// The command surface of the web interface: the handler that the shell calls for every invocation of an
// application command, and the bodies that live here (the website pages, the folder picker, the local
// command and the update commands).
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app_update/config.hpp"
#include "common/result.hpp"
#include "config/app_context.hpp"
#include "lib/latest_lookup.hpp"
#include "shell/shell.hpp"

namespace app {

// The address of a website page by destination key, or nothing for an unknown key (exact match).
std::optional<std::string_view> website_address(std::string_view destination);

struct CommandEnv {
  // Opens an address with the system's default handler; runs on the blocking pool.
  std::function<common::Result<void>(std::string_view)> open_url;
  // Lets the user choose a folder; calls back with the path or nothing.
  std::function<void(shell::App&, std::function<void(std::optional<std::string>)>)> pick_folder;
  // Where "agent_latest_version" fetches the release documents.
  std::shared_ptr<const latest::LookupConfig> lookup;
  // The path of the running executable, for the install; empty: the operating system's answer.
  std::function<common::Result<std::filesystem::path>()> executable_path;
  // Restarts the application after a successful install. It is called with the update locks held and
  // comes back only when the application is ending, so that nothing starts between the two.
  std::function<void(shell::App&)> restart;
};

// The environment of the real application (the platform launcher, the desktop's folder chooser, the
// build's release-document origins, the shell's restart).
CommandEnv default_command_env();

// The update facility, managed state: what the update commands are configured with (the updater settings
// and version of the application configuration, the build's web site and platform).
struct UpdateFacility {
  app_update::UpdateConfig config;
};
UpdateFacility make_update_facility(const app_config::ApplicationContext& context);

// Managed state: tells when the event loop has ended (the restart after an install waits for it, and a
// local command that obtains the update gate after it does not run any more).
class Lifetime {
 public:
  void end();
  bool ended() const;
  void wait_for_end() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool ended_ = false;
};

// Answers true when the name is one of the application's commands; the invocation is then answered by the
// command (now or later, from another thread). False leaves the invocation to the shell.
bool handle_command(shell::App& app, shell::Invocation& call, const CommandEnv& env);

}  // namespace app
