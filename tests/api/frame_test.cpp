// The argument frame of the exported functions: 33002 for a null required
// pointer or a negative number, 33003 for a pointer the process cannot read.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmr/zmr.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/apitest.h"
#include "support/merchant.h"

namespace {

using zmrtest::Unreadable;

// No library is started and no session is open. Every case but one fails in the frame before the
// operation runs. The 7001 case shows an unknown algorithm number is reported only once the frame
// has passed; with null data, the frame's 33002 comes first.
TEST(Frame, NullsNegativesAndUnreadablePointers) {
  Unreadable bad;
  char* out = nullptr;
  unsigned char* bytes = nullptr;
  uint64_t length = 0;
  int session = 0;
  // Each call is wrapped in a lambda and runs only in the loop, once, in table order.
  struct Case {
    const char* name;
    std::function<int()> call;
    int code;
  } cases[] = {
      {"getinfoitem negative session", [&] { return zmr_getinfoitem(-1, nullptr, nullptr); }, 33002},
      {"getinfoitem null key", [&] { return zmr_getinfoitem(0, nullptr, &out); }, 33002},
      {"getinfoitem null out", [&] { return zmr_getinfoitem(0, "k", nullptr); }, 33002},
      {"getinfoitem unreadable key", [&] { return zmr_getinfoitem(0, bad.text(), &out); }, 33003},
      {"getinfoitem unreadable out", [&] { return zmr_getinfoitem(0, "k", bad.out()); }, 33003},
      {"getreportdata null out", [&] { return zmr_getreportdata(0, "k", nullptr); }, 33002},
      {"setinfoitem null value", [&] { return zmr_setinfoitem(0, "k", nullptr); }, 33002},
      {"setinfoitem unreadable value", [&] { return zmr_setinfoitem(0, "k", bad.text()); }, 33003},
      {"removeinfoitems negative", [&] { return zmr_removeinfoitems(-3); }, 33002},
      {"adddocumenttext null description", [&] { return zmr_adddocumenttext(0, "t", nullptr); }, 33002},
      {"adddocumentxml null xsl", [&] { return zmr_adddocumentxml(0, "<a/>", nullptr, "d"); }, 33002},
      {"adddocumentpdf unreadable", [&] { return zmr_adddocumentpdf(0, bad.text(), "d"); }, 33003},
      {"setsigneddata null", [&] { return zmr_setsigneddata(0, nullptr); }, 33002},
      {"getsigneddata negative index", [&] { return zmr_getsigneddata(0, -1, &out, &out); }, 33002},
      {"getsignatureandocsp null", [&] { return zmr_getsignatureandocsp(0, 0, &out, nullptr); }, 33002},
      {"getsignatureandfullocsp null", [&] { return zmr_getsignatureandfullocsp(0, 0, nullptr, &out); }, 33002},
      {"hashdata negative algorithm", [&] { return zmr_hashdata(0, &out, -1, "YQ=="); }, 33002},
      {"hashdata unknown algorithm", [&] { return zmr_hashdata(0, &out, 3, "YQ=="); }, 7001},
      {"hashdata unknown algorithm null data", [&] { return zmr_hashdata(0, &out, 3, nullptr); }, 33002},
      {"getrandom null out", [&] { return zmr_getrandom(0, nullptr, 20); }, 33002},
      {"base64encode null data", [&] { return zmr_base64encode(0, nullptr, 3, &out); }, 33002},
      {"base64decode null length", [&] { return zmr_base64decode(0, "YQ==", &bytes, nullptr); }, 33002},
      {"base64decode unreadable", [&] { return zmr_base64decode(0, bad.text(), &bytes, &length); }, 33003},
      {"removecrlf null", [&] { return zmr_removecrlf(0, nullptr, &out); }, 33002},
      {"getversioninfo null", [&] { return zmr_getversioninfo(nullptr); }, 33002},
      {"getrecenterror null", [&] { return zmr_getrecenterror(0, nullptr); }, 33002},
      {"free null", [&] { return zmr_free(nullptr); }, 33002},
      {"free unreadable", [&] { return zmr_free(bad.page); }, 33003},
      {"hsminitialize null", [&] { return zmr_hsminitialize(nullptr); }, 33002},
      {"hsminitialize unreadable", [&] { return zmr_hsminitialize(bad.text()); }, 33003},
      {"opensession null number",
       [&] { return zmr_opensession(nullptr, "k", "p", nullptr, "w", nullptr, "t", "g", nullptr, nullptr); }, 33002},
      {"opensession null keyfile",
       [&] { return zmr_opensession(&session, nullptr, "p", nullptr, "w", nullptr, "t", "g", nullptr, nullptr); },
       33002},
      {"opensession null password",
       [&] { return zmr_opensession(&session, "k", nullptr, nullptr, "w", nullptr, "t", "g", nullptr, nullptr); },
       33002},
      {"opensession no webaddress",
       [&] { return zmr_opensession(&session, "k", "p", nullptr, nullptr, nullptr, "t", "g", nullptr, nullptr); },
       33002},
      {"opensession no truststore",
       [&] { return zmr_opensession(&session, "k", "p", nullptr, "w", nullptr, nullptr, "g", nullptr, nullptr); },
       33002},
      {"opensession unreadable proxy",
       [&] { return zmr_opensession(&session, "k", "p", nullptr, "w", nullptr, "t", "g", bad.text(), nullptr); },
       33003},
      {"hsmopensession null pin",
       [&] {
         return zmr_hsmopensession(&session, "k", "p", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, -1);
       },
       33002},
      {"rahsmopensession null pin", [&] { return zmr_rahsmopensession(&session, "k", "p", nullptr, -1); }, 33002},
      {"closesession negative", [&] { return zmr_closesession(-1); }, 33002},
      {"getsessionstoreinfo null", [&] { return zmr_getsessionstoreinfo(0, nullptr); }, 33002},
      {"freesessionstoreinfo null", [&] { return zmr_freesessionstoreinfo(0, nullptr); }, 33002},
      {"inittransaction negative", [&] { return zmr_inittransaction(-1, "k", "d", "a", "o", nullptr, &out); }, 33002},
      {"inittransaction null encauth", [&] { return zmr_inittransaction(0, "k", "d", nullptr, "o", nullptr, &out); },
       33002},
      {"inittransaction null operation", [&] { return zmr_inittransaction(0, "k", "d", "a", nullptr, nullptr, &out); },
       33002},
      {"inittransaction null out", [&] { return zmr_inittransaction(0, "k", "d", "a", "o", "e", nullptr); }, 33002},
      {"inittransaction unreadable out", [&] { return zmr_inittransaction(0, "k", "d", "a", "o", nullptr, bad.out()); },
       33003},
      {"verifytransactionrequest negative",
       [&] { return zmr_verifytransactionrequest(-1, "k", "d", "a", "o", nullptr); }, 33002},
      {"verifytransactionrequest null enckey",
       [&] { return zmr_verifytransactionrequest(0, nullptr, "d", "a", "o", nullptr); }, 33002},
      {"verifytransactionrequest null operation",
       [&] { return zmr_verifytransactionrequest(0, "k", "d", "a", nullptr, "e"); }, 33002},
      {"verifytransactionresponse negative", [&] { return zmr_verifytransactionresponse(-1, &out); }, 33002},
      {"verifytransactionresponse null out", [&] { return zmr_verifytransactionresponse(0, nullptr); }, 33002},
      {"verifytransactionresponse unreadable out", [&] { return zmr_verifytransactionresponse(0, bad.out()); }, 33003},
      {"authenticateserver null signature",
       [&] { return zmr_authenticateserver(0, nullptr, &out, "c", nullptr, nullptr); }, 33002},
      {"authenticateserver unreadable challenge out",
       [&] { return zmr_authenticateserver(0, &out, bad.out(), "c", nullptr, nullptr); }, 33003},
      {"authenticateserver null challenge", [&] { return zmr_authenticateserver(0, &out, &out, nullptr, "h", "f"); },
       33002},
      {"authenticateclient null challenge first", [&] { return zmr_authenticateclient(0, bad.text(), nullptr); },
       33002},
      {"authenticateclient null pkcs7", [&] { return zmr_authenticateclient(0, nullptr, "c"); }, 33002},
      {"createsecurechannel null pkcs7", [&] { return zmr_createsecurechannel(0, nullptr, &out, &out); }, 33002},
      {"createsecurechannel null channel", [&] { return zmr_createsecurechannel(0, "p", &out, nullptr); }, 33002},
      {"createsecurechannel unreadable signature", [&] { return zmr_createsecurechannel(0, "p", bad.out(), &out); },
       33003},
      {"symmetricencrypt null key", [&] { return symmetricencrypt(0, nullptr, "YQ==", &out); }, 33002},
      {"symmetricdecrypt negative", [&] { return symmetricdecrypt(-1, "a", "b", &out); }, 33002},
  };
  // In zmr_authenticateclient the null challenge is reported even though the PKCS#7 before it is
  // unreadable, and a negative index counts as a negative number just as a session does.
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.code) << c.name;
}

