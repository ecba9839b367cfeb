// The real binaries driven through WebKitWebDriver: the page contract, the command bridge against the local
// HTTPS stub of the service, channels, the allow-list of the shell's own commands, the security policy and
// the refusal of other origins.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "gateway/http_client.hpp"
#include "gateway/request.hpp"
#include "gateway/session_state.hpp"
#include "platform/keychain_memory.hpp"
#include "session_store/keychain_store.hpp"
#include "support/tls_stub.hpp"
#include "webdriver.hpp"
#include "zeptu/build_settings.hpp"

namespace {

using common::Json;
using testing_support::StubRequest;
using testing_support::StubResponse;
using namespace std::chrono_literals;

// Only the EndToEnd test starts this binary; the Bridge tests use the fixture below.
const std::filesystem::path kApp = gui::built("src/main/zeptu-connect");
const std::filesystem::path kFixtureApp = gui::built("tests/shell/zeptu-connect-fixture");

// Serves both as the user inside the sign-in answer and as the profile answer, so the restored
// user can be compared with it.
const std::string kUser = R"({"email":"user@example.com","nickname":"Ann","userId":"u1"})";
// Puts data, which must already be JSON text, into the success envelope: ok("{}") gives
// {"code":"200","codeMsg":"ok","data":{}}.
std::string ok(const std::string& data) { return R"({"code":"200","codeMsg":"ok","data":)" + data + "}"; }

// The service stub: fixed answers by path.
class Service {
 public:
  // The handler looks the path up anew for each request, so answers may be added or replaced while
  // the application runs. A path without an answer gets a 404 in the service's envelope.
  Service()
      : stub_([this](const StubRequest& r) {
          std::lock_guard lock(mutex_);
          auto it = answers_.find(r.path);
          if (it == answers_.end()) return StubResponse::json(R"({"code":"404","codeMsg":"no route"})", 404);
          return it->second(r);
        }, 120s) {}
  // Replaces an earlier answer for the same path. The body is copied into the function, so the
  // caller's string need not live on.
  void answer(const std::string& path, std::string body, int status = 200) {
    std::lock_guard lock(mutex_);
    answers_[path] = [body, status](const StubRequest&) { return StubResponse::json(body, status); };
  }
  // For answers that depend on the request. The function runs while the handler holds mutex_, so
  // it must not call answer() or on() of this object, which would lock the same mutex again.
  void on(const std::string& path, std::function<StubResponse(const StubRequest&)> f) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(f);
  }
  testing_support::TlsStub& stub() { return stub_; }

  // What the service client gives for the same call in this process (a second client, same stub).
  common::Result<Json> direct(const std::string& op, const Json& payload) {
    // This client has its own directory and in-memory keychain, so it shares no sign-in with the
    // application under test. Its requests do count in the stub's record, which matters to tests
    // that compare request numbers.
    gateway::HttpConfig config;
    config.origin = stub_.origin();
    // The stub's certificate comes from its own authority, so the client has to be given that
    // root.
    config.root_pem = stub_.ca_pem();
    config.use_proxy = false;
    auto client = gateway::HttpClient::create(config);
    gateway::Gateway g(session_store::native_store(dir_.path(), std::make_shared<platform::MemoryKeychain>()), *client);
    return gateway::request(op, payload, std::nullopt, g);
  }

 private:
  // Members are built in this order and destroyed in reverse: stub_ comes last so that its handler
  // never meets a mutex or map that is not yet built or already gone.
  std::mutex mutex_;
  std::map<std::string, std::function<StubResponse(const StubRequest&)>> answers_;
  testing_support::TempDir dir_{"zeptu-direct"};
  testing_support::TlsStub stub_;
};

// Points the application at the stub through its environment. Call it before the WebDriver is
// made, because the constructor takes sandbox.env() once, when it starts the driver.
void connect(gui::Sandbox& sandbox, Service& service) {
  const auto ca = sandbox.root() / "service-ca.pem";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // application can read it.
  std::ofstream(ca) << service.stub().ca_pem();
  sandbox.extra["ZEPTU_TEST_API_ORIGIN"] = service.stub().origin();
  sandbox.extra["ZEPTU_TEST_API_CA"] = ca.string();
}

