/*
 * Starts a WebKitWebDriver process, opens one session on a binary and turns script calls into JSON
 * requests over loopback HTTP. Every request passes through http(), which gives null for a failed
 * transfer or an unreadable body. On top of it command() adds the session path and unwraps the
 * "value" member, and the script helpers only build bodies for command(). The constructor reports
 * failure through error_ and an empty session_, so callers check ok() before anything else.
 */
#include "webdriver.hpp"

#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "common/process.hpp"
#include "support/tls_stub.hpp"

namespace gui {

namespace {

// libcurl may deliver one body in several pieces, so each call appends; returning another count
// than it was given would abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

WebDriver::WebDriver(const std::filesystem::path& binary, const Sandbox& sandbox) {
  port_ = testing_support::closed_local_port();
  common::ProcessRequest request;
  request.program = "/usr/bin/WebKitWebDriver";
  request.args = {"--port=" + std::to_string(port_), "--host=127.0.0.1"};
  request.set_env = sandbox.env();
  auto pid = common::spawn_detached(request);
  if (!pid) {
    error_ = pid.error();
    return;
  }
  // Kept before the session is tried, so the destructor also stops a driver whose session was
  // refused.
  driver_pid_ = *pid;
  // Wait until the driver answers, then open the session.
  for (int i = 0; i < 100; ++i) {
    auto status = http("GET", "/status", nullptr);
    if (status.is_object() && status.contains("value")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The script limit of 20 s stays below the 40 s request limit in http(): a script that never
  // calls back is then reported by the driver and not lost as a null.
  common::Json caps = {{"capabilities",
                        {{"alwaysMatch",
                          {{"webkitgtk:browserOptions", {{"binary", binary.string()}, {"args", {"--automation"}}}},
                           {"timeouts", {{"script", 20000}}}}}}}};
  auto answer = http("POST", "/session", caps);
  if (answer.is_object() && answer.contains("value") && answer["value"].contains("sessionId")) {
    session_ = answer["value"]["sessionId"].get<std::string>();
  } else {
    // A null answer is dumped as the text "null", so error_ is not empty here.
    error_ = answer.dump();
  }
}

WebDriver::~WebDriver() {
  if (driver_pid_ > 0) {
    // Ending the driver's process group ends the application that it started as well.
    ::kill(-driver_pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (::waitpid(driver_pid_, &status, WNOHANG) == driver_pid_) {
        driver_pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Still positive only if the driver was not reaped during the 100 pauses of 20 ms, about 2 s.
    if (driver_pid_ > 0) {
      ::kill(-driver_pid_, SIGKILL);
      common::wait_process(driver_pid_);
    }
  }
}

common::Json WebDriver::http(const std::string& method, const std::string& path, const common::Json& body) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return nullptr;
  std::string response;
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
  const std::string payload = body.is_null() ? std::string() : body.dump();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 40000L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  // libcurl keeps this pointer without copying the text, so payload has to live until the transfer
  // is over.
  if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  const CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) return nullptr;
  auto parsed = common::parse_json(response);
  return parsed ? *parsed : common::Json(nullptr);
}

common::Json WebDriver::command(const std::string& method, const std::string& path, const common::Json& body) {
  // A POST without a body sends {} because the protocol expects a JSON object there; a GET sends
  // none.
  auto answer = http(method, "/session/" + session_ + path, body.is_null() && method == "POST" ? common::Json::object() : body);
  return answer.is_object() && answer.contains("value") ? answer["value"] : answer;
}

common::Json WebDriver::run_async(const std::string& script, const common::Json& args) {
  return command("POST", "/execute/async", {{"script", script}, {"args", args}});
}

common::Json WebDriver::run(const std::string& script, const common::Json& args) {
  return command("POST", "/execute/sync", {{"script", script}, {"args", args}});
}

common::Json WebDriver::invoke(const std::string& command, const common::Json& args) {
  // WebDriver would turn undefined into null, so it gets a text of its own.
  return run_async(
      "const done = arguments[arguments.length - 1];"
      "window.__ZEPTU__.invoke(arguments[0], arguments[1]).then("
      "  (value) => done({ok: value === undefined ? '(undefined)' : value}),"
      "  (error) => done({error: error, type: typeof error}));",
      {command, args});
}

}  // namespace gui
