#include "standin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "misc/stringoperations.h"
#include "store/loaders/configuration.h"
#include "tempdir.h"
#include "tools/codecs/base64.h"

namespace zmrtest {
namespace {

// readrequest refuses a head beyond this size. The check runs before each read, so up to one more
// 4096-byte buffer may be appended past it.
constexpr size_t kMaxHead = 64 * 1024;
// Caps each wait for a quiet peer in drain and relay, so a client that never closes holds a worker
// for at most ten seconds per wait.
constexpr int kDrainCapMs = 10000;

// Waits until fd is ready; false at stop or after timeoutms (-1: none).
bool waitfor(int fd, short events, int stopfd, int timeoutms = -1) {
  // The second entry is the stop pipe. Its byte is never read, so after stop() it stays readable
  // and every later wait returns false at once.
  struct pollfd p[2] = {{fd, events, 0}, {stopfd, POLLIN, 0}};
  while (true) {
    int rc = ::poll(p, 2, timeoutms);
    if (rc < 0 && errno == EINTR) continue;
    // An rc of 0 is a timeout. A stop wins even when fd is ready at the same time. An error or
    // hangup on fd counts as ready, and the following read then reports it.
    if (rc <= 0 || (p[1].revents & POLLIN) != 0) return false;
    return true;
  }
}

// Sleeps, but wakes at stop. false when stopped.
bool pause(int stopfd, long long ms) {
  struct pollfd p = {stopfd, POLLIN, 0};
  // True only when the full time passes (rc 0). A readable stop pipe or a poll failure both count
  // as stopped.
  return ::poll(&p, 1, static_cast<int>(ms)) == 0;
}

// One connection, plain or TLS, over a non-blocking socket.
struct Io {
  int fd = -1;
  int stopfd = -1;
  // When set, reads and writes go through TLS on fd. Io owns neither the SSL object nor the
  // socket.
  SSL* ssl = nullptr;

  // Turns SSL_ERROR_WANT_READ or SSL_ERROR_WANT_WRITE into a wait in that direction. Any other
  // error, such as a protocol failure, ends the operation.
  bool waittls(int err) {
    if (err == SSL_ERROR_WANT_READ) return waitfor(fd, POLLIN, stopfd);
    if (err == SSL_ERROR_WANT_WRITE) return waitfor(fd, POLLOUT, stopfd);
    return false;
  }
  // > 0 bytes, 0 closed, -1 error or stop.
  long readsome(char* buf, size_t cap, int timeoutms = -1) {
    while (true) {
      if (ssl != nullptr) {
        size_t got = 0;
        ERR_clear_error();
        int rc = SSL_read_ex(ssl, buf, cap, &got);
        if (rc == 1) return static_cast<long>(got);
        int err = SSL_get_error(ssl, rc);
        if (err == SSL_ERROR_ZERO_RETURN) return 0;
        // Only this case honours timeoutms. A TLS read that wants to write waits through waittls
        // without a limit, until stop.
        if (err == SSL_ERROR_WANT_READ) {
          if (!waitfor(fd, POLLIN, stopfd, timeoutms)) return -1;
          continue;
        }
        if (!waittls(err)) return -1;
      } else {
        ssize_t n = ::recv(fd, buf, cap, 0);
        // recv returning 0 means the peer has closed, which is passed on as the "closed" result.
        if (n >= 0) return static_cast<long>(n);
        if (errno != EAGAIN && errno != EINTR) return -1;
        if (!waitfor(fd, POLLIN, stopfd, timeoutms)) return -1;
      }
    }
  }
  bool writeall(std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
      if (ssl != nullptr) {
        size_t n = 0;
        ERR_clear_error();
        int rc = SSL_write_ex(ssl, data.data() + done, data.size() - done, &n);
        if (rc == 1) {
          done += n;
        } else if (!waittls(SSL_get_error(ssl, rc))) {
          return false;
        }
      } else {
        // MSG_NOSIGNAL makes writing to a closed peer an EPIPE error instead of a SIGPIPE that
        // would end the test process. A result of 0, EAGAIN or EINTR waits for writability.
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
          done += static_cast<size_t>(n);
        } else if ((n < 0 && errno != EAGAIN && errno != EINTR) || !waitfor(fd, POLLOUT, stopfd)) {
          return false;
        }
      }
    }
    return true;
  }
  // Reads and discards until the peer closes, stop, or the cap.
  void drain(int capms = kDrainCapMs) {
    char buf[4096];
    // A capms of -1, as the stalled behaviours use, waits until the client closes or stop() fires.
    while (readsome(buf, sizeof buf, capms) > 0) {
    }
  }
  // Ends our side: close_notify for TLS, FIN for the socket.
  void finish() {
    // The result of SSL_shutdown is ignored. The socket shutdown then sends FIN while the read
    // side stays open for drain.
    if (ssl != nullptr) SSL_shutdown(ssl);
    ::shutdown(fd, SHUT_WR);
  }
};

