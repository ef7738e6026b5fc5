// The readers under certificate status, on their own: the responder's
// address from an AIA URL and the reply parser's view of header blocks the
// stand-ins do not send.
#include "certstatustest.h"
#include "support/recenterror.h"

using namespace certstatustest;

namespace {

// The cases cover the following rules. The scheme is matched in any case, and the default ports
// are 80 and 443. An empty port after ':' keeps the default. A port out of range or not numeric
// gives port 0 but still code 0. Brackets are stripped from an IPv6 host. Missing or unknown
// schemes, a missing host, or bad brackets give 13002 with every field empty.
TEST(GetServerAndPort, SplitsHostPortAndPath) {
  struct Case {
    const char* url;
    int code;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"http://va.example", 0, "va.example", 80, "/"},
      {"https://va.example", 0, "va.example", 443, "/"},
      {"HtTpS://va.example/ocsp", 0, "va.example", 443, "/ocsp"},
      {"http://va.example:8080", 0, "va.example", 8080, "/"},
      {"http://va.example:8080/a/b?c=d", 0, "va.example", 8080, "/a/b?c=d"},
      {"http://va.example:/x", 0, "va.example", 80, "/x"},
      {"http://[::1]:8443/x", 0, "::1", 8443, "/x"},
      {"https://[::1]", 0, "::1", 443, "/"},
      {"http://va.example:0", 0, "va.example", 0, "/"},
      {"http://va.example:65535", 0, "va.example", 65535, "/"},
      {"http://va.example:65536", 0, "va.example", 0, "/"},
      {"http://va.example:123456/", 0, "va.example", 0, "/"},
      {"http://va.example:-1/", 0, "va.example", 0, "/"},
      {"http://va.example:80x/", 0, "va.example", 0, "/"},
      {"va.example", 13002, "", 0, ""},
      {"ftp://va.example", 13002, "", 0, ""},
      {"https:/va.example", 13002, "", 0, ""},
      {"http://", 13002, "", 0, ""},
      {"http://:80/", 13002, "", 0, ""},
      {"http://[::1/", 13002, "", 0, ""},
      {"http://[::1]x/", 13002, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    zmr::VaAddress a;
    // Seeding a stale host shows that a failing call clears the host rather than leaving the old
    // value.
    a.host = "stale";
    EXPECT_EQ(c.code, zmr::getserverandport(c.url, a));
    EXPECT_EQ(c.host, a.host);
    EXPECT_EQ(c.port, a.port);
    EXPECT_EQ(c.path, a.path);
    // A recent error is recorded exactly when the call fails.
    EXPECT_EQ(c.code != 0, !zmrtest::peekRecentError().empty());
    // The recent error is drained so the next case's emptiness check starts clean.
    takeError();
  }
}

// Header blocks with Content-Length where the client's reader would not
// deliver them as such: the parser alone decides.
TEST(GetOcspResponse, ReadsTheHeaderBlockOnly) {
  zmrtest::TestPki pki = zmrtest::makePki(2);
  // This is a real DER response whose length goes into each header below.
  std::string der = zmrtest::makeOcspResponseDer(zmrtest::ocspFor(pki.responder, pki.endUser.get(), pki.ca.get()));
  // For example, a response of 1500 bytes puts "Content-Length: 1500" into the headers.
  std::string length = std::to_string(der.size());
  struct Case {
    const char* name;
    std::string reply;
    int code;
  } cases[] = {
      {"exact", "HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n" + der, 0},
      {"any case, blanks", "HTTP/1.0 200 Fine\r\ncOnTeNt-LeNgTh:\t " + length + " \r\n\r\n" + der, 0},
      {"more bytes than announced", "HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n" + der + "junk", 0},
      {"fewer bytes than announced",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(der.size() + 1) + "\r\n\r\n" + der, 13008},
      {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n" + der, 13008},
      {"status text only", "HTTP/1.1 20 OK 200 OK\r\nContent-Length: " + length + "\r\n\r\n" + der, 13003},
      {"length in the status line", "HTTP/1.1 200 Content-Length: 5\r\n\r\nabcde", 13005},
      {"sign in the length", "HTTP/1.1 200 OK\r\nContent-Length: +" + length + "\r\n\r\n" + der, 13024},
      {"X-Content-Length", "HTTP/1.1 200 OK\r\nX-Content-Length: " + length + "\r\n\r\n" + der, 13005},
      {"empty", "", 13003},
  };
  // The cases show the following rules. The header name matches in any case, and tabs and blanks
  // around the value are allowed. Bytes past the announced length are dropped. Too few bytes, or a
  // length that overflows, give 13008. The status must be a three-digit code, so "20" gives 13003.
  // Content-Length counts only as its own header line, giving 13005 otherwise. A leading '+' gives
  // 13024.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zmr::OcspAnswer answer;
    EXPECT_EQ(c.code, zmr::getocspresponse(c.reply, answer));
    // The basic response is parsed only on success and stays null on every error.
    EXPECT_EQ(c.code == 0, answer.basic != nullptr);
    if (c.code == 0) {
      // fullder is cut to the announced length, so the trailing "junk" is not part of it.
      EXPECT_EQ(der, answer.fullder);
    }
    takeError();
  }
}

}  // namespace