// Readable pages of 'a' followed by a page the process cannot read. A text
// taken from the end of the readable part runs into that page unless the
// last readable byte is made a NUL.
struct Guarded {
  // Maps one page more than asked, fills the asked pages with 'a' and removes access to the extra
  // page. For example, Guarded(3) with 4096-byte pages maps 16384 bytes: bytes 0 to 12287 are
  // readable 'a', and 12288 to 16383 are the guard.
  explicit Guarded(size_t pages) : size(pages * pagesize()) {
    auto* base = mmap(nullptr, size + pagesize(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    start = static_cast<char*>(base);
    std::memset(start, 'a', size);
    mprotect(start + size, pagesize(), PROT_NONE);
  }
  ~Guarded() { munmap(start, size + pagesize()); }
  static size_t pagesize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }
  // The last count readable bytes.
  const char* tail(size_t count) const { return start + size - count; }
  // Without this the pages hold no NUL at all, so any text starting in them runs into the guard.
  void terminate() { start[size - 1] = '\0'; }
  size_t size;
  char* start;
};

// Ordinary pages, then memfd_secret pages, then an unreadable page, all of
// 'a'. The process reads secret pages as any other, but the kernel will
// not pin them for another reader. why says what failed where this kernel
// or host has none.
struct SecretPages {
  // Reserves plain + secret + 1 pages with no access. It then maps the secret file over the pages
  // after the plain ones and opens the plain ones for reading and writing, while the last page
  // stays unreadable. For example, (1, 2) gives page 0 ordinary, pages 1 and 2 secret, and page 3
  // unreadable.
  SecretPages(size_t plain, size_t secret) : size((plain + secret) * Guarded::pagesize()) {
    const size_t page = Guarded::pagesize();
    void* base = mmap(nullptr, size + page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
      why = "mmap: " + std::string(std::strerror(errno));
      return;
    }
    start = static_cast<char*>(base);
    // The syscall is made directly by number. Where the kernel lacks it or has it turned off, this
    // fails and the tests that need it skip.
    const int fd = static_cast<int>(syscall(SYS_memfd_secret, 0));
    if (fd < 0) {
      why = "memfd_secret: " + std::string(std::strerror(errno));
      return;
    }
    // The secret file is sized before mapping. MAP_FIXED replaces the reserved pages in place, so
    // ordinary, secret and guard pages stay contiguous.
    const bool mapped =
        ftruncate(fd, static_cast<off_t>(secret * page)) == 0 &&
        mmap(start + plain * page, secret * page, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED;
    // The mapping keeps the memory alive, so the descriptor is no longer needed.
    close(fd);
    if (!mapped || mprotect(start, plain * page, PROT_READ | PROT_WRITE) != 0) {
      why = "mapping secret pages: " + std::string(std::strerror(errno));
      return;
    }
    // This is reached only when every step succeeded. It fills the ordinary and secret pages but
    // not the guard.
    std::memset(start, 'a', size);
  }
  ~SecretPages() {
    // start is set as soon as the reservation exists, so a failure in a later step still unmaps
    // the whole range.
    if (start != nullptr) munmap(start, size + Guarded::pagesize());
  }
  // A copy would unmap the same range a second time.
  SecretPages(const SecretPages&) = delete;
  SecretPages& operator=(const SecretPages&) = delete;
  size_t size;
  char* start = nullptr;
  std::string why;  // empty when the pages are there
};

bool namechar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The words of C source: names, and each other character on its own.
std::vector<std::string> words(const std::string& text) {
  // "const char *key," gives const, char, *, key and ",". Whitespace is dropped, so "char*" and
  // "char *" give the same words.
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = at + 1;
    if (namechar(text[at]))
      while (end < text.size() && namechar(text[end])) ++end;
    if (!std::isspace(static_cast<unsigned char>(text[at]))) out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// Every text argument (a `const char *`) of every function zmr.h exports,
// read from the header itself: a new export or argument shows up here
// before anyone thinks of adding it to the table below.
std::set<std::pair<std::string, std::string>> declaredtexts() {
  // The header is read from the source tree, at the path the build passes in as ZMR_SOURCE_DIR.
  std::ifstream in(ZMR_SOURCE_DIR "/include/zmr/zmr.h");
  std::stringstream buffer;
  buffer << in.rdbuf();
  // Without its comments, which speak of arguments too.
  std::string text;
  const std::string all = buffer.str();
  for (size_t at = 0; at < all.size();) {
    size_t open = all.find("/*", at);
    text.append(all, at, open == std::string::npos ? std::string::npos : open - at);
    if (open == std::string::npos) break;
    size_t close = all.find("*/", open + 2);
    at = close == std::string::npos ? all.size() : close + 2;
    text.push_back(' ');
  }
  // ZMR_EXPORT int name(parameters): a text parameter is the words
  // const char * and its name, exactly.
  const std::vector<std::string> w = words(text);
  std::set<std::pair<std::string, std::string>> found;
  // Matches ZMR_EXPORT int name ( and gathers words until the closing ")". Each "," or ")" closes
  // one parameter, and the loop stops once the word ")" has been handled.
  for (size_t i = 0; i + 4 < w.size(); ++i) {
    if (w[i] != "ZMR_EXPORT" || w[i + 1] != "int" || !namechar(w[i + 2][0]) || w[i + 3] != "(") continue;
    const std::string& function = w[i + 2];
    std::vector<std::string> parameter;
    for (size_t j = i + 4; j < w.size() && w[j - 1] != ")"; ++j) {
      if (w[j] != "," && w[j] != ")") {
        parameter.push_back(w[j]);
        continue;
      }
      // Only a parameter of exactly these four words counts. "const char * key" does; "char *
      // key", "const char * const key" and "char * * out" do not.
      if (parameter.size() == 4 && parameter[0] == "const" && parameter[1] == "char" && parameter[2] == "*" &&
          namechar(parameter[3][0]))
        found.emplace(function, parameter[3]);
      parameter.clear();
    }
  }
  return found;
}

// What a call in a child process gave: its code, or how the child died.
struct ChildResult {
  // Stays -1, with death set, when the child gave no full reply.
  int rc = -1;
  bool touchedsession = false;
  std::string death;  // "" when the call returned
};

// Runs call in a child, so that a call that crashes does not hide the
// others.
ChildResult inchild(const std::function<int(int*)>& call) {
  ChildResult result;
  int fds[2];
  if (pipe(fds) != 0) {
    result.death = "no pipe";
    return result;
  }
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    int session = -1;
    // The session starts at -1, so any write to it by the call shows up in the reply.
    int reply[2] = {call(&session), session != -1};
    // _exit skips the test framework's and the library's exit handlers in the forked copy. The
    // exit status only matters when the write fails.
    _exit(write(fds[1], reply, sizeof reply) == static_cast<ssize_t>(sizeof reply) ? 0 : 1);
  }
  // The parent closes its write end first. Otherwise a child that died without writing would leave
  // read waiting forever, because a writer would still exist.
  close(fds[1]);
  int reply[2] = {-1, 0};
  ssize_t n = child > 0 ? read(fds[0], reply, sizeof reply) : -1;
  close(fds[0]);
  int status = 0;
  // Waits only for a real child. A failed fork leaves status 0 and is reported as "exited 0".
  if (child > 0) waitpid(child, &status, 0);
  // A short reply means the child never wrote its result. The status tells whether a signal ended
  // it or it exited.
  if (n != static_cast<ssize_t>(sizeof reply)) {
    result.death = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                       : "exited " + std::to_string(WEXITSTATUS(status));
    return result;
  }
  result.rc = reply[0];
  result.touchedsession = reply[1] != 0;
  return result;
}

// One entry per text argument of zmr.h: the call with that argument t and
// every other one well-formed, or no call for an argument that is not a
// text the library reads. What the calls write to is shared: run each in a
// child of its own.
struct TextArgument {
  const char* function;
  const char* argument;
  // Receives the text under test and the session pointer for the opening calls. It is null for
  // arguments that are listed but not tested.
  std::function<int(const char* t, int* session)> call;
};

std::vector<TextArgument> textarguments() {
  // These are statics because the table's lambdas capture nothing. All rows share these outs,
  // which is why each call runs in a child of its own.
  static char* out = nullptr;
  static unsigned char* bytes = nullptr;
  static uint64_t length = 0;
  static int days = 0;
  static const auto* bytes0 = reinterpret_cast<const unsigned char*>("d");
  // A handle the frame may read (it only probes it); a text argument after
  // it is checked before anything follows it.
  static void* cell[2] = {nullptr, nullptr};
  // Points at two null pointers in readable memory, so a handle argument passes the frame's probe
  // and the text after it is what gets judged.
  static auto* handle = reinterpret_cast<seidsdo**>(cell);
  static seidsdo** made = nullptr;
  // A one-node signer list with short texts and no next node.
  static signatures node = {const_cast<char*>("p"), const_cast<char*>("o"), nullptr};
  // Every argument except the one under test is a short readable text. The opening calls pass
  // either a properties file or a webaddress, truststore and granted policies, as the 33002
  // opensession cases of the first table ask.
  return {
      {"zmr_hsminitialize", "driverpath", [](const char* t, int*) { return zmr_hsminitialize(t); }},
      {"zmr_opensession", "keyfile",
       [](const char* t, int* n) {
         return zmr_opensession(n, t, "p", "f", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
       }},
      {"zmr_opensession", "password",
       [](const char* t, int* n) {
         return zmr_opensession(n, "k", t, "f", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
       }},
      {"zmr_opensession", "propertiesfile",
       [](const char* t, int* n) {
         return zmr_opensession(n, "k", "p", t, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
       }},
      {"zmr_opensession", "webaddress",
       [](const char* t, int* n) {
         return zmr_opensession(n, "k", "p", nullptr, t, nullptr, "t", "g", nullptr, nullptr);
       }},
      {"zmr_opensession", "ignored", nullptr},  // neither checked nor read
      {"zmr_opensession", "truststore",
       [](const char* t, int* n) {
         return zmr_opensession(n, "k", "p", nullptr, "w", nullptr, t, "g", nullptr, nullptr);
       }},
      {"zmr_opensession", "grantedpolicies",
       [](const char* t, int* n) {
         return zmr_opensession(n, "k", "p", nullptr, "w", nullptr, "t", t, nullptr, nullptr);
       }},
      {"zmr_opensession", "httpproxyserver",
       [](const char* t, int* n) { return zmr_opensession(n, "k", "p", nullptr, "w", nullptr, "t", "g", t, nullptr); }},
      {"zmr_opensession", "httpproxyport",
       [](const char* t, int* n) { return zmr_opensession(n, "k", "p", nullptr, "w", nullptr, "t", "g", nullptr, t); }},
      {"zmr_hsmopensession", "keyfile",
       [](const char* t, int* n) {
         return zmr_hsmopensession(n, t, "p", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "1", -1);
       }},
      {"zmr_hsmopensession", "password",
       [](const char* t, int* n) {
         return zmr_hsmopensession(n, "k", t, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "1", -1);
       }},
      {"zmr_hsmopensession", "propertiesfile",
       [](const char* t, int* n) {
         return zmr_hsmopensession(n, "k", "p", t, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "1", -1);
       }},
      {"zmr_hsmopensession", "webaddress",
       [](const char* t, int* n) {
         return zmr_hsmopensession(n, "k", "p", nullptr, t, nullptr, nullptr, nullptr, nullptr, nullptr, "1", -1);
       }},
      {"zmr_hsmopensession", "ignored", nullptr},  // neither checked nor read
      {"zmr_hsmopensession", "truststore",
       [](const char* t, int* n) {
         return zmr_hsmopensession(n, "k", "p", nullptr, nullptr, nullptr, t, nullptr, nullptr, nullptr, "1", -1);
       }},
      {"zmr_hsmopensession", "grantedpolicies",
       [](const char* t, int* n) {
         return zmr_hsmopensession(n, "k", "p", nullptr, nullptr, nullptr, nullptr, t, nullptr, nullptr, "1", -1);
       }},
      {"zmr_hsmopensession", "httpproxyserver",
       [](const char* t, int* n) {
         return zmr_hsmopensession(n, "k", "p", nullptr, nullptr, nullptr, nullptr, nullptr, t, nullptr, "1", -1);
       }},
      {"zmr_hsmopensession", "httpproxyport",
       [](const char* t, int* n) {
         return zmr_hsmopensession(n, "k", "p", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, t, "1", -1);
       }},
      {"zmr_hsmopensession", "pkcs11password",
       [](const char* t, int* n) {
         return zmr_hsmopensession(n, "k", "p", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, t, -1);
       }},
      {"zmr_rahsmopensession", "keyfile",
       [](const char* t, int* n) { return zmr_rahsmopensession(n, t, "p", "1", -1); }},
      {"zmr_rahsmopensession", "password",
       [](const char* t, int* n) { return zmr_rahsmopensession(n, "k", t, "1", -1); }},
      {"zmr_rahsmopensession", "pkcs11password",
       [](const char* t, int* n) { return zmr_rahsmopensession(n, "k", "p", t, -1); }},
      {"zmr_setinfoitem", "key", [](const char* t, int*) { return zmr_setinfoitem(0, t, "v"); }},
      {"zmr_setinfoitem", "value", [](const char* t, int*) { return zmr_setinfoitem(0, "k", t); }},
      {"zmr_getinfoitem", "key", [](const char* t, int*) { return zmr_getinfoitem(0, t, &out); }},
      {"zmr_getreportdata", "key", [](const char* t, int*) { return zmr_getreportdata(0, t, &out); }},
      {"zmr_adddocumenttext", "text", [](const char* t, int*) { return zmr_adddocumenttext(0, t, "d"); }},
      {"zmr_adddocumenttext", "description", [](const char* t, int*) { return zmr_adddocumenttext(0, "t", t); }},
      {"zmr_adddocumentxml", "xml", [](const char* t, int*) { return zmr_adddocumentxml(0, t, "s", "d"); }},
      {"zmr_adddocumentxml", "xsl", [](const char* t, int*) { return zmr_adddocumentxml(0, "x", t, "d"); }},
      {"zmr_adddocumentxml", "description", [](const char* t, int*) { return zmr_adddocumentxml(0, "x", "s", t); }},
      {"zmr_adddocumentpdf", "pdfbase64", [](const char* t, int*) { return zmr_adddocumentpdf(0, t, "d"); }},
      {"zmr_adddocumentpdf", "description", [](const char* t, int*) { return zmr_adddocumentpdf(0, "YQ==", t); }},
      {"zmr_setsigneddata", "signeddata", [](const char* t, int*) { return zmr_setsigneddata(0, t); }},
      {"zmr_hashdata", "data", [](const char* t, int*) { return zmr_hashdata(0, &out, 0, t); }},
      {"zmr_base64decode", "text", [](const char* t, int*) { return zmr_base64decode(0, t, &bytes, &length); }},
      {"zmr_removecrlf", "text", [](const char* t, int*) { return zmr_removecrlf(0, t, &out); }},
      {"symmetricencrypt", "key", [](const char* t, int*) { return symmetricencrypt(0, t, "p", &out); }},
      {"symmetricencrypt", "plain", [](const char* t, int*) { return symmetricencrypt(0, "k", t, &out); }},
      {"symmetricdecrypt", "key", [](const char* t, int*) { return symmetricdecrypt(0, t, "c", &out); }},
      {"symmetricdecrypt", "cipher", [](const char* t, int*) { return symmetricdecrypt(0, "k", t, &out); }},
      {"zmr_signxml", "xml", nullptr},  // a buffer with a length
      {"zmr_signxml", "xsl", nullptr},  // a buffer with a length
      {"zmr_createxmldsig", "order", [](const char* t, int*) { return zmr_createxmldsig(0, t, &out, &days); }},
      {"zmr_decrypttransactiondata", "enckey",
       [](const char* t, int*) { return zmr_decrypttransactiondata(0, t, "d", "a", "o", nullptr, &out, &out); }},
      {"zmr_decrypttransactiondata", "encdata",
       [](const char* t, int*) { return zmr_decrypttransactiondata(0, "k", t, "a", "o", nullptr, &out, &out); }},
      {"zmr_decrypttransactiondata", "encauth",
       [](const char* t, int*) { return zmr_decrypttransactiondata(0, "k", "d", t, "o", nullptr, &out, &out); }},
      {"zmr_decrypttransactiondata", "operation",
       [](const char* t, int*) { return zmr_decrypttransactiondata(0, "k", "d", "a", t, nullptr, &out, &out); }},
      {"zmr_decrypttransactiondata", "extra",
       [](const char* t, int*) { return zmr_decrypttransactiondata(0, "k", "d", "a", "o", t, &out, &out); }},
      {"zmr_inittransaction", "enckey",
       [](const char* t, int*) { return zmr_inittransaction(0, t, "d", "a", "o", nullptr, &out); }},
      {"zmr_inittransaction", "encdata",
       [](const char* t, int*) { return zmr_inittransaction(0, "k", t, "a", "o", nullptr, &out); }},
      {"zmr_inittransaction", "encauth",
       [](const char* t, int*) { return zmr_inittransaction(0, "k", "d", t, "o", nullptr, &out); }},
      {"zmr_inittransaction", "operation",
       [](const char* t, int*) { return zmr_inittransaction(0, "k", "d", "a", t, nullptr, &out); }},
      {"zmr_inittransaction", "extra",
       [](const char* t, int*) { return zmr_inittransaction(0, "k", "d", "a", "o", t, &out); }},
      {"zmr_verifytransactionrequest", "enckey",
       [](const char* t, int*) { return zmr_verifytransactionrequest(0, t, "d", "a", "o", nullptr); }},
      {"zmr_verifytransactionrequest", "encdata",
       [](const char* t, int*) { return zmr_verifytransactionrequest(0, "k", t, "a", "o", nullptr); }},
      {"zmr_verifytransactionrequest", "encauth",
       [](const char* t, int*) { return zmr_verifytransactionrequest(0, "k", "d", t, "o", nullptr); }},
      {"zmr_verifytransactionrequest", "operation",
       [](const char* t, int*) { return zmr_verifytransactionrequest(0, "k", "d", "a", t, nullptr); }},
      {"zmr_verifytransactionrequest", "extra",
       [](const char* t, int*) { return zmr_verifytransactionrequest(0, "k", "d", "a", "o", t); }},
      {"zmr_authenticateserver", "clientchallenge",
       [](const char* t, int*) { return zmr_authenticateserver(0, &out, &out, t, nullptr, nullptr); }},
      {"zmr_authenticateserver", "authheader",
       [](const char* t, int*) { return zmr_authenticateserver(0, &out, &out, "c", t, nullptr); }},
      {"zmr_authenticateserver", "prepareflag",
       [](const char* t, int*) { return zmr_authenticateserver(0, &out, &out, "c", "h", t); }},
      {"zmr_authenticateclient", "clientpkcs7", [](const char* t, int*) { return zmr_authenticateclient(0, t, "c"); }},
      {"zmr_authenticateclient", "serverchallenge",
       [](const char* t, int*) { return zmr_authenticateclient(0, "p", t); }},
      {"zmr_createsecurechannel", "pkcs7",
       [](const char* t, int*) { return zmr_createsecurechannel(0, t, &out, &out); }},
      {"zmr_getcertstatus", "pkcs7", [](const char* t, int*) { return zmr_getcertstatus(0, t, &out); }},
      {"zmr_getcertstatuswithnonce", "pkcs7",
       [](const char* t, int*) { return zmr_getcertstatuswithnonce(0, t, &out, &out); }},
      {"zmr_gettransactioninfo", "key", [](const char* t, int*) { return zmr_gettransactioninfo(0, t, "1.2.3", ""); }},
      {"zmr_gettransactioninfo", "oids", [](const char* t, int*) { return zmr_gettransactioninfo(0, "k", t, ""); }},
      {"zmr_gettransactioninfo", "unused",
       [](const char* t, int*) { return zmr_gettransactioninfo(0, "k", "1.2.3", t); }},
      {"zmr_requestmobilestatus", "reference", [](const char* t, int*) { return zmr_requestmobilestatus(0, t, &out); }},
      {"zmr_pushsms", "reference", [](const char* t, int*) { return zmr_pushsms(0, t, "text"); }},
      {"zmr_pushsms", "text", [](const char* t, int*) { return zmr_pushsms(0, "ref", t); }},
      {"zmr_generatemerchantreference", "locale",
       [](const char* t, int*) { return zmr_generatemerchantreference(0, t, &out); }},
      {"zmr_createsdo", "data",
       [](const char* t, int*) { return zmr_createsdo(0, &made, t, "m", "d", "u", "p", "o", "q"); }},
      {"zmr_createsdo", "mimetype",
       [](const char* t, int*) { return zmr_createsdo(0, &made, "YQ==", t, "d", "u", "p", "o", "q"); }},
      {"zmr_createsdo", "description",
       [](const char* t, int*) { return zmr_createsdo(0, &made, "YQ==", "m", t, "u", "p", "o", "q"); }},
      {"zmr_createsdo", "userpkcs7",
       [](const char* t, int*) { return zmr_createsdo(0, &made, "YQ==", "m", "d", t, "p", "o", "q"); }},
      {"zmr_createsdo", "merchantpkcs7",
       [](const char* t, int*) { return zmr_createsdo(0, &made, "YQ==", "m", "d", "u", t, "o", "q"); }},
      {"zmr_createsdo", "userocsp",
       [](const char* t, int*) { return zmr_createsdo(0, &made, "YQ==", "m", "d", "u", "p", t, "q"); }},
      {"zmr_createsdo", "merchantocsp",
       [](const char* t, int*) { return zmr_createsdo(0, &made, "YQ==", "m", "d", "u", "p", "o", t); }},
      {"zmr_createdynamicsdo", "data",
       [](const char* t, int*) { return zmr_createdynamicsdo(0, &made, t, "m", "d", &node); }},
      {"zmr_createdynamicsdo", "mimetype",
       [](const char* t, int*) { return zmr_createdynamicsdo(0, &made, "YQ==", t, "d", &node); }},
      {"zmr_createdynamicsdo", "description",
       [](const char* t, int*) { return zmr_createdynamicsdo(0, &made, "YQ==", "m", t, &node); }},
      {"zmr_sdoadddata", "data", [](const char* t, int*) { return zmr_sdoadddata(0, handle, t); }},
      {"zmr_sdoaddsignature", "data", [](const char* t, int*) { return zmr_sdoaddsignature(0, handle, &node, t); }},
      {"zmr_sdoseal", "merchantocsp", [](const char* t, int*) { return zmr_sdoseal(0, handle, t, nullptr); }},
      {"zmr_sdoseal", "data", [](const char* t, int*) { return zmr_sdoseal(0, handle, "o", t); }},
      {"zmr_xmltosdoex", "xml", [](const char* t, int*) { return zmr_xmltosdoex(0, t, &made); }},
      {"zmr_dynamicsdovalidate", "data",
       [](const char* t, int*) { return zmr_dynamicsdovalidate(0, handle, t, 0, 0); }},
      {"zmr_sdoxmlvalidate", "xml", [](const char* t, int*) { return zmr_sdoxmlvalidate(0, t, 0); }},
      {"zmr_simpledynamicsdoxmlvalidate", "xml",
       [](const char* t, int*) { return zmr_simpledynamicsdoxmlvalidate(0, t, 0); }},
      {"zmr_dynamicsdoxmlgetsigners", "xml",
       [](const char* t, int*) { return zmr_dynamicsdoxmlgetsigners(0, t, &out); }},
      {"zmr_sdoxmlextractsignatures", "xml",
       [](const char* t, int*) {
         signatures* list = nullptr;
         return zmr_sdoxmlextractsignatures(0, t, &out, &out, &out, &list);
       }},
      {"zmr_verifydata", "pkcs7", [](const char* t, int*) { return zmr_verifydata(0, t, bytes0, 1); }},
      {"zmr_hashverifydata", "pkcs7", [](const char* t, int*) { return zmr_hashverifydata(0, t, "YQ==", 0); }},
      {"zmr_hashverifydata", "hash", [](const char* t, int*) { return zmr_hashverifydata(0, "p", t, 0); }},
      {"zmr_getpkcs7info", "pkcs7", [](const char* t, int*) { return zmr_getpkcs7info(0, t, 0, &out); }},
      {"zmr_assymetricdecrypt", "keyfile",
       [](const char* t, int*) { return zmr_assymetricdecrypt(0, t, "p", "i", &out); }},
      {"zmr_assymetricdecrypt", "password",
       [](const char* t, int*) { return zmr_assymetricdecrypt(0, "k", t, "i", &out); }},
      {"zmr_assymetricdecrypt", "input",
       [](const char* t, int*) { return zmr_assymetricdecrypt(0, "k", "p", t, &out); }},
  };
}

TEST(Frame, ATextRunningIntoAnUnreadablePageIsUnreadable) {
  Guarded page(1);
  // These are the last 16 readable bytes with no NUL after them, so a text read from here reaches
  // the guard page.
  const char* bad = page.tail(16);
  const std::vector<TextArgument> cases = textarguments();

  // Each function and argument pair may be listed only once. The table and the header's text
  // arguments must then match both ways, so an export added to zmr.h without a row fails here.
  std::set<std::pair<std::string, std::string>> listed;
  for (const TextArgument& c : cases)
    EXPECT_TRUE(listed.emplace(c.function, c.argument).second) << c.function << " " << c.argument;
  const auto declared = declaredtexts();
  ASSERT_GT(declared.size(), 50u) << "zmr.h was not read";
  for (const auto& [function, argument] : declared)
    EXPECT_TRUE(listed.count({function, argument})) << function << "(" << argument << ") is not in the table";
  for (const auto& [function, argument] : listed)
    EXPECT_TRUE(declared.count({function, argument})) << function << "(" << argument << ") is not in zmr.h";

  // No session is open and the library is not started: a text that passed
  // the frame would meet 2009 or 2049, not 33003.
  for (const TextArgument& c : cases) {
    // Rows without a call are still counted in the match above but are not run.
    if (!c.call) continue;
    // Each call runs in a child of its own, so a crash is reported against its row as "killed by
    // signal N" and the remaining rows still run.
    ChildResult r = inchild([&](int* session) { return c.call(bad, session); });
    EXPECT_EQ(r.death.empty() ? std::to_string(r.rc) : r.death, "33003") << c.function << "(" << c.argument << ")";
    // The frame must find the text unreadable before it writes the session number.
    EXPECT_FALSE(r.touchedsession) << c.function << "(" << c.argument << ")";
  }
}

// A careful merchant keeps its password in memory the kernel will not pin
// (memfd_secret): the frame must take it, and any text there, as readable.
TEST(Frame, TextsInMemoryTheKernelWillNotPinAreReadable) {
  const size_t page = Guarded::pagesize();
  // One secret page holds the password, copied in with its NUL. opensession has to read it from
  // there.
  SecretPages password(0, 1);
  if (!password.why.empty()) GTEST_SKIP() << "no secret memory here (" << password.why << ")";
  ASSERT_EQ(zmr_initialize(), 0);
  zmrtest::MerchantFiles m = zmrtest::makeMerchantFiles("frame-secret", 2);
  std::strcpy(password.start, m.password.c_str());
  int session = -1;
  ASSERT_EQ(zmr_opensession(&session, m.keyfile.c_str(), password.start, m.properties.c_str(), nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr),
            0)
      << zmrtest::recentError();

  // Each value set under a key of its own and read back, the key and the
  // place of the result in secret memory too.
  SecretPages own(0, 1);
  ASSERT_EQ(own.why, "");
  char* key = own.start;
  // The result cell sits 64 bytes in, past the keys that snprintf caps at 64 bytes, so a key and
  // the result never overlap.
  char** result = reinterpret_cast<char**>(own.start + 64);
  constexpr size_t kNoEnd = SIZE_MAX;
  struct Case {
    const char* name;
    size_t plain, secret;  // pages
    size_t from, end;      // the text's first byte and its NUL
    int code;
  } cases[] = {
      {"within a secret page", 0, 1, 5, 100, 0},
      {"across three secret pages", 0, 3, 7, 3 * page - 1, 0},
      {"from ordinary pages into secret ones", 2, 2, page / 2, 3 * page + 9, 0},
      {"secret pages into an unreadable one", 0, 2, 3, kNoEnd, 33003},
      {"ordinary and secret pages into an unreadable one", 1, 1, 0, kNoEnd, 33003},
  };
  int k = 0;
  // Each case maps its own pages. A NUL is written at end unless the case has kNoEnd; otherwise
  // 'a' runs up to the guard. With 4096-byte pages, "across three secret pages" reads from byte 7
  // to a NUL at 12287, the last byte of the third page, giving a 12280-byte text.
  for (const Case& c : cases) {
    SecretPages text(c.plain, c.secret);
    ASSERT_EQ(text.why, "") << c.name;
    if (c.end != kNoEnd) text.start[c.end] = '\0';
    // A fresh key for each case means a read-back cannot return an earlier case's value.
    std::snprintf(key, 64, "key%d", k++);
    EXPECT_EQ(zmr_setinfoitem(session, key, text.start + c.from), c.code) << c.name;
    if (c.code != 0) continue;
    *result = nullptr;
    ASSERT_EQ(zmr_getinfoitem(session, key, result), 0) << c.name;
    ASSERT_NE(*result, nullptr) << c.name;
    EXPECT_EQ(std::string(*result), std::string(text.start + c.from)) << c.name;
    EXPECT_EQ(zmr_free(*result), 0);
  }
  EXPECT_EQ(zmr_closesession(session), 0);
  EXPECT_EQ(zmr_finalize(), 0);

  // Every text argument of every export: past the frame, no session being
  // open, the call meets 2009 or 2049.
  std::strcpy(own.start, "YQ==");
  // The library is finalized by now, and "YQ==" in secret memory is the text for every row. Each
  // call must return rather than crash, and must not answer 33003.
  for (const TextArgument& c : textarguments()) {
    if (!c.call) continue;
    ChildResult r = inchild([&](int* n) { return c.call(own.start, n); });
    EXPECT_EQ(r.death, "") << c.function << "(" << c.argument << ")";
    EXPECT_NE(r.rc, 33003) << c.function << "(" << c.argument << ")";
  }
}

// The signer listing reads every node of its list: a node's text or link
// that runs into an unreadable page is 33003, not a crash.
TEST(Frame, SignerListNodesAreProbed) {
  Guarded page(1);
  char* out = nullptr;
  // A node pointer at the first byte of the guard page.
  auto* unreadablenode = reinterpret_cast<signatures*>(page.start + page.size);
  // The second node's first text is the 16 bytes before the guard with no NUL, so it runs into the
  // guard.
  signatures second = {const_cast<char*>(page.tail(16)), const_cast<char*>("o"), nullptr};
  signatures first = {const_cast<char*>("p"), const_cast<char*>("o"), &second};
  EXPECT_EQ(zmr_getsigners(0, &first, &out), 33003) << "a second node's pkcs7";
  // Now the second node's texts are fine, but its link points into the guard, so reading the node
  // it names fails.
  second = {const_cast<char*>("p"), const_cast<char*>("o"), unreadablenode};
  EXPECT_EQ(zmr_getsigners(0, &first, &out), 33003) << "a second node's next";
  // Neither failure wrote a result.
  EXPECT_EQ(out, nullptr);
}

TEST(Frame, TextsAreReadToTheirEndAcrossPages) {
  // No session is open: a text that passes the frame reaches the operation,
  // which answers 2009.
  Guarded runaway(3);
  Guarded ending(3);
  ending.terminate();
  // runaway never ends, so it gets 33003. ending.start is a 3·page−1 byte text whose NUL is the
  // last readable byte, so it passes and meets 2009.
  EXPECT_EQ(zmr_setinfoitem(0, "key", runaway.start), 33003);
  EXPECT_EQ(zmr_setinfoitem(0, "key", ending.start), 2009);
  EXPECT_EQ(zmr_setinfoitem(0, "key", ending.tail(1)), 2009);  // the empty text just before the guard
  // Buffers with a length are probed at their first byte only.
  char* out = nullptr;
  // One byte at the last readable position is followed by the guard. A buffer with a length passes
  // because only its first byte is probed.
  EXPECT_EQ(zmr_base64encode(0, reinterpret_cast<const unsigned char*>(runaway.tail(1)), 1, &out), 2009);
}

// Texts over more pages than one check takes, and an unreadable page in
// the middle of a long text: before its end it makes the text unreadable,
// after it nothing.
TEST(Frame, LongTextsAndHolesAcrossManyPages) {
  const size_t page = Guarded::pagesize();
  // Texts of 700 pages each. A text starting half a page in still reaches the guard.
  Guarded runaway(700);
  Guarded ending(700);
  ending.terminate();
  EXPECT_EQ(zmr_setinfoitem(0, "key", runaway.start), 33003);
  EXPECT_EQ(zmr_setinfoitem(0, "key", runaway.start + page / 2), 33003);
  EXPECT_EQ(zmr_setinfoitem(0, "key", ending.start), 2009);
  EXPECT_EQ(zmr_setinfoitem(0, "key", ending.start + 7), 2009);
  for (size_t hole : {1, 2, 3, 200, 255, 256, 257, 511, 600}) {
    Guarded holed(700);
    // Makes one page unreadable in the middle. The NUL written at the end comes after this hole.
    mprotect(holed.start + hole * page, page, PROT_NONE);
    holed.terminate();
    EXPECT_EQ(zmr_setinfoitem(0, "key", holed.start), 33003) << "hole at page " << hole;
    // The NUL sits at the last byte before the hole, so the unreadable page is never reached. Hole
    // 2 with 4096-byte pages puts it at 8191, giving an 8191-byte text.
    holed.start[hole * page - 1] = '\0';
    EXPECT_EQ(zmr_setinfoitem(0, "key", holed.start), 2009) << "end just before the hole at page " << hole;
  }
}

// The transaction calls' many texts: the code of the first argument that
// fails, each text checked up to its end and no further. No session is
// open, so arguments that pass reach the operation (2009).
TEST(Frame, TransactionArgumentsCheckedInTheirOrder) {
  const size_t page = Guarded::pagesize();
  Unreadable bad;
  Guarded runaway(3);
  Guarded ending(3);
  ending.terminate();
  // holed ends at its last byte, but page 1 is unreadable, so its text crosses a hole.
  Guarded holed(3);
  mprotect(holed.start + page, page, PROT_NONE);
  holed.terminate();
  // cut has page 1 unreadable but a NUL at page−1, so its text ends before the hole.
  Guarded cut(3);
  mprotect(cut.start + page, page, PROT_NONE);
  cut.start[page - 1] = '\0';
  // e is a 3-page text that ends properly. e + 7 is a shorter text inside it.
  const char* e = ending.start;
  char* out = nullptr;
  struct Case {
    const char* name;
    std::function<int()> call;
    int code;
  } cases[] = {
      {"unreadable before null", [&] { return zmr_inittransaction(0, bad.text(), nullptr, "a", "o", nullptr, &out); },
       33003},
      {"null before unreadable", [&] { return zmr_inittransaction(0, "k", nullptr, bad.text(), "o", nullptr, &out); },
       33002},
      {"null out after unreadable extra",
       [&] { return zmr_inittransaction(0, "k", "d", "a", "o", bad.text(), nullptr); }, 33003},
      {"unreadable out after long texts", [&] { return zmr_inittransaction(0, e, e + 7, e, e, e, bad.out()); }, 33003},
      {"third runs into a guard", [&] { return zmr_inittransaction(0, e, e, runaway.start, "o", nullptr, &out); },
       33003},
      {"extra runs into a guard", [&] { return zmr_inittransaction(0, e, "d", "a", "o", runaway.tail(5), &out); },
       33003},
      {"hole in the first's second page",
       [&] { return zmr_inittransaction(0, holed.start, e, "a", "o", nullptr, &out); }, 33003},
      {"hole after the first's end", [&] { return zmr_inittransaction(0, cut.start, e, "a", "o", nullptr, &out); },
       2009},
      {"long texts all ending", [&] { return zmr_inittransaction(0, e, e + 7, e, ending.tail(1), e, &out); }, 2009},
      {"verify: unreadable before null",
       [&] { return zmr_verifytransactionrequest(0, "k", bad.text(), nullptr, "o", nullptr); }, 33003},
      {"verify: operation runs into a guard",
       [&] { return zmr_verifytransactionrequest(0, e, e, e, runaway.start, nullptr); }, 33003},
      {"verify: hole in the second", [&] { return zmr_verifytransactionrequest(0, "k", holed.start, "a", "o", "x"); },
       33003},
      {"verify: long texts all ending", [&] { return zmr_verifytransactionrequest(0, e, e, cut.start, e, e + 9); },
       2009},
  };
  // An unreadable text before a null one gives 33003, and a null before an unreadable one gives
  // 33002. So each argument is checked fully, for null and then for readability, before the next;
  // the extra text is checked before the out-pointer.
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.code) << c.name;
}

// The probe's process id is this process's in a child of fork too: a page
// only the child cannot read, and one only the child has.
TEST(Frame, AForkedChildProbesItsOwnMemory) {
  Guarded shared(2);
  shared.terminate();
  // The text is probed once in the parent before fork, so any state the probe keeps already exists
  // when the child starts.
  ASSERT_EQ(zmr_setinfoitem(0, "key", shared.start), 2009);  // probed once in this process
  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    Guarded own(2);
    own.terminate();
    // The mapping is private, so in the child this removes access to its own copy of the first
    // page only. The child must answer 33003 for it while its freshly mapped pages pass.
    mprotect(shared.start, Guarded::pagesize(), PROT_NONE);
    bool ok = zmr_setinfoitem(0, "key", shared.start) == 33003 && zmr_setinfoitem(0, "key", own.start) == 2009;
    // The exit code carries the result, and _exit keeps the child from running the test
    // framework's handlers.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Where a seccomp filter refuses reading our own memory through the
// kernel, the probes copy bytes through a pipe (also when the refusal
// looks like unreadable memory); where it refuses the pipe too, they
// compare a word of each page through futex; where it refuses that too,
// nothing is found readable.
TEST(Frame, ProbesWorkWithoutReadingOurOwnMemory) {
  Guarded runaway(3);  // longer than a path may be
  Guarded ending(3);
  ending.terminate();
  Unreadable bad;
  char* out = nullptr;
  // With 4096-byte pages, tail(4096) starts at the first byte of the third page and tail(4095) one
  // byte later. All four runaway texts reach the guard.
  const std::function<int()> probes[] = {
      [&] { return zmr_setinfoitem(0, "key", runaway.start); },
      [&] { return zmr_setinfoitem(0, "key", runaway.tail(5)); },
      [&] { return zmr_setinfoitem(0, "key", runaway.tail(4095)); },
      [&] { return zmr_setinfoitem(0, "key", runaway.tail(4096)); },
      [&] { return zmr_setinfoitem(0, "key", ending.start); },
      [&] { return zmr_setinfoitem(0, "key", bad.text()); },
      [&] { return zmr_getinfoitem(0, "key", bad.out()); },
      [&] { return zmr_getinfoitem(0, "key", &out); },
  };
  constexpr size_t kProbes = sizeof probes / sizeof probes[0];
  // Without process_vm_readv the expected answers are the same as with it.
  const std::vector<int> usual = {33003, 33003, 33003, 33003, 2009, 33003, 33003, 2009};
  struct Case {
    const char* name;
    int readerrno;             // process_vm_readv fails with this
    std::vector<int> refused;  // these fail with EPERM
    std::vector<int> codes;
  } cases[] = {
      {"reading ourselves not permitted", EPERM, {}, usual},
      {"reading ourselves always unreadable", EFAULT, {}, usual},
      {"no pipe either", EPERM, {SYS_pipe2}, usual},
      {"always unreadable and no pipe", EFAULT, {SYS_pipe2}, usual},
      {"no futex either", EPERM, {SYS_pipe2, SYS_futex}, std::vector<int>(kProbes, 33003)},
  };
  // Each case runs in a fresh child, because an installed seccomp filter cannot be removed and
  // would stay in force for the rest of the process.
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      close(fds[0]);
      // The filter loads the syscall number. process_vm_readv fails with the case's errno, each
      // refused syscall fails with EPERM, and everything else is allowed. On no match, each jump
      // skips the one return that follows it.
      std::vector<sock_filter> filter = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_process_vm_readv, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(c.readerrno)),
      };
      for (int nr : c.refused) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
      }
      filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
      struct sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
      // An unprivileged filter needs no_new_privs. If either prctl fails, the child exits 2 and
      // the parent skips.
      if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        _exit(2);
      int codes[kProbes];
      for (size_t i = 0; i < kProbes; ++i) codes[i] = probes[i]();
      _exit(write(fds[1], codes, sizeof codes) == static_cast<ssize_t>(sizeof codes) ? 0 : 1);
    }
    close(fds[1]);
    std::vector<int> codes(kProbes, 0);
    const ssize_t n = read(fds[0], codes.data(), kProbes * sizeof(int));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << c.name << ": the child died (signal " << WTERMSIG(status) << ")";
    // GTEST_SKIP in the parent ends the whole test at the first case that cannot install a filter.
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no seccomp filter here";
    ASSERT_EQ(n, static_cast<ssize_t>(kProbes * sizeof(int))) << c.name;
    EXPECT_EQ(codes, c.codes) << c.name;
  }
}

