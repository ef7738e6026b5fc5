/*
 * Tests the properties loader: each case writes text to a file, loads it into a fresh Session with
 * loadproperties, and checks the result code and the values getproperty returns. Other tests check
 * the TLS contexts and the X509 trust store built from the configured truststore directory. Two
 * test PKIs are built once per suite, and each test gets a new temporary directory whose trust
 * subdirectory holds pki's CA certificates. TLS contexts are checked by real handshakes over
 * in-memory BIO pairs. The trust store is checked against a plain OpenSSL store loaded from the
 * same directory.
 */
#include "store/loaders/configuration.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "support/keyfiles.h"
#include "misc/status.h"
#include "support/pki.h"
#include "store/sessionstore.h"
#include "support/tempdir.h"
#include "support/wipewatch.h"

namespace zmr {
namespace {

using zmrtest::Properties;

struct Configuration : ::testing::Test {
  // Both PKIs are built once and shared by every test. pki's CAs go into each test's trust
  // directory and other's never do, so other's certificates are the ones that must be refused.
  static void SetUpTestSuite() {
    pki = new zmrtest::TestPki(zmrtest::makePki(2));
    other = new zmrtest::TestPki(zmrtest::makePki(3));
  }
  static void TearDownTestSuite() {
    delete pki;
    delete other;
  }
  // Each test gets its own directory, so files written by earlier tests are never seen. trust gets
  // mode 0755 because a later test shows that taking away search permission makes the load fail.
  void SetUp() override {
    dir = zmrtest::makeTempDir("configuration");
    trust = dir + "/trust";
    ASSERT_EQ(mkdir(trust.c_str(), 0755), 0);
    ASSERT_TRUE(zmrtest::writeTrustStore(trust, pki->caCerts()));
  }
  // Loads text as a properties file into a new state.
  int loadText(const std::string& text, std::unique_ptr<Session>& session) {
    // counter gives each load its own file, p0, p1 and so on. The case "truststore a file" points
    // at "@T/../p0.properties", which resolves to the file the first case of the same test wrote.
    std::string path = dir + "/p" + std::to_string(counter++) + ".properties";
    EXPECT_TRUE(zmrtest::writeFile(path, text));
    return loadFile(path, session);
  }
  int loadFile(const std::string& path, std::unique_ptr<Session>& session) {
    // A new Session is made before every load, so no earlier load leaves properties behind. The
    // five nullptr arguments are webaddress, truststore, grantedpolicies, httpproxyserver and
    // httpproxyport, in the order the Arguments test shows; all are absent, so only the file is
    // read.
    session = std::make_unique<Session>();
    return loadproperties(*session, nullptr, nullptr, nullptr, nullptr, nullptr, path.c_str());
  }
  static std::string property(const Session& session, const char* key) {
    std::string value;
    int rc = getproperty(session, key, value);
    // A failed lookup turns into its code in angle brackets, so it can be compared as text; for
    // example, a missing key gives "<2004>".
    return rc == 0 ? value : "<" + std::to_string(rc) + ">";
  }

