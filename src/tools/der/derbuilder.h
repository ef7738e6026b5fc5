// Writing DER into a growing buffer: elements are opened and closed like
// brackets, and an element's length is written when it closes, so no size
// is ever computed ahead of the bytes it describes. Every write is checked
// against the buffer's limit; nothing is written past it.
//
// A failure (the limit, memory, a close with nothing open, a member of a
// SET OF that is not one whole element) sticks: every later call does
// nothing and returns false, and derfinish reports it. A writer may thus
// make its calls in a row and look once at the end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zmr {

// Identifier octets (class, constructed bit, tag number below 31).
inline constexpr unsigned char kDerInteger = 0x02, kDerBitString = 0x03, kDerOctetString = 0x04, kDerNull = 0x05,
                               kDerOid = 0x06, kDerUtcTime = 0x17, kDerSequence = 0x30, kDerSet = 0x31,
                               kDerContext0 = 0xA0;  // [0], constructed

inline constexpr size_t kDerMaxDepth = 16;

struct DerBuilder {
  // The most bytes the output may reach; the callers' choice.
  size_t limit = SIZE_MAX;

  // The rest is the builder's own.
  struct Open {
    size_t content = 0;   // where the content starts, after one length byte
    bool sorted = false;  // a SET OF: members go in DER's order at close
  };
  std::vector<unsigned char> bytes;
  std::array<Open, kDerMaxDepth> open{};
  size_t depth = 0;
  bool failed = false;
};

inline std::span<const unsigned char> derbytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Room for about n bytes ahead, to spare the buffer its growth steps.
bool derreserve(DerBuilder& b, size_t n);

// Opens an element of that identifier; what follows is its content until
// derclose. A primitive one (a BIT STRING written in pieces) is allowed.
bool deropen(DerBuilder& b, unsigned char tag);
// Opens a SET OF (or an implicitly tagged one): at close its members, each
// one whole element, are put in DER's order (by their encodings, the
// common bytes first, then the shorter one first, as OpenSSL does).
bool deropensetof(DerBuilder& b, unsigned char tag = kDerSet);
// Closes the innermost open element, writing its length in the fewest bytes.
bool derclose(DerBuilder& b);

// A whole element of that identifier around content.
bool derput(DerBuilder& b, unsigned char tag, std::span<const unsigned char> content);
// Bytes as they stand: whole elements encoded elsewhere, or a piece of
// the open element's content.
bool derraw(DerBuilder& b, std::span<const unsigned char> bytes);
// The encoding, when nothing failed and every element is closed (else out
// is emptied); the builder is empty afterwards, ready for another.
[[nodiscard]] bool derfinish(DerBuilder& b, std::vector<unsigned char>& out);
[[nodiscard]] bool derfinish(DerBuilder& b, std::string& out);

}  // namespace zmr
