#pragma once
// The command surface of the web interface: the handler that the shell calls for every invocation of an
// application command, and the bodies that live here (the website pages and the folder picker).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "shell/shell.hpp"

namespace app {

// The address of a website page by destination key, or nothing for an unknown key (exact match).
std::optional<std::string_view> website_address(std::string_view destination);

struct CommandEnv {
  // Opens an address with the system's default handler; runs on the blocking pool.
  std::function<common::Result<void>(std::string_view)> open_url;
  // Lets the user choose a folder; calls back with the path or nothing.
  std::function<void(shell::App&, std::function<void(std::optional<std::string>)>)> pick_folder;
};

// The environment of the real application (the platform launcher and the desktop's folder chooser).
CommandEnv default_command_env();

// Answers true when the name is one of the application's commands; the invocation is then answered by the
// command (now or later, from another thread). False leaves the invocation to the shell.
bool handle_command(shell::App& app, shell::Invocation& call, const CommandEnv& env);

}  // namespace app
