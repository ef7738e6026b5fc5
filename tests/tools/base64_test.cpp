#include "tools/codecs/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "store/threadstore.h"

namespace zmr {
namespace {

std::string decoded(std::string_view text, int* code) {
  std::vector<unsigned char> out;
  *code = decodebase64(text, out);
  return std::string(out.begin(), out.end());
}

// The whole text decoded in one call: the verdict, and the bytes in bytes.
bool whole(std::string_view text, std::string& bytes) {
  std::vector<unsigned char> out(base64_decodedroom(text));
  size_t n = 0;
  bool ok = base64_decodeto(text, out.data(), n);
  bytes.assign(out.begin(), out.begin() + static_cast<long>(n));
  return ok;
}

TEST(Base64, EncodesPaddingAndOneLine) {
  std::string out;
  EXPECT_EQ(encodebase64("a", out), 0);
  EXPECT_EQ(out, "YQ==");
  EXPECT_EQ(encodebase64("ab", out), 0);
  EXPECT_EQ(out, "YWI=");
  EXPECT_EQ(encodebase64("abc", out), 0);
  EXPECT_EQ(out, "YWJj");
  std::string hundred(100, '\xff');
  EXPECT_EQ(encodebase64(hundred, out), 0);
  EXPECT_EQ(out.size(), 136u);
  EXPECT_EQ(out.find('\n'), std::string::npos);
}

TEST(Base64, EncodesEveryLengthAndByteAsOpenSsl) {
  std::string bytes;
  uint32_t x = 7;
  for (int k = 0; k < 300; ++k) {
    x = x * 1103515245u + 12345u;
    bytes.push_back(static_cast<char>(k < 256 ? k : x >> 16));
  }
  for (size_t n = 1; n <= bytes.size(); ++n) {
    std::string want(4 * ((n + 2) / 3) + 1, '\0');
    want.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(want.data()),
                                                    reinterpret_cast<const unsigned char*>(bytes.data()),
                                                    static_cast<int>(n))));
    std::string out;
    ASSERT_EQ(encodebase64(std::string_view(bytes).substr(0, n), out), 0);
    ASSERT_EQ(out, want) << n;
  }
}

TEST(Base64, EmptyInputFailsBothWays) {
  std::optional<std::string> err;
  getlasterror(err);
  std::string out;
  EXPECT_EQ(encodebase64("", out), 21001);
  int code;
  decoded("", &code);
  EXPECT_EQ(code, 21002);
  getlasterror(err);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err,
            "base64_encodebase64: Unable to base64 encode data.\n"
            "base64_decodebase64: Unable to decode data. The data is not valid Base64.\n");
}

TEST(Base64, DecodeTable) {
  struct Case {
    std::string text;
    int code;
    std::string bytes;
  } cases[] = {
      {"YWJj", 0, "abc"},      {"YQ==", 0, "a"},          {"YWI=", 0, "ab"},
      {"YW\r\nJj", 0, "abc"},  {" Y W J j \n", 0, "abc"}, {"YQ", 21002, ""},  // incomplete final group
      {"YQ=", 21002, ""},                                                     // short padding
      {"YQ===", 21002, ""},                                                   // too much padding
      {"Y===", 21002, ""},                                                    // padding too early
      {"=YWJ", 21002, ""},                                                    // leading padding
      {"YQ==YWJj", 21002, ""},                                                // data after padding
      {"YW*j", 21002, ""},                                                    // invalid character
      {"YR==", 21002, ""},                                                    // padded bits not zero
      {"YWJ\0j", 21002, ""},                                                  // embedded NUL is not a blank
      {"\r\n", 21002, ""},                                                    // decodes to nothing
  };
  for (const auto& c : cases) {
    int code;
    std::string got = decoded(c.text, &code);
    EXPECT_EQ(code, c.code) << c.text;
    EXPECT_EQ(got, c.bytes) << c.text;
  }
  int code;
  EXPECT_EQ(decoded(std::string_view("YWJ\0j", 5), &code), "");
  EXPECT_EQ(code, 21002);
}

