#include "tools/codecs/base64.h"

#include <climits>
#include <cstdint>
#include <cstdlib>

#include "misc/status.h"
#include "store/threadstore.h"
#include "tools/codecs/base64_avx2.h"

namespace zmr {
namespace {

// The scalar codec works on eight characters (or sextets) at once, one to
// a byte lane of a 64-bit word, with masks and lane-wise arithmetic: the
// value of a byte encoded or of an alphabet character decoded picks no
// branch and no address. Only what a text is made of does (alphabet
// character, blank, padding or other), and the verdict on it.
constexpr uint64_t kLanes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;

// Lanes of seven bits: the high bit set where the lane is >= lo. Each
// lane is lifted to 128 or more first, so no borrow crosses lanes.
constexpr uint64_t atleast(uint64_t x7, unsigned lo) { return ((x7 | kHigh) - kLanes * lo) & kHigh; }
constexpr uint64_t ones(uint64_t high) { return high >> 7; }  // 1 in each lane whose high bit is set

// Lane-wise addition modulo 256.
constexpr uint64_t addlanes(uint64_t a, uint64_t b) { return ((a & ~kHigh) + (b & ~kHigh)) ^ ((a ^ b) & kHigh); }

uint64_t load8(const unsigned char* p) {
  uint64_t x = 0;
  for (int i = 0; i < 8; ++i) x |= uint64_t{p[i]} << (8 * i);
  return x;
}

void store(char* o, uint64_t x, int n) {
  for (int i = 0; i < n; ++i) o[i] = static_cast<char>(x >> (8 * i));
}

// Sextets 0..63, one to a lane, to their characters: the offset that
// takes a lane to its character changes at 26 ('a'), 52 ('0'), 62 ('+')
// and 63 ('/'); a lane past a threshold is past the lower ones too, so its
// offset is the XOR of the changes it passes.
uint64_t characters(uint64_t sextets) {
  const uint64_t offset = (kLanes * 'A') ^ ones(atleast(sextets, 26)) * ('A' ^ ('a' - 26)) ^
                          ones(atleast(sextets, 52)) * (('a' - 26) ^ ('0' - 52 + 256)) ^
                          ones(atleast(sextets, 62)) * (('0' - 52 + 256) ^ ('+' - 62 + 256)) ^
                          ones(atleast(sextets, 63)) * (('+' - 62 + 256) ^ ('/' - 63 + 256));
  return addlanes(sextets, offset);
}

// The four sextets of a group of three bytes, one to a lane, first lowest.
uint64_t sextetsof(uint32_t group) {
  return (group >> 18) | uint64_t{(group >> 12) & 63} << 8 | uint64_t{(group >> 6) & 63} << 16 |
         uint64_t{group & 63} << 24;
}

uint32_t groupof(const unsigned char* p) { return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]; }

// Characters, one to a lane, to their sextets, by the offset that takes
// each range of the alphabet to its values ('+', '/', '0', 'A', 'a': again
// the XOR of the changes a lane passes). A lane holds an alphabet
// character exactly where its sextet encodes back to it; elsewhere its
// value means nothing.
uint64_t sextetsoftext(uint64_t text) {
  const uint64_t x = text & ~kHigh;
  const uint64_t offset = ones(atleast(x, '+')) * (62 - '+') ^ ones(atleast(x, '/')) * ((62 - '+') ^ (63 - '/')) ^
                          ones(atleast(x, '0')) * ((63 - '/') ^ (52 - '0')) ^
                          ones(atleast(x, 'A')) * ((52 - '0') ^ (256 - 'A')) ^
                          ones(atleast(x, 'a')) * ((256 - 'A') ^ (256 - 'a' + 26));
  return addlanes(x, offset) & (kLanes * 63);
}

// Eight sextets, one to a lane, to their six bytes.
void bytesof(uint64_t sextets, unsigned char* o) {
  const uint64_t pairs = (sextets & 0x00FF00FF00FF00FFULL) << 6 | ((sextets >> 8) & 0x00FF00FF00FF00FFULL);
  const uint64_t groups = (pairs & 0x0000FFFF0000FFFFULL) << 12 | ((pairs >> 16) & 0x0000FFFF0000FFFFULL);
  const uint64_t bytes = groups << 40 | (groups >> 32) << 16;  // first byte highest
  for (int i = 0; i < 6; ++i) o[i] = static_cast<unsigned char>(bytes >> (56 - 8 * i));
}

bool isblank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

Base64Path choosepath() {
  const char* chosen = std::getenv("ZMR_BASE64");
  if (chosen != nullptr && std::string_view(chosen) == "scalar") return Base64Path::scalar;
  return base64_avx2available() ? Base64Path::avx2 : Base64Path::scalar;
}

// Chosen while the library loads, before any host thread could change the
// environment at the same time (getenv races setenv), and before the
// library's other initialisers; scalar, which every processor runs, until
// then.
Base64Path chosenpath = Base64Path::scalar;
__attribute__((constructor(101))) void choosepathatload() { chosenpath = choosepath(); }

bool wide(Base64Path path) { return path == Base64Path::avx2 && base64_avx2available(); }

// Both containers are sized once and written in place: no copy of the
// bytes is left in a block of another.
template <typename String>
int encodeinto(const unsigned char* data, size_t length, String& out) {
  out.clear();
  if (length > static_cast<size_t>(INT_MAX) || (data == nullptr && length != 0)) return kBadArgument;
  if (length == 0) {
    setlasterror("base64_encodebase64: Unable to base64 encode data.\n");
    return kBase64Encode;
  }
  out.resize(base64_encodedlength(length));
  base64_encodeto(data, length, out.data());
  return kOk;
}

template <typename Bytes>
bool decodeinto(std::string_view text, Bytes& out) {
  out.resize(base64_decodedroom(text));
  size_t produced = 0;
  if (!base64_decodeto(text, out.data(), produced)) return false;
  out.resize(produced);
  return true;
}

template <typename Bytes>
int decodechecked(std::string_view text, Bytes& out) {
  if (text.size() > static_cast<size_t>(INT_MAX)) {
    out.clear();
    return kBadArgument;
  }
  if (!decodeinto(text, out) || out.empty()) {
    out.clear();
    return base64decodefailure();
  }
  return kOk;
}

}  // namespace

