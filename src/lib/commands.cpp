#include "lib/commands.hpp"

#include <array>
#include <memory>
#include <utility>

#include "gateway/request.hpp"
#include "lib/command_support.hpp"
#include "gateway/session_state.hpp"
#include "platform/launcher.hpp"
#include "zeptu/build_settings.hpp"

namespace app {

namespace {

constexpr std::array<std::pair<std::string_view, const char*>, 8> kWebsites{{
    {"home", zeptu::build::website_home},
    {"login", zeptu::build::website_login},
    {"register", zeptu::build::website_register},
    {"forgot-password", zeptu::build::website_forgot_password},
    {"privacy-en", zeptu::build::website_privacy_en},
    {"privacy-zh", zeptu::build::website_privacy_zh},
    {"recharge", zeptu::build::website_recharge},
    {"alliance", zeptu::build::website_alliance},
}};

using detail::answer;
using detail::spawn;

std::shared_ptr<gateway::Gateway> gateway_of(shell::App& app) { return app.state<gateway::Gateway>(); }

constexpr std::string_view kNoGateway = R"({"code":"gateway_unavailable","message":"The service client is not ready","status":null})";

void gateway_request(shell::App& app, shell::Invocation& call) {
  spawn(app, call, [&app](shell::Invocation& c) {
    auto operation = shell::required_string(c, "operation");
    if (!operation) return c.responder.reject(operation.error());
    auto payload = shell::required_value(c, "payload");
    if (!payload) return c.responder.reject(payload.error());
    auto model_key = shell::optional_string(c, "modelKey");
    if (!model_key) return c.responder.reject(model_key.error());
    auto gw = gateway_of(app);
    if (!gw) return c.responder.reject(kNoGateway);
    answer(c, gateway::request(*operation, *payload, *model_key, *gw));
  });
}

void create_ticket(shell::App& app, shell::Invocation& call) {
  spawn(app, call, [&app](shell::Invocation& c) {
    auto gw = gateway_of(app);
    if (!gw) return c.responder.reject(kNoGateway);
    answer(c, gateway::create_ticket_with_attachments(c.body, c.headers, *gw));
  });
}

void session_restore(shell::App& app, shell::Invocation& call) {
  spawn(app, call, [&app](shell::Invocation& c) {
    auto gw = gateway_of(app);
    if (!gw) return c.responder.reject(kNoGateway);
    answer(c, gateway::session_restore(*gw));
  });
}

void select_directory(shell::App& app, shell::Invocation& call, const CommandEnv& env) {
  auto pick = env.pick_folder;
  spawn(app, call, [&app, pick](shell::Invocation& c) {
    auto shared = std::make_shared<shell::Invocation>(std::move(c));
    // The chooser lives on the main thread; the task does not wait for it.
    app.run_on_main([&app, pick, shared] {
      pick(app, [shared](std::optional<std::string> folder) {
        shared->responder.resolve(folder ? common::Json(*folder) : common::Json(nullptr));
      });
    });
  });
}

void open_website(shell::App& app, shell::Invocation& call, const CommandEnv& env) {
  auto destination = shell::optional_string(call, "destination");
  if (!destination) return call.responder.reject(destination.error());
  const auto address = website_address(destination->value_or("home"));
  if (!address) return call.responder.reject("unsupported_website_destination");
  // The launcher runs on the blocking pool, so a slow one cannot hold the event loop.
  auto shared = std::make_shared<shell::Invocation>(std::move(call));
  auto open = env.open_url;
  app.runtime().spawn_blocking([shared, open, url = std::string(*address)] {
    auto opened = open(url);
    if (opened) {
      shared->responder.resolve(nullptr);
    } else {
      shared->responder.reject(opened.error());
    }
  });
}

}  // namespace

std::optional<std::string_view> website_address(std::string_view destination) {
  for (const auto& [key, address] : kWebsites) {
    if (key == destination) return std::string_view(address);
  }
  return std::nullopt;
}

CommandEnv default_command_env() {
  CommandEnv env;
  env.open_url = [](std::string_view url) { return platform::open_url(url); };
  env.pick_folder = [](shell::App& app, std::function<void(std::optional<std::string>)> done) {
    shell::pick_folder(app, std::move(done));
  };
  env.lookup = std::make_shared<const latest::LookupConfig>(latest::default_lookup_config());
  env.restart = [](shell::App& app) {
    app.restart();
    if (auto lifetime = app.state<Lifetime>()) lifetime->wait_for_end();
  };
  return env;
}

UpdateFacility make_update_facility(const app_config::ApplicationContext& context) {
  return UpdateFacility{app_update::make_update_config(context.updater.endpoints, context.updater.pubkey,
                                                       context.updater.require_signed_version,
                                                       context.version_text)};
}

void Lifetime::end() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

bool Lifetime::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void Lifetime::wait_for_end() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return ended_; });
}

bool handle_command(shell::App& app, shell::Invocation& call, const CommandEnv& env) {
  const std::string_view name = call.command;
  if (name == "gateway_request") {
    gateway_request(app, call);
  } else if (name == "create_ticket_with_attachments") {
    create_ticket(app, call);
  } else if (name == "session_restore") {
    session_restore(app, call);
  } else if (name == "select_directory") {
    select_directory(app, call, env);
  } else if (name == "open_website") {
    open_website(app, call, env);
  } else if (name == "local_command") {
    detail::local_command(app, call, env);
  } else if (name == "app_update_check") {
    detail::app_update_check(app, call);
  } else if (name == "app_update_manual") {
    detail::app_update_manual(app, call, env);
  } else if (name == "app_update_download") {
    detail::app_update_download(app, call);
  } else if (name == "app_update_install") {
    detail::app_update_install(app, call, env);
  } else {
    return false;
  }
  return true;
}

}  // namespace app