// Takes every free descriptor of this process (a forked child's), so that
// no pipe can be made.
bool takeeverydescriptor() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  // The soft limit is capped at 256 so the loop below ends quickly where the limit is large.
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  while (open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
  }
  int fds[2];
  // The errno of the last failed open is read before pipe can overwrite it. The result is true
  // only if descriptors ran out and a pipe then fails for the same reason.
  return errno == EMFILE && pipe(fds) != 0 && errno == EMFILE;
}

// Secret memory while no descriptor is free: the kernel will not pin the
// pages and no pipe can be made, yet a text running into an unreadable
// page must be found unreadable and one ending found whole.
TEST(Frame, SecretTextsWithNoDescriptorFree) {
  const size_t page = Guarded::pagesize();
  SecretPages ending(0, 3);
  if (!ending.why.empty()) GTEST_SKIP() << "no secret memory here (" << ending.why << ")";
  // The NUL sits at 2·page+9, so the text from byte 3 ends in the third secret page.
  ending.start[2 * page + 9] = '\0';
  SecretPages runaway(0, 2);
  SecretPages mixed(1, 2);
  SecretPages cell(0, 1);
  ASSERT_EQ(runaway.why + mixed.why + cell.why, "");
  Unreadable bad;
  struct Case {
    const char* name;
    std::function<int()> call;
    int code;
  } cases[] = {
      {"secret pages to an end in the third", [&] { return zmr_setinfoitem(0, "key", ending.start + 3); }, 2009},
      {"secret pages into an unreadable one", [&] { return zmr_setinfoitem(0, "key", runaway.start); }, 33003},
      {"the last 4096 secret bytes before it",
       [&] { return zmr_setinfoitem(0, "key", runaway.start + runaway.size - 4096); }, 33003},
      {"ordinary into secret into unreadable", [&] { return zmr_setinfoitem(0, "key", mixed.start + page / 2); },
       33003},
      {"an out-pointer in secret memory",
       [&] { return zmr_getinfoitem(0, "key", reinterpret_cast<char**>(cell.start)); }, 2009},
      {"an unreadable out-pointer", [&] { return zmr_getinfoitem(0, "key", bad.out()); }, 33003},
  };
  for (const Case& c : cases) {
    // inchild made its reply pipe before the call, so the child can still report. -2 marks a child
    // that could not take every descriptor.
    ChildResult r = inchild([&](int*) { return takeeverydescriptor() ? c.call() : -2; });
    EXPECT_EQ(r.death.empty() ? std::to_string(r.rc) : r.death, std::to_string(c.code)) << c.name;
  }
}

