// Finding an element by its tag in a DER buffer, without decoding it.
#pragma once

#include <cstddef>

namespace zmr {

// First element with the given (one-byte) tag in a DER buffer, walking the
// encoding element by element: into the content of every SEQUENCE, over
// every other element whole. nullptr when there is none or when the
// encoding is malformed (a length that leaves its container, indefinite or
// over-long lengths). The element found lies wholly inside the buffer.
const unsigned char* findObject(unsigned char tag, const unsigned char* der, size_t length);

}  // namespace zmr
