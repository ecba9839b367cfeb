// The request pipeline against a local HTTPS stub of the service with a CA made at run time.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <thread>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "gateway/error.hpp"
#include "gateway/http_client.hpp"
#include "gateway/request.hpp"
#include "gateway/session_state.hpp"
#include "platform/keychain_memory.hpp"
#include "session_store/keychain_store.hpp"
#include "support/child_checks.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_stub.hpp"

namespace {

using common::Json;
using testing_support::StubRequest;
using testing_support::StubResponse;

// The quote and the backslash change when the token is written as JSON. A step that escapes it
// once too often, or not at all, therefore breaks the header comparisons below.
const std::string kToken = "tok-\"quoted\\secret";
const std::string kUser = R"({"userId":"u1","email":"user@example.com","nickname":"Ann"})";

// Pastes data into the success envelope as raw JSON text, so a string has to be quoted and escaped
// by the caller. One test also relies on the exact layout to swap the code by its position.
std::string ok(const std::string& data) { return R"({"code":"200","codeMsg":"ok","data":)" + data + "}"; }

// A text that does not parse marks the test as failed but still returns a null Json, so the caller
// goes on without dereferencing an empty result.
Json parse(const std::string& text) {
  auto j = common::parse_json(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : Json();
}

std::string header(const StubRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? std::string("<none>") : it->second;
}

// Each test has its own stub, keychain and folder, while all gateways made within one test share
// them. A second gateway therefore finds what the first one stored, which is how the tests play an
// application restart. Routes can be changed at any point of a test and apply from the next
// request on.
class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler is copied under the lock and called after the lock is released. It stays valid
    // when on() replaces the route in the meantime, and a slow handler does not hold up other
    // requests.
    stub_ = std::make_unique<testing_support::TlsStub>([this](const StubRequest& r) {
      std::function<StubResponse(const StubRequest&)> handler;
      {
        std::lock_guard lock(mutex_);
        // The key is the path without the query, so "/client/models?modelName=html" is answered by
        // the "/client/models" route.
        auto it = routes_.find(r.path);
        if (it != routes_.end()) handler = it->second;
      }
      // An unrouted path gets an error envelope with status 404, so a forgotten route shows up as
      // a failed call and not as a hanging one.
      return handler ? handler(r) : StubResponse::json(R"({"code":"404","codeMsg":"no route"})", 404);
    });
  }

  // A second call for the same path replaces the earlier handler. Order matters around sign_in(),
  // which sets the account and profile routes again.
  void on(const std::string& path, std::function<StubResponse(const StubRequest&)> handler) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(handler);
  }
  // Body and status are captured by value because the handler runs later, when the arguments are
  // gone.
  void answer(const std::string& path, const std::string& body, int status = 200) {
    on(path, [body, status](const StubRequest&) { return StubResponse::json(body, status); });
  }

  // Trusts the stub's own CA and nothing else. Tests take this as the base and change the one
  // setting they are about.
  gateway::HttpConfig config() const {
    gateway::HttpConfig c;
    c.origin = stub_->origin();
    c.root_pem = stub_->ca_pem();
    c.connect_timeout = std::chrono::milliseconds(3000);
    c.total_timeout = std::chrono::milliseconds(3000);
    // Without this, proxy settings of the machine running the tests could send the loopback
    // requests elsewhere.
    c.use_proxy = false;
    return c;
  }

  // Builds a new store object over the shared folder and keychain each time. It does not restore a
  // session by itself; a test that wants the stored one calls session_restore().
  std::unique_ptr<gateway::Gateway> make_gateway(std::optional<gateway::HttpConfig> cfg = std::nullopt) {
    auto client = gateway::HttpClient::create(cfg ? *cfg : config());
    EXPECT_TRUE(client.has_value());
    return std::make_unique<gateway::Gateway>(session_store::native_store(dir_.path(), keychain_),
                                              client ? *client : nullptr);
  }

  // The payload is JSON text, "{}" when the operation takes nothing. An absent model_key differs
  // from a blank one, and the model endpoint test covers both.
  common::Result<Json> call(gateway::Gateway& g, const std::string& op, const std::string& payload = "{}",
                            std::optional<std::string> model_key = std::nullopt) {
    return gateway::request(op, parse(payload), model_key, g);
  }

  // Sets the routes for the three sign-in steps (password, send code, verify code) and for the
  // profile that a restore fetches. Only the verify answer carries the token.
  void serve_sign_in() {
    answer("/client/account/login",
           ok(R"({"status":"email_verification_required","challenge":{"loginChallengeToken":"chal-1","email":"user@example.com","expiresInSeconds":300}})"));
    answer("/client/account/login/email-verification-code",
           ok(R"({"email":"user@example.com","scene":"login","expiresInSeconds":300,"resendAfterSeconds":60})"));
    // Going through Json lets dump() add the quotes and escapes. Pasting kToken in directly would
    // end the JSON string at the token's own quote.
    Json token = kToken;
    answer("/client/account/login/verify-email-code",
           ok(R"({"status":"authenticated","session":{"token":)" + token.dump() + R"(,"user":)" + kUser + "}}"));
    answer("/client/dashboard/profile", ok(kUser));
  }

  // Runs the three steps in the order the service expects, passing the challenge token of the
  // first to the other two. A failing ASSERT leaves only this helper, so the calling test
  // continues without a session and fails at its next step.
  void sign_in(gateway::Gateway& g) {
    serve_sign_in();
    ASSERT_TRUE(call(g, "login", R"({"email":"user@example.com","password":"pw"})").has_value());
    ASSERT_TRUE(call(g, "sendCode", R"({"loginChallengeToken":"chal-1"})").has_value());
    auto verified = call(g, "verifyCode", R"({"loginChallengeToken":"chal-1","verificationCode":"123456"})");
    ASSERT_TRUE(verified.has_value()) << verified.error();
  }

  testing_support::TempDir dir_{"zeptu-gateway"};
  // Held here as well as handed to each store, so the stored items outlive any single gateway.
  std::shared_ptr<platform::MemoryKeychain> keychain_ = std::make_shared<platform::MemoryKeychain>();
  std::unique_ptr<testing_support::TlsStub> stub_;
  std::mutex mutex_;
  std::map<std::string, std::function<StubResponse(const StubRequest&)>> routes_;
};

