/*
 * Frees a signature list together with its buffers, then returns the session's entry status.
 */
#include <cstdlib>

#include "services/entry.h"
#include "signedobjects/seid/sdointernal.h"

namespace zmr {

void releasesignatures(::signatures* list) {
  while (list != nullptr) {
    ::signatures* next = list->next;
    std::free(list->pkcs7);
    std::free(list->ocsp);
    std::free(list);
    list = next;
  }
}

int signaturesfree(const Session& s, ::signatures* list) {
  // The list is released before enterservice runs, so it is freed even when that call fails.
  releasesignatures(list);
  return enterservice(s);
}

}  // namespace zmr
