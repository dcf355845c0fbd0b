#include "internal/testing/loopback/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "internal/base/strings.h"

namespace viza::testing::loopback {

namespace {

// Checked before each read, so the buffer can pass it by at most one chunk.
constexpr std::size_t kMaxHead = 64 * 1024;

// Keeps order and repeated keys. "a=1&&b" gives ("a", "1") and ("b", ""): empty parts are dropped
// and a key without "=" gets an empty value. Only the first "=" splits, so "k=x=y" has the value
// "x=y". A broken escape becomes a visible marker instead of losing the pair.
std::vector<std::pair<std::string, std::string>> DecodePairs(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!s.empty()) {
    auto amp = s.find('&');
    std::string_view part = s.substr(0, amp);
    s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    out.emplace_back(base::QueryUnescape(k).value_or("<bad escape>"),
                     base::QueryUnescape(v).value_or("<bad escape>"));
  }
  return out;
}

// A plain or TLS connection.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;

  // A result of 0 or less means the peer closed or the read failed; callers treat both as the end
  // of the connection.
  ssize_t Recv(char* buf, size_t n) {
    if (ssl != nullptr) return SSL_read(ssl, buf, static_cast<int>(n));
    for (;;) {
      ssize_t got = ::recv(fd, buf, n, 0);
      if (got < 0 && errno == EINTR) continue;
      return got;
    }
  }
};

// Loops because one write may take only part of the data. MSG_NOSIGNAL turns a vanished peer into
// an error return on plain sockets; the TLS path relies on SIGPIPE being ignored by StartTLS.
bool SendAll(Conn& c, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = c.ssl != nullptr ? SSL_write(c.ssl, data.data(), static_cast<int>(data.size()))
                                 : ::send(c.fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && c.ssl == nullptr && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> Request::QueryParams() const {
  return DecodePairs(query);
}

std::vector<std::pair<std::string, std::string>> Request::FormFields() const {
  return DecodePairs(body);
}

struct Server::Tls {
  SSL_CTX* ctx = nullptr;
  // SSL_CTX_free accepts null, so a Tls whose context was never created can be dropped as well.
  ~Tls() { SSL_CTX_free(ctx); }
};

Server::Server() = default;

// Destroying a std::thread that is still joinable ends the process, so the threads are joined
// first.
Server::~Server() { Stop(); }

base::Status Server::StartTLS(const std::string& certFile, const std::string& keyFile) {
  // TLS writes go through write(2): a peer that hung up must not kill the test.
  std::signal(SIGPIPE, SIG_IGN);
  auto tls = std::make_unique<Tls>();
  tls->ctx = SSL_CTX_new(TLS_server_method());
  if (tls->ctx == nullptr || SSL_CTX_use_certificate_chain_file(tls->ctx, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls->ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return base::Error("TLS: cannot load certificate or key");
  }
  // Set before Start, since the connection threads read tls_ without the lock and choose TLS by
  // whether it is null.
  tls_ = std::move(tls);
  return Start();
}

base::Status Server::Start() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return base::Error(fmt::format("socket: {}", std::strerror(errno)));
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one, for URL.
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    // Saved first because close may overwrite errno. Resetting listenFd_ to -1 then makes a later
    // Stop return at once.
    int e = errno;
    ::close(listenFd_);
    listenFd_ = -1;
    return base::Error(fmt::format("listen: {}", std::strerror(e)));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Must exist before the accept thread starts, because handlers are given its context.
  life_ = base::WithCancel(base::Background());
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return {};
}

// Does nothing if the server never started or is already stopping. Shutting the sockets down wakes
// threads blocked in accept or read, and cancelling life_ tells handlers to give up. A handler
// that ignores its context holds Stop up until it returns.
void Server::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || listenFd_ < 0) return;
    stopping_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  life_.cancel();
  ::shutdown(listenFd_, SHUT_RDWR);
  // Joined before the descriptor is closed, so accept cannot run on a reused number, and before
  // connections_ is taken, so no thread is added afterwards.
  acceptor_.join();
  ::close(listenFd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Joining happens without the lock, as each connection thread needs mu_ to finish.
    threads.swap(connections_);
  }
  for (std::thread& t : threads) t.join();
}

