// The operations by number, for callers that do not hold their session
// yet: each takes the number's state as the operation's own entry did, so
// a closed number gives 2009 before anything else happens.
#include "misc/status.h"
#include "services/items/itemsops.h"
#include "store/sessionstore.h"

namespace zmr {
namespace {

template <typename F>
int held(int session, F&& operation) {
  SessionRef s;
  if (int rc = usesession(session, s); rc != kOk) return rc;
  return operation(*s);
}

}  // namespace

// going: until every caller holds its session
int setinfoitem(int session, std::string_view key, std::string_view value) {
  return held(session, [&](const Session& s) { return setinfoitem(s, key, value); });
}

// going: until every caller holds its session
int getinfoitem(int session, std::string_view key, std::string& out) {
  out.clear();
  return held(session, [&](const Session& s) { return getinfoitem(s, key, out); });
}

// going: until every caller holds its session
int removeinfoitems(int session) {
  return held(session, [](const Session& s) { return removeinfoitems(s); });
}

// going: until every caller holds its session
int adddocument(int session, std::string_view content, std::string_view second, int type,
                std::string_view description) {
  return held(session, [&](const Session& s) { return adddocument(s, content, second, type, description); });
}

// going: until every caller holds its session
int hashdata(int session, std::string& out, std::string_view algorithm, std::string_view data) {
  out.clear();
  return held(session, [&](const Session& s) { return hashdata(s, out, algorithm, data); });
}

// going: until every caller holds its session
int hashbytes(int session, std::string& out, std::string_view algorithm, const unsigned char* data, size_t length) {
  out.clear();
  return held(session, [&](const Session& s) { return hashbytes(s, out, algorithm, data, length); });
}

// going: until every caller holds its session
int hashbytes(int session, std::vector<unsigned char>& out, std::string_view algorithm, const unsigned char* data,
              size_t length) {
  out.clear();
  return held(session, [&](const Session& s) { return hashbytes(s, out, algorithm, data, length); });
}

// going: until every caller holds its session
int hashdatapair(int session, std::string& sha1, std::string& sha256, std::string_view data, bool* secondfailed) {
  sha1.clear();
  sha256.clear();
  if (secondfailed != nullptr) *secondfailed = false;
  return held(session, [&](const Session& s) { return hashdatapair(s, sha1, sha256, data, secondfailed); });
}

// going: until every caller holds its session
int hashbytespair(int session, std::string& sha1, std::string& sha256, const unsigned char* data, size_t length,
                  bool* secondfailed) {
  sha1.clear();
  sha256.clear();
  if (secondfailed != nullptr) *secondfailed = false;
  return held(session, [&](const Session& s) { return hashbytespair(s, sha1, sha256, data, length, secondfailed); });
}

// going: until every caller holds its session
int getrandom(int session, SecretString& out, uint64_t count) {
  out.wipe();
  return held(session, [&](const Session& s) { return getrandom(s, out, count); });
}

// going: until every caller holds its session
int base64decode(int session, std::string_view text, std::vector<unsigned char>& out) {
  out.clear();
  return held(session, [&](const Session& s) { return base64decode(s, text, out); });
}

// going: until every caller holds its session
int removecrlf(int session, std::string_view text, std::string& out) {
  out.clear();
  return held(session, [&](const Session& s) { return removecrlf(s, text, out); });
}

// going: until every caller holds its session
int latin1toutf8(int session, std::string_view text, std::string& out) {
  out.clear();
  return held(session, [&](const Session& s) { return latin1toutf8(s, text, out); });
}

// going: until every caller holds its session
int utf8tolatin1(int session, std::string_view text, std::string& out) {
  out.clear();
  return held(session, [&](const Session& s) { return utf8tolatin1(s, text, out); });
}

}  // namespace zmr
