#include "api/frame.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <openssl/crypto.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace zmr {
namespace {

// Pages checked by one call, at most: the first call checks one page and
// each next one twice as many, so that the pages checked beyond a text's
// end are fewer than its own pages and than this (the kernel pins every
// page it checks).
constexpr size_t kMaxPages = 64;

// Reads one byte of each of count pages (at is within the first, the
// others from their start) without faulting: the number of leading pages
// readable, or -1 with errno.
ssize_t touchpages(uintptr_t at, size_t page, size_t count, unsigned char* bytes) {
  struct iovec local = {bytes, count};
  struct iovec remote[kMaxPages];
  for (size_t i = 0; i < count; ++i) {
    remote[i] = {reinterpret_cast<void*>(at), 1};
    at = (at / page + 1) * page;
  }
  return process_vm_readv(getpid(), &local, 1, remote, count, 0);
}

enum class Read { done, unreadable, impossible };

// The last way, needing no descriptor: the kernel compares the word at p
// through our own page tables (FUTEX_CMP_REQUEUE, which wakes and moves no
// one) and reports EFAULT as a copy would.
Read comparewith(const void* p) {
  const auto* word = reinterpret_cast<const uint32_t*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t{3});
  uint32_t other = 0;
  if (syscall(SYS_futex, word, FUTEX_CMP_REQUEUE_PRIVATE, 0, 0L, &other, 0) >= 0 || errno == EAGAIN) return Read::done;
  return errno == EFAULT ? Read::unreadable : Read::impossible;
}

// One byte of a page that process_vm_readv refused, through our own page
// tables: reading ourselves may not be permitted (a seccomp filter, say),
// or the kernel will not pin the page. The kernel copies the byte through
// a pipe, or compares it where no pipe can be had. Raw system calls: a
// sanitizer's write() would check more than the kernel reads.
class ByteReader {
 public:
  ByteReader() = default;
  ByteReader(const ByteReader&) = delete;
  ByteReader& operator=(const ByteReader&) = delete;
  ~ByteReader() {
    if (pipe_[0] >= 0) {
      close(pipe_[0]);
      close(pipe_[1]);
    }
  }

  Read read(const void* p) {
    Read r = nopipe_ ? Read::impossible : throughpipe(p);
    if (r != Read::impossible) return r;
    nopipe_ = true;
    return comparewith(p);
  }

 private:
  Read throughpipe(const void* p) {
    if (pipe_[0] < 0 && pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return Read::impossible;
    unsigned char byte;
    ssize_t n = syscall(SYS_write, pipe_[1], p, 1);
    if (n < 0) return errno == EFAULT ? Read::unreadable : Read::impossible;
    bool back = syscall(SYS_read, pipe_[0], &byte, 1) == 1;
    OPENSSL_cleanse(&byte, 1);
    return back && n == 1 ? Read::done : Read::impossible;
  }

  int pipe_[2] = {-1, -1};
  bool nopipe_ = false;
};

size_t pagesize() {
  static const size_t size = [] {
    long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<size_t>(n) : size_t{4096};
  }();
  return size;
}

// The text's length when the pages [from, to) are readable and hold its
// end; the bytes themselves are read in place, the kernel having vouched
// for every page.
std::optional<size_t> endwithin(const char* text, uintptr_t from, uintptr_t to) {
  const void* nul = std::memchr(reinterpret_cast<const void*>(from), '\0', to - from);
  if (nul == nullptr) return std::nullopt;
  return static_cast<size_t>(static_cast<const char*>(nul) - text);
}

}  // namespace

bool readable(const void* p) {
  unsigned char byte;
  ssize_t n = touchpages(reinterpret_cast<uintptr_t>(p), pagesize(), 1, &byte);
  OPENSSL_cleanse(&byte, 1);
  if (n == 1) return true;
  // The kernel refuses to pin some pages the process reads normally
  // (memfd_secret memory): only a read through our own page tables tells
  // unreadable.
  ByteReader reader;
  return reader.read(p) == Read::done;
}

bool readabletext(const char* p, size_t* length) {
  const size_t page = pagesize();
  unsigned char bytes[kMaxPages];
  std::optional<size_t> found;
  ByteReader reader;
  bool pagebypage = false;
  // One page first, twice as many each time after.
  size_t count = 1;
  for (uintptr_t at = reinterpret_cast<uintptr_t>(p);; count = std::min(count * 2, kMaxPages)) {
    ssize_t n = pagebypage ? -1 : touchpages(at, page, count, bytes);
    // EFAULT may be a page the kernel will not pin (as readable() says):
    // that page goes through the reader, the next ones through the kernel
    // again. Any other failure: the reader from here on.
    if (n <= 0 && !pagebypage && !(n < 0 && errno == EFAULT)) pagebypage = true;
    if (n <= 0) {
      // A page at a time; one the reader does not vouch for is never read.
      if (reader.read(reinterpret_cast<const void*>(at)) != Read::done) break;
      n = 1;
    }
    const uintptr_t end = (at / page + static_cast<uintptr_t>(n)) * page;
    if ((found = endwithin(p, at, end))) break;
    at = end;
  }
  // Texts include passwords.
  OPENSSL_cleanse(bytes, sizeof bytes);
  if (length != nullptr) *length = found.value_or(0);
  return found.has_value();
}

namespace {

int handouttext(std::string_view text, char** out) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return kOutOfMemory;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  *out = copy;
  return kOk;
}

}  // namespace

int handout(const std::string& text, char** out) { return handouttext(text, out); }

int handout(const SecretString& text, char** out) { return handouttext(text.view(), out); }

int handout(const std::optional<std::string>& text, char** out) {
  if (!text) {
    *out = nullptr;
    return kOk;
  }
  return handout(*text, out);
}

int handout(const std::vector<unsigned char>& bytes, unsigned char** out, uint64_t* length) {
  // One spare byte, so that an empty result is still a pointer to free.
  auto* copy = static_cast<unsigned char*>(std::malloc(bytes.size() + 1));
  if (copy == nullptr) return kOutOfMemory;
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  copy[bytes.size()] = 0;
  *out = copy;
  *length = bytes.size();
  return kOk;
}

}  // namespace zmr
