#pragma once
// A minimal WebDriver client for the GUI suites: starts WebKitWebDriver on a free port of 127.0.0.1 and
// opens a session on one of our binaries (which the driver starts with "--automation").
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "gui_support.hpp"

namespace gui {

class WebDriver {
 public:
  // Starts the driver with the sandbox's environment (so the application inherits it) and opens a session.
  WebDriver(const std::filesystem::path& binary, const Sandbox& sandbox);
  ~WebDriver();
  bool ok() const { return !session_.empty(); }
  const std::string& error() const { return error_; }

  // One command of the session: method, path below /session/{id}, body; answers the "value" member.
  common::Json command(const std::string& method, const std::string& path, const common::Json& body = nullptr);
  // Runs an asynchronous script whose last argument is the callback.
  common::Json run_async(const std::string& script, const common::Json& args = common::Json::array());
  common::Json run(const std::string& script, const common::Json& args = common::Json::array());
  // Invokes an application command through the page contract; answers {"ok": value} or {"error": text}.
  common::Json invoke(const std::string& command, const common::Json& args = common::Json::object());

 private:
  common::Json http(const std::string& method, const std::string& path, const common::Json& body);
  int port_ = 0;
  int driver_pid_ = -1;
  std::string session_;
  std::string error_;
};

}  // namespace gui