TEST_F(Pipeline, SignInKeepsTheSessionOutOfTheAnswerAndANewGatewayRestoresIt) {
  auto g = make_gateway();
  serve_sign_in();
  // "pageSize" and "extra" are no fields of the login operation. The exact body comparison below
  // shows that they are dropped and not passed on.
  auto login = call(*g, "login", R"({"email":"user@example.com","password":"pw","pageSize":5,"extra":true})");
  ASSERT_TRUE(login.has_value()) << login.error();
  auto sent = stub_->requests_to("/client/account/login");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, R"({"email":"user@example.com","password":"pw"})");
  EXPECT_EQ(header(sent[0], "content-type"), "application/json");
  EXPECT_EQ(header(sent[0], "accept"), "application/json");
  EXPECT_EQ(header(sent[0], "user-agent"), "ZeptuDesktop/1.0");
  EXPECT_EQ(header(sent[0], "authorization"), "<none>");
  // libcurl can add "Expect: 100-continue" to a POST on its own, which makes the client wait for
  // an interim answer before it sends the body.
  EXPECT_EQ(header(sent[0], "expect"), "<none>");

  ASSERT_TRUE(call(*g, "sendCode", R"({"loginChallengeToken":"chal-1"})").has_value());
  auto verified = call(*g, "verifyCode", R"({"loginChallengeToken":"chal-1","verificationCode":"123456"})");
  ASSERT_TRUE(verified.has_value()) << verified.error();
  // The token stays inside the gateway: the caller gets the session object without it and learns
  // only where the session is kept.
  EXPECT_FALSE(verified->at("session").contains("token"));
  EXPECT_EQ(verified->at("sessionPersistence"), "keychain");
  // Searches for a piece of the token that has no characters to escape, so it would be found
  // whether the token leaked raw or in JSON form.
  EXPECT_EQ(verified->dump().find("quoted"), std::string::npos);
  EXPECT_EQ(stub_->requests_to("/client/account/login/verify-email-code")[0].body,
            R"({"loginChallengeToken":"chal-1","verificationCode":"123456"})");
  ASSERT_FALSE(keychain_->items().empty());

  // A session route now carries the token.
  answer("/client/dashboard/balance-summary",
         ok(R"({"totalBalance":"1.5","availableBalanceAmount":1,"todayCostAmount":0,"monthCostAmount":0,"usagePercent":3})"));
  ASSERT_TRUE(call(*g, "balance").has_value());
  // The header holds the token itself, with the quote and the backslash unescaped.
  EXPECT_EQ(header(stub_->requests_to("/client/dashboard/balance-summary")[0], "authorization"), "Bearer " + kToken);

  // The next start restores it from the store and refreshes the user.
  g.reset();
  auto second = make_gateway();
  auto restored = gateway::session_restore(*second);
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_EQ(*restored, parse(kUser));
  auto profile = stub_->requests_to("/client/dashboard/profile");
  // Exactly one profile request in the whole test: signing in made none, and the restore makes one
  // to refresh the user.
  ASSERT_EQ(profile.size(), 1u);
  EXPECT_EQ(profile[0].method, "GET");
  EXPECT_EQ(profile[0].body, "");
  EXPECT_EQ(header(profile[0], "authorization"), "Bearer " + kToken);
}

// Three ways the service can say that the session is over: the HTTP status alone, the envelope
// code inside a 200, and an envelope code that differs from the HTTP status. Each ends the session
// both in memory and in the store.
TEST_F(Pipeline, AuthenticationFailuresOnSessionRoutesEndTheSession) {
  struct Case {
    std::string name;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"401 without JSON", 401, "<html>denied</html>"},
      {"AUTH_001 in a 200 envelope", 200, R"({"code":"AUTH_001","codeMsg":"expired"})"},
      {"text 401 with 403", 403, R"({"code":"401","codeMsg":"expired"})"},
  };
  // The session is gone at the end of each round, so each one starts with a new gateway and a full
  // sign-in.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = make_gateway();
    sign_in(*g);
    answer("/client/wallet/overview", c.body, c.status);
    auto r = call(*g, "wallet", R"({"scene":"pool"})");
    ASSERT_FALSE(r.has_value());
    // The status in the error is the HTTP one, not the envelope's: the AUTH_001 case reports 200
    // and the last case reports 403.
    EXPECT_EQ(r.error(), R"({"code":"session_expired","message":"Session expired","sessionExpired":true,"status":)" +
                             std::to_string(c.status) + "}");
    // The count of requests must stay the same across the next call, which proves that "Login
    // required" is decided locally without asking the service.
    auto before = stub_->requests().size();
    auto after = call(*g, "balance");
    EXPECT_EQ(after.error(), R"({"code":"401","message":"Login required","status":401})");
    EXPECT_EQ(stub_->requests().size(), before);
    // The stored session is gone too.
    EXPECT_EQ(*gateway::session_restore(*make_gateway()), Json(nullptr));
  }
}

// The same codes on routes that do not need a session are passed on as they came, and the user
// stays signed in. The last call checks this with the profile, which is refused without a session.
TEST_F(Pipeline, AuthenticationCodesOutsideSessionRoutesAreOrdinaryFailures) {
  auto g = make_gateway();
  sign_in(*g);
  // In {"code":"200",... the three characters from index 9 are the 200, so this yields
  // {"code":"AUTH_001","codeMsg":"ok","data":null}. It has to come after sign_in(), which needs
  // the normal answer on this route.
  answer("/client/account/login/verify-email-code", ok("null").replace(9, 3, "AUTH_001"));
  auto r = call(*g, "verifyCode", R"({"loginChallengeToken":"c","verificationCode":"123456"})");
  EXPECT_EQ(r.error(), R"({"code":"AUTH_001","message":"ok","status":200})");
  // This request does carry the token, since publicModels sends it when there is one. Even so, a
  // 401 here must not end the session.
  answer("/client/models", R"({"code":"401","codeMsg":"who"})", 401);
  EXPECT_EQ(call(*g, "publicModels").error(), R"({"code":"401","message":"who","status":401})");
  answer("/client/dashboard/profile", ok(kUser));
  EXPECT_TRUE(call(*g, "profile").has_value());
}

