/*
 * Runs a small HTTPS server on the loopback address, with a certificate authority made afresh for
 * each server, and lets a handler script the answers, including broken or endless ones. One thread
 * accepts connections and gives each its own worker, which reads requests, logs them, asks the
 * handler and writes what it returns. Threads share the log and the connection lists under a mutex
 * and watch a stop flag and a deadline. Stopping joins the acceptor first, then wakes and joins
 * the workers, and only then releases what they used.
 */
#include "support/tls_stub.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testing_support {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// The deleter travels with the pointer, so the key is released even when a later step throws.
Key new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("key generation failed");
  return Key(key, &EVP_PKEY_free);
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells OpenSSL which certificates to take key identifiers from, for values such as
  // "hash" and "keyid:always".
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("certificate extension failed");
  // X509_add_ext stores a copy, so the extension is still owned here and must be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer gives a self-signed root: the certificate then names itself as issuer and is
// signed with its own key. Otherwise both the issuer and its key are needed.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool ca,
               const std::vector<std::string>& dns_names = {}) {
  Cert cert(X509_new(), &X509_free);
  static std::atomic<long> serial{1};
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Valid from an hour ago, which tolerates a slightly slow clock, until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The identifier is a hash of the public key, so the key must be set by now. Certificates
    // issued later copy it as their authority key identifier.
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    std::string names = "IP:127.0.0.1";
    for (const auto& name : dns_names) names += ",DNS:" + name;
    add_ext(cert.get(), signer, NID_subject_alt_name, names.c_str());
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // The signature covers all the fields and extensions, so it comes after the last change.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0)
    throw std::runtime_error("certificate signing failed");
  return cert;
}

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // The data pointer leads into the BIO's own memory, so the text is copied out before the BIO is
  // freed.
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string lower(std::string s) {
  // tolower is defined for unsigned char values and EOF, hence the parameter type: a plain char
  // may be negative.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 103: return "Early Hints";
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 404: return "Not Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// The status line and the header lines of an answer, without the blank line that ends them.
std::string status_head(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  return out;
}

}  // namespace

