#pragma once
// Pieces shared by the command bodies of this folder (not part of its interface).
#include <memory>
#include <utility>

#include "common/json.hpp"
#include "common/result.hpp"
#include "shell/shell.hpp"

namespace app {
struct CommandEnv;
}

namespace app::detail {

// The bodies of the local command and of the four update commands.
void local_command(shell::App& app, shell::Invocation& call, const CommandEnv& env);
void app_update_check(shell::App& app, shell::Invocation& call);
void app_update_manual(shell::App& app, shell::Invocation& call, const CommandEnv& env);
void app_update_download(shell::App& app, shell::Invocation& call);
void app_update_install(shell::App& app, shell::Invocation& call, const CommandEnv& env);

inline void answer(shell::Invocation& call, const common::Result<common::Json>& outcome) {
  if (outcome) {
    call.responder.resolve(*outcome);
  } else {
    call.responder.reject(outcome.error());
  }
}

// Runs a command body as a task on the run time, with the invocation moved into it.
template <class Body>
void spawn(shell::App& app, shell::Invocation& call, Body body) {
  auto shared = std::make_shared<shell::Invocation>(std::move(call));
  app.runtime().spawn([shared, body = std::move(body)]() mutable { body(*shared); });
}

}  // namespace app::detail