// Logging out is local first: without a session there is nothing to tell the service, and with one
// the local sign-out happens whatever the service answers.
TEST_F(Pipeline, LogoutWithoutSessionAnswersNullWithoutARequest) {
  auto g = make_gateway();
  // The payload key is there to show that it is ignored; the request further down goes out with an
  // empty body.
  auto r = call(*g, "logout", R"({"pageNo":1})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, Json(nullptr));
  EXPECT_TRUE(stub_->requests().empty());

  sign_in(*g);
  answer("/client/account/logout", ok("null"));
  ASSERT_TRUE(call(*g, "logout", R"({"pageNo":1})").has_value());
  auto sent = stub_->requests_to("/client/account/logout");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, "");
  EXPECT_EQ(header(sent[0], "content-type"), "<none>");  // no body, so no claim of a form body
  EXPECT_EQ(header(sent[0], "authorization"), "Bearer " + kToken);
  EXPECT_EQ(call(*g, "profile").error(), R"({"code":"401","message":"Login required","status":401})");

  // A logout whose request fails still leaves the user signed out.
  sign_in(*g);
  // The connection is closed without any answer, so the service's view of the logout is unknown to
  // the client.
  on("/client/account/logout", [](const StubRequest&) {
    StubResponse drop;
    drop.action = StubResponse::Action::Close;
    return drop;
  });
  // The failure is still reported to the caller, although the session is already removed from
  // memory and store.
  EXPECT_EQ(call(*g, "logout").error(), R"({"code":"network_error","message":"Cannot connect to Zeptu","status":null})");
  EXPECT_EQ(call(*g, "profile").error(), R"({"code":"401","message":"Login required","status":401})");
  EXPECT_EQ(*gateway::session_restore(*make_gateway()), Json(nullptr));
}

// The header value is kept as text, "120" and not 120. With two such headers the first one counts.
TEST_F(Pipeline, RetryAfterReachesTheErrorTextAsText) {
  auto g = make_gateway();
  on("/client/models", [](const StubRequest& r) {
    StubResponse res = StubResponse::json(R"({"code":"RATE","codeMsg":"slow down"})", 503);
    res.headers.emplace_back("Retry-After", "120");
    res.headers.emplace_back("Retry-After", "999");
    // Same headers, but a body that is not JSON. The contract error that results has no retryAfter
    // field, although the header was sent.
    if (r.query == "modelName=html") {
      res.body = "<html>busy</html>";
    }
    return res;
  });
  EXPECT_EQ(call(*g, "publicModels").error(),
            R"({"code":"RATE","message":"slow down","retryAfter":"120","status":503})");
  EXPECT_EQ(call(*g, "publicModels", R"({"modelName":"html"})").error(),
            R"({"code":"contract_error","message":"Zeptu did not return valid JSON","status":503})");

  // What an interim 1xx answer says is not the final answer's.
  struct Case {
    const char* what;
    std::optional<std::string> final_retry_after;
    std::string error;
  } cases[] = {
      {"only the interim answer has one", std::nullopt, R"({"code":"RATE","message":"slow down","status":503})"},
      {"both have one", "120", R"({"code":"RATE","message":"slow down","retryAfter":"120","status":503})"},
  };
  // The handler refers to the current case, which lives as long as the array. The next round
  // replaces the handler before it makes its call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    on("/client/models", [&c](const StubRequest&) {
      StubResponse res = StubResponse::json(R"({"code":"RATE","codeMsg":"slow down"})", 503);
      // Since the first header wins within an answer, a client that gathered headers across
      // answers would report "5" in both cases. The expected results are no value at all and
      // "120".
      res.interim.push_back({103, {{"Retry-After", "5"}, {"Link", "</a.css>; rel=preload"}}});
      if (c.final_retry_after) res.headers.emplace_back("Retry-After", *c.final_retry_after);
      return res;
    });
    EXPECT_EQ(call(*g, "publicModels").error(), c.error);
  }
}

// Sorts failures by how far the exchange got. With no status line the error has a null status and
// is a timeout or a network error; once a status has arrived, a broken body is a contract error
// that carries this status.
TEST_F(Pipeline, TransportFailuresGiveTheirTexts) {
  auto g = make_gateway();
  sign_in(*g);
  // Two seconds lie within the 3000 ms of the usual client and far beyond the 400 ms of the quick
  // one used below.
  on("/client/dashboard/balance-summary", [](const StubRequest&) {
    StubResponse res = StubResponse::json(ok("{}"));
    res.delay = std::chrono::milliseconds(2000);
    return res;
  });
  on("/client/apikeys/create", [](const StubRequest&) {
    StubResponse res = StubResponse::json(ok("{}"));
    res.delay = std::chrono::milliseconds(2000);
    return res;
  });
  on("/client/usage/trend", [](const StubRequest&) {
    StubResponse res = StubResponse::json(ok(R"([{"date":"d","tokens":1,"costAmount":1,"requestCount":1,"models":[]}])"));
    res.action = StubResponse::Action::CutBody;
    return res;
  });
  auto fast = config();
  fast.total_timeout = std::chrono::milliseconds(400);
  // A second gateway over the same store, with its own time limit. It must restore the session
  // first, because both calls that follow need one.
  auto quick = std::make_unique<gateway::Gateway>(session_store::native_store(dir_.path(), keychain_),
                                                  *gateway::HttpClient::create(fast));
  ASSERT_TRUE(gateway::session_restore(*quick).has_value());
  EXPECT_EQ(call(*quick, "balance").error(), R"({"code":"timeout","message":"Zeptu request timed out","status":null})");
  // A lost answer does not say whether the key was made, so createKey replaces the usual text with
  // a warning against a blind retry. The code still tells a timeout from a network error.
  EXPECT_EQ(call(*quick, "createKey", R"({"keyName":"k"})").error(),
            R"({"code":"timeout","message":"Key creation result is uncertain; refresh the Key list before retrying","status":null})");
  on("/client/apikeys/create", [](const StubRequest&) {
    StubResponse drop;
    drop.action = StubResponse::Action::Close;
    return drop;
  });
  EXPECT_EQ(call(*g, "createKey", R"({"keyName":"k"})").error(),
            R"({"code":"network_error","message":"Key creation result is uncertain; refresh the Key list before retrying","status":null})");
  // The 200 had arrived before the body was cut, so this is not a network error: the status is
  // known and the truncated text cannot be parsed.
  EXPECT_EQ(call(*g, "usageTrend").error(),
            R"({"code":"contract_error","message":"Zeptu did not return valid JSON","status":200})");
  // The connection is lost after an interim answer: no answer came, whatever the interim one said.
  on("/client/models/codex", [](const StubRequest&) {
    StubResponse drop;
    drop.interim.push_back({103, {{"Link", "</a.css>; rel=preload"}}});
    drop.action = StubResponse::Action::Close;
    return drop;
  });
  EXPECT_EQ(call(*g, "codexModels").error(),
            R"({"code":"network_error","message":"Cannot connect to Zeptu","status":null})");

  auto refused = config();
  // Nothing listens on this port, so the connection itself fails. The caller sees the same text as
  // for a refused certificate.
  refused.origin = "https://127.0.0.1:" + std::to_string(testing_support::closed_local_port());
  auto nowhere = make_gateway(refused);
  EXPECT_EQ(call(*nowhere, "codexModels").error(),
            R"({"code":"network_error","message":"Cannot connect to Zeptu","status":null})");

  answer("/client/models/codex", ok("[]"));
  // Neither an unrelated CA nor the built-in public roots signed the stub's certificate, so both
  // clients must refuse it during the handshake.
  for (std::string roots : {testing_support::unrelated_ca_pem(), std::string(gateway::kPublicRootsPem)}) {
    auto untrusted = config();
    untrusted.root_pem = roots;
    auto g2 = make_gateway(untrusted);
    EXPECT_EQ(call(*g2, "codexModels").error(),
              R"({"code":"network_error","message":"Cannot connect to Zeptu","status":null})");
  }
  // The counter-check: the route works for a client with the right root, so the refusals above
  // come from the certificate and not from the stub.
  EXPECT_TRUE(call(*g, "codexModels").has_value());
  EXPECT_GT(gateway::kPublicRootsCount, 50u);

  // A certificate from the trusted root that does not name the host is refused: the stub's names only
  // 127.0.0.1, and "localhost" reaches the same stub. The same root's certificate that names the host is
  // accepted.
  auto unnamed = config();
  unnamed.origin = "https://localhost:" + std::to_string(stub_->port());
  auto unnamed_answer = call(*make_gateway(unnamed), "codexModels");
  ASSERT_FALSE(unnamed_answer.has_value()) << "a certificate that does not name the host was accepted";
  EXPECT_EQ(unnamed_answer.error(), R"({"code":"network_error","message":"Cannot connect to Zeptu","status":null})");
  // This stub has its own CA, so the configuration below takes its root as well as its port. It
  // answers every path with an empty list.
  testing_support::TlsStub named([](const StubRequest&) { return StubResponse::json(ok("[]")); },
                                 std::vector<std::string>{"localhost"});
  auto named_cfg = config();
  named_cfg.origin = "https://localhost:" + std::to_string(named.port());
  named_cfg.root_pem = named.ca_pem();
  auto accepted = call(*make_gateway(named_cfg), "codexModels");
  EXPECT_TRUE(accepted.has_value()) << accepted.error();
}