StubResponse StubResponse::json(std::string body, int status) {
  StubResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

// The key is dropped on return, so nothing further can be signed under this root. Trusting it
// alone makes a client reject the stub's certificate.
std::string unrelated_ca_pem() {
  Key key = new_key();
  Cert ca = make_cert(key.get(), "Unrelated Test Root", nullptr, nullptr, true);
  return to_pem(ca.get());
}

// Binding to port 0 lets the kernel pick a free port. The socket never listens and is closed
// again, so a connection to that port is refused as long as no other program takes it.
int closed_local_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The mutex guards the workers, the open descriptors, the log and the connection count. The
// handler, the TLS context, the port and the root text are set before the acceptor starts, and are
// read without it.
struct TlsStub::Impl {
  StubHandler handler;
  std::chrono::steady_clock::time_point deadline;
  SSL_CTX* ctx = nullptr;
  std::string ca_pem;
  int listen_fd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  mutable std::mutex mutex;
  std::vector<std::thread> workers;
  std::vector<int> open_fds;
  std::vector<StubRequest> log;
  int connections = 0;

  // The deadline ends the loops even if nobody calls stop, so a forgotten client cannot keep a
  // worker answering for ever.
  bool alive() const { return !stopping.load() && std::chrono::steady_clock::now() < deadline; }

  void accept_loop() {
    while (alive()) {
      pollfd p{listen_fd, POLLIN, 0};
      // Waits at most 50 ms at a time, so the loop soon notices a stop.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // A read that gets no data for five seconds fails, which ends that connection and lets its
      // worker finish.
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      // Held until the worker is stored, so stop never sees the descriptor without its thread. A
      // worker that finishes at once waits for this lock in forget.
      std::lock_guard lock(mutex);
      int index = connections++;
      open_fds.push_back(fd);
      workers.emplace_back([this, fd, index] { serve(fd, index); });
    }
  }

  // Removal and close happen under one lock: once closed, the number may be given to another
  // connection, and stop must not shut that one down by mistake.
  void forget(int fd) {
    std::lock_guard lock(mutex);
    auto it = std::find(open_fds.begin(), open_fds.end(), fd);
    if (it != open_fds.end()) open_fds.erase(it);
    ::close(fd);
  }

  // Reads one request; false when the connection ended or broke.
  bool read_request(SSL* ssl, std::string& buffer, StubRequest& out) {
    char chunk[16384];
    std::size_t end;
    // The buffer belongs to the connection, not to the request: bytes read beyond one request stay
    // in it as the start of the next.
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // The target lies between the first and the last space. "GET /a?b=1 HTTP/1.1" gives the target
    // "/a?b=1", the path "/a" and the query "b=1".
    auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    out.method = first.substr(0, sp1);
    out.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    auto q = out.target.find('?');
    out.path = out.target.substr(0, q);
    out.query = q == std::string::npos ? "" : out.target.substr(q + 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        // For a value of blanks alone the search answers npos, and the erase then leaves an empty
        // text.
        value.erase(0, value.find_first_not_of(" \t"));
        // Names are stored in lower case, so the lookup of "content-length" below works however
        // the client wrote it.
        out.headers.emplace(lower(line.substr(0, colon)), value);
      }
      pos = next + 2;
    }
    // Without a Content-Length the body counts as empty, and whatever follows is read as the next
    // request.
    std::size_t length = 0;
    if (auto it = out.headers.find("content-length"); it != out.headers.end()) length = std::stoul(it->second);
    while (buffer.size() < length) {
      int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    out.body = buffer.substr(0, length);
    buffer.erase(0, length);
    return true;
  }

  // Sleeps in steps of 10 ms rather than all at once, so a long delay does not hold up stop.
  void wait(std::chrono::milliseconds delay) {
    auto until = std::chrono::steady_clock::now() + delay;
    while (alive() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  void serve(int fd, int index) {
    // A client that goes away mid-answer makes a write fail here instead of ending the test process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The mask belongs to this thread, so the rest of the test program keeps its own handling of
    // the signal.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string buffer;
      for (int n = 0; alive(); ++n) {
        StubRequest request;
        request.connection = index;
        request.index_on_connection = n;
        if (!read_request(ssl, buffer, request)) break;
        {
          std::lock_guard lock(mutex);
          // Logged before the handler runs, so a client that has its answer finds the request in
          // the log.
          log.push_back(request);
        }
        // Called without the lock, so a handler may read the stub's log. Handlers of different
        // connections can run at the same time and must guard any state they share.
        StubResponse response = handler(request);
        wait(response.delay);
        if (!alive()) break;
        bool interim_sent = true;
        for (const auto& interim : response.interim) {
          const std::string head = status_head(interim.status, interim.headers) + "\r\n";
          // After one failed write the short circuit skips the remaining interim answers, and the
          // connection ends below.
          interim_sent = interim_sent && SSL_write(ssl, head.data(), static_cast<int>(head.size())) > 0;
        }
        // A Close action still sends its interim answers first, but no final status line.
        if (response.action == StubResponse::Action::Close || !interim_sent) break;
        std::string out = status_head(response.status, response.headers);
        // With no length given, the client can tell the end of the body only by the connection
        // closing, so these paths leave the loop afterwards.
        if (response.omit_length || response.action == StubResponse::Action::Endless) {
          out += "Connection: close\r\n\r\n";
        } else {
          out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n\r\n";
        }
        // The head goes out in a write of its own, then the body in pieces with a gap between
        // them. Ten bytes with a piece size of 4 go out as 4, 4 and 2, with two gaps.
        if (response.piece_size > 0 && response.action == StubResponse::Action::Answer) {
          bool sent = SSL_write(ssl, out.data(), static_cast<int>(out.size())) > 0;
          for (std::size_t at = 0; sent && at < response.body.size(); at += response.piece_size) {
            if (at > 0) wait(response.piece_gap);
            std::size_t n = std::min(response.piece_size, response.body.size() - at);
            sent = alive() && SSL_write(ssl, response.body.data() + at, static_cast<int>(n)) > 0;
          }
          if (!sent || response.omit_length) break;
          continue;
        }
        if (response.action == StubResponse::Action::Endless) {
          bool sent = SSL_write(ssl, out.data(), static_cast<int>(out.size())) > 0;
          // Repeats the body until the client leaves or the stub ends. An empty body would never
          // make progress, so it sends the head alone.
          while (sent && alive() && !response.body.empty())
            sent = SSL_write(ssl, response.body.data(), static_cast<int>(response.body.size())) > 0;
          break;
        }
        if (response.action == StubResponse::Action::Stall) {
          // The client gets a complete head and then silence, with the connection held open until
          // the stub stops or its deadline passes.
          SSL_write(ssl, out.data(), static_cast<int>(out.size()));
          while (alive()) wait(std::chrono::milliseconds(50));
          break;
        }
        if (response.action == StubResponse::Action::CutBody) {
          // Unless the length is omitted, the head announces the full body: for ten bytes it
          // promises ten, five arrive and the connection ends.
          out += response.body.substr(0, response.body.size() / 2);
          SSL_write(ssl, out.data(), static_cast<int>(out.size()));
          break;
        }
        out += response.body;
        if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0 || response.omit_length) break;
      }
    }
    // SSL_set_fd leaves the descriptor with its caller, so freeing the session does not close it;
    // forget does.
    SSL_free(ssl);
    forget(fd);
  }
};

TlsStub::TlsStub(StubHandler handler, std::chrono::seconds lifetime)
    : TlsStub(std::move(handler), std::vector<std::string>{}, lifetime) {}

TlsStub::TlsStub(StubHandler handler, std::vector<std::string> dns_names, std::chrono::seconds lifetime)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->deadline = std::chrono::steady_clock::now() + lifetime;
  // The authority's key is needed just to sign the server certificate and is released when the
  // constructor returns. The TLS context keeps its own references to the server's certificate and
  // key.
  Key ca_key = new_key();
  Cert ca = make_cert(ca_key.get(), "Zeptu Test Root", nullptr, nullptr, true);
  Key server_key = new_key();
  Cert server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false, dns_names);
  impl_->ca_pem = to_pem(ca.get());
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  if (impl_->ctx == nullptr || SSL_CTX_use_certificate(impl_->ctx, server.get()) != 1 ||
      SSL_CTX_use_PrivateKey(impl_->ctx, server_key.get()) != 1)
    throw std::runtime_error("TLS context failed");
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listen_fd, 16) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  // The address was bound with port 0, so the port the kernel chose has to be asked for.
  socklen_t len = sizeof addr;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->port = ntohs(addr.sin_port);
  // Started last, because the thread uses the members set above from its first round.
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

void TlsStub::stop() {
  // The exchange lets one caller through, so the destructor does nothing after an explicit stop.
  if (!impl_ || impl_->stopping.exchange(true)) return;
  // Once the acceptor has ended, no further worker or descriptor can be added to the lists below.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    // Shutting the sockets down wakes workers blocked in a read or a write. Closing is left to
    // forget, so each descriptor is closed once.
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    workers.swap(impl_->workers);
  }
  // Joined outside the lock, since each worker takes it in forget before it ends; holding it here
  // would deadlock.
  for (auto& w : workers) w.join();
  ::close(impl_->listen_fd);
  SSL_CTX_free(impl_->ctx);
}

TlsStub::~TlsStub() { stop(); }

int TlsStub::port() const { return impl_->port; }
std::string TlsStub::origin() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }
const std::string& TlsStub::ca_pem() const { return impl_->ca_pem; }

// Answers a copy taken under the lock, so the caller can walk it while workers go on logging.
std::vector<StubRequest> TlsStub::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

// Compares the path without its query: a request for "/a?b=1" is found under "/a".
std::vector<StubRequest> TlsStub::requests_to(const std::string& path) const {
  std::vector<StubRequest> out;
  for (auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

}  // namespace testing_support