std::string Server::URL(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port_, path);
}

void Server::Handle(std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  // A second handler for the same path replaces the first.
  handlers_[std::move(path)] = std::move(handler);
}

void Server::Reply(std::string path, int status, std::string body, base::HttpHeaders headers) {
  Handle(std::move(path), [status, body = std::move(body), headers = std::move(headers)](
                              const base::Context&, const Request&) {
    return Response{status, headers, body};
  });
}

std::vector<Request> Server::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int Server::Hits(std::string_view path) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(requests_.begin(), requests_.end(),
                                        [&](const Request& r) { return r.path == path; }));
}

// A request counts once it is recorded, which is before its handler runs, so a hit does not mean
// the reply was sent.
bool Server::WaitForHits(std::string_view path, int n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return arrived_.wait_for(lock, bound, [&] {
    return std::count_if(requests_.begin(), requests_.end(),
                         [&](const Request& r) { return r.path == path; }) >= n;
  });
}

void Server::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a client that gave up while queued is no reason to stop; other
      // errors, such as the one after Stop shuts the socket down, end the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Held over the check, the insert and the thread start: either Stop finds fd in open_ and
    // shuts it down, or this thread sees stopping_ and closes it.
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_.insert(fd);
    connections_.emplace_back([this, fd] { Serve(fd); });
  }
}

void Server::Serve(int fd) {
  Conn conn{fd, nullptr};
  // Every way out of Serve goes through here. Erasing and closing under one lock keeps Stop from
  // shutting down a descriptor number that has since been reused.
  auto finish = [&] {
    if (conn.ssl != nullptr) {
      SSL_shutdown(conn.ssl);
      SSL_free(conn.ssl);
    }
    std::lock_guard lock(mu_);
    open_.erase(fd);
    ::close(fd);
  };
  if (tls_ != nullptr) {
    conn.ssl = SSL_new(tls_->ctx);
    if (conn.ssl == nullptr) return finish();
    SSL_set_fd(conn.ssl, fd);
    // A client that rejects the certificate ends here, so its attempt is not recorded as a
    // request.
    if (SSL_accept(conn.ssl) != 1) {
      ERR_clear_error();
      return finish();
    }
  }

  std::string buf;
  char chunk[4096];
  size_t headEnd = std::string::npos;
  // Reads until the blank line after the headers. Body bytes that arrived in the same chunk stay
  // in buf and are picked up below.
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead) return finish();
    ssize_t n = conn.Recv(chunk, sizeof chunk);
    if (n <= 0) return finish();
    buf.append(chunk, static_cast<size_t>(n));
  }

  Request req;
  std::string_view head(buf.data(), headEnd);
  auto lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  auto sp1 = requestLine.find(' ');
  auto sp2 = requestLine.rfind(' ');
  // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, giving the target "/a?x=1", the path
  // "/a" and the query "x=1". A line with fewer than two spaces closes the connection without a
  // reply or a record.
  if (sp1 == std::string_view::npos || sp2 == sp1) return finish();
  req.method = std::string(requestLine.substr(0, sp1));
  req.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  std::string_view rest =
      lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.Add(std::string(base::Trim(line.substr(0, colon), " \t\r")),
                    std::string(base::Trim(line.substr(colon + 1), " \t\r")));
  }

  // Stays 0 when the header is absent or not a number, and the body then ends up empty.
  size_t length = 0;
  if (auto cl = req.headers.Get("Content-Length")) {
    std::from_chars(cl->data(), cl->data() + cl->size(), length);
  }
  // A client that sent this header may hold its body back until it gets the interim reply, so it
  // must go out before the body is read.
  if (auto expect = req.headers.Get("Expect"); expect && *expect == "100-continue") {
    if (!SendAll(conn, "HTTP/1.1 100 Continue\r\n\r\n")) return finish();
  }
  req.body = buf.substr(headEnd + 4);
  while (req.body.size() < length) {
    ssize_t n = conn.Recv(chunk, sizeof chunk);
    if (n <= 0) return finish();
    req.body.append(chunk, static_cast<size_t>(n));
  }
  // Cuts off bytes past the declared length: with Content-Length 3 and 5 bytes received, 3 remain.
  req.body.resize(std::min(req.body.size(), length));

  Handler handler;
  {
    std::lock_guard lock(mu_);
    auto it = handlers_.find(req.path);
    // Copied so that it runs without the lock; it may then call the server's own methods, and
    // other connections are not held up. Requests to unknown paths are recorded too, then answered
    // with 404.
    if (it != handlers_.end()) handler = it->second;
    requests_.push_back(req);
  }
  arrived_.notify_all();

  Response resp = handler ? handler(life_.ctx, req) : Response{404, {}, "not found"};
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", resp.status, Reason(resp.status));
  for (const auto& f : resp.headers.Fields()) out += fmt::format("{}: {}\r\n", f.name, f.value);
  // A handler may set its own Content-Length, even one that does not fit the body.
  if (!resp.headers.Has("Content-Length")) {
    out += fmt::format("Content-Length: {}\r\n", resp.body.size());
  }
  out += "Connection: close\r\n\r\n";
  // A HEAD reply keeps the headers, with the length of the body it leaves out.
  bool sendBody = req.method != "HEAD";
  if (resp.dripInterval.count() <= 0) {
    if (sendBody) out += resp.body;
    SendAll(conn, out);
    return finish();
  }
  if (!SendAll(conn, out)) return finish();
  // Sends one byte per interval, so 10 bytes at 100 ms take about a second. A failed send or a
  // false WaitFor ends it early, leaving the client with a short body.
  for (size_t i = 0; sendBody && i < resp.body.size(); ++i) {
    if (!SendAll(conn, std::string_view(&resp.body[i], 1))) break;
    if (!life_.ctx.WaitFor(resp.dripInterval)) break;
  }
  finish();
}