// On a session route the status line is enough to end the session. Waiting for a body that never
// comes would hold the user for the whole time limit.
TEST_F(Pipeline, A401OnASessionRouteEndsTheSessionWithoutWaitingForItsBody) {
  // The body is announced and never sent; the client's limit is the product's own 35 seconds.
  auto stalled = [](int status) {
    return [status](const StubRequest&) {
      StubResponse res = StubResponse::json(R"({"code":"x"})", status);
      res.action = StubResponse::Action::Stall;
      return res;
    };
  };
  auto cfg = config();
  // Read from a default configuration instead of written as a number, so the test keeps using the
  // product's limit. With the 3 seconds of config() the gap to the bound checked below would be
  // much smaller.
  cfg.total_timeout = gateway::HttpConfig{}.total_timeout;
  auto g = make_gateway(cfg);
  sign_in(*g);
  on("/client/wallet/overview", stalled(401));
  on("/client/support/tickets/create", stalled(401));
  const std::string expired = R"({"code":"session_expired","message":"Session expired","sessionExpired":true,"status":401})";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call(*g, "wallet", R"({"scene":"pool"})").error(), expired);
  // One second is far below the total limit, so the call can only pass by returning at the status
  // line.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

  // The 401 before has ended the session, and the upload needs one to get as far as sending.
  sign_in(*g);
  start = std::chrono::steady_clock::now();
  // The smallest form for the boundary "b": an opening line, one part without headers that holds
  // "x", and the closing line. The upload must react to the 401 as early as the JSON operations
  // do.
  EXPECT_EQ(gateway::create_ticket_with_attachments(std::string("--b\r\n\r\nx\r\n--b--\r\n"),
                                                    {{"x-zeptu-boundary", "b"}}, *g)
                .error(),
            expired);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

  // Elsewhere a 401 is an ordinary answer whose body is read: here it never ends.
  auto quick = config();
  // The call does wait for the body here, so a short limit keeps the test quick. The result is a
  // contract error with status 401 and not a timeout, because the status had already arrived.
  quick.total_timeout = std::chrono::milliseconds(500);
  on("/client/models", stalled(401));
  EXPECT_EQ(call(*make_gateway(quick), "publicModels").error(),
            R"({"code":"contract_error","message":"Zeptu did not return valid JSON","status":401})");
}

TEST_F(Pipeline, AnAnswerLongerThanTheCapIsABrokenTransfer) {
  auto cfg = config();
  cfg.max_body_bytes = 64 * 1024;
  auto g = make_gateway(cfg);
  // Fills the answer to exactly the cap: the envelope has 39 bytes, so 65536 - 39 = 65497 spaces
  // follow. JSON allows trailing white space, so the text stays valid and length is the only thing
  // under test.
  const std::string padded = ok("[]") + std::string(cfg.max_body_bytes - ok("[]").size(), ' ');
  answer("/client/models/codex", padded);
  EXPECT_TRUE(call(*g, "codexModels").has_value());
  // One byte more, 65537, is refused although the surplus is a mere space. This fixes the cap as
  // inclusive.
  answer("/client/models/codex", padded + " ");
  EXPECT_EQ(call(*g, "codexModels").error(),
            R"({"code":"contract_error","message":"Zeptu did not return valid JSON","status":200})");
  // A body without an end must give the same error as one that is a byte too long.
  on("/client/models/codex", [](const StubRequest&) {
    StubResponse res = StubResponse::json(std::string(16 * 1024, ' '));
    res.action = StubResponse::Action::Endless;
    return res;
  });
  EXPECT_EQ(call(*g, "codexModels").error(),
            R"({"code":"contract_error","message":"Zeptu did not return valid JSON","status":200})");
}