std::string base64_encode(const unsigned char* data, size_t length) {
  std::string out(base64_encodedlength(length), '\0');
  base64_encodeto(data, length, out.data());
  return out;
}

bool base64_decode(std::string_view text, std::vector<unsigned char>& out) { return decodeinto(text, out); }

Base64Path base64_path() { return chosenpath; }

bool base64_pathavailable(Base64Path path) { return path == Base64Path::scalar || base64_avx2available(); }

void base64_encodeto(const unsigned char* data, size_t length, char* o) {
  base64_encodeto(base64_path(), data, length, o);
}

void base64_encodeto(Base64Path path, const unsigned char* data, size_t length, char* o) {
  size_t i = 0;
#ifdef ZMR_BASE64_AVX2
  if (length >= 28 && wide(path)) {
    i = base64_avx2_encodeblocks(data, length, o);
    o += i / 3 * 4;
  }
#else
  (void)path;
#endif
  for (; i + 6 <= length; i += 6, o += 8) {
    store(o, characters(sextetsof(groupof(data + i)) | sextetsof(groupof(data + i + 3)) << 32), 8);
  }
  if (i + 3 <= length) {
    store(o, characters(sextetsof(groupof(data + i))), 4);
    i += 3;
    o += 4;
  }
  if (size_t rest = length - i; rest != 0) {
    const unsigned char last[3] = {data[i], rest == 2 ? data[i + 1] : static_cast<unsigned char>(0), 0};
    store(o, characters(sextetsof(groupof(last))), 4);
    if (rest == 1) o[2] = '=';
    o[3] = '=';
  }
}

bool base64_decodepiece(Base64Decoding& state, std::string_view piece, unsigned char* out, size_t& produced) {
  return base64_decodepiece(base64_path(), state, piece, out, produced);
}