// Binds without listening, reads the port and lets it go, so nothing holds the port after the
// return. Gives 0 on failure.
int UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

base::Result<CertFiles> MakeSelfSignedCert(const std::string& dir) {
  auto fail = [](std::string_view what) {
    ERR_clear_error();
    return base::Error(fmt::format("self-signed certificate: {}", what));
  };
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (key == nullptr) return fail("key generation failed");
  std::unique_ptr<X509, void (*)(X509*)> cert(X509_new(), X509_free);
  if (cert == nullptr) return fail("out of memory");
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starts a minute in the past to allow for small clock differences and ends a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equal to subject, signed below with its own key, is what makes it self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  // Clients match the host against the alternative names, so both localhost and the address used
  // by URL are listed. CA:TRUE lets a client load this same file as its trusted root.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (ext == nullptr) return fail("extension");
    X509_add_ext(cert.get(), ext, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return fail("signing failed");

  CertFiles files{dir + "/cert.pem", dir + "/key.pem"};
  auto write = [](const std::string& path, auto&& writer) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    bool ok = writer(f);
    // fclose comes first so that the file is closed even after a failed write; its result counts
    // because buffered data may fail to reach the disk only then.
    return std::fclose(f) == 0 && ok;
  };
  if (!write(files.cert, [&](FILE* f) { return PEM_write_X509(f, cert.get()) == 1; }) ||
      !write(files.key, [&](FILE* f) {
        // No cipher is given, so the key is written unencrypted and StartTLS can load it without a
        // passphrase.
        return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
      })) {
    return fail("cannot write files");
  }
  return files;
}

}  // namespace viza::testing::loopback