// Three times matter here: the profile limit of 250 ms, the answer's delay of 700 ms and the total
// limit of 3000 ms. The same delay therefore breaks the profile and leaves the balance intact.
TEST_F(Pipeline, ProfileHasItsOwnShorterLimitAndATimedOutRestoreKeepsTheUser) {
  auto g = make_gateway();
  sign_in(*g);
  g.reset();
  // The returned handler owns its copy of the data, as it outlives this call.
  auto slow = [](const std::string& data) {
    return [data](const StubRequest&) {
      StubResponse res = StubResponse::json(ok(data));
      res.delay = std::chrono::milliseconds(700);
      return res;
    };
  };
  on("/client/dashboard/profile", slow(R"({"userId":"u1","email":"changed@example.com"})"));
  on("/client/dashboard/balance-summary",
     slow(R"({"totalBalance":1,"availableBalanceAmount":1,"todayCostAmount":0,"monthCostAmount":0,"usagePercent":3})"));
  auto cfg = config();
  cfg.profile_timeout = std::chrono::milliseconds(250);
  auto second = make_gateway(cfg);
  auto restored = gateway::session_restore(*second);
  ASSERT_TRUE(restored.has_value()) << restored.error();
  // The result is the stored user, not the one with the changed address that the late answer
  // holds. A timeout says nothing about the session, so it is kept; a refused profile, tested
  // further down, signs the user out.
  EXPECT_EQ(*restored, parse(kUser));
  EXPECT_EQ(call(*second, "profile").error(), R"({"code":"timeout","message":"Zeptu request timed out","status":null})");
  // Other operations wait up to the client's total limit.
  EXPECT_TRUE(call(*second, "balance").has_value());
}

// One gateway is used from eight threads without any lock in the caller. Reads and writes are
// mixed so that they overlap on the shared session and connections.
TEST_F(Pipeline, RequestsMayRunAtTheSameTime) {
  auto g = make_gateway();
  sign_in(*g);
  answer("/client/dashboard/balance-summary",
         ok(R"({"totalBalance":1,"availableBalanceAmount":1,"todayCostAmount":0,"monthCostAmount":0,"usagePercent":3})"));
  answer("/client/apikeys/create", ok(R"({"apiKey":{"apiKeyId":"k","keyName":"n","keyPrefix":"p","status":"active"},"plainApiKey":"x"})"));
  std::vector<std::thread> threads;
  std::atomic<int> passed{0};
  // Odd threads ask for the balance and even ones create keys, four times each: 8 * 4 = 32 calls,
  // of which 4 * 4 = 16 are key creations. The thread takes i by value, since the loop changes it
  // while the thread runs.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < 4; ++j) {
        auto r = i % 2 ? call(*g, "balance") : call(*g, "createKey", R"({"keyName":"n"})");
        if (r.has_value()) ++passed;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 32);
  // The exact number also shows that no key creation was repeated under load.
  EXPECT_EQ(stub_->requests_to("/client/apikeys/create").size(), 16u);
}

TEST_F(Pipeline, EnvironmentCannotAddARootAuthority) {
  // The variables are set before the client is made, so they are in place both for its creation
  // and for its requests.
  auto ca = dir_.write("stub-ca.pem", stub_->ca_pem());
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir_.path().c_str(), 1);
  ::setenv("CURL_CA_BUNDLE", ca.c_str(), 1);
  answer("/client/models/codex", ok("[]"));
  auto cfg = config();
  // The client gets a root that did not sign the stub, while the environment points to the one
  // that did. If the environment counted, the call would succeed.
  cfg.root_pem = testing_support::unrelated_ca_pem();
  auto g = make_gateway(cfg);
  EXPECT_EQ(call(*g, "codexModels").error(), R"({"code":"network_error","message":"Cannot connect to Zeptu","status":null})");
  // With the right root in the configuration the same stub is accepted while the variables are
  // still set.
  EXPECT_TRUE(call(*make_gateway(), "codexModels").has_value());
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  ::unsetenv("CURL_CA_BUNDLE");
}

// The system's own root authorities (libcurl's default bundle file and folder) are not trusted beside the
// client's roots. A child process mounts a folder holding the stub's root, as the bundle and under its hashed
// name, over the system's in a private mount namespace.
TEST_F(Pipeline, TheSystemRootsAddNoAuthority) {
  answer("/client/models/codex", ok("[]"));
  namespace fs = std::filesystem;
  fs::path system_bundle, system_folder;
  {
    // Asks libcurl for its default locations. The returned strings belong to the handle, so they
    // are copied into the paths before the handle is released at the end of the block.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> probe(curl_easy_init(), &curl_easy_cleanup);
    char* file = nullptr;
    char* folder = nullptr;
    if (probe && curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &file) == CURLE_OK && file) system_bundle = file;
    if (probe && curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &folder) == CURLE_OK && folder) system_folder = folder;
  }
  if (!fs::is_regular_file(system_bundle) || !fs::is_directory(system_folder))
    GTEST_SKIP() << "libcurl names no system bundle file and folder here";
  // The stub's root under the name that a lookup in the folder takes.
  std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new_mem_buf(stub_->ca_pem().data(), -1), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> root(PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr), &X509_free);
  ASSERT_TRUE(root);
  char hashed[16];
  // OpenSSL looks up a certificate in a folder by the hash of its subject name: eight hex digits,
  // a dot and a running number, here 0. These ten characters and the terminator fit the buffer.
  std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_NAME_hash_ex(X509_get_subject_name(root.get()), nullptr, nullptr, nullptr));
  const fs::path folder = dir_.path() / "system-roots";
  dir_.write("system-roots/" + std::string(hashed), stub_->ca_pem());
  // A bundle that lies in the folder itself disappears once the folder is mounted over, so its
  // copy goes into the replacement folder. A bundle elsewhere needs a mount of its own.
  const bool bundle_inside = system_bundle.parent_path() == system_folder;
  const fs::path bundle =
      bundle_inside ? dir_.write("system-roots/" + system_bundle.filename().string(), stub_->ca_pem())
                    : dir_.write("system-bundle.pem", stub_->ca_pem());
  auto cfg = config();
  // The gateway is given a root that did not sign the stub, so only the system's roots could make
  // it accept the connection.
  cfg.root_pem = testing_support::unrelated_ca_pem();
  testing_support::run_checks_in_child([&]() -> std::optional<std::string> {
    // Root may create a mount namespace directly. Another user needs a new user namespace along
    // with it to gain the right to mount.
    const int spaces = ::geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS;
    // The order matters: first leave the shared namespace, then stop mounts from spreading back,
    // and only then mount. The checks end at the first step that fails, so errno still belongs to
    // that step.
    if (::unshare(spaces) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(folder.c_str(), system_folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        (!bundle_inside && ::mount(bundle.c_str(), system_bundle.c_str(), nullptr, MS_BIND, nullptr) != 0))
      return std::string("cannot mount over the system roots: ") + std::strerror(errno);
    // Handles with libcurl's own defaults, the bundle alone and the folder alone, now trust the stub.
    for (bool file_only : {true, false}) {
      std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> plain(curl_easy_init(), &curl_easy_cleanup);
      const std::string url = stub_->origin() + "/client/models/codex";
      curl_easy_setopt(plain.get(), CURLOPT_URL, url.c_str());
      curl_easy_setopt(plain.get(), CURLOPT_NOPROXY, "*");
      // Clears the other source so that each round tests one alone. The cast is needed because the
      // function takes variable arguments and must receive a real pointer.
      curl_easy_setopt(plain.get(), file_only ? CURLOPT_CAPATH : CURLOPT_CAINFO, static_cast<const char*>(nullptr));
      // Counts the body as taken and drops it; libcurl would otherwise print it. The plus sign
      // turns the lambda into the plain function pointer that a variadic call needs.
      curl_easy_setopt(plain.get(), CURLOPT_WRITEFUNCTION,
                       +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
      // Proves that the mounts work. Without this the refusal below would also come about if the
      // system roots had never been replaced.
      EXPECT_EQ(curl_easy_perform(plain.get()), CURLE_OK) << (file_only ? "bundle" : "folder") << " not mounted";
    }
    auto refused = call(*make_gateway(cfg), "codexModels");
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      EXPECT_EQ(refused.error(), R"({"code":"network_error","message":"Cannot connect to Zeptu","status":null})");
    }
    return std::nullopt;
  });
}

