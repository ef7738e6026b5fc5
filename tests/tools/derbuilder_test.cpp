// The DER builder against OpenSSL's own encoders: lengths at every edge of
// their encoding, however the element was written; SET OF members in the
// order OpenSSL's SET OF encoder gives; and a refusal, never a byte past
// the limit, for every limit short of the whole and for every misuse.
#include "tools/der/derbuilder.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "misc/ossl.h"

namespace zmr {
namespace {

using Bytes = std::vector<unsigned char>;

// Tests compare builder output with OpenSSL output as strings, so the bytes are copied into one
// for EXPECT_EQ and readable failure messages.
std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// An element by OpenSSL's header writer.
std::string reference(int tag, int xclass, bool constructed, const std::string& content) {
  // ASN1_object_size returns header plus content length, so the string is sized for the whole
  // element. For example, 200 content bytes under context tag 0 need a three-byte header (A0 81
  // C8), giving 203.
  int total = ASN1_object_size(constructed ? 1 : 0, static_cast<int>(content.size()), tag);
  std::string out(static_cast<size_t>(total), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  // ASN1_put_object writes only the tag and length, so the content goes into the tail. Its start
  // is total minus content size, which is exactly where the header ends.
  ASN1_put_object(&p, constructed ? 1 : 0, static_cast<int>(content.size()), tag, xclass);
  out.replace(out.size() - content.size(), content.size(), content);
  return out;
}

std::string octets(const std::string& content) {
  OctetStringPtr s(ASN1_OCTET_STRING_new());
  unsigned char* der = nullptr;
  // Any failure, whether allocation, set or encode, gives n of 0 and so an empty result. The test
  // rejects that result before comparing.
  int n = s && ASN1_OCTET_STRING_set(s.get(), reinterpret_cast<const unsigned char*>(content.data()),
                                     static_cast<int>(content.size())) == 1
              ? i2d_ASN1_OCTET_STRING(s.get(), &der)
              : 0;
  OsslMemoryPtr<unsigned char> owner(der);
  return n > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)) : "";
}

std::string finished(DerBuilder& b) {
  Bytes out;
  return derfinish(b, out) ? text(out) : "<failed>";
}

TEST(DerBuilder, LengthsAtEveryEdgeOfTheirEncoding) {
  // The sizes straddle each step of the length encoding. 127 is the last short form and 128 needs
  // 0x81. 255 and 256 cross to two length bytes, 65535 and 65536 to three, and 16777215 and
  // 16777216 to four.
  const size_t sizes[] = {0, 1, 126, 127, 128, 129, 255, 256, 257, 65535, 65536, 65537, 16777215, 16777216};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    // The varying fill makes a misplaced or duplicated byte change the comparison, which an
    // all-zero content would hide.
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + 3);
    const std::string element = octets(content);
    ASSERT_NE("", element);
    // Two more levels whose lengths cross an edge a few bytes after the inner one.
    const std::string nested =
        reference(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, true, reference(0, V_ASN1_CONTEXT_SPECIFIC, true, element));

    DerBuilder whole;
    derput(whole, kDerOctetString, derbytes(content));
    EXPECT_EQ(element, finished(whole));

    // Opened, written in two pieces and closed: the length is filled in at close.
    DerBuilder pieces;
    deropen(pieces, kDerOctetString);
    // The two writes split the content at size / 2. For size 1 the first write is empty, and for
    // size 0 both are.
    derraw(pieces, derbytes(content).first(size / 2));
    derraw(pieces, derbytes(content).subspan(size / 2));
    derclose(pieces);
    EXPECT_EQ(element, finished(pieces));

    // The same nesting is built with the inner element both put whole and opened, filled and
    // closed. Either way, the outer lengths must come out as OpenSSL's header writer gives them.
    for (bool open : {false, true}) {
      DerBuilder b;
      deropen(b, kDerSequence);
      deropen(b, kDerContext0);
      if (open) {
        deropen(b, kDerOctetString);
        derraw(b, derbytes(content));
        derclose(b);
      } else {
        derput(b, kDerOctetString, derbytes(content));
      }
      derclose(b);
      derclose(b);
      EXPECT_EQ(nested, finished(b)) << "inner element opened: " << open;
    }
  }
}