// The steps build on each other in one running application: the token stored by the sign-in is
// what the later profile, wallet and upload calls work with.
TEST(Bridge, ServiceCommandsAnswerUnchangedThroughThePage) {
  Service service;
  gui::Sandbox sandbox;
  connect(sandbox, service);
  gui::WebDriver driver(kFixtureApp, sandbox);
  ASSERT_TRUE(driver.ok()) << driver.error();

  // Nobody is signed in: the restore answers null without a request, a session route is refused.
  EXPECT_EQ(driver.invoke("session_restore"), (Json{{"ok", nullptr}}));
  // The 401 is made by the application itself: the stub has no answer for this path yet and would
  // have given 404. The empty request list below confirms it.
  const Json profile = driver.invoke("gateway_request", {{"operation", "profile"}, {"payload", Json::object()}});
  EXPECT_EQ(profile, (Json{{"error", R"({"code":"401","message":"Login required","status":401})"}, {"type", "string"}}));
  EXPECT_TRUE(service.stub().requests_to("/client/dashboard/profile").empty());

  // Sign in through the page.
  service.answer("/client/account/login",
                 ok(R"({"status":"email_verification_required","challenge":{"loginChallengeToken":"chal-1","email":"user@example.com","expiresInSeconds":300}})"));
  // Sign-in takes two calls: the login answer holds only a challenge, and this second one brings
  // the session with its token.
  service.answer("/client/account/login/verify-email-code",
                 ok(R"({"status":"authenticated","session":{"token":"tok-secret","user":)" + kUser + "}}"));
  service.answer("/client/dashboard/profile", ok(kUser));
  const Json login = driver.invoke("gateway_request",
                                   {{"operation", "login"}, {"payload", {{"email", "user@example.com"}, {"password", "pw"}}}});
  ASSERT_TRUE(login.contains("ok")) << login.dump();
  // Comparing with a second client on the same stub checks that the bridge passes the result on
  // unchanged, without spelling out its shape here.
  EXPECT_EQ(login["ok"], *service.direct("login", {{"email", "user@example.com"}, {"password", "pw"}}));
  const Json verified = driver.invoke(
      "gateway_request",
      {{"operation", "verifyCode"}, {"payload", {{"loginChallengeToken", "chal-1"}, {"verificationCode", "123456"}}}, {"modelKey", nullptr}});
  ASSERT_TRUE(verified.contains("ok")) << verified.dump();
  // The service did send the token in this answer; the page must get the result without it.
  EXPECT_EQ(verified["ok"].dump().find("tok-secret"), std::string::npos);

  // The restore now refreshes the user from the service.
  const Json restored = driver.invoke("session_restore");
  ASSERT_TRUE(restored.contains("ok")) << restored.dump();
  EXPECT_EQ(restored["ok"], *common::parse_json(kUser));
  const auto sent = service.stub().requests_to("/client/dashboard/profile");
  ASSERT_FALSE(sent.empty());
  // The bearer value can only come from the session kept at verifyCode, since the page never held
  // the token. direct() was used for the login alone, so this request is the application's.
  EXPECT_EQ(sent.back().headers.at("authorization"), "Bearer tok-secret");

  // A failure of the service reaches the page as the client's error text, unchanged (secrets removed).
  service.on("/client/wallet/overview", [](const StubRequest& r) {
    // The stub echoes the authorization header into its error text to prove the removal: "bad
    // Bearer tok-secret" goes out and "bad Bearer [REDACTED]" must arrive. As a Json string,
    // dump() adds the quotes and escapes needed inside the envelope.
    Json msg = "bad " + r.headers.at("authorization");
    return StubResponse::json(R"({"code":"W9","codeMsg":)" + msg.dump() + "}", 400);
  });
  const Json wallet = driver.invoke("gateway_request", {{"operation", "wallet"}, {"payload", {{"scene", "pool"}}}});
  EXPECT_EQ(wallet, (Json{{"error", R"({"code":"W9","message":"bad Bearer [REDACTED]","status":400})"}, {"type", "string"}}));

  // A missing payload is refused before any request.
  const std::size_t before = service.stub().requests().size();
  EXPECT_EQ(driver.invoke("gateway_request", {{"operation", "wallet"}}),
            (Json{{"error", "invalid argument `payload` of command `gateway_request`: the required key is missing"},
                  {"type", "string"}}));
  EXPECT_EQ(service.stub().requests().size(), before);

  // Raw bytes with a boundary header reach the service byte for byte.
  const std::string ticket =
      R"({"attachments":[],"description":"d","messages":[],"ticket":{"category":3,"createdAt":"c","lastMessageAt":"l","status":"open","ticketNo":"T1","title":"Help"}})";
  service.answer("/client/support/tickets/create", ok(ticket));
  // The file content is the four bytes 0, 1, 255 and 128. A zero byte and bytes that are not valid
  // UTF-8 would be cut or altered if the body were handled as text anywhere on the way.
  const Json created = driver.run_async(
      "const done = arguments[arguments.length - 1];"
      "const b = 'zb-1';"
      "const head = new TextEncoder().encode('--' + b + '\\r\\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\\r\\n\\r\\n');"
      "const tail = new TextEncoder().encode('\\r\\n--' + b + '--\\r\\n');"
      "const body = new Uint8Array(head.length + 4 + tail.length);"
      "body.set(head); body.set([0, 1, 255, 128], head.length); body.set(tail, head.length + 4);"
      "window.__ZEPTU__.invoke('create_ticket_with_attachments', body, {headers: {'x-zeptu-boundary': b}})"
      "  .then((v) => done({ok: v}), (e) => done({error: e}));");
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  EXPECT_EQ(created["ok"], *common::parse_json(ticket));
  const auto uploads = service.stub().requests_to("/client/support/tickets/create");
  ASSERT_EQ(uploads.size(), 1u);
  // The length is given because the literal holds a zero byte: without it the string would end
  // after the first four characters and the search would prove nothing about the content.
  EXPECT_NE(uploads[0].body.find(std::string("\r\n\r\n\x00\x01\xff\x80\r\n--zb-1--\r\n", 19)), std::string::npos);
  // The page sent only the boundary, in x-zeptu-boundary; the full content type is put together on
  // the application's side.
  EXPECT_EQ(uploads[0].headers.at("content-type"), "multipart/form-data; boundary=zb-1");
}

