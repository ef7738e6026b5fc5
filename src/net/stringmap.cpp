/*
 * Implements the ordered key/value list. Elements are appended in order, found by a linear search
 * for the first matching key, updated in place, and rendered in three text forms. Parsing splits
 * with splitformpairs and URL-decodes each side, leaving a side absent when its decoding fails;
 * renderers skip such elements and value getters reject them. add_infoitem_to_map copies one of
 * the thread's info items, or a default, into a map.
 */
#include "net/stringmap.h"

#include <new>

#include "misc/status.h"
#include "net/http_lib.h"
#include "store/threadstore.h"

namespace zmr {
namespace {

bool complete(const element& e) { return e.key.has_value() && e.value.has_value(); }

// Room for the bracketed log form; the joined form needs no more.
size_t logsize(const stringmap* map) {
  // Each complete pair adds its key, its value and 3 for '[', '=' and ']': key "a" with value "bc"
  // counts 6.
  size_t n = 0;
  if (map == nullptr) return n;
  for (const element& e : map->elements) {
    if (complete(e)) n += e.key->size() + e.value->size() + 3;
  }
  return n;
}

}  // namespace

stringmap createstringmapwithvalues(std::string_view key, std::string_view value) {
  stringmap map;
  map.elements.push_back(element{std::string(key), std::string(value)});
  return map;
}

int addelement(stringmap& map, std::string_view key, std::string_view value) {
  try {
    map.elements.push_back(element{std::string(key), std::string(value)});
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
  return kOk;
}

// The pointer is into the vector, so a later addelement that grows it may move the element.
element* getlastelement(stringmap& map) { return map.elements.empty() ? nullptr : &map.elements.back(); }

const element* getelement(const stringmap* map, std::string_view key) {
  if (map == nullptr) return nullptr;
  for (const element& e : map->elements) {
    if (e.key && *e.key == key) return &e;
  }
  return nullptr;
}

element* getelement(stringmap* map, std::string_view key) {
  // The cast only restores the constness of the map the caller passed in.
  return const_cast<element*>(getelement(static_cast<const stringmap*>(map), key));
}

int getrawelementvalue(const stringmap* map, std::string_view key, std::string& out) {
  const element* e = getelement(map, key);
  if (e == nullptr || !e->value) return kMapNoElement;
  out = *e->value;
  return kOk;
}

int getelementvalue(const stringmap* map, std::string_view key, std::string& out) {
  const element* e = getelement(map, key);
  if (e == nullptr || !e->value) return kMapNoElement;
  // The value is URL-encoded into out, and the encoder's code is returned as it is.
  return http_urlencode(*e->value, out);
}

int updateelement(stringmap& map, std::string_view key, std::string_view value) {
  element* e = getelement(&map, key);
  if (e == nullptr) return kMapNoElement;
  e->value = std::string(value);
  return kOk;
}

int updateelementkeyandvalue(stringmap& map, std::string_view key, std::string_view newkey, std::string_view value) {
  element* e = getelement(&map, key);
  if (e == nullptr) return kMapNoElement;
  e->key = std::string(newkey);
  e->value = std::string(value);
  return kOk;
}

int tologstring(const stringmap* map, std::string& out) {
  out.clear();
  if (map == nullptr) return kOk;
  out.reserve(logsize(map));
  for (const element& e : map->elements) {
    if (!complete(e)) continue;
    out += '[';
    out += *e.key;
    out += '=';
    out += *e.value;
    out += ']';
  }
  return kOk;
}

int tostring(const stringmap* map, std::string_view separator, std::string& out) {
  out.clear();
  if (map == nullptr) return kOk;
  // Starts from the log size, which already holds key=value plus two spare bytes per pair, then
  // adds one separator per complete pair, so the reserve is never short.
  size_t n = logsize(map);
  for (const element& e : map->elements) {
    if (complete(e)) n += separator.size();
  }
  out.reserve(n);
  for (const element& e : map->elements) {
    if (!complete(e)) continue;
    // out is never empty after a pair because '=' is always written, so the separator goes before
    // every emitted pair but the first.
    if (!out.empty()) out += separator;
    out += *e.key;
    out += '=';
    out += *e.value;
  }
  return kOk;
}

int tourlencodedstring(const stringmap* map, std::string& out) {
  out.clear();
  if (map == nullptr) return kOk;
  size_t n = 0;
  for (const element& e : map->elements) {
    // URL-encoding can turn each byte into three (%XX); the 2 covers '=' and '&' for each pair.
    if (complete(e)) n += (e.key->size() + e.value->size()) * 3 + 2;
  }
  out.reserve(n);
  std::string key, value;
  bool first = true;
  for (const element& e : map->elements) {
    if (!complete(e)) continue;
    int rc = http_urlencode(*e.key, key);
    if (rc == kOk) rc = http_urlencode(*e.value, value);
    // On an encoding failure out is cleared, so a caller never gets part of a form.
    if (rc != kOk) {
      out.clear();
      return rc;
    }
    if (!first) out += '&';
    first = false;
    out += key;
    out += '=';
    out += value;
  }
  return kOk;
}

int createstringmap(std::string_view text, std::string_view, int decodeflag, stringmap& out) {
  out.elements.clear();
  std::string decoded;
  std::string_view work = text;
  if (decodeflag != 0) {
    size_t eq = text.find('=');
    // With the flag only the text after the first '=' is used: "data=a%3D1%26b%3D2" decodes to
    // "a=1&b=2", which splits into two pairs.
    if (eq == std::string_view::npos || http_urldecode(text.substr(eq + 1), decoded) != 0) return 1;
    work = decoded;
  }
  std::string piece;
  splitformpairs(work, [&](std::string_view keytext, std::string_view valuetext) {
    element e;
    // piece is reused for both sides. Each successful decode is copied into the element, and a
    // failed one leaves that side absent.
    if (http_urldecode(keytext, piece) == 0) e.key = piece;
    if (http_urldecode(valuetext, piece) == 0) e.value = piece;
    out.elements.push_back(std::move(e));
  });
  return kOk;
}

int add_infoitem_to_map(const Session& s, stringmap& map, std::string_view key,
                        std::optional<std::string_view> defaultvalue, int mandatory) {
  std::string value;
  int rc = popinfoitem(s, key, value);
  // Only "not found" falls through to the default; any other look-up error is returned after
  // recording its line.
  if (rc != kOk && rc != kNotFound) {
    setlasterror("initsession::add_infoitem_to_map: Error attempting to fetch infoitem from sessionstore.\n");
    return rc;
  }
  if (rc == kNotFound) {
    if (!defaultvalue) {
      if (mandatory == 0) return kOk;
      setlasterror(
          "initsession::add_infoitem_to_map: Infoitem not found and no default value for mandatory "
          "parameter.\n");
      return kMapMandatory;
    }
    value = std::string(*defaultvalue);
  }
  rc = addelement(map, key, value);
  if (rc != kOk) {
    setlasterror("initsession::add_infoitem_to_map: Error adding parameter to map.\n");
    return rc;
  }
  return kOk;
}

}  // namespace zmr
