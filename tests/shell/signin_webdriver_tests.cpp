// The real application end to end: the real binary with the built web interface, against the local HTTPS
// stub of the service. A person signs in with e-mail address and password, receives the code step, types
// the six-digit code and reaches the signed-in workspace; the service sees exactly the sign-in payloads and
// the session token never reaches the page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "common/process.hpp"
#include "support/tls_stub.hpp"
#include "webdriver.hpp"

namespace {

using common::Json;
using testing_support::StubRequest;
using testing_support::StubResponse;
using namespace std::chrono_literals;

const std::filesystem::path kApp = gui::built("src/main/zeptu-connect");
constexpr const char* kToken = "tok-e2e-7f3a9c1d5e";
constexpr const char* kElement = "element-6066-11e4-a52e-4f735466cecf";

std::string ok(const Json& data) { return Json{{"code", "200"}, {"codeMsg", "ok"}, {"data", data}}.dump(); }

// Waits (bounded) until the script answers true in the page.
bool wait_until(gui::WebDriver& driver, const std::string& script, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (driver.run(script) == Json(true)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Types into the element of the selector, as a person's keyboard does.
void type(gui::WebDriver& driver, const std::string& selector, const std::string& text) {
  const Json found = driver.command("POST", "/element", {{"using", "css selector"}, {"value", selector}});
  ASSERT_TRUE(found.is_object() && found.contains(kElement)) << selector << ": " << found.dump();
  const std::string id = found[kElement];
  const Json typed = driver.command("POST", "/element/" + id + "/value", {{"text", text}});
  EXPECT_TRUE(typed.is_null()) << selector << ": " << typed.dump();
}

void click(gui::WebDriver& driver, const std::string& selector) {
  const Json found = driver.command("POST", "/element", {{"using", "css selector"}, {"value", selector}});
  ASSERT_TRUE(found.is_object() && found.contains(kElement)) << selector << ": " << found.dump();
  const Json clicked = driver.command("POST", "/element/" + found[kElement].get<std::string>() + "/click", Json::object());
  EXPECT_TRUE(clicked.is_null()) << selector << ": " << clicked.dump();
}

// Every text reachable from the page's state (the rendered document, the storages, and what the interface
// holds in its component tree) that contains `needle`.
constexpr const char* kSearchPage = R"JS(
  const needle = arguments[0];
  const found = [];
  const look = (where, text) => { if (typeof text === 'string' && text.includes(needle)) found.push(where); };
  look('document', document.documentElement.outerHTML);
  look('cookie', document.cookie);
  for (const [name, storage] of [['localStorage', localStorage], ['sessionStorage', sessionStorage]]) {
    for (let i = 0; i < storage.length; i++) look(name, storage.key(i) + '=' + storage.getItem(storage.key(i)));
  }
  const root = document.getElementById('root');
  const key = root && Object.keys(root).find((k) => k.startsWith('__reactContainer'));
  const seen = new WeakSet();
  const stack = key ? [[root[key], 'react']] : [];
  let visited = 0;
  while (stack.length > 0 && visited < 500000) {
    const [value, where] = stack.pop();
    visited++;
    if (typeof value === 'string') { look(where, value); continue; }
    if (value === null || typeof value !== 'object' || seen.has(value)) continue;
    if (value instanceof Node || value === window) continue;
    seen.add(value);
    for (const name of Object.keys(value)) {
      let member;
      try { member = value[name]; } catch (e) { continue; }
      stack.push([member, name === 'stateNode' ? where : where + '.' + name]);
    }
  }
  return {found: found.slice(0, 5), visited, walked: Boolean(key)};
)JS";

TEST(EndToEnd, RealInterfaceSignsInWithTheEmailCode) {
  if (!std::filesystem::exists(std::filesystem::path(ZEPTU_DIST_DIR) / "index.html")) {
    GTEST_SKIP() << "the web interface is not built: run `npm --prefix ui run build` (it writes dist/), then rebuild";
  }
  const Json user = {{"email", "ann@example.com"}, {"nickname", "Ann"}, {"userId", "u-17"}};
  std::map<std::string, std::string> answers = {
      {"/client/account/login",
       ok({{"status", "email_verification_required"},
           {"challenge", {{"loginChallengeToken", "chal-e2e"}, {"email", "ann@example.com"}, {"expiresInSeconds", 600}}}})},
      {"/client/account/login/email-verification-code",
       ok({{"email", "ann@example.com"}, {"scene", "login"}, {"expiresInSeconds", 300}, {"resendAfterSeconds", 60}})},
      {"/client/account/login/verify-email-code",
       ok({{"status", "authenticated"}, {"session", {{"token", kToken}, {"user", user}}}})},
      {"/client/dashboard/profile", ok(user)},
      {"/client/dashboard/balance-summary",
       ok({{"totalBalance", 128.5}, {"availableBalanceAmount", 96.25}, {"todayCostAmount", 1.75},
           {"monthCostAmount", 32.25}, {"usagePercent", 25}})},
  };
  testing_support::TlsStub service(
      [&answers](const StubRequest& r) {
        auto it = answers.find(r.path);
        if (it == answers.end()) return StubResponse::json(R"({"code":"404","codeMsg":"no route"})", 404);
        return StubResponse::json(it->second);
      },
      120s);
  gui::Sandbox sandbox;
  const auto ca = sandbox.root() / "service-ca.pem";
  std::ofstream(ca) << service.ca_pem();
  sandbox.extra["ZEPTU_TEST_API_ORIGIN"] = service.origin();
  sandbox.extra["ZEPTU_TEST_API_CA"] = ca.string();
  // The interface speaks English here, whatever the machine's language.
  sandbox.extra["LANG"] = "en_US.UTF-8";
  sandbox.extra["LANGUAGE"] = "en";

  gui::WebDriver driver(kApp, sandbox);
  ASSERT_TRUE(driver.ok()) << driver.error();

  // Nobody is signed in: the sign-in screen.
  ASSERT_TRUE(wait_until(driver, "return document.querySelector('#zeptu-email') !== null"))
      << driver.run("return document.body.innerText");
  type(driver, "#zeptu-email", "ann@example.com");
  type(driver, "#zeptu-password", "correct horse");
  click(driver, "#zeptu-login-form button[type=submit]");

  // The code step: the code was sent to the address of the challenge, and the six boxes take it.
  ASSERT_TRUE(wait_until(driver,
                         "const boxes = document.querySelectorAll('#zeptu-code-form .verification-code-box');"
                         "return boxes.length === 6 && !boxes[0].disabled"))
      << driver.run("return document.body.innerText");
  EXPECT_EQ(driver.run("return document.querySelector('.auth-verification-email').textContent"), "ann@example.com");
  const std::string code = "482915";
  for (std::size_t i = 0; i < code.size(); ++i) {
    type(driver, "#zeptu-code-form .verification-code-box:nth-child(" + std::to_string(i + 1) + ")",
         std::string(1, code[i]));
  }
  EXPECT_EQ(driver.run("return Array.from(document.querySelectorAll('.verification-code-box'), (b) => b.value).join('')"),
            code);
  click(driver, "#zeptu-code-form button[type=submit]");

  // Signed in: the workspace with the user's initial, and the balance from the service.
  ASSERT_TRUE(wait_until(driver, "return document.querySelector('.app-shell .profile-avatar') !== null"))
      << driver.run("return document.body.innerText");
  EXPECT_EQ(driver.run("return document.querySelector('.profile-avatar').textContent"), "A");
  EXPECT_TRUE(wait_until(driver, "return document.querySelector('#zeptu-email') === null"));

  // What the service received: exactly the payload keys of each step, once each.
  const auto body_of = [&](const std::string& path) -> Json {
    const auto sent = service.requests_to(path);
    EXPECT_EQ(sent.size(), 1u) << path;
    if (sent.empty()) return nullptr;
    EXPECT_EQ(sent[0].method, "POST") << path;
    EXPECT_EQ(sent[0].headers.count("authorization"), 0u) << path;
    auto parsed = common::parse_json(sent[0].body);
    return parsed ? *parsed : Json(sent[0].body);
  };
  EXPECT_EQ(body_of("/client/account/login"), (Json{{"email", "ann@example.com"}, {"password", "correct horse"}}));
  EXPECT_EQ(body_of("/client/account/login/email-verification-code"), (Json{{"loginChallengeToken", "chal-e2e"}}));
  EXPECT_EQ(body_of("/client/account/login/verify-email-code"),
            (Json{{"loginChallengeToken", "chal-e2e"}, {"verificationCode", code}}));
  // Later requests carry the session token, which the application keeps to itself.
  for (int i = 0; i < 200 && service.requests_to("/client/dashboard/balance-summary").empty(); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(service.requests_to("/client/dashboard/balance-summary").empty());
  EXPECT_EQ(service.requests_to("/client/dashboard/balance-summary").back().headers.at("authorization"),
            std::string("Bearer ") + kToken);
  const Json search = driver.run(kSearchPage, {kToken});
  EXPECT_EQ(search["walked"], true) << search.dump();
  EXPECT_GT(search["visited"].get<int>(), 1000) << search.dump();
  EXPECT_EQ(search["found"], Json::array()) << search.dump();
  // The same search does find what the interface does hold.
  EXPECT_NE(driver.run(kSearchPage, {"u-17"})["found"], Json::array());

  // A picture of the signed-in window, when asked for.
  if (const char* dir = std::getenv("ZEPTU_SCREENSHOT_DIR")) {
    std::this_thread::sleep_for(1500ms);  // the workspace settles (detections, balance)
    const auto window = gui::find_window("Zeptu");
    ASSERT_TRUE(window);
    common::ProcessRequest shot;
    shot.program = "/usr/bin/import";
    shot.args = {"-window", std::to_string(window->id), (std::filesystem::path(dir) / "zeptu-signed-in.png").string()};
    shot.deadline = 20s;
    auto taken = common::run_process(shot);
    ASSERT_TRUE(taken && taken->exit_code == 0);
  }
}

}  // namespace