TEST(Base64, LongLinesAndBrokenLinesDecodeWhole) {
  std::string data;
  for (int i = 0; i < 3000; ++i) data.push_back(static_cast<char>(i * 7));
  std::string text;
  ASSERT_EQ(encodebase64(data, text), 0);
  ASSERT_EQ(text.size(), 4000u);
  int code;
  EXPECT_EQ(decoded(text + "\n", &code), data);
  EXPECT_EQ(code, 0);
  std::string broken;
  for (size_t i = 0; i < text.size(); i += 64) broken += text.substr(i, 64) + "\r\n";
  EXPECT_EQ(decoded(broken, &code), data);
  EXPECT_EQ(code, 0);
}

// Cut anywhere, once or into single characters, a text decodes in pieces
// as it does whole: the same verdict and the same bytes.
TEST(Base64, PiecesDecodeAsTheWhole) {
  std::string longer;
  ASSERT_EQ(encodebase64(std::string(100, '\x5a') + "xy", longer), 0);
  const std::string_view texts[] = {
      "YWJj",  "YQ==",  "YWI=",   "YW\r\nJj", " Y W J j \n", "YQ",       "YQ=",
      "YQ===", "Y===",  "=YWJ",   "YQ==YWJj", "YW*j",        "YR==",     "YWI=\r\n",
      "YW I=", "YQ= =", "YQ=\n=", "\r\n",     longer,        "YWJjZA==", "YWJjZA",
  };
  auto pieces = [](std::string_view text, const std::vector<size_t>& cuts, std::string& bytes) {
    Base64Decoding state;
    bytes.clear();
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
      std::string_view piece = text.substr(from, (i < cuts.size() ? cuts[i] : text.size()) - from);
      std::vector<unsigned char> out(base64_decodedroom(piece));
      size_t n = 0;
      if (!base64_decodepiece(state, piece, out.data(), n)) return false;
      bytes.append(out.begin(), out.begin() + static_cast<long>(n));
      from += piece.size();
    }
    unsigned char end[2];
    size_t n = 0;
    if (!base64_decodeend(state, end, n)) return false;
    bytes.append(end, end + n);
    return true;
  };
  for (std::string_view text : texts) {
    std::string expected, got;
    const bool ok = whole(text, expected);
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      EXPECT_EQ(pieces(text, {cut}, got), ok) << text << " cut at " << cut;
      if (ok) {
        EXPECT_EQ(got, expected) << text << " cut at " << cut;
      }
    }
    std::vector<size_t> everywhere;
    for (size_t i = 1; i < text.size(); ++i) everywhere.push_back(i);
    EXPECT_EQ(pieces(text, everywhere, got), ok) << text << " in single characters";
    if (ok) {
      EXPECT_EQ(got, expected) << text << " in single characters";
    }
  }
}

// Long texts decode many characters at a step; whatever one character
// holds, at a block's start, middle or end, the verdict and the bytes are
// those of the same text fed a character at a time.
TEST(Base64, EveryByteInALongTextJudgedAsCharacterByCharacter) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string base = alphabet + alphabet + alphabet.substr(0, 40);
  auto bycharacter = [](std::string_view text, std::string& bytes) {
    Base64Decoding state;
    bytes.clear();
    unsigned char out[4];
    size_t n = 0;
    for (char c : text) {
      if (!base64_decodepiece(state, std::string_view(&c, 1), out, n)) return false;
      bytes.append(out, out + n);
    }
    if (!base64_decodeend(state, out, n)) return false;
    bytes.append(out, out + n);
    return true;
  };
  std::string expected, got;
  ASSERT_TRUE(bycharacter(base, expected));
  ASSERT_TRUE(whole(base, got));
  EXPECT_EQ(got, expected);
  for (size_t at : {0, 1, 3, 4, 17, 31, 32, 33, 63, 64, 95, 96, 120, 167}) {
    for (int value = 0; value < 256; ++value) {
      std::string text = base;
      text[at] = static_cast<char>(value);
      const bool ok = bycharacter(text, expected);
      EXPECT_EQ(whole(text, got), ok) << "byte " << value << " at " << at;
      if (ok) {
        EXPECT_EQ(got, expected) << "byte " << value << " at " << at;
      }
    }
  }
  // Padding and line breaks after whole blocks.
  for (std::string tail : {"QQ==", "QUI=", "\r\nQUJD", "QQ==\n", "QQ=", "Q", "QQ==QUJD"}) {
    const std::string text = base.substr(0, 128) + tail;
    const bool ok = bycharacter(text, expected);
    EXPECT_EQ(whole(text, got), ok) << tail;
    if (ok) {
      EXPECT_EQ(got, expected) << tail;
    }
  }
}