// Linear search where the first match wins, so a repeated header yields its first value.
std::optional<std::string> headerof(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (zmr::iequals(k, name)) return v;
  }
  return std::nullopt;
}

// Trims spaces and tabs at both ends, plus a stray CR at the end.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Parses the head (request line and headers, without the blank line).
bool parsehead(std::string_view head, HttpRequest& r) {
  // The head passed in ends with the last header's CRLF, so the final loop pass sees an empty
  // segment and skips it.
  r.head = std::string(head);
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t a = line.find(' ');
  // The request line needs at least two spaces. The method runs to the first, the target to the
  // second, and the version is the rest, so "GET /a?b HTTP/1.1" gives path "/a".
  size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
  if (b == std::string_view::npos) return false;
  r.method = std::string(line.substr(0, a));
  r.target = std::string(line.substr(a + 1, b - a - 1));
  r.version = std::string(line.substr(b + 1));
  r.path = r.target.substr(0, r.target.find('?'));
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view h = head.substr(start, eol == std::string_view::npos ? eol : eol - start);
    if (h.empty()) continue;
    size_t colon = h.find(':');
    // One non-empty line without a colon makes the whole head invalid.
    if (colon == std::string_view::npos) return false;
    r.headers.emplace_back(std::string(h.substr(0, colon)), std::string(trim(h.substr(colon + 1))));
  }
  return true;
}

// Reads one request head and its body. rest receives bytes read past the
// head that are not body (none for well-behaved clients).
bool readrequest(Io& io, HttpRequest& r, bool readbody, std::string* rest = nullptr) {
  std::string data;
  char buf[4096];
  size_t end;
  // Reads until the blank line. Bytes already received after it may hold part or all of the body.
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead) return false;
    long n = io.readsome(buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
  }
  if (!parsehead(std::string_view(data).substr(0, end + 2), r)) return false;
  std::string after = data.substr(end + 4);
  if (!readbody) {
    if (rest != nullptr) *rest = std::move(after);
    return true;
  }
  size_t length = 0;
  // Without Content-Length the body is empty. Bytes beyond the announced length are dropped,
  // because each connection serves one request only.
  if (auto cl = r.header("Content-Length")) length = std::stoul(*cl);
  while (after.size() < length) {
    long n = io.readsome(buf, sizeof buf);
    if (n <= 0) return false;
    after.append(buf, static_cast<size_t>(n));
  }
  r.body = after.substr(0, length);
  return true;
}

// Produces the status line and headers up to the blank line, without the body. With withlength
// false there is no Content-Length, so the client must read until the connection closes.
std::string render(const HttpResponse& r, bool withlength) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  if (withlength) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  out += "\r\n";
  return out;
}

