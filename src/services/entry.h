// Shared start of every service. The exported layer has turned the number
// into the state the operation holds; entering takes and discards the
// calling thread's recent error.
#pragma once

#include <optional>
#include <string>

#include "misc/status.h"
#include "store/sessionstore.h"
#include "store/threadstore.h"

namespace zmr {

inline int enterservice(const Session&) {
  std::optional<std::string> discarded;
  return getlasterror(discarded);
}

}  // namespace zmr
