/*
 * Builds DER by appending to b.bytes. openelement writes the tag and a one-byte length placeholder
 * and records where the content starts; derclose pops that record, sorts SET OF members in place,
 * widens the length field by moving the content up, then writes the length. Every write goes
 * through extend, which checks the limit and turns an allocation failure into the sticky failed
 * flag. derfinish hands the bytes over only when nothing failed and nothing is left open, then
 * resets the builder.
 */
#include "tools/der/derbuilder.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace zmr {
namespace {

bool fail(DerBuilder& b) {
  b.failed = true;
  return false;
}

// Short form below 0x80, else one prefix octet plus one per significant byte: 0x7F gives 1, 0x80
// gives 2, 0x1234 gives 3.
size_t lengthbytes(size_t length) {
  size_t n = 1;
  if (length >= 0x80)
    for (; length != 0; length >>= 8) ++n;
  return n;
}

void putlength(unsigned char* p, size_t length) {
  size_t n = lengthbytes(length);
  if (n == 1) {
    *p = static_cast<unsigned char>(length);
    return;
  }
  *p++ = static_cast<unsigned char>(0x80 | (n - 1));
  // Big-endian, most significant first: 0x1234 is written as 0x82 0x12 0x34.
  for (size_t i = n - 1; i-- > 0;) *p++ = static_cast<unsigned char>(length >> (8 * i));
}

// n more bytes at the end, or nullptr (and failed) when the limit or
// memory refuses them.
unsigned char* extend(DerBuilder& b, size_t n) {
  if (b.failed) return nullptr;
  size_t at = b.bytes.size();
  // Ordered so that neither check can wrap around SIZE_MAX.
  if (n > b.limit || at > b.limit - n) {
    fail(b);
    return nullptr;
  }
  try {
    b.bytes.resize(at + n);
  } catch (const std::exception&) {
    fail(b);
    return nullptr;
  }
  return b.bytes.data() + at;
}

bool lowtag(unsigned char tag) { return (tag & 0x1F) != 0x1F; }

// The size of the whole element at the start of [p, end), 0 when it is
// not one of low tag number and definite length within the range.
size_t elementsize(const unsigned char* p, const unsigned char* end) {
  size_t room = static_cast<size_t>(end - p);
  if (room < 2 || !lowtag(p[0])) return 0;
  size_t header = 2, length = p[1];
  if (length & 0x80) {
    size_t n = length & 0x7F;
    if (n == 0 || n > sizeof(size_t) || room < 2 + n) return 0;
    length = 0;
    for (size_t i = 0; i < n; ++i) length = (length << 8) | p[2 + i];
    header += n;
  }
  // Comparing with room - header keeps a huge decoded length from overflowing header + length.
  if (length > room - header) return 0;
  return header + length;
}

bool lessder(const unsigned char* a, size_t an, const unsigned char* b, size_t bn) {
  int c = std::memcmp(a, b, std::min(an, bn));
  return c != 0 ? c < 0 : an < bn;
}

// Puts the members of [p, end) in DER's order in place, by insertion with
// rotations: no allocation, and the sets written here hold a handful.
bool sortmembers(unsigned char* p, unsigned char* end) {
  for (unsigned char* next = p; next != end;) {
    size_t size = elementsize(next, end);
    if (size == 0) return false;
    unsigned char* at = p;
    while (at != next) {
      size_t here = elementsize(at, next);
      // Stops at the first member that sorts after next, so equal members keep their order.
      if (lessder(next, size, at, here)) break;
      at += here;
    }
    // Moves next's bytes in front of at, shifting the members between them up by size.
    std::rotate(at, next, next + size);
    next += size;
  }
  return true;
}

bool openelement(DerBuilder& b, unsigned char tag, bool sorted) {
  if (b.failed) return false;
  if (!lowtag(tag) || b.depth == kDerMaxDepth) return fail(b);
  unsigned char* p = extend(b, 2);
  if (p == nullptr) return false;
  p[0] = tag;
  p[1] = 0;
  // The content offset is taken after the placeholder, so the length byte always sits at content -
  // 1.
  b.open[b.depth++] = {b.bytes.size(), sorted};
  return true;
}

}  // namespace

bool derreserve(DerBuilder& b, size_t n) {
  if (b.failed) return false;
  try {
    b.bytes.reserve(std::min(n, b.limit));
  } catch (const std::exception&) {
    return fail(b);
  }
  return true;
}

bool deropen(DerBuilder& b, unsigned char tag) { return openelement(b, tag, false); }

bool deropensetof(DerBuilder& b, unsigned char tag) { return openelement(b, tag, true); }

bool derclose(DerBuilder& b) {
  if (b.failed) return false;
  if (b.depth == 0) return fail(b);
  const DerBuilder::Open open = b.open[--b.depth];
  const size_t length = b.bytes.size() - open.content;
  // Sorting fails when the content is not a run of whole elements, for example after derraw wrote
  // a partial one.
  if (open.sorted && !sortmembers(b.bytes.data() + open.content, b.bytes.data() + b.bytes.size())) return fail(b);
  // One length byte was left; a longer length moves the content up.
  const size_t more = lengthbytes(length) - 1;
  if (more != 0) {
    if (extend(b, more) == nullptr) return false;
    // Taken after extend, which may have moved the buffer.
    unsigned char* content = b.bytes.data() + open.content;
    std::memmove(content + more, content, length);
  }
  putlength(b.bytes.data() + open.content - 1, length);
  return true;
}

bool derput(DerBuilder& b, unsigned char tag, std::span<const unsigned char> content) {
  if (b.failed) return false;
  if (!lowtag(tag)) return fail(b);
  const size_t header = 1 + lengthbytes(content.size());
  // Keeps header + content.size() from overflowing.
  if (content.size() > SIZE_MAX - header) return fail(b);
  unsigned char* p = extend(b, header + content.size());
  if (p == nullptr) return false;
  p[0] = tag;
  putlength(p + 1, content.size());
  if (!content.empty()) std::memcpy(p + header, content.data(), content.size());
  return true;
}

bool derraw(DerBuilder& b, std::span<const unsigned char> bytes) {
  unsigned char* p = extend(b, bytes.size());
  if (p == nullptr) return false;
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return true;
}

bool derfinish(DerBuilder& b, std::vector<unsigned char>& out) {
  const bool ok = !b.failed && b.depth == 0;
  if (ok)
    out = std::move(b.bytes);
  else
    out.clear();
  // The builder is reset whatever the outcome, keeping its limit, so it can be used again.
  b.bytes.clear();
  b.depth = 0;
  b.failed = false;
  return ok;
}

bool derfinish(DerBuilder& b, std::string& out) {
  std::vector<unsigned char> bytes;
  bool ok = derfinish(b, bytes);
  if (ok) {
    try {
      // assign may throw on allocation, which is reported as failure with out emptied.
      out.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } catch (const std::exception&) {
      ok = false;
    }
  }
  if (!ok) out.clear();
  return ok;
}

}  // namespace zmr