  static zmrtest::TestPki* pki;
  static zmrtest::TestPki* other;
  std::string dir, trust;
  int counter = 0;
};
zmrtest::TestPki* Configuration::pki = nullptr;
zmrtest::TestPki* Configuration::other = nullptr;

struct FileCase {
  const char* name;
  std::string text;  // "@T" stands for the trust-store directory
  // The expected load result; expect is checked only when this is 0.
  int code;
  std::map<std::string, std::string> expect;  // lookups on success; "<2004>" for none
};

// Replaces every "@T", both in file text and in expected values. For example, "truststore=@T\n"
// becomes "truststore=" followed by the test's trust path and a line feed.
std::string replaceTrust(std::string text, const std::string& trust) {
  for (size_t at; (at = text.find("@T")) != std::string::npos;) text.replace(at, 2, trust);
  return text;
}

// Gives count lines in all: the truststore line plus key1 to key(count-1). lines(50) ends with
// key49=value49, and lines(51) is one line over, which gives 2003.
std::string lines(int count) {
  std::string text = "truststore=@T\n";
  for (int i = 1; i < count; ++i) text += "key" + std::to_string(i) + "=value" + std::to_string(i) + "\n";
  return text;
}

TEST_F(Configuration, PropertiesFiles) {
  // 1023 characters is the longest key or value accepted; one more character gives 2005 for a key
  // and 2006 for a value.
  const std::string k1023(1023, 'k'), v1023(1023, 'v');
  // Rules these cases fix: a line loses one trailing LF and at most one CR before it. It splits at
  // the first '='. Blanks are kept, so "name " is the key. Keys match in any case, and of two
  // equal keys the first wins. Blank lines, comment lines and lines with NUL give 2002. A missing
  // truststore gives 2004. A truststore that is not a searchable directory gives 2026. A long line
  // with its '=' past the key limit counts as a key too long.
  const std::vector<FileCase> cases = {
      {"line ends cut", "webaddress=host,ip\r\ntruststore=@T\n", 0, {{"webaddress", "host,ip"}, {"truststore", "@T"}}},
      {"last line without line feed", "truststore=@T\nname=value", 0, {{"name", "value"}}},
      {"only one CR is cut", "truststore=@T\nname=v\r\r\n", 0, {{"name", "v\r"}}},
      {"split at the first =", "truststore=@T\nname=a=b\n", 0, {{"name", "a=b"}}},
      {"blanks around = stay", "truststore=@T\nname = value\n", 0, {{"name ", " value"}, {"name", "<2004>"}}},
      {"first of two wins", "truststore=@T\nname=first\nNAME=second\n", 0, {{"name", "first"}}},
      {"keys in any case", "TrustStore=@T\n", 0, {{"truststore", "@T"}, {"TRUSTSTORE", "@T"}}},
      {"empty value", "truststore=@T\nname=\n", 0, {{"name", ""}}},
      {"50 lines", lines(50), 0, {{"key49", "value49"}}},
      {"full key and value on a CR LF line",
       "truststore=@T\r\n" + k1023 + "=" + v1023 + "\r\n",
       0,
       {{k1023.c_str(), v1023}}},
      {"full key and value on a last line", "truststore=@T\n" + k1023 + "=" + v1023, 0, {{k1023.c_str(), v1023}}},
      {"blank line", "truststore=@T\n\nname=value\n", 2002, {}},
      {"comment line", "# settings\ntruststore=@T\n", 2002, {}},
      {"NUL in a line", std::string("truststore=@T\nna\0me=value\n", 27), 2002, {}},
      {"51 lines", lines(51), 2003, {}},
      {"no truststore", "webaddress=host,ip\n", 2004, {}},
      {"empty file", "", 2004, {}},
      {"key too long", "truststore=@T\n" + k1023 + "k=v\n", 2005, {}},
      {"value too long", "truststore=@T\nk=" + v1023 + "v\n", 2006, {}},
      {"line beyond the buffer", "truststore=@T\nk=" + std::string(3000, 'v') + "\n", 2006, {}},
      {"line beyond the buffer without =", "truststore=@T\n" + std::string(3000, 'k') + "\n", 2005, {}},
      {"line beyond the buffer, = late", "truststore=@T\n" + std::string(1500, 'k') + "=" + v1023 + "\n", 2005, {}},
      {"truststore missing", "truststore=@T/none\n", 2026, {}},
      {"truststore empty", "truststore=\n", 2026, {}},
      {"truststore a file", "truststore=@T/../p0.properties\n", 2026, {}},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Session> session;
    ASSERT_EQ(loadText(replaceTrust(c.text, trust), session), c.code);
    // A failed load has no lookups to check; expect is empty for those cases anyway.
    if (c.code != 0) continue;
    // Expected values also go through replaceTrust, so "@T" compares equal to the stored
    // truststore path.
    for (const auto& [key, value] : c.expect)
      EXPECT_EQ(property(*session, key.c_str()), replaceTrust(value, trust)) << key;
  }
}

TEST_F(Configuration, SearchPermissionOnTheTrustStoreIsRequired) {
  // Root is not refused by directory permissions, so the case cannot fail for it.
  if (geteuid() == 0) GTEST_SKIP() << "root searches every directory";
  // Mode 0600 keeps read permission but drops the execute bit, so the directory can be listed but
  // not entered; the loader must still report 2026.
  ASSERT_EQ(chmod(trust.c_str(), 0600), 0);
  std::unique_ptr<Session> session;
  EXPECT_EQ(loadText("truststore=" + trust + "\n", session), 2026);
  // Gives back the mode SetUp set; it is not checked because the test's expectation has already
  // run.
  chmod(trust.c_str(), 0755);
}

// Proxy credentials are property values: whatever held them, short ones
// inside the table's own block and long ones in blocks of their own, is
// wiped when a value is replaced and when the session is freed.
TEST_F(Configuration, CredentialsAreWipedWhenReplacedAndWhenTheSessionIsFreed) {
  const std::string shortcred = "u:pw", longcred = "merchant-user:" + std::string(80, 'p');
  std::unique_ptr<Session> session;
  ASSERT_EQ(loadText("truststore=" + trust + "\nhttpproxycredentials=" + shortcred +
                         "\nvahttpproxycredentials=" + longcred + "\nsdmhttpproxycredentials=" + longcred + "\n",
                     session),
            0);
  // The truststore line is entry 0, and the three credentials follow in file order as entries 1, 2
  // and 3.
  auto& properties = session->properties;
  ASSERT_EQ(properties.size(), 4u);
  auto where = [&](size_t i) {
    // Records where each value's characters live and how many there are before anything changes,
    // because after replacement or freeing the strings can no longer be asked.
    return std::pair(zmrtest::WipeWatch::address(properties[i].second.data()), properties[i].second.size());
  };
  // Entry 3, the sdm credentials, is the one insertproperty replaces next.
  auto shortvalue = where(1), longvalue = where(2), replaced = where(3);
  ASSERT_EQ(std::string_view(properties[1].second), shortcred);
  ASSERT_EQ(std::string_view(properties[2].second), longcred);

  // The watch starts after the addresses are taken and before the two events whose wiping is
  // checked.
  zmrtest::WipeWatch watch;
  ASSERT_EQ(insertproperty(*session, nullptr, "sdmhttpproxycredentials", "other", 6), 0);
  EXPECT_TRUE(watch.wiped(replaced.first, replaced.second));
  session.reset();
  EXPECT_TRUE(watch.wiped(shortvalue.first, shortvalue.second));
  EXPECT_TRUE(watch.wiped(longvalue.first, longvalue.second));
  EXPECT_TRUE(watch.allzero());
}

TEST_F(Configuration, UnreadableFile) {
  std::unique_ptr<Session> session;
  // A missing file gives 2001.
  EXPECT_EQ(loadFile(dir + "/absent.properties", session), 2001);
  // A directory opens for reading but refuses every read.
  EXPECT_EQ(loadFile(trust, session), 2001);
}

TEST_F(Configuration, Arguments) {
  Session s;
  // Arguments come in the order webaddress, truststore, grantedpolicies, httpproxyserver,
  // httpproxyport; the path is null, so no file is read.
  ASSERT_EQ(loadproperties(s, "host,ip", trust.c_str(), "ALL", "proxy", "8080", nullptr), 0);
  std::vector<std::pair<std::string, std::string>> want = {{"webaddress", "host,ip"},
                                                           {"truststore", trust},
                                                           {"grantedpolicies", "ALL"},
                                                           {"httpproxyserver", "proxy"},
                                                           {"httpproxyport", "8080"}};
  // The whole vector is compared, so this also checks that arguments are stored in this fixed
  // order.
  EXPECT_EQ(decltype(want)(s.properties.begin(), s.properties.end()), want);

  // Absent arguments are skipped; the truststore is still required.
  Session t;
  // A null argument stores nothing, so httpproxyserver gives 2004. An empty string is stored, so
  // httpproxyport reads back as "".
  ASSERT_EQ(loadproperties(t, "host,ip", trust.c_str(), nullptr, nullptr, "", nullptr), 0);
  EXPECT_EQ(property(t, "httpproxyserver"), "<2004>");
  EXPECT_EQ(property(t, "httpproxyport"), "");
  Session u, v;
  // A missing truststore gives 2004, even when other arguments are present.
  EXPECT_EQ(loadproperties(u, "host,ip", nullptr, "ALL", nullptr, nullptr, nullptr), 2004);
  std::string tooLong(1024, 'v');
  // A 1024-character argument is one over the value limit and gives 2006, as in a file.
  EXPECT_EQ(loadproperties(v, tooLong.c_str(), trust.c_str(), nullptr, nullptr, nullptr, nullptr), 2006);
}

TEST_F(Configuration, WithoutPathOrWebaddressNothingIsConfigured) {
  Session session;
  // The load succeeds, yet nothing is configured: there is no VA context (2027), no trust store
  // (2026), and the truststore argument is not even kept as a property.
  ASSERT_EQ(loadproperties(session, nullptr, trust.c_str(), "ALL", nullptr, nullptr, nullptr), 0);
  SSL_CTX* ctx;
  EXPECT_EQ(getvasslcontext(session, &ctx), 2027);
  X509_STORE* store;
  EXPECT_EQ(gettruststore(session, &store), 2026);
  EXPECT_EQ(property(session, "truststore"), "<2004>");
}

TEST_F(Configuration, InsertAndLookupArguments) {
  Session session;
  // The key and value can come as one "key=value" text or as separate key and value.
  EXPECT_EQ(insertproperty(session, "a=1", nullptr, nullptr, 0), 0);
  EXPECT_EQ(insertproperty(session, nullptr, "b", "2\n", 2), 0);
  // The second "a" replaces the first; the lookup with "A" further down shows that keys match in
  // any case.
  EXPECT_EQ(insertproperty(session, "a=replaced", nullptr, nullptr, 0), 0);
  EXPECT_EQ(insertproperty(session, "c=3", nullptr, nullptr, 100), 2003);
  EXPECT_EQ(insertproperty(session, "c=3", nullptr, nullptr, 6), kBadArgument);
  EXPECT_EQ(insertproperty(session, "no equals", nullptr, nullptr, 4), 2002);
  EXPECT_EQ(property(session, "A"), "replaced");
  // The value was given as "2\n", but it reads back without the line feed.
  EXPECT_EQ(property(session, "b"), "2");
  std::string out;
  // A null key gives 27001.
  EXPECT_EQ(getproperty(session, nullptr, out), 27001);
}

// Runs a TLS handshake between a client of ctx and a server over a BIO pair.
bool handshake(SSL_CTX* client, SSL_CTX* server) {
  // SslPtr owns each SSL. SSL_set_bio hands each end of the BIO pair to its SSL, so both ends are
  // freed with them.
  SslPtr c(SSL_new(client)), s(SSL_new(server));
  BIO *cb = nullptr, *sb = nullptr;
  if (!c || !s || BIO_new_bio_pair(&cb, 0, &sb, 0) != 1) return false;
  SSL_set_bio(c.get(), cb, cb);
  SSL_set_bio(s.get(), sb, sb);
  SSL_set_connect_state(c.get());
  SSL_set_accept_state(s.get());
  // The two sides take turns, each moving the handshake as far as the in-memory pair allows. The
  // 50-round bound ends a stalled handshake with false instead of looping forever.
  for (int round = 0; round < 50; ++round) {
    int rc = SSL_do_handshake(c.get());
    int rs = SSL_do_handshake(s.get());
    if (rc == 1 && rs == 1) return true;
    for (auto [ssl, r] : {std::pair{c.get(), rc}, std::pair{s.get(), rs}}) {
      int e = SSL_get_error(ssl, r);
      // Any error other than wanting more I/O, such as a failed certificate check, ends the
      // handshake as failed.
      if (r != 1 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
    }
  }
  return false;
}

SslCtxPtr serverContext(const zmrtest::TestCert& cert, int maxVersion, const char* ciphers) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  EXPECT_TRUE(ctx);
  EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), cert.get()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), cert.key.get()), 1);
  // A maxVersion of 0 leaves no upper limit, so the "trusted" server may offer TLS 1.3 and the
  // client's own TLS 1.2 limit decides the version.
  SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
  // The minimum is raised too, so a TLS 1.3 server refuses TLS 1.2 entirely.
  if (maxVersion == TLS1_3_VERSION) SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  // A null list keeps the default TLS 1.2 cipher suites.
  if (ciphers != nullptr) {
    EXPECT_EQ(SSL_CTX_set_cipher_list(ctx.get(), ciphers), 1);
  }
  return ctx;
}