// Runs without a service stub. All steps share one page, and the later ones also show that the
// refusals before them did no harm.
TEST(Bridge, ChannelsAllowListAndPolicy) {
  gui::Sandbox sandbox;
  // The application drops this command's invocation without answering it.
  sandbox.extra["ZEPTU_TEST_DROP_COMMAND"] = "session_restore";
  gui::WebDriver driver(kFixtureApp, sandbox);
  ASSERT_TRUE(driver.ok()) << driver.error();

  // A command that ends without an answer rejects the page's promise instead of leaving it pending.
  const Json dropped = driver.run_async(
      "const done = arguments[arguments.length - 1];"
      "setTimeout(() => done({pending: true}), 10000);"
      "window.__ZEPTU__.invoke('session_restore').then((v) => done({ok: v}), (e) => done({error: e}));");
  // The page's own timer answers {pending: true} after 10 s, before the 20 s script limit, so a
  // promise left hanging shows up as a plain mismatch.
  EXPECT_EQ(dropped, (Json{{"error", "the command ended without an answer"}}));

  // Messages sent on a channel arrive in order, before the answer of the call that sends them.
  const Json events = driver.run_async(
      "const done = arguments[arguments.length - 1];"
      "const got = [];"
      "const channel = new window.__ZEPTU__.Channel((m) => got.push(m.payload));"
      "window.__ZEPTU__.invoke('event:listen', {event: 'tick', handler: channel}).then(async () => {"
      "  for (let i = 0; i < 5; i++) await window.__ZEPTU__.invoke('event:emit', {event: 'tick', payload: i});"
      "  done({got, json: JSON.stringify({progress: channel})});"
      "});");
  // done runs as soon as the fifth emit is answered, so a message that arrived after its call's
  // answer would be missing from the list.
  EXPECT_EQ(events["got"], (Json{0, 1, 2, 3, 4}));
  // Inside an object a channel becomes a marker with its number, here 1 for the first channel this
  // test creates.
  EXPECT_EQ(*common::parse_json(events["json"].get<std::string>()), (Json{{"progress", {{"__zeptuChannel", 1}}}}));

  struct Case {
    const char* command;
    Json args;
    Json answer;
  };
  const Json none = Json::object();
  // Paths are resolved as text: join makes /a/b/../c/d, where b and .. cancel to /a/c/d, and
  // normalize drops "." and the empty part, cancels c with .. and keeps the slash, giving /a/b/.
  // Command names match exactly, so a capital letter or a trailing space is "not found" (hence the
  // two spaces in that message), while local_command gets as far as its argument check. Refused,
  // unavailable and unknown commands each have their own text.
  const Case cases[] = {
      {"app:version", none, {{"ok", "0.1.46"}}},
      {"app:name", none, {{"ok", "Zeptu Connect"}}},
      {"window:inner_size", none, {{"ok", {{"width", 980}, {"height", 701}}}}},
      {"window:is_resizable", none, {{"ok", false}}},
      {"window:is_maximizable", none, {{"ok", false}}},
      {"window:title", none, {{"ok", "Zeptu"}}},
      {"window:get_all_windows", none, {{"ok", {"main"}}}},
      {"path:basename", {{"path", "/a/b/c.txt"}, {"ext", ".txt"}}, {{"ok", "c"}}},
      {"path:join", {{"paths", {"/a", "b/../c", "d"}}}, {{"ok", "/a/c/d"}}},
      {"path:normalize", {{"path", "/a/./b//c/.."}}, {{"ok", "/a/b/"}}},
      {"path:extname", {{"path", "/a/b"}}, {{"error", "the path has no extension"}, {"type", "string"}}},
      {"path:dirname", {{"path", 3}},
       {{"error", "invalid argument `path` of command `path:dirname`: expected a string, got number"}, {"type", "string"}}},
      {"updater:check", none, {{"error", "updater:check not allowed on window main"}, {"type", "string"}}},
      {"updater:download_and_install", none,
       {{"error", "updater:download_and_install not allowed on window main"}, {"type", "string"}}},
      {"menu:new", none, {{"error", "menu:new is not available in this shell"}, {"type", "string"}}},
      {"Gateway_request", none, {{"error", "command Gateway_request not found"}, {"type", "string"}}},
      {"gateway_request ", none, {{"error", "command gateway_request  not found"}, {"type", "string"}}},
      {"Local_command", none, {{"error", "command Local_command not found"}, {"type", "string"}}},
      {"local_command", none,
       {{"error", "invalid argument `operation` of command `local_command`: the required key is missing"},
        {"type", "string"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(driver.invoke(c.command, c.args), c.answer) << c.command;

  // A channel argument of another form is refused, whatever its kind.
  const Json not_a_channel = {{"error", "invalid argument `handler` of command `event:listen`: expected a channel"},
                              {"type", "string"}};
  // The accepted form is an object with the one key __zeptuChannel and a whole number that is not
  // negative. The entry with number 2 fails only because of its extra key, and bare values fail
  // even when they are numbers.
  for (const Json& handler : {Json{{"__zeptuChannel", "x"}}, Json{{"__zeptuChannel", -1}},
                              Json{{"__zeptuChannel", 1.5}}, Json{{"__zeptuChannel", nullptr}},
                              Json{{"__zeptuChannel", 2}, {"extra", 1}}, Json(-1), Json(1.5), Json("x")})
    EXPECT_EQ(driver.invoke("event:listen", {{"event", "tick"}, {"handler", handler}}), not_a_channel) << handler.dump();
  // The application is still there and answers.
  EXPECT_EQ(driver.invoke("app:name"), (Json{{"ok", "Zeptu Connect"}}));

  // The style sheet applies (served as CSS), and the policy of the page is in force: no connection of its
  // own, no image from elsewhere.
  EXPECT_EQ(driver.run("return getComputedStyle(document.querySelector('h1')).color"), "rgb(47, 107, 255)");
  // Even the page's own address is refused to fetch. Violation events arrive asynchronously, hence
  // the 300 ms before reading them, and the list is sorted because the order of the two is not
  // fixed.
  const Json blocked = driver.run_async(
      "const done = arguments[arguments.length - 1];"
      "const seen = [];"
      "document.addEventListener('securitypolicyviolation', (e) => seen.push(e.violatedDirective));"
      "const img = new Image(); img.src = 'http://127.0.0.1:9/x.png';"
      "fetch('zeptu://localhost/index.html').then(() => 'fetched', () => 'refused').then((f) => {"
      "  setTimeout(() => done({fetch: f, seen: seen.sort()}), 300);"
      "});");
  EXPECT_EQ(blocked["fetch"], "refused");
  EXPECT_EQ(blocked["seen"], (Json{"connect-src", "img-src"}));

  // Packaged images load; a path that the front-end folder did not hold is a missing file.
  const Json images = driver.run_async(
      "const done = arguments[arguments.length - 1];"
      "const load = (src) => new Promise((r) => { const i = new Image(); i.onload = () => r('loaded');"
      "  i.onerror = () => r('missing'); i.src = src; });"
      "Promise.all(['/assets/agents/workbuddy.png', '/assets/agents/workbudy.png', '/assets/zeptu-icon.png']"
      "  .map(load)).then(done);");
  // Results follow the order of the paths, not of loading. The second path lacks one letter of the
  // first and must fail rather than be answered with some other file.
  EXPECT_EQ(images, (Json{"loaded", "missing", "loaded"}));
}

TEST(Bridge, CancelledFolderPickerResolvesNull) {
  gui::Sandbox sandbox;
  gui::WebDriver driver(kFixtureApp, sandbox);
  ASSERT_TRUE(driver.ok()) << driver.error();
  // The command is not answered while the chooser is open, so it waits on another thread. If an
  // assertion below ends the test early, the future's destructor still waits for the call, which
  // the driver's limits bound; the future is declared after driver and so is destroyed first.
  auto answer = std::async(std::launch::async, [&] { return driver.invoke("select_directory"); });
  ASSERT_TRUE(sandbox.wait_for("folder-picker", 10s));
  // The chooser is a second top-level window; closing it cancels the choice.
  std::optional<gui::XWindow> dialog;
  // Polls for about 10 s, since the window may be mapped after the report above. The main window
  // is told apart by its title "Zeptu", so another visible window on the same display would be
  // mistaken for the chooser.
  for (int i = 0; i < 200 && !dialog; ++i) {
    for (const auto& w : gui::top_level_windows()) {
      if (w.viewable && w.title != "Zeptu") dialog = w;
    }
    if (!dialog) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(gui::request_close(dialog->id));
  // Checked before get(), which would block without a limit of its own.
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(answer.get(), (Json{{"ok", nullptr}}));
}

TEST(EndToEnd, RealBinaryOpensWebsitesAndStaysOnItsOrigin) {
  gui::Sandbox sandbox;
  gui::WebDriver driver(kApp, sandbox);
  ASSERT_TRUE(driver.ok()) << driver.error();
  // This is the title of the document; the title of the window is a different text, "Zeptu".
  EXPECT_EQ(driver.command("GET", "/title"), "Zeptu Desktop");
  EXPECT_EQ(driver.run("return [typeof window.__ZEPTU__, window.__ZEPTU__.isDesktop]"), (Json{"object", true}));

  // Destinations are matched exactly: "login" opens the site's /login page and "Login" is an
  // error, which adds no address to the log read below.
  EXPECT_EQ(driver.invoke("open_website", {{"destination", "login"}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(driver.invoke("open_website", {{"destination", "Login"}}),
            (Json{{"error", "unsupported_website_destination"}, {"type", "string"}}));
  std::string opened;
  // The log may be written after the command has answered, so it is polled for about 2 s. A file
  // that does not exist yet just leaves the string empty.
  for (int i = 0; i < 100 && opened.empty(); ++i) {
    std::ifstream(sandbox.opened_log()) >> opened;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(opened, std::string(zeptu::build::site_origin) + "/login");

  // Another origin cannot be reached from the window: navigation and new windows are refused.
  driver.run("setTimeout(() => { location.href = 'https://example.invalid/elsewhere'; }, 0); return null;");
  const auto refused = sandbox.wait_for("navigation-refused", 10s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value("uri", ""), "https://example.invalid/elsewhere");
  // The address is unchanged, so the refused navigation did not replace the page with an empty or
  // an error page.
  EXPECT_EQ(driver.command("GET", "/url"), "zeptu://localhost/index.html");
  EXPECT_EQ(driver.run("return window.open('https://example.invalid/') === null"), true);
  // The page still has its bridge after both refusals.
  EXPECT_EQ(driver.run("return typeof window.__ZEPTU__"), "object");

}

}  // namespace
