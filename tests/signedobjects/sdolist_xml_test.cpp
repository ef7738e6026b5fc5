// The older SDO list: constructors, release, the XML writer against a
// document written out by hand, round trips through the reader (xmllint
// judging every output), and what the reader accepts and refuses.
#include <gtest/gtest.h>

#include <functional>

#include "signedobjects/sdolist/sdolist.h"
#include "store/sessionstore.h"
#include "store/threadstore.h"
#include "support/recenterror.h"
#include "support/sdolisttrees.h"
#include "support/storesession.h"
#include "support/tempdir.h"
#include "support/verifiers.h"

namespace zmr {
namespace {

using zmrtest::bytesOf;
using zmrtest::dumpSdoList;
using zmrtest::peekRecentError;
using zmrtest::sampleSdoList;
using zmrtest::writeSdoList;

// Prologue and root start tag that every handwritten document here begins with. GoldenDocument
// compares whole strings, so the writer must produce exactly these bytes, attributes and spacing
// included.
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SDOList xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xsi:noNamespaceSchemaLocation=\"Zelmor_SDO_099.xsd\">";
// Closes the root element opened by kHead; sdo() and the tests always use the two together.
const std::string kTail = "</SDOList>";

// The data part as the writer emits it for sampleSdoList(), with no whitespace between elements.
// GoldenDocument also expects sdodataparttosignable to return this same text alone, so the signed
// bytes equal the slice inside the full document. The first signature element has no DateTime; the
// second has one plus a timestamp authority whose ampersand is written as &amp;.
const std::string kSampleDataPart =
    "<SDODataPart><Policy>2.999.10.1.16.4.1</Policy><HashedData>MDEyMzQ1Njc4OWFiY2RlZmdoaWo=</HashedData>"
    "<DataType>text/plain</DataType><SignatureList><SignatureElement><SignatureDataAndDateTime>VVNFUg=="
    "</SignatureDataAndDateTime><OCSPResponse>T0NTUC1V</OCSPResponse></SignatureElement><SignatureElement>"
    "<DateTime>2026-12-10T20:15:00</DateTime><SignatureDataAndDateTime>TUVSQw==</SignatureDataAndDateTime>"
    "<OCSPResponse>T0NTUC1N</OCSPResponse><SignatureTimestampAuthority>tsa &amp; co</SignatureTimestampAuthority>"
    "</SignatureElement></SignatureList></SDODataPart>";

// Expected whole document for the sample tree, in the order the writer uses: version, data part,
// SDOSignature, Metadata, LocationURL, StoredData. The escapes show which characters the writer
// turns into references: <, >, & and apostrophe in element text, and the quote in a pair value.
const std::string kSample =
    kHead + "<SDO><Zelmor_SDOVersion>1.0</Zelmor_SDOVersion>" + kSampleDataPart +
    "<SDOSignature>U0RP</SDOSignature><Metadata><Keywords>k1 k2</Keywords><Description>Contract &lt;1&gt; &amp; "
    "&apos;terms&apos;</Description><MetaAttributeList><NameValuePair><Name>MerchantDesc</Name><Value>Order 42"
    "</Value></NameValuePair><NameValuePair><Name>Ref</Name><Value>a&quot;b</Value></NameValuePair>"
    "</MetaAttributeList></Metadata><LocationURL>https://example.test/doc?id=1&amp;v=2</LocationURL>"
    "<StoredData>SGVsbG8sIFNETyBsaXN0IQ==</StoredData></SDO>" +
    kTail;

// Each test gets its own store session and a reference to that session's state; read() and sdofree
// go through the state, not the number.
class SdoList : public ::testing::Test {
 protected:
  // The state is taken after the session number exists, because sessionState looks it up by that
  // number.
  void SetUp() override {
    session = zmrtest::openStoreSession();
    held = zmrtest::sessionState(session);
  }
  // Releases in the reverse order of SetUp: the held reference goes first, then the number is
  // freed.
  void TearDown() override {
    held.reset();
    freesession(session);
  }