TEST(Frame, OpeningProbesTheSessionPointerBeforeOpening) {
  ASSERT_EQ(zmr_initialize(), 0);
  zmrtest::MerchantFiles m = zmrtest::makeMerchantFiles("frame-opening", 2);
  auto open = [&](int* session) {
    return zmr_opensession(session, m.keyfile.c_str(), m.password.c_str(), m.properties.c_str(), nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr);
  };
  int first = -1;
  ASSERT_EQ(open(&first), 0) << zmrtest::recentError();
  ASSERT_EQ(zmr_closesession(first), 0);

  Unreadable bad;
  auto* badsession = static_cast<int*>(bad.page);
  // The session pointer points into an unreadable page, so all three openings fail with 33003.
  EXPECT_EQ(open(badsession), 33003);
  EXPECT_EQ(zmr_hsmopensession(badsession, m.keyfile.c_str(), m.password.c_str(), m.properties.c_str(), nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr, "1234", -1),
            33003);
  EXPECT_EQ(zmr_rahsmopensession(badsession, m.keyfile.c_str(), m.password.c_str(), "1234", -1), 33003);

  // Nothing was opened: the same number is drawn again.
  int again = -1;
  ASSERT_EQ(open(&again), 0) << zmrtest::recentError();
  EXPECT_EQ(again, first);
  EXPECT_EQ(zmr_closesession(again), 0);
  EXPECT_EQ(zmr_finalize(), 0);
}

