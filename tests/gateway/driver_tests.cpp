// The "gateway" and "session-restore" verbs of the test harness against the local HTTPS stub.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/process.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_stub.hpp"

namespace {

using common::Json;
using testing_support::StubRequest;
using testing_support::StubResponse;

// The data is pasted in unescaped, so it must itself be JSON text, such as null or an object.
std::string ok(const std::string& data) { return R"({"code":"200","codeMsg":"ok","data":)" + data + "}"; }

// Looked up by exact request path. Login answers only with a challenge; the session token arrives
// with the verify-email-code answer, so a script must go through verification before it can make
// signed-in calls.
const std::map<std::string, std::string> kAnswers = {
    {"/client/account/login",
     ok(R"({"status":"email_verification_required","challenge":{"loginChallengeToken":"chal","email":"a@b.c","expiresInSeconds":300}})")},
    {"/client/account/login/email-verification-code",
     ok(R"({"email":"a@b.c","scene":"login","expiresInSeconds":300,"resendAfterSeconds":60})")},
    {"/client/account/login/verify-email-code",
     ok(R"({"status":"authenticated","session":{"token":"driver-token","user":{"userId":"u","email":"a@b.c"}}})")},
    {"/client/dashboard/profile", ok(R"({"userId":"u","email":"a@b.c"})")},
    {"/client/account/logout", ok("null")},
    {"/client/support/tickets/create",
     ok(R"({"ticket":{"ticketNo":"T","title":"t","category":1,"status":"open","createdAt":"c","lastMessageAt":"l"},"description":"","attachments":[],"messages":[]})")},
};

// `address_space_kib`: a bound on the harness's address space, so that a fault that fills memory ends the
// harness instead of filling the machine.
std::vector<Json> run_driver(const std::string& verb, const std::vector<std::string>& options, const std::string& input,
                             const testing_support::TempDir& dir, std::optional<long> address_space_kib = std::nullopt) {
  // The requests go through a file that the shell redirects to the harness's standard input.
  auto requests = dir.write("requests.jsonl", input);
  common::ProcessRequest p;
  p.program = "/bin/sh";
  // With sh -c, the first argument after the script becomes $0 and the rest become $@, so $0 is
  // the harness path. The quotes keep arguments with spaces whole, and exec replaces the shell, so
  // the exit code seen below is the harness's own.
  std::string script = "exec \"$0\" \"$@\" < \"$REQUESTS\"";
  // ulimit -v counts in KiB and is inherited across exec, so it has to come first. The && keeps
  // the harness from starting unbounded if the limit cannot be set.
  if (address_space_kib) script = "ulimit -v " + std::to_string(*address_space_kib) + " && " + script;
  p.args = {"-c", script, std::string(ZEPTU_TEST_BINARY_DIR) + "/tools/zeptu-driver", verb};
  p.args.insert(p.args.end(), options.begin(), options.end());
  p.set_env["REQUESTS"] = requests.string();
  p.deadline = std::chrono::milliseconds(20'000);
  auto outcome = common::run_process(p);
  EXPECT_TRUE(outcome.has_value());
  std::vector<Json> lines;
  // An empty list makes the size assertion in the caller fail, so no answer is indexed.
  if (!outcome) return lines;
  EXPECT_TRUE(outcome->exited && outcome->exit_code == 0) << outcome->err;
  std::istringstream in(outcome->out);
  for (std::string line; std::getline(in, line);) {
    auto parsed = common::parse_json(line);
    EXPECT_TRUE(parsed.has_value()) << line;
    // A line that does not parse is reported and left out, which shifts the later answers. Callers
    // therefore check the number of lines before they use an index.
    if (parsed) lines.push_back(*parsed);
  }
  return lines;
}

// The requests share one process and depend on their order: verifyCode creates the session that
// session_restore and the ticket upload then use. The two requests at the end are expected to fail
// and must not disturb the answers before them.
TEST(DriverGateway, SignsInCallsOperationsAndRestoresInOneProcess) {
  // A path without a prepared answer gets a 404, so an unexpected call shows up as an error
  // answer.
  testing_support::TlsStub stub([](const StubRequest& r) {
    auto it = kAnswers.find(r.path);
    return it == kAnswers.end() ? StubResponse::json(R"({"code":"404"})", 404) : StubResponse::json(it->second);
  });
  testing_support::TempDir dir("zeptu-driver-gateway");
  auto ca = dir.write("ca.pem", stub.ca_pem());
  std::vector<std::string> options = {"--data-dir", (dir.path() / "data").string(), "--origin", stub.origin(), "--ca",
                                      ca.string()};
  // Nine lines, one of them blank after login. The blank line gets no answer, which is why eight
  // answers are expected.
  const std::string input =
      R"({"operation":"logout","payload":{}})"
      "\n"
      R"({"operation":"login","payload":{"email":"a@b.c","password":"pw"}})"
      "\n\n"
      R"({"operation":"sendCode","payload":{"loginChallengeToken":"chal"}})"
      "\n"
      R"({"operation":"verifyCode","payload":{"loginChallengeToken":"chal","verificationCode":"123456"}})"
      "\n"
      R"({"command":"session_restore"})"
      "\n"
      R"({"command":"create_ticket_with_attachments","body":"--b\r\n\r\nx\r\n--b--\r\n","headers":{"X-Zeptu-Boundary":"b"}})"
      "\n"
      R"({"operation":"models","payload":{}})"
      "\n"
      R"({"operation":"Login"})"
      "\n";
  auto lines = run_driver("gateway", options, input, dir);
  ASSERT_EQ(lines.size(), 8u);
  // Logout before any login succeeds with null. The last stub check of the first run confirms that
  // no logout request reached the server.
  EXPECT_EQ(lines[0], Json::parse(R"({"ok":null})"));
  EXPECT_EQ(lines[1]["ok"]["status"], "email_verification_required");
  EXPECT_EQ(lines[2]["ok"]["scene"], "login");
  EXPECT_EQ(lines[3]["ok"]["sessionPersistence"], "keychain");
  // The whole answer is searched, so the token must not leak through any field, nested ones
  // included.
  EXPECT_EQ(lines[3].dump().find("driver-token"), std::string::npos);
  EXPECT_EQ(lines[4], Json::parse(R"({"ok":{"userId":"u","email":"a@b.c"}})"));
  EXPECT_EQ(lines[5]["ok"]["ticket"]["ticketNo"], "T");
  // The error is itself a JSON text stored in a JSON string, hence the two levels of escaping.
  // Being signed in is not enough for models: it asks for a Model API key.
  EXPECT_EQ(lines[6], Json::parse(R"({"error":"{\"code\":\"invalid_api_key\",\"message\":\"Model API Key required\",\"status\":401}"})"));
  // Operation names are case-sensitive, so Login is unknown although login works. The status is
  // null rather than a number.
  EXPECT_EQ(lines[7]["error"], R"({"code":"unsupported_operation","message":"Unsupported Zeptu operation","status":null})");
  auto uploads = stub.requests_to("/client/support/tickets/create");
  ASSERT_EQ(uploads.size(), 1u);
  // The escapes in the request line have become real CR and LF bytes, and the multipart body must
  // arrive with exactly those bytes.
  EXPECT_EQ(uploads[0].body, "--b\r\n\r\nx\r\n--b--\r\n");
  EXPECT_EQ(uploads[0].headers.at("authorization"), "Bearer driver-token");
  EXPECT_TRUE(stub.requests_to("/client/account/logout").empty());

  // A new process with the in-memory secret store has no session to restore.
  auto restored = run_driver("session-restore", options, "{}\n", dir);
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0], Json::parse(R"({"ok":null})"));
}

// The first request meets a body without an end; the second asks the same process for its peak
// memory, so the figure includes the handling of that body.
TEST(DriverGateway, AnEndlessAnswerStopsAtTheCapWithoutFillingMemory) {
  testing_support::TlsStub stub([](const StubRequest&) {
    // Spaces are legal before a JSON value, so no parser can reject this body early on syntax.
    // Only a size limit can stop the reading.
    StubResponse res = StubResponse::json(std::string(64 * 1024, ' '));
    res.action = StubResponse::Action::Endless;
    return res;
  });
  testing_support::TempDir dir("zeptu-driver-gateway");
  auto ca = dir.write("ca.pem", stub.ca_pem());
  std::vector<std::string> options = {"--data-dir", (dir.path() / "data").string(), "--origin", stub.origin(), "--ca",
                                      ca.string()};
  const auto start = std::chrono::steady_clock::now();
  // The limit is given in KiB: 1024 * 1024 KiB is 1 GiB of address space. It is only a backstop,
  // far above the memory bound checked at the end.
  auto lines = run_driver("gateway", options, "{\"operation\":\"codexModels\"}\n{\"command\":\"peak_memory\"}\n", dir,
                          1024 * 1024);
  // The body never ends by itself: only the cap ends it, long before the client's 35-second limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_EQ(lines.size(), 2u);
  // A body cut off at the cap is reported as invalid JSON, together with the status that had
  // already arrived.
  EXPECT_EQ(lines[0]["error"], R"({"code":"contract_error","message":"Zeptu did not return valid JSON","status":200})");
  // Checked first because get would throw on null or text and hide the actual answer.
  ASSERT_TRUE(lines[1]["ok"].is_number_integer()) << lines[1];
  ::testing::Test::RecordProperty("peak_resident_bytes", std::to_string(lines[1]["ok"].get<std::int64_t>()));
  // The bound is 100 * 1,048,576 = 104,857,600 bytes, or 100 MiB.
  EXPECT_LT(lines[1]["ok"].get<std::int64_t>(), std::int64_t{100} << 20);
}

// Only --data-dir is given; --origin and --ca are left out. The refusal must show in the exit code
// and leave standard output empty, because callers read each output line as a JSON answer. No
// input is needed, so the program is started directly, without the shell.
TEST(DriverGateway, RefusesMissingOptions) {
  testing_support::TempDir dir("zeptu-driver-gateway");
  common::ProcessRequest p;
  p.program = std::string(ZEPTU_TEST_BINARY_DIR) + "/tools/zeptu-driver";
  p.args = {"gateway", "--data-dir", dir.path().string()};
  auto outcome = common::run_process(p);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->exited);
  EXPECT_NE(outcome->exit_code, 0);
  EXPECT_TRUE(outcome->out.empty());
}

}  // namespace