// Member encodings by OpenSSL: integers around their sign and length
// edges, strings of one- and two-byte lengths, a NULL, a BOOLEAN, and
// equal members twice.
std::vector<std::string> members() {
  std::vector<std::string> out;
  auto add = [&](ASN1_TYPE* t) {
    unsigned char* der = nullptr;
    int n = i2d_ASN1_TYPE(t, &der);
    if (n > 0) out.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    ASN1_TYPE_free(t);
  };
  // 127 and 128 cross the sign bit, so 128 needs a leading zero byte. -128 fits one byte and -129
  // needs two. The rest step through longer encodings.
  for (long v : {0L, 1L, -1L, 127L, 128L, -128L, -129L, 255L, 256L, 65536L, 0x7FFFFFFFL}) {
    ASN1_INTEGER* i = ASN1_INTEGER_new();
    ASN1_INTEGER_set(i, v);
    ASN1_TYPE* t = ASN1_TYPE_new();
    ASN1_TYPE_set(t, V_ASN1_INTEGER, i);
    add(t);
  }
  // 127 and 128 put the length on either side of the long form (0x81). 300 needs two length bytes
  // (0x82).
  for (size_t size : {0, 1, 2, 127, 128, 300}) {
    for (char fill : {'\0', 'a', '\xFF'}) {
      std::string content(size, fill);
      ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
      ASN1_OCTET_STRING_set(s, reinterpret_cast<const unsigned char*>(content.data()),
                            static_cast<int>(content.size()));
      ASN1_TYPE* t = ASN1_TYPE_new();
      ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, s);
      add(t);
    }
  }
  ASN1_TYPE* null = ASN1_TYPE_new();
  ASN1_TYPE_set(null, V_ASN1_NULL, nullptr);
  add(null);
  ASN1_TYPE* boolean = ASN1_TYPE_new();
  // For V_ASN1_BOOLEAN, OpenSSL takes the pointer value itself as the boolean, so any nonzero
  // value means TRUE.
  ASN1_TYPE_set(boolean, V_ASN1_BOOLEAN, reinterpret_cast<void*>(0xFF));
  add(boolean);
  // If every add succeeded, index 3 is the INTEGER 127. Index 12 is the empty OCTET STRING filled
  // with 'a', identical to indices 11 and 13. This gives the set repeated members to order.
  out.push_back(out[3]);
  out.push_back(out[12]);
  return out;
}

// OpenSSL's SET OF encoder over the members in the order given.
std::string opensslset(const std::vector<std::string>& ders) {
  // The deleter frees the stack and every ASN1_TYPE pushed onto it, on every return path.
  std::unique_ptr<ASN1_SEQUENCE_ANY, void (*)(ASN1_SEQUENCE_ANY*)> set(
      sk_ASN1_TYPE_new_null(), [](ASN1_SEQUENCE_ANY* s) { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); });
  for (const std::string& der : ders) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    ASN1_TYPE* t = d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(der.size()));
    // A member that failed to push is not owned by the stack, so it is freed here. ASN1_TYPE_free
    // accepts null when parsing failed.
    if (t == nullptr || sk_ASN1_TYPE_push(set.get(), t) <= 0) {
      ASN1_TYPE_free(t);
      return "";
    }
  }
  unsigned char* der = nullptr;
  // OpenSSL's SET OF encoder sorts the member encodings, so the result fixes the order the builder
  // must reproduce from any input order.
  int n = i2d_ASN1_SET_ANY(set.get(), &der);
  OsslMemoryPtr<unsigned char> owner(der);
  return n > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)) : "";
}

TEST(DerBuilder, SetOfMembersInOpensslsOrder) {
  std::vector<std::string> all = members();
  // A fixed seed makes every round, and any failure, reproducible.
  std::mt19937 random(4711);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> some = all;
    std::shuffle(some.begin(), some.end(), random);
    // This keeps between 1 and all members, so a set is never empty.
    some.resize(1 + random() % some.size());
    // As written, and as the member of an outer SET OF, itself among others.
    const std::string inner = opensslset(some);
    ASSERT_NE("", inner);
    DerBuilder b;
    deropensetof(b);
    for (const std::string& m : some) derraw(b, derbytes(m));
    derclose(b);
    EXPECT_EQ(inner, finished(b));

    std::vector<std::string> outer = {all[random() % all.size()], inner, all[random() % all.size()]};
    DerBuilder nested;
    deropensetof(nested);
    derraw(nested, derbytes(outer[0]));
    // Here the inner set is built in place rather than copied raw. Its sorting at close must then
    // be followed by sorting it among its outer siblings.
    deropensetof(nested);
    for (const std::string& m : some) derraw(nested, derbytes(m));
    derclose(nested);
    derraw(nested, derbytes(outer[2]));
    derclose(nested);
    EXPECT_EQ(opensslset(outer), finished(nested));
  }
}

