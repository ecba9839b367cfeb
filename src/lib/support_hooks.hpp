#pragma once
// Test builds only: the ways in which GUI tests steer the application through its environment. None of
// this exists in a release build.
#ifdef ZEPTU_TEST_HOOKS
#include <optional>
#include <string>

#include "common/result.hpp"
#include "app_update/config.hpp"
#include "config/app_context.hpp"
#include "gateway/http_client.hpp"

namespace app::test_hooks {

// ZEPTU_TEST_PLATFORM=file: the process-wide paths come from that JSON override file (home, data
// directory, launcher...). Answers the error text when the file cannot be used.
common::Result<void> install_platform();
// ZEPTU_TEST_OMIT_WINDOW=label: the configuration holds no window of that label.
void adjust_context(app_config::ApplicationContext& context);
// ZEPTU_TEST_QUIT_AFTER_SETUP=1: the application ends once the start-up hook has succeeded.
bool quit_after_setup();
// ZEPTU_TEST_RESTART_ONCE=1: the application restarts once after the start-up hook (the variable is removed
// first, so that the restarted copy does not restart again).
bool restart_once();
// ZEPTU_TEST_MEMORY_KEYCHAIN=1: the session store keeps sessions in memory instead of the Secret Service.
bool memory_keychain();
// ZEPTU_TEST_API_ORIGIN and ZEPTU_TEST_API_CA (a PEM file): the service client talks to a test origin that
// a test root authority signs. Nothing when neither is set.
std::optional<common::Result<gateway::HttpConfig>> gateway_config();
// ZEPTU_TEST_UPDATE_CA (a PEM file) and ZEPTU_TEST_UPDATE_CONNECT ("HOST:PORT:CONNECT-HOST:CONNECT-PORT"):
// the update commands reach the web site's host at a test address that a test root authority signs.
// Nothing when neither is set.
std::optional<common::Result<app_update::TestTransport>> update_transport();
// ZEPTU_TEST_UPDATE_PUBKEY: the update commands trust this public key (Base64 of the key file) instead.
std::optional<std::string> update_pubkey();

}  // namespace app::test_hooks
#endif