TEST(Frame, AFrameFailureLeavesTheRecentErrorAlone) {
  // No session is open: the operations answer 2009 and write nothing, and
  // a frame failure never reaches them.
  char* out = nullptr;
  // 2009 comes from the operation and 33002 from the frame; neither records an error. So the
  // recent error of any number reads as 0 with no text.
  EXPECT_EQ(zmr_getinfoitem(0, "key", &out), 2009);
  EXPECT_EQ(zmr_getinfoitem(0, "key", nullptr), 33002);
  EXPECT_EQ(zmr_getrecenterror(-1, &out), 0);  // any number reaches the operation
  EXPECT_EQ(out, nullptr);
}

TEST(Frame, VersionNamesTheRealLibraries) {
  char* text = nullptr;
  ASSERT_EQ(zmr_getversioninfo(&text), 0);
  std::string v = text;
  EXPECT_EQ(0, zmr_free(text));
  // Searching backwards from position 0 is a prefix check that fixes the fields up to the OpenSSL
  // major version. The expat and compiler entries need only appear somewhere, and the text must
  // end with a bracket.
  EXPECT_EQ(
      v.rfind("[zelmorServerType=C][zelmorServerVersion=5.2.2][platform=LINUX][arch=64][opensslversion=OpenSSL 3.", 0),
      0u)
      << v;
  EXPECT_NE(v.find("][expatversion=2."), std::string::npos) << v;
  EXPECT_NE(v.find("][compiler="), std::string::npos) << v;
  EXPECT_EQ(v.back(), ']');
}

}  // namespace