TEST_F(Configuration, TlsContextsTalkTls12ToTrustedServersOnly) {
  std::unique_ptr<Session> session;
  ASSERT_EQ(loadText("webaddress=host,ip\ntruststore=" + trust + "\n", session), 0);
  // Each of the five getters must give a context pinned to TLS 1.2 only, with peer verification,
  // depth 10 and the ignore-unexpected-EOF option.
  int (*getters[])(const Session&, SSL_CTX**) = {getmgmfesslcontext, getvasslcontext, gettagserversslcontext,
                                                 getservicessslcontext, getsdmsslcontext};
  std::vector<SSL_CTX*> contexts;
  for (auto get : getters) {
    SSL_CTX* ctx = nullptr;
    ASSERT_EQ(get(*session, &ctx), 0);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER);
    EXPECT_EQ(SSL_CTX_get_verify_depth(ctx), 10);
    EXPECT_NE(SSL_CTX_get_options(ctx) & SSL_OP_IGNORE_UNEXPECTED_EOF, 0u);
    // No two getters may hand out the same context.
    for (SSL_CTX* seen : contexts) EXPECT_NE(seen, ctx);
    contexts.push_back(ctx);
  }

  struct Server {
    const char* name;
    const zmrtest::TestCert* cert;
    int maxVersion;
    const char* ciphers;
    bool connects;
  };
  // The contexts must refuse a server whose certificate chains to other's roots, a TLS 1.3-only
  // server, and one offering only SHA-1 MAC suites; they must accept an ECDHE AES-GCM suite.
  const Server servers[] = {
      {"trusted", &pki->server, 0, nullptr, true},
      {"trusted, ECDHE AES-GCM", &pki->server, TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384", true},
      {"untrusted root", &other->server, TLS1_2_VERSION, nullptr, false},
      {"TLS 1.3 only", &pki->server, TLS1_3_VERSION, nullptr, false},
      {"SHA-1 MAC only", &pki->server, TLS1_2_VERSION, "AES128-SHA:AES256-SHA", false},
  };
  for (const Server& srv : servers) {
    SCOPED_TRACE(srv.name);
    SslCtxPtr server = serverContext(*srv.cert, srv.maxVersion, srv.ciphers);
    // Every context is tried against every server.
    for (SSL_CTX* ctx : contexts) EXPECT_EQ(handshake(ctx, server.get()), srv.connects);
  }
}