// The answer has no "code" field, so the error takes the HTTP status as its code, in text form.
// The target of the redirect must never see a request.
TEST_F(Pipeline, RedirectsAreNotFollowed) {
  auto g = make_gateway();
  on("/client/models/codex", [](const StubRequest&) {
    StubResponse res = StubResponse::json(R"({"codeMsg":"moved"})", 302);
    res.headers.emplace_back("Location", "/client/models");
    return res;
  });
  EXPECT_EQ(call(*g, "codexModels").error(), R"({"code":"302","message":"moved","status":302})");
  EXPECT_TRUE(stub_->requests_to("/client/models").empty());
}

// Each secret is echoed by the service in its error message and must be replaced there: password,
// challenge token, verification code, model key and session token.
TEST_F(Pipeline, SecretsNeverReachAnErrorText) {
  auto g = make_gateway();
  // The service echoes whatever it was sent, token included.
  auto echo = [](const StubRequest& r) {
    std::string values;
    if (auto body = common::parse_json(r.body); body && body->is_object())
      for (const auto& [key, value] : body->items())
        if (value.is_string()) values += value.get<std::string>() + " ";
    // Building the message as Json keeps the answer valid when an echoed secret contains quotes or
    // line breaks.
    Json msg = "echo " + values + (r.headers.contains("authorization") ? r.headers.at("authorization") : "");
    return StubResponse::json(R"({"code":"E","codeMsg":)" + msg.dump() + "}", 400);
  };
  // A quote, a backslash and a line break all look different in JSON form, so a replacement that
  // compared only one of the two forms would miss the other.
  const std::string password = "p\"w\\d\n1";
  on("/client/account/login", echo);
  Json payload = {{"email", "a@b.c"}, {"password", password}};
  auto r = gateway::request("login", payload, std::nullopt, *g);
  ASSERT_FALSE(r.has_value());
  // The error is parsed before the search, since in its raw text the password would appear escaped
  // and a plain find would not see it.
  auto parsed = parse(r.error());
  EXPECT_EQ(parsed["message"].get<std::string>().find(password), std::string::npos) << r.error();
  EXPECT_NE(parsed["message"].get<std::string>().find("[REDACTED]"), std::string::npos);

  on("/client/account/login/verify-email-code", echo);
  auto v = call(*g, "verifyCode", R"({"loginChallengeToken":"chal-9","verificationCode":"654321"})");
  EXPECT_EQ(v.error().find("chal-9"), std::string::npos) << v.error();
  EXPECT_EQ(v.error().find("654321"), std::string::npos) << v.error();

  on("/v1/models", echo);
  auto m = call(*g, "models", "{}", std::string("sk-model-1"));
  EXPECT_EQ(m.error().find("sk-model-1"), std::string::npos) << m.error();

  // Also puts the normal sign-in routes back in place of the two echoing ones.
  sign_in(*g);
  on("/client/wallet/overview", echo);
  auto w = call(*g, "wallet");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(parse(w.error())["message"].get<std::string>().find(kToken), std::string::npos) << w.error();
  // The model key is a secret on every route.
  auto w2 = call(*g, "wallet", "{}", std::string("tok"));
  EXPECT_EQ(w2.error().find("tok"), std::string::npos) << w2.error();
}

// libcurl may repeat a request on a new connection when a reused one turns out to be closed. For a
// key creation this could make two keys, so the request has to start on a fresh connection.
TEST_F(Pipeline, CreateKeyReachesTheServiceOnceWhenAReusedConnectionCloses) {
  auto g = make_gateway();
  sign_in(*g);
  answer("/client/dashboard/balance-summary",
         ok(R"({"totalBalance":1,"availableBalanceAmount":1,"todayCostAmount":0,"monthCostAmount":0,"usagePercent":3})"));
  on("/client/apikeys/create", [](const StubRequest& r) {
    // An index above zero means that the connection has already served a request. Such a createKey
    // is dropped, which gives a repeat the chance to show.
    if (r.index_on_connection > 0) {
      StubResponse drop;
      drop.action = StubResponse::Action::Close;
      return drop;
    }
    return StubResponse::json(ok(
        R"({"apiKey":{"apiKeyId":"k1","keyName":"main","keyPrefix":"sk-a","status":"active"},"plainApiKey":"sk-a-full"})"));
  });
  // Leaves a kept-alive connection in the cache.
  ASSERT_TRUE(call(*g, "balance").has_value());
  auto created = call(*g, "createKey", R"({"keyName":"main"})");
  ASSERT_TRUE(created.has_value()) << created.error();
  auto sent = stub_->requests_to("/client/apikeys/create");
  // One request, and the first on its connection: the client did not try the kept one and fall
  // back, it never used it.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].index_on_connection, 0);
  EXPECT_EQ(sent[0].body, R"({"keyName":"main"})");
}

