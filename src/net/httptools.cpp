/*
 * Builds two fixed HTTP/1.0 requests and reads the server and port back out of a GET request's
 * Host line. The POST puts the OCSP headers ahead of the body bytes. The GET is assembled in a
 * local SecretString and swapped into the caller's only after every size and byte check has
 * passed, so the caller never gets a partly built request. Both Host readers go through hostline
 * and share its idea of where the line starts and ends. Each failure goes through fail with the
 * Where of the function that failed.
 */
#include "net/httptools.h"

#include "misc/status.h"
#include "net/netio.h"
#include "store/threadstore.h"

namespace zmr {
namespace {

// Limit for the server name, the path and the port text; the checks use >, so 999 bytes pass and
// 1000 fail.
inline constexpr size_t kMaxName = 999;

constexpr Where kAtPost{"httptools_getvahttppostrequestheader: ", true};
constexpr Where kAtGet{"httptools_gettaghttpgetrequestheader: ", true};
constexpr Where kAtServer{"httptools_getserverfromgetrequestheader: ", true};
constexpr Where kAtPort{"httptools_getportfromgetrequestheader: ", true};

// The Host line's text after "Host: " up to (not including) its line feed,
// and whether a line feed ends it.
bool hostline(std::string_view request, std::string_view& line, bool& terminated) {
  // The first "Host: " anywhere in the request counts, not only at a line start, matched with case
  // and with exactly one space.
  size_t at = request.find("Host: ");
  if (at == std::string_view::npos) return false;
  std::string_view rest = request.substr(at + 6);
  // The line stops before the LF but keeps any CR: "Host: h:443\r\n" gives "h:443\r". With no LF,
  // substr takes everything to the end.
  size_t lf = rest.find('\n');
  terminated = lf != std::string_view::npos;
  line = rest.substr(0, lf);
  return true;
}

}  // namespace

int getvahttppostrequestheader(std::string_view body, std::string& request) {
  request.clear();
  std::string text =
      "POST / HTTP/1.0\r\nContent-Type: application/ocsp-request\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\nCache-Control: no-cache\r\n\r\n";
  // The finished request, headers plus body, may be at most kRequestBuffer bytes; on failure
  // request stays empty.
  if (text.size() + body.size() > kRequestBuffer) return fail(kTruncated, kAtPost, "Truncation occured");
  request = std::move(text);
  request.append(body);
  return kOk;
}

int gettaghttpgetrequestheader(std::string_view url, SecretString& request, int proxy, std::string_view credentials) {
  request.wipe();
  // URLs of 9001 bytes or more fail before any parsing.
  if (url.size() >= 9001)
    return fail(kHeaderRequestSize, kAtGet,
                "The dynamically built http request is too large to fit in internal buffer");
  // A URL or credentials with line breaks would smuggle headers in.
  if (hasunsafebyte(url) || hasunsafebyte(credentials))
    return fail(kHeaderUrl, kAtGet, "The requested url is not valid");
  size_t slashes = url.find("//");
  size_t slash = slashes == std::string_view::npos ? slashes : url.find('/', slashes + 2);
  if (slash == std::string_view::npos) return fail(kHeaderUrl, kAtGet, "The requested url is not valid");
  std::string_view server = url.substr(slashes + 2, slash - slashes - 2);
  std::string_view path = url.substr(slash);
  if (server.size() > kMaxName)
    return fail(kHeaderServerSize, kAtGet, "The requested servername is to large for internal buffers");
  if (path.size() > kMaxName)
    return fail(kHeaderParamSize, kAtGet, "The requested GET parameter is too large for internal buffers");
  SecretString built;
  WipedString& text = built.value;
  // With a proxy the whole URL goes on the request line, otherwise only the path.
  text.append("GET ").append(proxy != 0 ? url : path).append(" HTTP/1.0");
  if (proxy != 0 && !credentials.empty()) text.append("\r\nProxy-Authorization: Basic ").append(credentials);
  text.append("\r\nHost: ").append(server);
  // Any colon counts as a port already given; a bare "h" goes out as "h:80".
  if (server.find(':') == std::string_view::npos) text.append(":80");
  text.append("\r\nPragma: no-cache\r\nAccept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n\r\n");
  // Here the limit is strictly below kRequestBuffer. On failure the text stays in built and
  // request stays wiped.
  if (text.size() >= kRequestBuffer) return fail(kTruncated, kAtGet, "Truncation occured");
  // After the swap, built holds the caller's old, already wiped content.
  std::swap(request.value, text);
  return kOk;
}

int getserverfromgetrequestheader(std::string_view request, std::string& server) {
  server.clear();
  std::string_view line;
  bool terminated = false;
  if (!hostline(request, line, terminated))
    return fail(kHeaderUrl, kAtServer, "Did not find host entry in http GET header");
  // Only the Host line itself is searched for the port separator.
  size_t colon = line.find(':');
  // A colon ends the name without needing a line feed, so "Host: h:80" at the very end still gives
  // "h". Without a colon the name runs to the LF, and an end of request is refused.
  if (colon == std::string_view::npos && !terminated)
    return fail(kHeaderUrl, kAtServer, "The host entry in the http GET header lacks end of line");
  // With a CR LF line end and no port, the CR stays in the name: "h\r".
  std::string_view name = line.substr(0, colon);
  if (name.size() > kMaxName)
    return fail(kHeaderServerSize, kAtServer, "The servername is too large to fit in internal buffers");
  server = std::string(name);
  return kOk;
}

int getportfromgetrequestheader(std::string_view request, std::string& port) {
  port.clear();
  std::string_view line;
  bool terminated = false;
  if (!hostline(request, line, terminated))
    return fail(kHeaderUrl, kAtPort, "Did not find host entry in http GET header");
  size_t colon = line.find(':');
  // The port reader needs both the colon and the line feed.
  if (colon == std::string_view::npos)
    return fail(kHeaderUrl, kAtPort, "Did not find the port in the http GET headers host entry");
  if (!terminated) return fail(kHeaderUrl, kAtPort, "The host entry in the http GET header lacks end of line");
  // Everything after the first colon, CR included: "h:443\r" gives "443\r".
  std::string_view text = line.substr(colon + 1);
  if (text.size() > kMaxName)
    return fail(kHeaderServerSize, kAtPort, "The host entrys portnumber is too large to fit in internal buffers");
  port = std::string(text);
  return kOk;
}

}  // namespace zmr