// The scalar and AVX2 paths side by side (where the processor lacks AVX2
// both are scalar), against OpenSSL's encoder and a decoder written from
// the rules alone, a character at a time.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr Base64Path kPaths[] = {Base64Path::scalar, Base64Path::avx2};

struct Decoded {
  bool ok = false;
  std::string bytes;  // only when ok
  bool operator==(const Decoded&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Decoded& d) {
  return os << (d.ok ? "ok " : "refused ") << testing::PrintToString(d.bytes);
}

Decoded decodedon(Base64Path path, std::string_view text) {
  std::vector<unsigned char> out(base64_decodedroom(text));
  size_t n = 0;
  Decoded d;
  d.ok = base64_decodeto(path, text, out.data(), n);
  if (d.ok) d.bytes.assign(out.begin(), out.begin() + static_cast<long>(n));
  return d;
}

// The text cut in two at cut, decoded in two pieces.
Decoded decodedinpieceson(Base64Path path, std::string_view text, size_t cut) {
  Base64Decoding state;
  Decoded d;
  for (std::string_view piece : {text.substr(0, cut), text.substr(cut)}) {
    std::vector<unsigned char> out(base64_decodedroom(piece));
    size_t n = 0;
    if (!base64_decodepiece(path, state, piece, out.data(), n)) return {};
    d.bytes.append(out.begin(), out.begin() + static_cast<long>(n));
  }
  unsigned char end[2];
  size_t n = 0;
  if (!base64_decodeend(state, end, n)) return {};
  d.bytes.append(end, end + n);
  d.ok = true;
  return d;
}

Decoded reference(std::string_view text) {
  Decoded d;
  unsigned group = 0;
  int have = 0, padding = 0;
  for (unsigned char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      if (have < 2 || have + ++padding > 4) return {};
      continue;
    }
    const size_t v = kAlphabet.find(static_cast<char>(c));
    if (v == std::string_view::npos || padding != 0) return {};
    group = group << 6 | static_cast<unsigned>(v);
    if (++have == 4) {
      for (int shift : {16, 8, 0}) d.bytes.push_back(static_cast<char>(group >> shift));
      group = 0;
      have = 0;
    }
  }
  if (padding == 0 && have != 0) return {};
  if (padding != 0) {
    if (have + padding != 4 || (group & (have == 2 ? 0xF : 0x3)) != 0) return {};
    group >>= have == 2 ? 4 : 2;
    for (int byte = have - 2; byte >= 0; --byte) d.bytes.push_back(static_cast<char>(group >> (8 * byte)));
  }
  d.ok = true;
  return d;
}