// Binds port 0 on loopback so the kernel picks a free port, then reads it back with getsockname.
// The socket is non-blocking, so accept after poll never blocks.
int openlistener(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("stand-in: socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 256) != 0 ||
      getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("stand-in: bind/listen");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Only numeric IPv4 hosts pass inet_pton; a name returns -1, which the proxy answers with 502.
// connect runs while the socket still blocks, and the socket becomes non-blocking only afterwards,
// for relay.
int connectloopback(const std::string& host, int port) {
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Copies bytes both ways until both sides have closed (or stop).
void relay(int a, int b, int stopfd) {
  // open[i] tracks the direction from fds[i] to fds[1-i]. When one side reaches EOF its direction
  // closes and FIN is passed on with shutdown, so the other direction keeps flowing.
  bool open[2] = {true, true};  // a->b, b->a
  int fds[2] = {a, b};
  char buf[16384];
  while (open[0] || open[1]) {
    struct pollfd p[3] = {{a, static_cast<short>(open[0] ? POLLIN : 0), 0},
                          {b, static_cast<short>(open[1] ? POLLIN : 0), 0},
                          {stopfd, POLLIN, 0}};
    // Ten seconds without traffic in either direction, or a stop, ends the relay.
    int rc = ::poll(p, 3, kDrainCapMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0 || (p[2].revents & POLLIN) != 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || p[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        open[i] = false;
        ::shutdown(fds[1 - i], SHUT_WR);
        // A receive error ends both directions at once.
        if (n < 0) return;
        continue;
      }
      // Writes go through Io's poll-driven loop, so a slow reader holds back the copying.
      Io out{fds[1 - i], stopfd, nullptr};
      if (!out.writeall(std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  }
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const { return headerof(headers, name); }

Listener::Listener(Serve serve) : serve_(std::move(serve)) {
  listenfd_ = openlistener(port_);
  // The pipe is non-blocking so stop()'s single write never blocks. If pipe creation fails, the
  // listening socket is closed before throwing.
  if (::pipe2(stoppipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(listenfd_);
    throw std::runtime_error("stand-in: pipe");
  }
  // The acceptor starts last, after every member it reads has been set.
  acceptor_ = std::thread([this] { acceptloop(); });
}

Listener::~Listener() { stop(); }

void Listener::acceptloop() {
  while (true) {
    // Returns at stop. A failed accept, for example because the client already left, is skipped.
    if (!waitfor(listenfd_, POLLIN, stoppipe_[0])) return;
    int fd = ::accept4(listenfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    // done is shared between the worker and its Worker record, so the acceptor can tell a finished
    // thread apart and join it without blocking.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> lock(mutex_);
    // Join what has finished, so that long runs do not pile up threads.
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    // fd is closed here after serve returns, so serve functions do not own it.
    workers_.push_back(Worker{std::thread([this, fd, done] {
                                serve_(fd, stoppipe_[0]);
                                ::close(fd);
                                done->store(true);
                              }),
                              done});
  }
}

void Listener::stop() {
  // exchange makes stop idempotent: the destructor calls it again after an explicit stop.
  if (stopped_.exchange(true)) return;
  char c = 1;
  // A single byte wakes the acceptor and every worker, since none of them ever reads it.
  if (::write(stoppipe_[1], &c, 1) != 1) std::abort();
  acceptor_.join();
  std::vector<Worker> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The acceptor is already joined, so no worker can be added after this swap. Joining happens
    // outside the lock.
    workers.swap(workers_);
  }
  // Each join waits for serve to return. Stalled connections return because their waits also watch
  // the stop pipe.
  for (Worker& w : workers) w.thread.join();
  ::close(listenfd_);
  ::close(stoppipe_[0]);
  ::close(stoppipe_[1]);
}

StandinServer::StandinServer() {
  listener_ = std::make_unique<Listener>([this](int fd, int stopfd) { serve(fd, stopfd); });
}

StandinServer::StandinServer(const TlsServerOptions& tls) {
  // Setting both bounds to TLS 1.2 pins the protocol version.
  ctx_.reset(SSL_CTX_new(TLS_server_method()));
  if (!ctx_ || SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx_.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(ctx_.get(), tls.cert) != 1 || SSL_CTX_use_PrivateKey(ctx_.get(), tls.key) != 1 ||
      (!tls.ciphers.empty() && SSL_CTX_set_cipher_list(ctx_.get(), tls.ciphers.c_str()) != 1))
    throw std::runtime_error("stand-in: TLS server context");
  // Clients of the library never resume: no session cache, no tickets.
  SSL_CTX_set_session_cache_mode(ctx_.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx_.get(), SSL_OP_NO_TICKET);
  // add1 takes its own reference on each chain certificate, so the caller keeps ownership.
  for (X509* c : tls.chain) {
    if (SSL_CTX_add1_chain_cert(ctx_.get(), c) != 1) throw std::runtime_error("stand-in: chain");
  }
  // The Listener is made only after the context is complete, because it starts accepting at once.
  listener_ = std::make_unique<Listener>([this](int fd, int stopfd) { serve(fd, stopfd); });
}

StandinServer::~StandinServer() { stop(); }

void StandinServer::stop() { listener_->stop(); }

std::string StandinServer::url(std::string_view path) const {
  return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

// Handlers are appended, and dispatch takes the last one registered for a path, so a later
// handle() for the same path overrides an earlier one.
void StandinServer::handle(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_.emplace_back(path, std::move(handler));
}

std::vector<HttpRequest> StandinServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// The handler is copied under the lock and called outside it, so handlers run concurrently and can
// call handle() or requests() without deadlock.
HttpResponse StandinServer::dispatch(const HttpRequest& request) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [path, h] : handlers_) {
      if (path == request.path) handler = h;
    }
    if (!handler) {
      for (const auto& [path, h] : handlers_) {
        // "*" is consulted only when no exact path matched. The last "*" registration wins here
        // too.
        if (path == "*") handler = h;
      }
    }
  }
  if (!handler) {
    HttpResponse r;
    r.status = 404;
    r.reason = "Not Found";
    return r;
  }
  return handler(request);
}

void StandinServer::serve(int fd, int stopfd) {
  // Counted before any handshake, so stalled and failed connections are counted too.
  connections_.fetch_add(1);
  Behaviour b = behaviour_.load();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Overrides the behaviour for the next failnext_ connections in the order they are served. For
    // example, failNext(2, reset) makes the first two reset and the third follow behaviour_.
    if (failnext_ > 0) {
      --failnext_;
      b = failbehaviour_;
    }
  }
  Io io{fd, stopfd, nullptr};
  // Checked before any TLS setup, so the client's handshake gets no reply. drain(-1) holds the
  // connection until the client closes or stop() fires.
  if (b == Behaviour::stallHandshake) {
    io.drain(-1);
    return;
  }
  zmr::SslPtr ssl;
  if (ctx_) {
    ssl.reset(SSL_new(ctx_.get()));
    // The socket is non-blocking, so SSL_accept is retried after each WANT_READ or WANT_WRITE
    // wait. Any other handshake failure ends the connection silently.
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return;
    io.ssl = ssl.get();
    while (true) {
      ERR_clear_error();
      int rc = SSL_accept(ssl.get());
      if (rc == 1) break;
      if (!io.waittls(SSL_get_error(ssl.get(), rc))) {
        // Clears this thread's OpenSSL error queue so a failed handshake leaves no errors behind
        // for later calls on the thread.
        ERR_clear_error();
        return;
      }
    }
  }
  HttpRequest request;
  // A request that cannot be read is neither recorded nor answered.
  if (!readrequest(io, request, true)) return;
  if (keeprequests_.load()) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }
  // stall and reset both come after the request is recorded, so tests can still check what was
  // sent.
  if (b == Behaviour::stall) {
    io.drain(-1);
    return;
  }
  if (b == Behaviour::reset) {
    // Linger on with a zero timeout makes the kernel abort the connection instead of closing it
    // gracefully.
    struct linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    return;  // the close that follows sends RST
  }
  HttpResponse response = dispatch(request);
  std::string text;
  size_t cut = std::string::npos;
  // A raw response skips Content-Length and truncation, but slow still applies to it.
  if (response.raw) {
    text = *response.raw;
  } else {
    text = render(response, b != Behaviour::closeDelimited) + response.body;
    // cut keeps the head plus half the body. For a 100-byte head and a 10-byte body, text is 110
    // bytes and cut is 105, while Content-Length still announces 10.
    if (b == Behaviour::truncated) cut = text.size() - response.body.size() + response.body.size() / 2;
  }
  if (b == Behaviour::slow) {
    // The text goes out in 7-byte pieces. slowpause_ is read again before each pause, so
    // setSlowPause takes effect in the middle of a reply.
    for (size_t i = 0; i < text.size(); i += 7) {
      if (!io.writeall(std::string_view(text).substr(i, 7))) return;
      if (!pause(stopfd, slowpause_.load())) return;
    }
  } else if (!io.writeall(std::string_view(text).substr(0, cut))) {
    return;
  }
  // Closing our write side marks the end of a body sent without a length. For truncated, it makes
  // the client see a short body.
  if (b == Behaviour::closeDelimited || b == Behaviour::truncated) io.finish();
  // Let the client close first: it must not need our close to finish a
  // reply with a length, and our close never races its last read.
  io.drain();
}

ProxyStandin::ProxyStandin() {
  listener_ = std::make_unique<Listener>([this](int fd, int stopfd) { serve(fd, stopfd); });
}

ProxyStandin::~ProxyStandin() { stop(); }

void ProxyStandin::stop() { listener_->stop(); }

// Only the base64 of userpass is kept. An empty userpass gives an empty expected_, which turns the
// check off.
void ProxyStandin::requireCredentials(const std::string& userpass) {
  std::lock_guard<std::mutex> lock(mutex_);
  expected_ = zmr::base64_encode(reinterpret_cast<const unsigned char*>(userpass.data()), userpass.size());
}

std::vector<std::string> ProxyStandin::requestLines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> ProxyStandin::authorizations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return auths_;
}

void ProxyStandin::serve(int fd, int stopfd) {
  Io io{fd, stopfd, nullptr};
  HttpRequest r;
  std::string rest;
  // The body is not read here. For CONNECT, rest holds bytes the client sent early; for a plain
  // request it holds the start of the body, which is forwarded after the rewritten head.
  if (!readrequest(io, r, false, &rest)) return;
  std::string auth = r.header("Proxy-Authorization").value_or("");
  std::string expected;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the refusal and credential checks, so refused requests still appear in
    // requestLines() and authorizations().
    lines_.push_back(r.head.substr(0, r.head.find("\r\n")));
    auths_.push_back(auth);
    expected = expected_;
  }
  // The status text may carry extra header lines, as the 407 case does. The body is empty, then
  // our side closes and we wait for the client to close.
  auto answer = [&](const std::string& status) {
    io.writeall("HTTP/1.1 " + status + "\r\nContent-Length: 0\r\n\r\n");
    io.finish();
    io.drain();
  };
  // A set refusal takes precedence over the credential check.
  if (int refusal = refusal_.load(); refusal != 0) return answer(std::to_string(refusal) + " Refused");
  if (!expected.empty() && auth != "Basic " + expected)
    return answer("407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"standin\"");

  std::string authority;
  std::string forward;
  if (r.method == "CONNECT") {
    authority = r.target;
  } else if (r.target.rfind("http://", 0) == 0) {
    size_t slash = r.target.find('/', 7);
    authority = r.target.substr(7, slash == std::string::npos ? slash : slash - 7);
    std::string path = slash == std::string::npos ? "/" : r.target.substr(slash);
    forward = r.method + " " + path + " " + r.version + "\r\n";
    for (const auto& [k, v] : r.headers) {
      // Proxy-Authorization is dropped so the upstream never sees the proxy credentials. Other
      // headers pass unchanged and in order.
      if (!zmr::iequals(k, "Proxy-Authorization")) forward += k + ": " + v + "\r\n";
    }
    forward += "\r\n" + rest;
  } else {
    return answer("400 Bad Request");
  }
  // rfind takes the last colon, and atoi of the text after it gives the port. An authority without
  // a colon gets 400.
  size_t colon = authority.rfind(':');
  if (colon == std::string::npos) return answer("400 Bad Request");
  // The stall comes before connecting upstream. A stop during it ends the connection without any
  // answer.
  if (long long ms = stall_.load(); ms > 0 && !pause(stopfd, ms)) return;
  int upstream = connectloopback(authority.substr(0, colon), std::atoi(authority.c_str() + colon + 1));
  if (upstream < 0) return answer("502 Bad Gateway");
  Io up{upstream, stopfd, nullptr};
  // For CONNECT, the 200 goes out before any upstream traffic and early client bytes follow
  // upstream. For a plain request, the rewritten head goes upstream and the reply comes back
  // through relay.
  bool ok = r.method == "CONNECT" ? io.writeall("HTTP/1.1 200 Connection established\r\n\r\n") && up.writeall(rest)
                                  : up.writeall(forward);
  if (ok) relay(fd, upstream, stopfd);
  ::close(upstream);
}

// pki.server is the identity, with pki.ca sent as chain certificate.
TlsServerOptions TlsTestbed::good() const {
  return TlsServerOptions{pki.server.get(), pki.server.key.get(), {pki.ca.get()}, ""};
}

// Sent without a chain. The certificate's issuer is a root that makeTlsTestbed never writes into
// the trust store.
TlsServerOptions TlsTestbed::unknownCa() const { return TlsServerOptions{foreign.get(), foreign.key.get(), {}, ""}; }

TlsServerOptions TlsTestbed::wrongHost() const {
  return TlsServerOptions{wronghost.get(), wronghost.key.get(), {pki.ca.get()}, ""};
}

TlsServerOptions TlsTestbed::foreignCiphers() const {
  TlsServerOptions o = good();
  // Offers a single ChaCha20-Poly1305 suite, so the handshake fails with any client that does not
  // offer that suite.
  o.ciphers = "ECDHE-RSA-CHACHA20-POLY1305";
  return o;
}

// Loads properties from the trust store with null for the other inputs, and publishes the session
// only when both steps succeed.
int TlsTestbed::openSession() const {
  zmr::PendingSession session;
  if (session.open() != 0 ||
      zmr::loadproperties(session.state(), "127.0.0.1", truststore.c_str(), nullptr, nullptr, nullptr, nullptr) != 0)
    return -1;
  session.publish();
  return session.number();
}

// Only pki.caCerts() go into the trust store. foreign is signed by a new root that is never
// written there, and wronghost is signed by pki.ca but built from serverSpec(true).
TlsTestbed makeTlsTestbed(const std::string& name, int environment) {
  TlsTestbed t;
  t.pki = makePki(environment);
  t.truststore = makeTempDir(name);
  if (t.truststore.empty() || !writeTrustStore(t.truststore, t.pki.caCerts()))
    throw std::runtime_error("stand-in: trust store");
  TestCert otherroot = makeCert(rootSpec("Stranger Root CA"));
  t.foreign = makeCert(serverSpec(), &otherroot);
  t.wronghost = makeCert(serverSpec(true), &t.pki.ca);
  return t;
}

}  // namespace zmrtest
