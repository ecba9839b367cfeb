#pragma once
// A small HTTPS server for tests, on 127.0.0.1 only: a CA and a server certificate for 127.0.0.1 made at
// run time, HTTP/1.1 with keep-alive, one thread per connection, every request recorded. It stops by
// itself after its lifetime even if the test never ends it.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct StubRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;                           // without "?"; empty when none
  std::map<std::string, std::string> headers;  // lower-case names; the first value of each
  std::string body;
  int connection = 0;           // 0, 1, … in the order connections were accepted
  int index_on_connection = 0;  // 0 for the first request of its connection
};

struct StubResponse {
  enum class Action {
    Answer,   // send the response and keep the connection
    Close,    // close the connection without answering
    CutBody,  // announce the full body length, send only half of it and close
    Endless,  // no "Content-Length": send the body again and again until the client stops reading
    Stall,    // announce the body's length, send the status line and headers only, then nothing until
              // the stub stops
  };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // Interim 1xx answers (103 Early Hints and the like) sent before the answer, each with its own headers;
  // with Close the connection closes after them.
  struct Interim {
    int status = 103;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  std::vector<Interim> interim;
  std::string body;
  Action action = Action::Answer;
  std::chrono::milliseconds delay{0};  // waited before the answer
  // Body delivery: in pieces of piece_size bytes with piece_gap between them (0: all at once); with
  // omit_length no "Content-Length" is sent and the connection closes after the body.
  std::size_t piece_size = 0;
  std::chrono::milliseconds piece_gap{0};
  bool omit_length = false;

  static StubResponse json(std::string body, int status = 200);
};

using StubHandler = std::function<StubResponse(const StubRequest&)>;

// A certificate authority in PEM form that signed nothing the stub serves.
std::string unrelated_ca_pem();

class TlsStub {
 public:
  explicit TlsStub(StubHandler handler, std::chrono::seconds lifetime = std::chrono::seconds(30));
  // The server certificate also names these host names (reached through the client's own mapping).
  TlsStub(StubHandler handler, std::vector<std::string> dns_names,
          std::chrono::seconds lifetime = std::chrono::seconds(30));
  ~TlsStub();
  TlsStub(const TlsStub&) = delete;
  TlsStub& operator=(const TlsStub&) = delete;

  int port() const;
  std::string origin() const;  // "https://127.0.0.1:<port>"
  const std::string& ca_pem() const;
  std::vector<StubRequest> requests() const;
  // Requests whose path is `path`.
  std::vector<StubRequest> requests_to(const std::string& path) const;
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 on which nothing listens (bound and released again).
int closed_local_port();

}  // namespace testing_support