std::string encodedon(Base64Path path, std::string_view bytes) {
  std::string out(base64_encodedlength(bytes.size()), '\0');
  base64_encodeto(path, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

// Both paths, whole and cut in two, give the reference's verdict and bytes.
void expectdecodedalike(std::string_view text, size_t cut) {
  const Decoded want = reference(text);
  for (Base64Path path : kPaths) {
    const int p = static_cast<int>(path);
    EXPECT_EQ(decodedon(path, text), want) << "path " << p << ": " << testing::PrintToString(std::string(text));
    EXPECT_EQ(decodedinpieceson(path, text, cut), want)
        << "path " << p << " cut at " << cut << ": " << testing::PrintToString(std::string(text));
  }
}

// The variable is read while the library loads, before any host thread
// could change it: ctest runs each test in a process of its own, so the
// first call here comes after the change, which it must not see.
TEST(Base64Paths, TheEnvironmentIsReadAtLoad) {
  const char* set = std::getenv("ZMR_BASE64");
  const std::string before = set != nullptr ? set : "";
  const bool scalar = set != nullptr && before == "scalar";
  ASSERT_EQ(setenv("ZMR_BASE64", scalar ? "" : "scalar", 1), 0);
  const Base64Path chosen = base64_path();
  if (set != nullptr) {
    setenv("ZMR_BASE64", before.c_str(), 1);
  } else {
    unsetenv("ZMR_BASE64");
  }
  EXPECT_EQ(chosen, scalar || !base64_pathavailable(Base64Path::avx2) ? Base64Path::scalar : Base64Path::avx2);
  EXPECT_EQ(base64_path(), chosen);
}

TEST(Base64Paths, AgreeOnEveryLength) {
  std::mt19937 random(2024);
  for (size_t n = 0; n <= 300; ++n) {
    std::string random_bytes(n, '\0');
    for (char& c : random_bytes) c = static_cast<char>(random());
    for (const std::string& bytes : {random_bytes, std::string(n, '\xff'), std::string(n, '\0')}) {
      std::string want(base64_encodedlength(n) + 1, '\0');
      want.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(want.data()),
                                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                                      static_cast<int>(n))));
      std::string broken;  // lines of 76, as mail has them
      for (size_t i = 0; i < want.size(); i += 76) broken += want.substr(i, 76) + "\r\n";
      for (Base64Path path : kPaths) {
        const std::string text = encodedon(path, bytes);
        ASSERT_EQ(text, want) << "path " << static_cast<int>(path) << ", " << n << " bytes";
        for (const std::string& t : {text, broken}) {
          ASSERT_EQ(decodedon(path, t), (Decoded{true, bytes}))
              << "path " << static_cast<int>(path) << ", " << n << " bytes";
        }
      }
    }
  }
}

// Long runs of the alphabet, so that the blocks of both paths are taken,
// broken by bytes outside it (some alphabet characters with the high bit
// set), blanks and padding anywhere, at rates from none to most.
TEST(Base64Paths, AgreeOnHostileTexts) {
  constexpr char kHostile[] = "=  \t\r\n\0\x7f\x80\xc1\xe1\xab\xaf\xb0\xff-_.:,*@[`{";
  const std::string_view hostile(kHostile, sizeof kHostile - 1);
  std::mt19937 random(31337);
  for (int round = 0; round < 20000; ++round) {
    const unsigned rate = std::array{0u, 3u, 20u, 300u, 1000u}[round % 5];  // per thousand
    std::string text(random() % 301 / (round % 2 ? 1 : 4) * (round % 2 ? 1 : 4), '\0');
    for (char& c : text) {
      c = random() % 1000 < rate ? hostile[random() % hostile.size()] : kAlphabet[random() % 64];
    }
    if (round % 7 == 0 && text.size() >= 4) text.replace(text.size() - 4, 2, random() % 2 ? "==" : "=\n");
    expectdecodedalike(text, text.empty() ? 0 : random() % text.size());
    if (HasFailure()) return;
  }
}

// Any byte at any place of a text long enough for three AVX2 blocks.
TEST(Base64Paths, AgreeOnEveryByteEverywhere) {
  std::string base;
  for (int i = 0; i < 100; ++i) base.push_back(kAlphabet[(i * 37) % 64]);
  for (size_t at = 0; at < base.size(); ++at) {
    for (int value = 0; value < 256; ++value) {
      std::string text = base;
      text[at] = static_cast<char>(value);
      expectdecodedalike(text, (at * 7) % text.size());
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace zmr