TEST_F(Configuration, TrustStoreVerifiesUnderTheConfiguredRoots) {
  std::unique_ptr<Session> session;
  ASSERT_EQ(loadText("truststore=" + trust + "\n", session), 0);
  X509_STORE* store = nullptr;
  ASSERT_EQ(gettruststore(*session, &store), 0);
  // pki's end-user certificate must verify under the configured roots; other's must not.
  for (auto [cert, ok] : {std::pair{pki->endUser.get(), true}, std::pair{other->endUser.get(), false}}) {
    X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), store, cert, nullptr), 1);
    EXPECT_EQ(X509_verify_cert(ctx.get()) == 1, ok);
  }
}

// Builds the name the OpenSSL hash-directory lookup searches: "/", eight hex digits of the
// subject-name hash, ".", then suffix. Suffix 1 is the second file for the same hash.
std::string hashName(const X509* cert, int suffix) {
  char name[32];
  std::snprintf(name, sizeof name, "/%08lx.%d",
                X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, nullptr), suffix);
  return name;
}

// With aux set, the trust settings are written as well, so a reject setting survives the round
// trip. Any failed write gives "".
std::string pemOf(const std::vector<const X509*>& certs, bool aux = false) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  for (const X509* c : certs) {
    if ((aux ? PEM_write_bio_X509_AUX(bio.get(), c) : PEM_write_bio_X509(bio.get(), c)) != 1) return "";
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The data points into the BIO's memory, so it is copied before bio is freed.
  return std::string(data, static_cast<size_t>(n));
}