  // Swaps in a fresh empty list before each parse and returns the reader's code, 0 when it accepts
  // and 1 when it refuses. The refusal tests then expect tree to be null, so a failed parse has to
  // reset the pointer rather than keep this placeholder.
  int read(const std::string& xml) {
    tree = std::make_unique<sdolist>();  // a failure must clear it
    return xmltosdo(*held, xml, tree);
  }

  // Stays -1 until SetUp opens a session.
  int session = -1;
  SessionRef held;
  std::unique_ptr<sdolist> tree;
};

// Each constructor must copy its text arguments, keep embedded NUL bytes, and fill its own
// defaults. Those defaults are the policy in the data part and the version "1.0" in the SDO; every
// optional part stays absent until set.
TEST(SdoListRecords, ConstructorsCopyAndSetTheirDefaults) {
  // The OCSP string is built with an explicit length of 3, so the NUL in the middle is part of it.
  std::string signature = "c2ln", ocsp("O\0C", 3), datetime = "2026-12-10T20:15:00";
  std::unique_ptr<sigelement> element;
  ASSERT_EQ(createsdosignatureelement(signature, ocsp, datetime, element), 0);
  // The caller's buffers are overwritten after the call, so the checks below prove the element
  // holds its own copies.
  signature[0] = ocsp[0] = 'X';
  EXPECT_EQ(element->signature, "c2ln");
  EXPECT_EQ(element->szocspresponse, bytesOf(std::string("O\0C", 3)));
  EXPECT_EQ(element->szdatetime, datetime);
  EXPECT_FALSE(element->timestampauthority);
  EXPECT_FALSE(element->next);

  std::unique_ptr<sigelement> bare;
  // Absent and empty are different inputs: std::nullopt leaves a field absent, while an empty
  // string_view gives a present vector with no bytes.
  ASSERT_EQ(createsdosignatureelement(std::nullopt, std::string_view(), std::nullopt, bare), 0);
  EXPECT_FALSE(bare->signature);
  EXPECT_EQ(bare->szocspresponse, std::vector<unsigned char>());  // present, no bytes
  EXPECT_FALSE(bare->szdatetime);

  std::unique_ptr<sdodatapart> datapart;
  // The two hashed bytes are passed as a sized view, so they arrive unchanged as {1, 2}. The
  // element is moved in and becomes the head of the data part's signature list.
  ASSERT_EQ(createsdodatapart(std::string_view("\x01\x02", 2), "text/plain", std::move(element), datapart), 0);
  EXPECT_EQ(datapart->szpolicy, "2.999.10.1.16.4.1");
  EXPECT_EQ(datapart->szhasheddata, (std::vector<unsigned char>{1, 2}));
  EXPECT_EQ(datapart->szdatatype, "text/plain");
  EXPECT_EQ(datapart->siglist->signature, "c2ln");

  std::unique_ptr<sdoelement> sdo;
  // The SDO takes over the data part; metadata, location, stored data and the next link are all
  // left absent.
  ASSERT_EQ(createsdoelement("U0RP", std::move(datapart), sdo), 0);
  EXPECT_EQ(sdo->szzmr_sdoversion, "1.0");
  EXPECT_EQ(sdo->szsdosignature, "U0RP");
  EXPECT_TRUE(sdo->sdodatapart);
  EXPECT_FALSE(sdo->metadata || sdo->locationurl || sdo->storeddata || sdo->nextsdoelement);

  std::unique_ptr<sdolist> list;
  // Wraps the single SDO as the first record of a new list.
  ASSERT_EQ(createsdofinished(std::move(sdo), list), 0);
  EXPECT_EQ(list->first->szsdosignature, "U0RP");
  // Released by a state held past its number's closing (the leak sanitizer
  // watches).
  SessionRef kept;
  {
    // The StoreSession closes its number at the end of this block. The state copied into kept
    // outlives it, and sdofree has to work through that state alone.
    zmrtest::StoreSession closed;
    kept = closed.ref;
  }
  // release() passes ownership to sdofree, so the unique_ptr does not delete the list a second
  // time.
  EXPECT_EQ(sdofree(*kept, list.release()), 0);
}

// sdofree clears the thread's recent error on entry, so the "old" line is gone afterwards. A null
// list is accepted and also returns 0.
TEST_F(SdoList, ReleaseTakesTheRecentError) {
  setlasterror("old\n");
  EXPECT_EQ(sdofree(*held, sampleSdoList().release()), 0);
  EXPECT_EQ(peekRecentError(), "");
  EXPECT_EQ(sdofree(*held, nullptr), 0);
}

// Three properties are checked on the sample. The writer reproduces kSample byte for byte. The
// signable form equals the data part slice. Reading kSample back gives a tree whose dump, covering
// every field, matches the sample.
TEST_F(SdoList, GoldenDocument) {
  auto sample = sampleSdoList();
  EXPECT_EQ(writeSdoList(*sample), kSample);
  std::string signable;
  ASSERT_EQ(sdodataparttosignable(*sample->first->sdodatapart, signable), 0);
  EXPECT_EQ(signable, kSampleDataPart);
  ASSERT_EQ(read(kSample), 0) << peekRecentError();
  EXPECT_EQ(dumpSdoList(*tree), dumpSdoList(*sample));
  EXPECT_EQ(peekRecentError(), "");
}

// Trees the writer meets: everything optional left out, empty texts, two
// SDOs, bytes with no count, a large stored document.
std::vector<std::pair<std::string, std::unique_ptr<sdolist>>> variants() {
  // Each entry pairs a name for SCOPED_TRACE with the tree to write.
  std::vector<std::pair<std::string, std::unique_ptr<sdolist>>> out;
  out.emplace_back("sample", sampleSdoList());

  // The smallest tree here: one SDO whose data part has only one hashed byte and an empty
  // signature element. Every other optional field is absent, so the writer's handling of absent
  // parts is exercised.
  auto bare = std::make_unique<sdolist>();
  bare->first = std::make_unique<sdoelement>();
  bare->first->sdodatapart = std::make_unique<sdodatapart>();
  bare->first->sdodatapart->szhasheddata = bytesOf("d");
  bare->first->sdodatapart->siglist = std::make_unique<sigelement>();
  out.emplace_back("bare", std::move(bare));

  auto empties = sampleSdoList();
  sdoelement& e = *empties->first;
  // Present but empty strings and byte vectors must read back as present and empty, not as absent.
  e.szzmr_sdoversion = e.szsdosignature = e.locationurl = "";
  e.metadata->keywords = e.metadata->description = e.metadata->attributes->value = "";
  e.sdodatapart->siglist->signature = e.sdodatapart->siglist->next->szdatetime = "";
  e.sdodatapart->siglist->szocspresponse = std::vector<unsigned char>();
  e.storeddata = std::vector<unsigned char>();
  // One pair is kept so that an empty value inside a pair is written and read as well.
  e.metadata->attributes->next.reset();
  out.emplace_back("empty texts and bytes", std::move(empties));

  auto two = sampleSdoList();
  // The second SDO comes from a fresh sample. Its version is changed so that a swapped or dropped
  // record shows up in the dump.
  two->first->nextsdoelement = std::move(sampleSdoList()->first);
  two->first->nextsdoelement->szzmr_sdoversion = "2";
  out.emplace_back("two SDOs", std::move(two));

  // Line ends and tabs, which a reader would change unless written as
  // character references, and characters beyond ASCII.
  auto awkward = sampleSdoList();
  sdoelement& w = *awkward->first;
  // A lone CR and CR LF would both come back as LF after a reader's line-end normalisation unless
  // the writer emits them as character references; the round trip catches that.
  w.metadata->description = "Line 1\r\nLine 2\rLine 3\n\tend";
  w.metadata->keywords = "\r";
  // Two-, three- and four-byte UTF-8 sequences, plus control characters that XML 1.0 still allows
  // in content, so they must pass through unchanged.
  w.metadata->attributes->value = "\xC3\xA6\xC3\xB8 \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\x85\x7F";
  w.sdodatapart->siglist->next->timestampauthority = "tsa\r\n";
  out.emplace_back("line ends, tabs, characters beyond ASCII", std::move(awkward));

  auto large = sampleSdoList();
  std::string document;
  // The char cast keeps i*7 + i/251 modulo 256, so the bytes cycle through every value. For
  // example, i = 251 gives 1757 + 1 = 1758, which is stored as 222.
  for (int i = 0; i < 400000; ++i) document.push_back(static_cast<char>(i * 7 + i / 251));
  large->first->storeddata = bytesOf(document);
  // Both SDOs carry the same 400000 bytes, so a single output holds two long base64 texts.
  large->first->nextsdoelement = std::move(sampleSdoList()->first);
  large->first->nextsdoelement->storeddata = bytesOf(document);
  out.emplace_back("two stored documents of 400 KB", std::move(large));
  return out;
}

// Each variant is written, read back and compared with the flag-true dump form, then saved under
// its own numbered file name. A single xmllint run then checks every saved file at once.
TEST_F(SdoList, RoundTripsAndXmllintAcceptsEveryOutput) {
  std::string dir = zmrtest::makeTempDir("sdolistxmllint");
  std::string files;
  int n = 0;
  for (auto& [name, original] : variants()) {
    SCOPED_TRACE(name);
    std::string xml = writeSdoList(*original);
    ASSERT_EQ(read(xml), 0) << peekRecentError();
    EXPECT_EQ(dumpSdoList(*tree, true), dumpSdoList(*original, true));
    EXPECT_EQ(peekRecentError(), "");
    std::string path = dir + "/doc" + std::to_string(n++) + ".xml";
    ASSERT_TRUE(zmrtest::writeFile(path, xml));
    files += " " + path;
  }
  std::string output;
  // --noout without a schema checks only that each file is well-formed. Error output is folded
  // into output so a failure shows xmllint's messages.
  EXPECT_EQ(zmrtest::runCommand("xmllint --noout" + files + " 2>&1", &output), 0) << output;
}

// The base64 of text in lines of 64 characters, each ending in CR LF.
std::string brokenBase64(const std::string& bytes, const std::string& indent) {
  // Example: 100 base64 characters become CR LF, indent plus 64 characters, CR LF, indent plus 36
  // characters, CR LF, and a trailing indent. The text therefore starts and ends with whitespace.
  std::string b64 = zmrtest::toBase64(bytes), out = "\r\n";
  for (size_t at = 0; at < b64.size(); at += 64) out += indent + b64.substr(at, 64) + "\r\n";
  return out + indent;
}

// The reader must skip line breaks and indentation both inside base64 texts and between elements
// and produce the same tree. Writing that tree again must give the compact form, so none of the
// whitespace is stored.
TEST_F(SdoList, LineBrokenAndIndentedBase64ReadsBackWhole) {
  auto original = sampleSdoList();
  std::string document, ocsp;
  // 3000 bytes become 4000 base64 characters, which is 63 lines. The 700 OCSP bytes count down
  // from 255 and wrap. The 48 hashed bytes give exactly 64 characters, so that text is a single
  // line.
  for (int i = 0; i < 3000; ++i) document.push_back(static_cast<char>(i * 13 + i / 97));
  for (int i = 0; i < 700; ++i) ocsp.push_back(static_cast<char>(255 - i));
  original->first->storeddata = bytesOf(document);
  original->first->sdodatapart->siglist->szocspresponse = bytesOf(ocsp);
  original->first->sdodatapart->szhasheddata = bytesOf(std::string(48, '\x5a'));
  std::string compact = writeSdoList(*original);

  // Every base64 text in lines, every element on a line of its own.
  auto rebreak = [&](std::string xml, const std::string& element, const std::string& bytes) {
    std::string open = "<" + element + ">", close = "</" + element + ">";
    // Only the first occurrence is replaced. For OCSPResponse that is the first signature
    // element's, which is the one whose bytes were changed.
    size_t from = xml.find(open) + open.size(), to = xml.find(close, from);
    return xml.replace(from, to - from, brokenBase64(bytes, "      "));
  };
  std::string xml = rebreak(compact, "StoredData", document);
  xml = rebreak(xml, "OCSPResponse", ocsp);
  xml = rebreak(xml, "HashedData", std::string(48, '\x5a'));
  std::string indented;
  for (size_t i = 0; i < xml.size(); ++i) {
    // A break goes only before a tag that directly follows another tag, so nothing is added inside
    // text. Each rebroken base64 text ends in spaces, so no break is placed after it.
    if (xml[i] == '<' && i > 0 && xml[i - 1] == '>') indented += "\r\n    ";
    indented += xml[i];
  }
  // Confirms that the indented base64 lines survived into the text that is read.
  ASSERT_NE(indented.find("\r\n      "), std::string::npos);
  ASSERT_EQ(read(indented), 0) << peekRecentError();
  EXPECT_EQ(dumpSdoList(*tree), dumpSdoList(*original));
  EXPECT_EQ(writeSdoList(*tree), compact);
  EXPECT_EQ(peekRecentError(), "");
}

// Both writers must refuse a missing or empty digest with 21001 and leave their outputs untouched.
// A data part longer than 39999 characters must be refused with 18001.
TEST_F(SdoList, WriterRefusals) {
  // A digest the encoder refuses, absent or empty.
  for (bool empty : {false, true}) {
    auto list = sampleSdoList();
    if (empty)
      list->first->sdodatapart->szhasheddata = std::vector<unsigned char>();
    else
      list->first->sdodatapart->szhasheddata.reset();
    std::string out = "untouched", signable = "untouched";
    // Empties the recent error so the checks below see only the lines from these two calls.
    zmrtest::takeRecentError();
    EXPECT_EQ(zmrsdo2xml(*list, out), 21001);
    EXPECT_EQ(sdodataparttosignable(*list->first->sdodatapart, signable), 21001);
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(signable, "untouched");
    const std::string lines =
        "base64_encodebase64: Unable to base64 encode data.\n"
        "sdotools_dataparttoxml: Base64 encoding of dataparts hasheddata failed.\n";
    // Each writer call adds the same two lines, so they appear twice.
    EXPECT_EQ(peekRecentError(), lines + lines);
  }

  // A data part is written whole up to 39999 characters (40000 bytes with
  // the terminator) and refused beyond, by both writers.
  auto list = sampleSdoList();
  // Size of the signable text for the unchanged sample, used to size the padding below.
  std::string base;
  ASSERT_EQ(sdodataparttosignable(*list->first->sdodatapart, base), 0);
  zmr::sigelement& merchant = *list->first->sdodatapart->siglist->next;
  // Sets the signature so the signable text grows by exactly 39999 minus its current size. For
  // example, with base 600 and an old signature of 4 characters, the new signature has 39403
  // characters and the total is 600 - 4 + 39403 = 39999.
  merchant.signature = std::string(39999 - base.size() + merchant.signature->size(), 'S');
  std::string signable, out;
  ASSERT_EQ(sdodataparttosignable(*list->first->sdodatapart, signable), 0);
  EXPECT_EQ(signable.size(), 39999u);
  ASSERT_EQ(zmrsdo2xml(*list, out), 0);
  // The data part at the limit is embedded whole in the full document.
  EXPECT_NE(out.find(signable), std::string::npos);
  // One more character takes the data part to 40000 characters, which is refused.
  merchant.signature->push_back('S');
  zmrtest::takeRecentError();
  EXPECT_EQ(sdodataparttosignable(*list->first->sdodatapart, signable), 18001);
  EXPECT_EQ(zmrsdo2xml(*list, out), 18001);
  // The refused call leaves the previous signable text in place.
  EXPECT_EQ(signable.size(), 39999u);
  EXPECT_EQ(peekRecentError(),
            "sdotools_zmrsdotoxml: The SDO xml is too large to fit in internal buffers.\n"
            "sdotools_zmrsdotoxml: The SDO xml is too large to fit in internal buffers.\n");
}

// A document of one SDO whose body is given.
std::string sdo(const std::string& body) { return kHead + "<SDO>" + body + "</SDO>" + kTail; }

// Characters XML 1.0 cannot carry: refused by the constructors and, in a
// tree filled otherwise, by the writers, each with a line naming the
// element; nothing is written.
TEST_F(SdoList, TextsXmlCannotCarryAreRefused) {
  // NUL, kept by the explicit length, two control characters, a lone byte that is not UTF-8, an
  // encoded surrogate, and U+FFFF.
  const std::string refused[] = {std::string("nul\0", 4),  "bell\x07",           "Esc\x1B", "Latin-1 \xE6",
                                 "surrogate \xED\xB0\x80", "U+FFFF \xEF\xBF\xBF"};
  auto line = [](const std::string& prefix, const char* field) {
    return prefix + ": The " + field + " text holds characters XML 1.0 cannot carry.\n";
  };
  for (const std::string& bad : refused) {
    SCOPED_TRACE(testing::PrintToString(bad));
    zmrtest::takeRecentError();
    std::unique_ptr<sigelement> element;
    // The second call passes a valid signature, so the refusal here comes from the date-time check
    // alone. Both calls leave the element null.
    EXPECT_EQ(createsdosignatureelement(bad, std::nullopt, std::nullopt, element), 33002);
    EXPECT_EQ(createsdosignatureelement("c2ln", std::nullopt, bad, element), 33002);
    EXPECT_FALSE(element);
    std::unique_ptr<sdodatapart> datapart;
    EXPECT_EQ(createsdodatapart(std::nullopt, bad, nullptr, datapart), 33002);
    EXPECT_FALSE(datapart);
    std::unique_ptr<sdoelement> sdo;
    EXPECT_EQ(createsdoelement(bad, nullptr, sdo), 33002);
    EXPECT_FALSE(sdo);
    // One line for each refused constructor call, in call order, naming the element the field
    // would be written as.
    EXPECT_EQ(peekRecentError(), line("sdotools_createsdosignatureelement", "SignatureDataAndDateTime") +
                                     line("sdotools_createsdosignatureelement", "DateTime") +
                                     line("sdotools_createsdodatapart", "DataType") +
                                     line("sdotools_createsdoelement", "SDOSignature"));

    // The text fields the constructors do not cover. Each entry records whether the field lives in
    // the data part and has a setter that puts the bad text into a fresh sample.
    struct Field {
      const char* name;
      bool indatapart;
      std::function<void(sdoelement&, const std::string&)> set;
    } fields[] = {
        {"DataType", true, [](sdoelement& e, const std::string& v) { e.sdodatapart->szdatatype = v; }},
        {"SignatureTimestampAuthority", true,
         [](sdoelement& e, const std::string& v) { e.sdodatapart->siglist->next->timestampauthority = v; }},
        {"Description", false, [](sdoelement& e, const std::string& v) { e.metadata->description = v; }},
        {"Value", false, [](sdoelement& e, const std::string& v) { e.metadata->attributes->value = v; }},
        {"LocationURL", false, [](sdoelement& e, const std::string& v) { e.locationurl = v; }},
    };
    for (const Field& f : fields) {
      SCOPED_TRACE(f.name);
      auto list = sampleSdoList();
      f.set(*list->first, bad);
      std::string out = "untouched", signable = "untouched";
      zmrtest::takeRecentError();
      // The full writer refuses and leaves out untouched. The line's prefix shows which stage
      // caught the text: the data-part writer for data-part fields, the SDO writer for the rest.
      EXPECT_EQ(zmrsdo2xml(*list, out), 33002);
      EXPECT_EQ(out, "untouched");
      EXPECT_EQ(peekRecentError(), line(f.indatapart ? "sdotools_dataparttoxml" : "sdotools_zmrsdotoxml", f.name));
      // The signable writer looks only at the data part, so bad text elsewhere still gives 0.
      EXPECT_EQ(sdodataparttosignable(*list->first->sdodatapart, signable), f.indatapart ? 33002 : 0);
    }
  }
}

// Every case must return 1 and leave tree null. The cases cover an element whose enclosing record
// is not open, malformed text, empty input, any document type declaration, and very deep nesting.
TEST_F(SdoList, ElementsWithoutTheirParentRecordAreRefused) {
  struct Case {
    const char* name;
    std::string xml;
  };
  // Each case has a trace name and the text to read.
  const Case cases[] = {
      {"version before any SDO", kHead + "<Zelmor_SDOVersion>1.0</Zelmor_SDOVersion>" + kTail},
      {"policy without data part", sdo("<Policy>p</Policy>")},
      {"hashed data without data part", sdo("<HashedData>AAAA</HashedData>")},
      {"signature element without data part", sdo("<SignatureList><SignatureElement/></SignatureList>")},
      {"date-time without signature element", sdo("<SDODataPart><DateTime>d</DateTime></SDODataPart>")},
      {"OCSP without signature element", sdo("<SDODataPart><OCSPResponse>AAAA</OCSPResponse></SDODataPart>")},
      {"keywords without metadata", sdo("<Keywords>k</Keywords>")},
      {"pair without metadata", sdo("<NameValuePair/>")},
      {"name without pair", sdo("<Metadata><Name>n</Name></Metadata>")},
      {"signature element after a new data part", sdo("<SDODataPart><SignatureElement/></SDODataPart>"
                                                      "<SDODataPart/><DateTime>d</DateTime>")},
      {"an SDO list inside an SDO", sdo("<SDOList/><LocationURL>u</LocationURL>")},
      {"not well-formed", sdo("<Policy>")},
      {"not well-formed after a refusal", sdo("<Policy/>") + "<"},
      {"empty text", ""},
      {"a document type", "<!DOCTYPE SDOList><SDOList/>"},
      {"entity declarations",
       "<!DOCTYPE SDOList [<!ENTITY a \"b\">]><SDOList><SDO><LocationURL>&a;</LocationURL>"
       "</SDO></SDOList>"},
      {"nesting deeper than any SDO",
       [] {
         // 20000 nested unknown elements: this depth is refused even though unknown names are
         // otherwise skipped.
         std::string deep = kHead;
         for (int i = 0; i < 20000; ++i) deep += "<X>";
         for (int i = 0; i < 20000; ++i) deep += "</X>";
         return deep + kTail;
       }()},
  };
  // Each case is read into a fresh list by read(), so a tree left over from an earlier case cannot
  // hide a refusal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.xml), 1);
    EXPECT_FALSE(tree);
  }
}

TEST_F(SdoList, WhatTheReaderAccepts) {
  // Unknown names are ignored, also inside a text, which is gathered
  // whole; references are resolved; whitespace between elements is no
  // text.
  ASSERT_EQ(read(kHead +
                 "<Other/><SDO>\n <Extra a=\"b\"><Deeper/></Extra>\n <Zelmor_SDOVersion>1.<!-- c -->0"
                 "</Zelmor_SDOVersion>\n <LocationURL>A &amp; <X/>B&#x3C;<![CDATA[&]]></LocationURL>\n"
                 "</SDO>" +
                 kTail),
            0);
  // The comment splits the text into "1." and "0", and the field still holds both parts.
  EXPECT_EQ(tree->first->szzmr_sdoversion, "1.0");
  // Traced: the unknown X inside the text is dropped, &amp; and &#x3C; become & and <, and the
  // CDATA section is taken as it stands, giving "A & B<&".
  EXPECT_EQ(tree->first->locationurl, "A & B<&");
  EXPECT_FALSE(tree->first->nextsdoelement);

  // An element without character data leaves its field as it was; a
  // repeated one replaces it; a repeated record starts afresh.
  ASSERT_EQ(read(sdo("<SDOSignature/><LocationURL>a</LocationURL><LocationURL>b</LocationURL><LocationURL/>"
                     "<Metadata><Keywords>k</Keywords></Metadata><Metadata/>")),
            0);
  // An element with no character data leaves its field absent.
  EXPECT_FALSE(tree->first->szsdosignature);
  // The values "a" and then "b" replace each other, and the final empty element keeps "b".
  EXPECT_EQ(tree->first->locationurl, "b");
  // The second Metadata starts a fresh record, so the keywords from the first are gone.
  EXPECT_FALSE(tree->first->metadata->keywords);

  // An SDO list start empties what came before it; several SDOs keep
  // their order, and so do long lists.
  std::string many;
  // 20000 pairs in a single Metadata: the list must keep document order at this length.
  for (int i = 0; i < 20000; ++i) many += "<NameValuePair><Name>n" + std::to_string(i) + "</Name></NameValuePair>";
  // The SDOList start discards the empty SDO read before it, so the first record is the one with
  // version "a".
  ASSERT_EQ(read(kHead + "<SDO/><SDOList/><SDO><Zelmor_SDOVersion>a</Zelmor_SDOVersion></SDO><SDO><Metadata>" + many +
                 "</Metadata></SDO>" + kTail),
            0);
  EXPECT_EQ(tree->first->szzmr_sdoversion, "a");
  // Walks the pairs of the second SDO, checking each name in order.
  const namevaluepair* pair = tree->first->nextsdoelement->metadata->attributes.get();
  for (int i = 0; i < 20000; ++i, pair = pair->next.get()) {
    ASSERT_NE(pair, nullptr);
    ASSERT_EQ(pair->name, "n" + std::to_string(i));
  }
  // Exactly 20000 pairs, with nothing after them.
  EXPECT_EQ(pair, nullptr);
}

// The second StoredData fails to decode and leaves the field absent, so the earlier value is gone
// too. The read still returns 0, logs two lines, and goes on to read the hashed data that follows.
TEST_F(SdoList, Base64ThatDoesNotDecodeLeavesItsFieldAbsent) {
  ASSERT_EQ(read(sdo("<StoredData>AAAA</StoredData><StoredData>not base64!</StoredData><SDODataPart><HashedData>"
                     "QUJD</HashedData></SDODataPart>")),
            0);
  EXPECT_FALSE(tree->first->storeddata);
  EXPECT_EQ(tree->first->sdodatapart->szhasheddata, bytesOf("ABC"));
  EXPECT_EQ(peekRecentError(),
            "base64_decodebase64: Unable to decode data. The data is not valid Base64.\n"
            "sdotools_handleData: An error occured trying to base64 decode the userData input.\n");
}

// The reader clears the thread's recent error on entry, and a successful read adds nothing.
TEST_F(SdoList, ReaderTakesTheRecentError) {
  setlasterror("old\n");
  ASSERT_EQ(read(kSample), 0);
  EXPECT_EQ(peekRecentError(), "");  // taken on entry
}

}  // namespace
}  // namespace zmr