TEST_F(Pipeline, ModelEndpointsUseTheModelKeyAndNormaliseTheList) {
  auto g = make_gateway();
  sign_in(*g);
  // The model endpoints answer without the envelope, so the body is given bare and not through
  // ok().
  answer("/v1/models", R"(["a","b"])");
  auto before = stub_->requests().size();
  // No key and a key of white space alone are both refused locally, with the same error and no
  // request. Being signed in does not help, as the session token is no substitute.
  for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>(" \t")}) {
    EXPECT_EQ(call(*g, "models", "{}", key).error(),
              R"({"code":"invalid_api_key","message":"Model API Key required","status":401})");
  }
  EXPECT_EQ(stub_->requests().size(), before);
  auto models = call(*g, "models", "{}", std::string(" sk-1 "));
  ASSERT_TRUE(models.has_value()) << models.error();
  EXPECT_EQ(models->dump(), R"({"data":[{"id":"a"},{"id":"b"}],"object":"list"})");
  // White space matters only when deciding whether the key is blank. The header has two spaces
  // because the key goes out as it was given, with the spaces around it.
  EXPECT_EQ(header(stub_->requests_to("/v1/models")[0], "authorization"), "Bearer  sk-1 ");
  // A name of blanks alone identifies no model, so the list breaks the contract and is not
  // returned as empty.
  answer("/v1/models", R"({"models":[{"name":"  "}]})");
  EXPECT_EQ(call(*g, "models", "{}", std::string("sk-1")).error(),
            R"({"code":"contract_error","message":"Unexpected Zeptu response fields","status":null})");
  // An envelope code on this route marks an error, although the HTTP status is 200. The error
  // reports the 200.
  answer("/v1/models", R"({"code":"500"})");
  EXPECT_EQ(call(*g, "models", "{}", std::string("sk-1")).error(),
            R"({"code":"contract_error","message":"Model API returned an error payload","status":200})");
  answer("/v1/user/balance", R"({"balance":"9.5","currency":"CNY"})");
  EXPECT_TRUE(call(*g, "keyBalance", "{}", std::string("sk-1")).has_value());

  // The catalogue goes out without a credential although a user is signed in.
  answer("/client/models/codex", ok(R"([{"modelId":"1","modelCode":"gpt","modelName":"GPT"}])"));
  EXPECT_TRUE(call(*g, "codexModels").has_value());
  EXPECT_EQ(header(stub_->requests_to("/client/models/codex").back(), "authorization"), "<none>");
  // The entry lacks "modelName", and one incomplete entry is enough to refuse the whole answer.
  answer("/client/models/codex", ok(R"([{"modelId":"1","modelCode":"gpt"}])"));
  EXPECT_EQ(call(*g, "codexModels").error(),
            R"({"code":"contract_error","message":"Unexpected Zeptu response fields","status":null})");
}

TEST_F(Pipeline, ControlCharactersInCredentialsAreRefusedBeforeSending) {
  auto g = make_gateway();
  // A line break inside the key would end the header line early. The zero byte needs the explicit
  // length of 4, as the string would stop there otherwise, and the split literal keeps "\0" and
  // "1" from being read as one octal escape.
  for (std::string key : {std::string("sk\n1"), std::string("sk\r1"), std::string("sk\0" "1", 4), std::string("sk\x7f")}) {
    EXPECT_EQ(call(*g, "models", "{}", key).error(),
              R"({"code":"network_error","message":"Cannot connect to Zeptu","status":null})");
  }
  EXPECT_TRUE(stub_->requests().empty());
}

TEST_F(Pipeline, PublicModelsSendsItsNameAsAFormEncodedQuery) {
  auto g = make_gateway();
  answer("/client/models", ok("[]"));
  ASSERT_TRUE(call(*g, "publicModels", R"({"modelName":"gpt 4/ü*~-._&=+"})").has_value());
  // A name that is not a string is left out, so the target has no query at all, not even a
  // question mark.
  ASSERT_TRUE(call(*g, "publicModels", R"({"modelName":5})").has_value());
  auto sent = stub_->requests_to("/client/models");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "GET");
  // Form rules: a space becomes "+", a real "+" becomes %2B, and "ü" becomes its two UTF-8 bytes
  // %C3%BC. The characters * - . _ stay as they are, while "~" is escaped.
  EXPECT_EQ(sent[0].target, "/client/models?modelName=gpt+4%2F%C3%BC*%7E-._%26%3D%2B");
  EXPECT_EQ(sent[0].body, "");
  EXPECT_EQ(header(sent[0], "authorization"), "<none>");
  EXPECT_EQ(sent[1].target, "/client/models");
  sign_in(*g);
  ASSERT_TRUE(call(*g, "publicModels").has_value());
  // The token is optional on this route: sent when there is a session, left out otherwise. The
  // codexModels route never gets it, even for a signed-in user.
  EXPECT_EQ(header(stub_->requests_to("/client/models").back(), "authorization"), "Bearer " + kToken);
}

TEST_F(Pipeline, PostWithoutAnyGivenKeySendsAnEmptyObject) {
  auto g = make_gateway();
  sign_in(*g);
  answer("/client/usage/summary", ok(R"({"requestCount":1,"usedTokens":2,"successRate":"99.1"})"));
  // A null value counts as not given. The body is still "{}" and not empty, unlike that of logout,
  // which sends no body at all.
  ASSERT_TRUE(call(*g, "usageSummary", R"({"startDate":null})").has_value());
  EXPECT_EQ(stub_->requests_to("/client/usage/summary")[0].body, "{}");
}

// The profile's 401 is the service's verdict on the stored token, so the restore answers null and
// the gateway holds no session afterwards.
TEST_F(Pipeline, RestoreWhoseProfileIsRefusedSignsOut) {
  auto g = make_gateway();
  sign_in(*g);
  g.reset();
  answer("/client/dashboard/profile", "denied", 401);
  auto second = make_gateway();
  EXPECT_EQ(*gateway::session_restore(*second), Json(nullptr));
  EXPECT_EQ(call(*second, "wallet").error(), R"({"code":"401","message":"Login required","status":401})");
}