// What a verification against store gives: result, error and its depth.
std::tuple<int, int, int> verifyIn(X509_STORE* store, X509* cert) {
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  // -2 marks a context that could not be set up; X509_verify_cert never returns it.
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, cert, nullptr) != 1) return {-2, 0, 0};
  int rc = X509_verify_cert(ctx.get());
  // Result, error and depth are returned together, so one comparison covers all three.
  return {rc, X509_STORE_CTX_get_error(ctx.get()), X509_STORE_CTX_get_error_depth(ctx.get())};
}

// The session's store holds the hash directory's certificates from the
// opening on, and verifies in every layout as a store on the bare
// directory lookup does, in the same order of calls (whose lookups the
// bare store remembers): broken and missing files, gaps, certificates of
// another hash in a file, trust settings, a file put there after opening.
TEST_F(Configuration, TrustStoreVerifiesAsTheDirectoryLookupDoes) {
  const X509* root = pki->root.get();
  const X509* ca = pki->ca.get();
  // The renewed CA has the same subject as ca (asserted below) but a new key, and is issued by the
  // root. user2 is issued by it, so user2 verifies only if ca2 is found.
  zmrtest::CertSpec renewed = zmrtest::issuingCaSpec();
  renewed.keyIndex = 70;
  const zmrtest::TestCert ca2 = zmrtest::makeCert(renewed, &pki->root);
  ASSERT_EQ(X509_NAME_cmp(X509_get_subject_name(ca2.get()), X509_get_subject_name(ca)), 0);
  zmrtest::CertSpec user = zmrtest::endUserSpec();
  user.keyIndex = 71;
  const zmrtest::TestCert user2 = zmrtest::makeCert(user, &ca2);
  // A copy of the root that rejects anyExtendedKeyUsage, written with its trust settings in the
  // "root rejected" layout.
  zmr::X509Ptr rejected(X509_dup(root));
  ASSERT_TRUE(rejected && X509_add1_reject_object(rejected.get(), OBJ_nid2obj(NID_anyExtendedKeyUsage)) == 1);
  // PEM armour around a body that does not parse as a certificate.
  const std::string garbage = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";

  using Files = std::vector<std::pair<std::string, std::string>>;  // name (from the directory), content
  struct Layout {
    const char* name;
    Files files;
    size_t preloaded;  // certificates in the store right after opening
    Files later = {};  // written after opening
  };
  // The preloaded counts record what the session's store holds after opening. A broken or empty CA
  // file leaves only the root (1). A broken ".1" file also drops the good ".0" beside it. A gap at
  // ".0" hides the ".1" file. A root file that also holds the CA gives 0.
  const Layout layouts[] = {
      {"root and CA", {{hashName(root, 0), pemOf({root})}, {hashName(ca, 0), pemOf({ca})}}, 2},
      {"renewed CA after the first",
       {{hashName(root, 0), pemOf({root})}, {hashName(ca, 0), pemOf({ca})}, {hashName(ca, 1), pemOf({ca2.get()})}},
       3},
      {"both CAs in one file", {{hashName(root, 0), pemOf({root})}, {hashName(ca, 0), pemOf({ca, ca2.get()})}}, 3},
      {"CA file broken", {{hashName(root, 0), pemOf({root})}, {hashName(ca, 0), garbage}}, 1},
      {"CA file empty", {{hashName(root, 0), pemOf({root})}, {hashName(ca, 0), ""}}, 1},
      {"CA after a broken file",
       {{hashName(root, 0), pemOf({root})}, {hashName(ca, 0), garbage}, {hashName(ca, 1), pemOf({ca})}},
       1},
      {"renewed CA in a broken file",
       {{hashName(root, 0), pemOf({root})},
        {hashName(ca, 0), pemOf({ca})},
        {hashName(ca, 1), pemOf({ca2.get()}) + garbage}},
       1},
      {"CA after a gap", {{hashName(root, 0), pemOf({root})}, {hashName(ca, 1), pemOf({ca})}}, 1},
      {"CA under the root's hash", {{hashName(root, 0), pemOf({root, ca})}}, 0},
      {"CA under another name", {{hashName(root, 0), pemOf({root})}, {"/ca.pem", pemOf({ca})}}, 1},
      {"root rejected by its trust settings",
       {{hashName(root, 0), pemOf({rejected.get()}, true)}, {hashName(ca, 0), pemOf({ca})}},
       2},
      {"CA put there after opening", {{hashName(root, 0), pemOf({root})}}, 1, {{hashName(ca, 0), pemOf({ca})}}},
  };
  // Order matters because the plain store remembers its lookups. endUser and user2 are each
  // checked twice to see results after earlier lookups, and other's end user never verifies.
  X509* const checked[] = {pki->endUser.get(), user2.get(),          pki->ca.get(),
                           pki->endUser.get(), other->endUser.get(), user2.get()};
  int n = 0;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    // Each layout gets its own directory.
    const std::string store = dir + "/layout" + std::to_string(n++);
    ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
    for (const auto& [name, content] : layout.files) ASSERT_TRUE(zmrtest::writeFile(store + name, content));
    std::unique_ptr<Session> session;
    ASSERT_EQ(loadText("webaddress=host,ip\ntruststore=" + store + "\n", session), 0);
    X509StorePtr bare(X509_STORE_new());
    // The plain store uses the hash-directory lookup, which reads files when a verification needs
    // them, not when the store is opened.
    ASSERT_TRUE(bare && X509_STORE_load_path(bare.get(), store.c_str()) == 1);
    X509_STORE* trust = nullptr;
    ASSERT_EQ(gettruststore(*session, &trust), 0);
    // The session's trust store and the VA TLS context's store must both hold the preloaded
    // certificates.
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(trust)), static_cast<int>(layout.preloaded));
    SSL_CTX* tls = nullptr;
    ASSERT_EQ(getvasslcontext(*session, &tls), 0);
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(tls))),
              static_cast<int>(layout.preloaded));
    // Files are written after both stores are open; the session must then verify as the plain
    // store, which finds them on lookup.
    for (const auto& [name, content] : layout.later) ASSERT_TRUE(zmrtest::writeFile(store + name, content));
    int i = 0;
    for (X509* cert : checked) {
      SCOPED_TRACE("verification " + std::to_string(i++));
      // Result, error and depth must all match for each checked certificate, in the same order of
      // calls.
      EXPECT_EQ(verifyIn(trust, cert), verifyIn(bare.get(), cert));
    }
  }
}

}  // namespace
}  // namespace zmr
