// The latest-release lookup of "agent_latest_version" against the local HTTPS stub: which document each
// client reads, the request it sends, and every failure of the exchange as "network_error".
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <mutex>

#include "lib/latest_lookup.hpp"
#include "support/tls_stub.hpp"

namespace {

using common::Json;
using testing_support::StubRequest;
using testing_support::StubResponse;
using namespace std::chrono_literals;

// The stub writes to connections that the client has given up on: that must not end the test.
const bool kIgnoreSigpipe = (std::signal(SIGPIPE, SIG_IGN), true);

// Serves canned documents from routes_ and runs the lookup with config_ pointed at the same stub.
// A test sets its routes first, then calls lookup(), and finally reads the stub's record of
// requests to see what was sent.
class Lookup : public ::testing::Test {
 protected:
  // The handler looks in routes_ at each request, so a test can replace a response between two
  // lookups. It takes mutex_, as route() does, because the two may be on different threads.
  Lookup()
      : stub_([this](const StubRequest& r) {
          std::lock_guard lock(mutex_);
          auto it = routes_.find(r.path);
          if (it == routes_.end()) return StubResponse::json(R"({"error":"not found"})", 404);
          return it->second;
        }) {
    // Both origins on the one stub; the registry's below a path of its own, as a mirror may be.
    config_.npm_origin = stub_.origin() + "/npm";
    config_.homebrew_origin = stub_.origin();
    config_.root_pem = stub_.ca_pem();
    // The timing cases depend on this value: a response delayed by 2500 ms must miss it. Raising
    // it past that would turn the failure into a success.
    config_.limit = 1500ms;
    config_.use_proxy = false;
  }
  void route(const std::string& path, StubResponse response) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(response);
  }
  common::Result<Json> lookup(const Json& payload) { return latest::latest_agent_version(payload, config_); }

  // Members are destroyed in reverse order, so stub_ goes before the mutex and the routes that its
  // handler uses. Keep it declared after them.
  std::mutex mutex_;
  std::map<std::string, StubResponse> routes_;
  testing_support::TlsStub stub_;
  latest::LookupConfig config_;
};