// A ticket with enough fields to meet the contract. The upload test expects it back unchanged.
const std::string kTicketDetail =
    R"({"ticket":{"ticketNo":"T1","title":"Help","category":3,"status":"open","createdAt":"c","lastMessageAt":"l"},"description":"d","attachments":[],"messages":[]})";

TEST_F(Pipeline, TicketUploadReachesTheServiceByteForByte) {
  auto g = make_gateway();
  // Uses the punctuation a boundary may contain, so it must reach the content type header
  // unaltered and unquoted.
  const std::string boundary = "----zeptu'+.-_9";
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n";
  body += std::string("\0\x01\xff\r\n--not-a-boundary\r\n", 25);
  body += "\r\n--" + boundary + "--\r\n";
  // The caller's content type is there to be ignored. The one sent is built from the boundary,
  // whose header name is matched in any letter case.
  gateway::HeaderList headers = {{"Content-Type", "text/plain"}, {"X-Zeptu-Boundary", boundary}};

  // Without a session nothing is looked at or sent.
  EXPECT_EQ(gateway::create_ticket_with_attachments(body, {}, *g).error(),
            R"({"code":"401","message":"Login required","status":401})");
  sign_in(*g);
  answer("/client/support/tickets/create", ok(kTicketDetail));
  auto created = gateway::create_ticket_with_attachments(body, headers, *g);
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(*created, parse(kTicketDetail));
  auto sent = stub_->requests_to("/client/support/tickets/create");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, body);
  // The content type names the same boundary that separates the parts in the body. If the two
  // differed, the service could not split the form.
  EXPECT_EQ(header(sent[0], "content-type"), "multipart/form-data; boundary=" + boundary);
  EXPECT_EQ(header(sent[0], "authorization"), "Bearer " + kToken);
  EXPECT_EQ(header(sent[0], "accept"), "application/json");

  // An empty body is sent too; a ticket that breaks its contract and a token echoed back.
  answer("/client/support/tickets/create", ok(R"({"ticket":{}})"));
  EXPECT_EQ(gateway::create_ticket_with_attachments(std::string(), headers, *g).error(),
            R"({"code":"contract_error","message":"Unexpected Zeptu response fields","status":null})");
  EXPECT_EQ(stub_->requests_to("/client/support/tickets/create").back().body, "");
  // Echoes the header to show that the token is replaced while the words around it stay.
  on("/client/support/tickets/create", [](const StubRequest& r) {
    Json msg = "bad " + r.headers.at("authorization");
    return StubResponse::json(R"({"code":"T9","codeMsg":)" + msg.dump() + "}", 400);
  });
  EXPECT_EQ(gateway::create_ticket_with_attachments(body, headers, *g).error(),
            R"({"code":"T9","message":"bad Bearer [REDACTED]","status":400})");
  // The upload is a session route: a 401 ends the session.
  answer("/client/support/tickets/create", "no", 401);
  EXPECT_EQ(gateway::create_ticket_with_attachments(body, headers, *g).error(),
            R"({"code":"session_expired","message":"Session expired","sessionExpired":true,"status":401})");
  EXPECT_EQ(gateway::create_ticket_with_attachments(body, headers, *g).error(),
            R"({"code":"401","message":"Login required","status":401})");
}

// Builds requests without sending any, so neither the address nor the root text has to be usable.
TEST(TicketUploadRequest, BoundaryAndBodyRules) {
  auto client = gateway::HttpClient::create({"https://127.0.0.1:1", "pem"});
  ASSERT_TRUE(client.has_value());
  const std::string bad = R"({"code":"400","message":"Invalid attachment form boundary","status":null})";
  struct Case {
    gateway::HeaderList headers;
    bool valid;
  };
  // A boundary has 1 to 70 characters: 70 pass and 71 do not. When the header occurs twice the
  // first one counts, so "first" is accepted despite the bad second value. A name that merely
  // starts the same is not a match.
  const std::vector<Case> cases = {
      {{{"x-zeptu-boundary", std::string(70, 'a')}}, true},
      {{{"X-ZEPTU-BOUNDARY", "Ab9'+-._"}}, true},
      {{{"x-zeptu-boundary", "first"}, {"x-zeptu-boundary", "bad value"}}, true},
      {{{"x-zeptu-boundary", std::string(71, 'a')}}, false},
      {{{"x-zeptu-boundary", ""}}, false},
      {{}, false},
      {{{"x-zeptu-boundary", "a b"}}, false},
      {{{"x-zeptu-boundary", "a\tb"}}, false},
      {{{"x-zeptu-boundary", "a=b"}}, false},
      {{{"x-zeptu-boundary", "a/b"}}, false},
      {{{"x-zeptu-boundary", "a:b"}}, false},
      {{{"x-zeptu-boundary", "\xc3\xa9"}}, false},
      {{{"x-zeptu-boundary-extra", "abc"}}, false},
  };
  for (const auto& c : cases) {
    auto r = gateway::ticket_upload_request(**client, "t", c.headers, std::string("x"));
    SCOPED_TRACE(c.headers.empty() ? "<none>" : c.headers[0].second);
    if (c.valid) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->url, "https://127.0.0.1:1/client/support/tickets/create");
      EXPECT_EQ(r->body, "x");
    } else {
      EXPECT_EQ(r.error(), bad);
    }
  }
  gateway::HeaderList good = {{"x-zeptu-boundary", "abc"}};
  EXPECT_EQ(gateway::ticket_upload_request(**client, "t", good, std::nullopt).error(),
            R"({"code":"400","message":"Missing attachment form data","status":null})");
  // With both the boundary and the body missing, the boundary error is the one reported, so it is
  // checked first.
  EXPECT_EQ(gateway::ticket_upload_request(**client, "t", {}, std::nullopt).error(), bad);
}

TEST(FormUrlencode, FollowsTheUrlStandardForm) {
  EXPECT_EQ(gateway::form_urlencode({}), "");
  // The separators are escaped inside a name or value but not between them: "c&d=e" becomes
  // c%26d%3De. An empty value keeps its equals sign.
  EXPECT_EQ(gateway::form_urlencode({{"a b", "c&d=e"}, {"x", ""}}), "a+b=c%26d%3De&x=");
  // Other bytes are escaped one by one in upper-case hex, so a character of three UTF-8 bytes
  // gives three groups, %E4%B8%AD.
  EXPECT_EQ(gateway::form_urlencode({{"k", "*-._~!'()%+\xe4\xb8\xad"}}), "k=*-._%7E%21%27%28%29%25%2B%E4%B8%AD");
}

}  // namespace
