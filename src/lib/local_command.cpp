// The local command: "agent_latest_version" is answered with the latest-release lookup; every other
// operation gets its client's default home, then runs on the blocking pool under a read share of the update
// gate (so that the application is never replaced while client files change), with the installed-client
// guard before "connection_preview", and is answered by the local dispatcher.
#include <memory>
#include <utility>

#include "app_update/updates.hpp"
#include "lib/command_support.hpp"
#include "lib/commands.hpp"
#include "lib/latest_lookup.hpp"
#include "local/command.hpp"
#include "platform/paths.hpp"

namespace app::detail {

namespace {

constexpr std::string_view kTaskFailed = "the local command's task failed";

void latest_version(shell::App& app, std::shared_ptr<shell::Invocation> call, common::Json payload,
                    std::shared_ptr<const latest::LookupConfig> lookup) {
  if (!lookup) return call->responder.reject("network_error");
  // The network exchange blocks for up to its limit: it waits on the blocking pool, not on a task worker.
  app.runtime().spawn_blocking([call, payload = std::move(payload), lookup = std::move(lookup)] {
    try {
      answer(*call, latest::latest_agent_version(payload, *lookup));
    } catch (...) {
      call->responder.reject(kTaskFailed);
    }
  });
}

}  // namespace

void local_command(shell::App& app, shell::Invocation& call, const CommandEnv& env) {
  spawn(app, call, [&app, lookup = env.lookup](shell::Invocation& c) {
    auto operation = shell::required_string(c, "operation");
    if (!operation) return c.responder.reject(operation.error());
    auto payload = shell::required_value(c, "payload");
    if (!payload) return c.responder.reject(payload.error());
    auto shared = std::make_shared<shell::Invocation>(std::move(c));
    if (*operation == "agent_latest_version") return latest_version(app, shared, std::move(*payload), lookup);

    auto data_dir = app.app_data_dir();
    if (!data_dir) return shared->responder.reject(data_dir.error());
    // The payload is the command's own copy: the filled-in home never goes back to the page.
    auto prepared = local::prepare_command(*operation, std::move(*payload), platform::paths()->home);
    if (!prepared) return shared->responder.reject(prepared.error());
    auto updates = app.state<app_update::Updates>();
    if (!updates) return shared->responder.reject("internal_error: the update state is not registered");
    auto lifetime = app.state<Lifetime>();

    app.runtime().spawn_blocking([shared, updates, lifetime, prepared = std::move(*prepared), dir = *data_dir] {
      // Waits while an install holds the gate; an install that asks later waits for this share.
      app_update::UpdateGate::Guard share = updates->gate.read();
      // The event loop ended after an install while this command waited: nothing is changed any more.
      if (lifetime && lifetime->ended()) return;
      common::Result<common::Json> outcome = common::fail(std::string(kTaskFailed));
      try {
        outcome = local::run_prepared(prepared, dir);
      } catch (...) {
        outcome = common::fail(std::string(kTaskFailed));
      }
      share.release();
      answer(*shared, outcome);
    });
  });
}

}  // namespace app::detail
