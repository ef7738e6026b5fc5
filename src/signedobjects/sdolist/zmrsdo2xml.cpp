/*
 * Writes an SDO list as one XML document. listtoxml walks the list's linked elements and writes,
 * for each SDO, its version, data part, signature, optional metadata, location and stored data.
 * zmrsdo2xml hands that writer to writelistxml, which produces the output text. Texts go through
 * the sink's escaping with their field names, so a text XML cannot carry is recorded on the sink
 * and does not stop the walk.
 */
#include "misc/status.h"
#include "signedobjects/sdolist/sdolistinternal.h"
#include "store/threadstore.h"

namespace zmr {
namespace {

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr std::string_view kListStart =
    "<SDOList xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
    " xsi:noNamespaceSchemaLocation=\"Zelmor_SDO_099.xsd\">";

// An absent buffer and an empty one count alike: neither writes a StoredData element.
bool hasbytes(const sdobytes& bytes) { return bytes && !bytes->empty(); }

void metadatatoxml(xmlsink& s, const sdometadata& metadata) {
  s.markup("<Metadata><Keywords>");
  s.text(&metadata.keywords, "Keywords");
  s.markup("</Keywords><Description>");
  s.text(&metadata.description, "Description");
  s.markup("</Description><MetaAttributeList>");
  // The attributes form a singly linked list, and an empty list still writes an empty
  // MetaAttributeList.
  for (const namevaluepair* pair = metadata.attributes.get(); pair != nullptr; pair = pair->next.get()) {
    s.markup("<NameValuePair><Name>");
    s.text(&pair->name, "Name");
    s.markup("</Name><Value>");
    s.text(&pair->value, "Value");
    s.markup("</Value></NameValuePair>");
  }
  s.markup("</MetaAttributeList></Metadata>");
}

int listtoxml(xmlsink& s, const sdolist& list) {
  s.markup(kDeclaration);
  s.markup(kListStart);
  for (const sdoelement* sdo = list.first.get(); sdo != nullptr; sdo = sdo->nextsdoelement.get()) {
    s.markup("<SDO><Zelmor_SDOVersion>");
    s.text(&sdo->szzmr_sdoversion, "Zelmor_SDOVersion");
    s.markup("</Zelmor_SDOVersion>");
    if (sdo->sdodatapart) {
      // A failing data part stops the whole walk, and its code is returned as it is.
      if (int rc = dataparttoxml(s, *sdo->sdodatapart); rc != kOk) return rc;
    }
    s.markup("<SDOSignature>");
    s.text(&sdo->szsdosignature, "SDOSignature");
    s.markup("</SDOSignature>");
    if (sdo->metadata) metadatatoxml(s, *sdo->metadata);
    if (sdo->locationurl) {
      s.markup("<LocationURL>");
      s.text(&sdo->locationurl, "LocationURL");
      s.markup("</LocationURL>");
    }
    if (hasbytes(sdo->storeddata)) {
      s.markup("<StoredData>");
      base64piece(s, *sdo->storeddata);
      s.markup("</StoredData>");
    }
    s.markup("</SDO>");
  }
  s.markup("</SDOList>");
  return 0;
}

}  // namespace

int zmrsdo2xml(const sdolist& list, std::string& out) {
  return writelistxml(out, [&](xmlsink& sink) { return listtoxml(sink, list); });
}

}  // namespace zmr
