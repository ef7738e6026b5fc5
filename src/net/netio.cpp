/*
 * POSIX socket helpers built on a monotonic millisecond clock. Deadlines are absolute times made
 * by deadlineafter, and waitfd and connecttcp take such a deadline, not a duration, so successive
 * waits draw on one budget. connecttcp resolves the host, then tries each address in turn with a
 * non-blocking connect and hands the first connected socket to out. hasunsafebyte flags text
 * holding control bytes, space or DEL.
 */
#include "net/netio.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "misc/systemtools.h"

namespace zmr {

// Returns close's result, but fd becomes -1 either way, so a failed close is never retried on a
// reused number.
int UniqueFd::reset() {
  int rc = 0;
  if (fd >= 0) rc = ::close(fd);
  fd = -1;
  return rc;
}

int64_t deadlineafter(int64_t ms) { return monotonicmillis() + ms; }

int64_t remainingms(int64_t deadline) {
  int64_t left = deadline - monotonicmillis();
  // Clamped at 0, so a passed deadline reads as no time left.
  return left > 0 ? left : 0;
}

WaitResult waitfd(int fd, short events, int64_t deadline) {
  while (true) {
    int64_t left = remainingms(deadline);
    if (left <= 0) return WaitResult::timeout;
    struct pollfd p = {fd, events, 0};
    // poll takes an int; capping at 10^9 ms keeps it in range, and the loop waits out the rest.
    int rc = ::poll(&p, 1, static_cast<int>(left > 1000000000 ? 1000000000 : left));
    if (rc > 0) return WaitResult::ready;
    if (rc == 0) continue;  // loop re-checks the clock
    // An interrupted poll retries with the remaining time recomputed.
    if (errno != EINTR) return WaitResult::error;
  }
}

namespace {

struct AddrInfoFree {
  void operator()(struct addrinfo* a) const { freeaddrinfo(a); }
};

}  // namespace

ConnectResult connecttcp(std::string_view host, int port, int64_t deadline, UniqueFd& out) {
  out.reset();
  // Bad input reports resolve, the same as a failed lookup.
  if (host.empty() || port < 0 || port > 65535) return ConnectResult::resolve;
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The service is the decimal port, so no service-name lookup happens.
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo* found = nullptr;
  std::string name(host);
  std::string service = std::to_string(port);
  if (getaddrinfo(name.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr)
    return ConnectResult::resolve;
  std::unique_ptr<struct addrinfo, AddrInfoFree> list(found);
  // Stays socket only if every socket() call fails; any refusal overwrites it.
  ConnectResult result = ConnectResult::socket;
  for (struct addrinfo* a = found; a != nullptr; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (fd.fd < 0) continue;
    int rc = ::connect(fd.fd, a->ai_addr, a->ai_addrlen);
    // EINPROGRESS is the normal reply of a non-blocking connect; other errors move on to the next
    // address.
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
      result = ConnectResult::refused;
      continue;
    }
    if (rc != 0) {
      WaitResult w = waitfd(fd.fd, POLLOUT, deadline);
      // A timeout ends the whole attempt, untried addresses included, since all of them share one
      // deadline.
      if (w == WaitResult::timeout) return ConnectResult::timeout;
      int err = 0;
      socklen_t len = sizeof err;
      // SO_ERROR gives the outcome of the pending connect.
      if (w == WaitResult::error || getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        result = ConnectResult::refused;
        continue;
      }
    }
    // Requests are written whole; nothing gains from Nagle's delay.
    int one = 1;
    setsockopt(fd.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Ownership passes to out; clearing fd.fd leaves the local holder without the descriptor.
    out.fd = fd.fd;
    fd.fd = -1;
    return ConnectResult::ok;
  }
  return result;
}

bool hasunsafebyte(std::string_view text) {
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Bytes 0x80 and above pass.
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace zmr