bool base64_decodepiece(Base64Path path, Base64Decoding& state, std::string_view piece, unsigned char* const out,
                        size_t& produced) {
  produced = 0;
  unsigned char* o = out;
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  const unsigned char* const end = p + piece.size();
  unsigned group = state.group;
  int have = state.have;        // sextets in the current group
  int padding = state.padding;  // '=' seen; only blanks may follow the padded group
#ifdef ZMR_BASE64_AVX2
  const bool blocks = wide(path);
  const unsigned char* narrowuntil = p;  // a block that stopped the wide decoder is not tried again
#else
  (void)path;
#endif
  while (p < end) {
#ifdef ZMR_BASE64_AVX2
    if (blocks && have == 0 && p >= narrowuntil && end - p >= 32) {
      const size_t taken = base64_avx2_decodeblocks(p, static_cast<size_t>(end - p), o);
      p += taken;
      o += taken / 4 * 3;
      narrowuntil = p + 32;
      continue;
    }
#endif
    // Two whole groups of alphabet characters at a group boundary.
    if (have == 0 && end - p >= 8) {
      const uint64_t text = load8(p);
      const uint64_t values = sextetsoftext(text);
      if (characters(values) == text) {
        bytesof(values, o);
        o += 6;
        p += 8;
        continue;
      }
    }
    const unsigned char c = *p++;
    if (const uint64_t value = sextetsoftext(c); (characters(value) & 0xFF) == c) {
      if (padding != 0) return false;  // data after padding
      group = (group << 6) | static_cast<unsigned>(value);
      if (++have == 4) {
        o[0] = static_cast<unsigned char>(group >> 16);
        o[1] = static_cast<unsigned char>(group >> 8);
        o[2] = static_cast<unsigned char>(group);
        o += 3;
        group = 0;
        have = 0;
      }
    } else if (c == '=') {
      // Padding is legal only as the third or fourth character of a group.
      if (have + padding < 2) return false;
      if (++padding + have > 4) return false;
    } else if (!isblank(c)) {
      return false;
    }
  }
  state = {group, have, padding};
  produced = static_cast<size_t>(o - out);
  return true;
}

bool base64_decodeend(const Base64Decoding& state, unsigned char* out, size_t& produced) {
  produced = 0;
  const unsigned group = state.group;
  if (state.padding != 0) {
    if (state.have + state.padding != 4) return false;
    // The bits that padding stands for must be zero, or two texts decode alike.
    if (state.have == 2) {
      if (group & 0xF) return false;
      out[0] = static_cast<unsigned char>(group >> 4);
      produced = 1;
    } else {
      if (group & 0x3) return false;
      out[0] = static_cast<unsigned char>(group >> 10);
      out[1] = static_cast<unsigned char>(group >> 2);
      produced = 2;
    }
    return true;
  }
  return state.have == 0;  // else an incomplete final group
}

bool base64_decodeto(std::string_view text, unsigned char* out, size_t& produced) {
  return base64_decodeto(base64_path(), text, out, produced);
}

bool base64_decodeto(Base64Path path, std::string_view text, unsigned char* const out, size_t& produced) {
  Base64Decoding state;
  size_t body = 0, tail = 0;
  produced = 0;
  if (!base64_decodepiece(path, state, text, out, body) || !base64_decodeend(state, out + body, tail)) return false;
  produced = body + tail;
  return true;
}

int base64decodefailure() {
  setlasterror("base64_decodebase64: Unable to decode data. The data is not valid Base64.\n");
  return kBase64Decode;
}

int encodebase64(const unsigned char* data, size_t length, std::string& out) { return encodeinto(data, length, out); }
int encodebase64(const unsigned char* data, size_t length, WipedString& out) { return encodeinto(data, length, out); }

int decodebase64(std::string_view text, std::vector<unsigned char>& out) { return decodechecked(text, out); }
int decodebase64(std::string_view text, WipedBytes& out) { return decodechecked(text, out); }

}  // namespace zmr
