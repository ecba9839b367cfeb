// The four update commands: the check and the manual download of the offered disk image, the download of
// the offered archive with its progress channel, and the install, which restarts the application. Every
// rejection is one update message key.
#include <memory>
#include <string>
#include <utility>

#include "app_update/check.hpp"
#include "app_update/download.hpp"
#include "app_update/errors.hpp"
#include "app_update/install.hpp"
#include "app_update/updates.hpp"
#include "lib/command_support.hpp"
#include "lib/commands.hpp"

namespace app::detail {

namespace {

// The facility is registered before the first command; without it nothing can be fetched.
std::shared_ptr<UpdateFacility> facility_of(shell::App& app) { return app.state<UpdateFacility>(); }

void answer_null(shell::Invocation& call, const common::Result<void>& outcome) {
  if (outcome) {
    call.responder.resolve(nullptr);
  } else {
    call.responder.reject(outcome.error());
  }
}

}  // namespace

void app_update_check(shell::App& app, shell::Invocation& call) {
  spawn(app, call, [&app](shell::Invocation& c) {
    auto facility = facility_of(app);
    if (!facility) return c.responder.reject(app_update::kUpdateNetwork);
    auto offer = app_update::check(facility->config);
    if (!offer) return c.responder.reject(offer.error());
    c.responder.resolve_ordered(*offer);
  });
}

void app_update_manual(shell::App& app, shell::Invocation& call, const CommandEnv& env) {
  auto open_url = env.open_url;
  spawn(app, call, [&app, open_url](shell::Invocation& c) {
    auto version = shell::required_string(c, "version");
    if (!version) return c.responder.reject(version.error());
    auto facility = facility_of(app);
    if (!facility || !open_url) return c.responder.reject(app_update::kUpdateNetwork);
    answer_null(c, app_update::manual(facility->config, *version,
                                      [&open_url](const std::string& url) { return open_url(url); }));
  });
}

void app_update_download(shell::App& app, shell::Invocation& call) {
  spawn(app, call, [&app](shell::Invocation& c) {
    auto version = shell::required_string(c, "version");
    if (!version) return c.responder.reject(version.error());
    auto progress = c.channel("progress");
    if (!progress) return c.responder.reject(progress.error());
    auto facility = facility_of(app);
    auto updates = app.state<app_update::Updates>();
    if (!facility || !updates) return c.responder.reject(app_update::kUpdateNetwork);
    const shell::Channel channel = *progress;
    answer_null(c, app_update::download(*updates, facility->config, *version, [&channel](const app_update::Progress& p) {
                  (void)channel.send_ordered(app_update::progress_json(p));
                }));
  });
}

void app_update_install(shell::App& app, shell::Invocation& call, const CommandEnv& env) {
  auto executable_path = env.executable_path;
  auto restart = env.restart;
  spawn(app, call, [&app, executable_path, restart](shell::Invocation& c) {
    auto version = shell::required_string(c, "version");
    if (!version) return c.responder.reject(version.error());
    auto facility = facility_of(app);
    auto updates = app.state<app_update::Updates>();
    if (!facility || !updates) return c.responder.reject(app_update::kUpdateInstallError);
    auto shared = std::make_shared<shell::Invocation>(std::move(c));
    // The install waits for the update gate and replaces the bundle: blocking work.
    app.runtime().spawn_blocking([&app, shared, facility, updates, executable_path, restart, version = *version] {
      app_update::InstallOptions options;
      options.executable_path = executable_path;
      if (restart) options.restart = [&app, restart] { restart(app); };
      common::Result<void> outcome = common::fail(std::string(app_update::kUpdateInstallError));
      try {
        outcome = app_update::install(*updates, facility->config, version, options);
      } catch (...) {
        outcome = common::fail(std::string(app_update::kUpdateInstallError));
      }
      if (!outcome) return shared->responder.reject(outcome.error());
      // A successful install is never answered: the application restarts. The invocation is kept so that
      // its end does not reject the call on the way out.
      static_cast<void>(new std::shared_ptr<shell::Invocation>(shared));
    });
  });
}

}  // namespace app::detail