TEST_F(Lookup, EachClientReadsItsOwnDocument) {
  route("/npm/@openai/codex/latest", StubResponse::json(R"({"name":"@openai/codex","version":"0.50.0"})"));
  // The blanks and the leading v are dropped: " v2.0.14 " is answered as 2.0.14.
  route("/npm/@anthropic-ai/claude-code/latest", StubResponse::json(R"({"version":" v2.0.14 "})"));
  route("/api/cask/codex-app.json", StubResponse::json(R"({"token":"codex-app","version":"26.115.1,1842"})"));
  route("/api/cask/claude.json", StubResponse::json(R"({"version":"1.0.3"})"));
  route("/api/cask/workbuddy-cn.json", StubResponse::json(R"({"version":"latest"})"));
  route("/api/cask/deepseek-harness.json", StubResponse::json(R"({"version":"3.1.0"})"));
  struct Case {
    Json payload;
    const char* path;  // nullptr: no request
    Json answer;
  };
  // A versionTarget that is not a string counts as absent, so 1 still reads the cask, while "cli"
  // for deepseek-harness has no document and gives null without a request. Identifiers are matched
  // exactly: " codex-cli" and "Codex-cli" are unknown and give null, not an error.
  const Case cases[] = {
      {{{"agentId", "codex-cli"}}, "/npm/@openai/codex/latest", "0.50.0"},
      {{{"agentId", "claude-cli"}, {"versionTarget", "cli"}}, "/npm/@anthropic-ai/claude-code/latest", "2.0.14"},
      {{{"agentId", "codex-desktop"}}, "/api/cask/codex-app.json", "26.115.1"},  // the part before the comma
      {{{"agentId", "claude-desktop"}}, "/api/cask/claude.json", "1.0.3"},
      {{{"agentId", "workbuddy"}}, "/api/cask/workbuddy-cn.json", nullptr},  // no usable version
      {{{"agentId", "deepseek-harness"}}, "/api/cask/deepseek-harness.json", "3.1.0"},
      {{{"agentId", "deepseek-harness"}, {"versionTarget", "desktop"}}, "/api/cask/deepseek-harness.json", "3.1.0"},
      {{{"agentId", "deepseek-harness"}, {"versionTarget", 1}}, "/api/cask/deepseek-harness.json", "3.1.0"},
      {{{"agentId", "deepseek-harness"}, {"versionTarget", "cli"}}, nullptr, nullptr},
      {{{"agentId", "kimi-code"}}, nullptr, nullptr},
      {{{"agentId", " codex-cli"}}, nullptr, nullptr},
      {{{"agentId", "Codex-cli"}}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // The stub keeps the requests of the earlier cases, so the count is compared before and after:
    // one more for a case with a path, none for a case without.
    const std::size_t before = stub_.requests().size();
    auto answer = lookup(c.payload);
    ASSERT_TRUE(answer) << c.payload.dump() << ": " << answer.error();
    EXPECT_EQ(*answer, c.answer) << c.payload.dump();
    const auto sent = stub_.requests();
    if (c.path == nullptr) {
      EXPECT_EQ(sent.size(), before) << c.payload.dump();
      continue;
    }
    ASSERT_EQ(sent.size(), before + 1) << c.payload.dump();
    EXPECT_EQ(sent.back().method, "GET");
    EXPECT_EQ(sent.back().target, c.path);
    EXPECT_EQ(sent.back().headers.at("user-agent"), "ZeptuDesktop");
    EXPECT_TRUE(sent.back().body.empty());
  }
  // A blank identifier is an error, unlike " codex-cli" above, which has text and is merely
  // unknown. Payloads that are no object get the same error as a missing key.
  for (const Json& payload : {Json::object(), Json{{"agentId", ""}}, Json{{"agentId", " \t"}}, Json{{"agentId", 3}},
                              Json(nullptr), Json::array({"codex-cli"})}) {
    EXPECT_EQ(lookup(payload).error(), "invalid_input: agentId is required") << payload.dump();
  }
}

TEST_F(Lookup, EveryFailureOfTheExchangeIsANetworkError) {
  const Json codex = {{"agentId", "codex-cli"}};
  const std::string path = "/npm/@openai/codex/latest";
  StubResponse slow_body = StubResponse::json(R"({"version":"1.2.3",            "pad":"............."})");
  // The version is complete within the first five pieces of four bytes, well inside the limit. A
  // reader that settled for a partial body could find 1.2.3 there, which this case rules out.
  slow_body.piece_size = 4;
  // The headers come at once and the whole body would arrive after about 2.7 s: the limit of 1.5 s covers
  // the whole exchange, so the document is never read.
  slow_body.piece_gap = 150ms;
  StubResponse late = StubResponse::json(R"({"version":"1.2.3"})");
  late.delay = 2500ms;
  StubResponse cut = StubResponse::json(R"({"version":"1.2.3"})");
  cut.action = StubResponse::Action::CutBody;
  struct Case {
    const char* name;
    StubResponse response;
  };
  // Except for the HTML text, the bodies hold a usable version, so the error has to come from the
  // status, the time, the cut or the size. The last one pads the document with 5 MiB (5 << 20
  // bytes) of x.
  const Case cases[] = {
      {"not found", StubResponse::json(R"({"version":"1.2.3"})", 404)},
      {"server error", StubResponse::json(R"({"version":"1.2.3"})", 503)},
      {"not JSON", StubResponse::json("<html>1.2.3</html>")},
      {"body past the limit", slow_body},
      {"answer past the limit", late},
      {"body cut off", cut},
      {"too large", StubResponse::json(R"({"version":"1.2.3","x":")" + std::string(5u << 20, 'x') + "\"}")},
  };
  for (const Case& c : cases) {
    route(path, c.response);
    EXPECT_EQ(lookup(codex).error(), "network_error") << c.name;
  }

  // The server must be signed by a trusted root; and something must listen.
  route(path, StubResponse::json(R"({"version":"1.2.3"})"));
  // Control run: with the fixture's settings the same route succeeds, so each failure below comes
  // from the one field changed in its copy of the configuration.
  ASSERT_EQ(*lookup(codex), "1.2.3");
  auto untrusted = config_;
  untrusted.root_pem = testing_support::unrelated_ca_pem();
  EXPECT_EQ(latest::latest_agent_version(codex, untrusted).error(), "network_error");
  auto closed = config_;
  closed.npm_origin = "https://127.0.0.1:" + std::to_string(testing_support::closed_local_port());
  EXPECT_EQ(latest::latest_agent_version(codex, closed).error(), "network_error");
  auto plain = config_;
  plain.npm_origin = "http://127.0.0.1:" + std::to_string(stub_.port());
  EXPECT_EQ(latest::latest_agent_version(codex, plain).error(), "network_error");
}

TEST_F(Lookup, RedirectsAreReadAsTheyAreNeverFollowed) {
  StubResponse moved = StubResponse::json("moved", 302);
  moved.headers.emplace_back("Location", "/api/cask/claude.json");
  route("/npm/@openai/codex/latest", moved);
  // The redirect's target has a document too. Following the redirect would answer 9.9.9 and leave
  // a request in the stub's record, so both checks would notice.
  route("/api/cask/claude.json", StubResponse::json(R"({"version":"9.9.9"})"));
  EXPECT_EQ(lookup({{"agentId", "codex-cli"}}).error(), "network_error");
  EXPECT_TRUE(stub_.requests_to("/api/cask/claude.json").empty());

  // Here the redirect's body is itself a usable document, so it is read and answers 1.4.0; the
  // body of the first response is the bare word moved, which is no JSON.
  StubResponse moved_with_document = StubResponse::json(R"({"version":"1.4.0"})", 301);
  moved_with_document.headers.emplace_back("Location", "/api/cask/claude.json");
  route("/npm/@openai/codex/latest", moved_with_document);
  EXPECT_EQ(*lookup({{"agentId", "codex-cli"}}), "1.4.0");
  EXPECT_TRUE(stub_.requests_to("/api/cask/claude.json").empty());
}

}  // namespace