// One structure of a few hundred bytes whose closes widen lengths.
void build(DerBuilder& b, const std::function<void()>& step) {
  // The 200-byte string needs a long-form length. Each close around it must therefore widen its
  // header after the content is already written.
  const std::string big(200, 'b'), small(20, 's');
  deropen(b, kDerSequence);
  step();
  derput(b, kDerOctetString, derbytes(small));
  step();
  deropensetof(b);
  step();
  derput(b, kDerOctetString, derbytes(big));
  step();
  derput(b, kDerOctetString, derbytes(small));
  step();
  derclose(b);
  step();
  deropen(b, kDerBitString);
  step();
  derraw(b, derbytes(big));
  step();
  derclose(b);
  step();
  derclose(b);
  step();
}

TEST(DerBuilder, EveryLimitShortOfTheWholeIsRefusedWithoutAByteBeyondIt) {
  DerBuilder unlimited;
  build(unlimited, [] {});
  Bytes whole;
  ASSERT_TRUE(derfinish(unlimited, whole));
  // Over 256 bytes forces a two-byte outer length, so the limits cover a close that widens near
  // the end.
  ASSERT_GT(whole.size(), 256u);
  for (size_t limit = 0; limit <= whole.size(); ++limit) {
    DerBuilder b;
    b.limit = limit;
    size_t most = 0;
    // Each step records the builder's size after every call, catching a write past the limit even
    // if it is later undone.
    build(b, [&] { most = std::max(most, b.bytes.size()); });
    EXPECT_LE(most, limit);
    // The output is pre-filled to check that a refused finish clears it rather than leaving old
    // bytes.
    Bytes out{1, 2, 3};
    if (limit < whole.size()) {
      EXPECT_TRUE(b.failed) << limit;
      EXPECT_FALSE(derfinish(b, out)) << limit;
      EXPECT_TRUE(out.empty());
    } else {
      ASSERT_TRUE(derfinish(b, out));
      EXPECT_EQ(whole, out);
    }
  }
}

TEST(DerBuilder, NoFinishWhileAnElementIsOpen) {
  DerBuilder b;
  deropen(b, kDerSequence);
  derput(b, kDerNull, {});
  Bytes out{1};
  EXPECT_FALSE(derfinish(b, out));
  EXPECT_TRUE(out.empty());
}

TEST(DerBuilder, MisuseFailsAndTheFailureSticks) {
  // hightag's first byte has all five tag bits set, which marks the high-tag-number form.
  const unsigned char garbage[] = {0x04, 0x05, 'a'};  // announces more than it holds
  const unsigned char hightag[] = {0x1F, 0x22, 0x00};
  const struct {
    const char* name;
    std::function<void(DerBuilder&)> calls;
  } cases[] = {
      {"close with nothing open", [](DerBuilder& b) { derclose(b); }},
      {"a high tag number opened", [](DerBuilder& b) { deropen(b, 0x1F); }},
      {"a high tag number put", [](DerBuilder& b) { derput(b, 0xBF, {}); }},
      {"too deep",
       [](DerBuilder& b) {
         // This opens one level past kDerMaxDepth.
         for (size_t i = 0; i <= kDerMaxDepth; ++i) deropen(b, kDerSequence);
         for (size_t i = 0; i <= kDerMaxDepth; ++i) derclose(b);
       }},
      {"a SET OF member cut short",
       [&](DerBuilder& b) {
         deropensetof(b);
         derraw(b, garbage);
         derclose(b);
       }},
      {"a SET OF member of a high tag number",
       [&](DerBuilder& b) {
         deropensetof(b);
         derput(b, kDerNull, {});
         derraw(b, hightag);
         derclose(b);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DerBuilder b;
    // A valid element written first means the builder holds bytes that the failure and later calls
    // must leave unchanged.
    derput(b, kDerNull, {});
    c.calls(b);
    const Bytes before = b.bytes;
    // Nothing after the failure writes or succeeds.
    EXPECT_FALSE(derput(b, kDerNull, {}));
    EXPECT_FALSE(deropen(b, kDerSequence));
    EXPECT_FALSE(derraw(b, garbage));
    EXPECT_FALSE(derclose(b));
    EXPECT_EQ(before, b.bytes);
    std::string out = "stale";
    EXPECT_FALSE(derfinish(b, out));
    EXPECT_EQ("", out);
    // The builder starts anew after finishing.
    derput(b, kDerNull, {});
    // 05 00 is a DER NULL alone, so the finish cleared the failure and the earlier bytes.
    EXPECT_EQ(std::string("\x05\x00", 2), finished(b));
  }
}

}  // namespace
}  // namespace zmr
