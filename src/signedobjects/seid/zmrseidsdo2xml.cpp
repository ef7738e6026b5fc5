/*
 * Serialises a SEID SDO record tree as XML. One walk writes the declaration and the SDOList root
 * with its namespaces, then each SDO's version followed by whichever of the data part, seal,
 * metadata and signed object are present, in that order. Three entry points run this same walk to
 * build a string, to count its length, or to write into a caller's buffer.
 */
#include "signedobjects/seid/sdointernal.h"

namespace zmr {
namespace {

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr std::string_view kListStart =
    "<SDOList xmlns=\"http://www.zelmor.example/seid/xmlschema/SDO_v1.0\""
    " xmlns:XAdES=\"http://uri.etsi.org/01903/v1.2.2#\""
    " xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">";

void documenttoxml(xmlsink& s, const seidsdocell& handle, int32_t flavour) {
  s.markup(kDeclaration);
  s.markup(kListStart);
  // SDOs are written in list order; an empty list yields only the declaration and an empty
  // SDOList.
  for (const seidsdo* sdo = handle.first.get(); sdo != nullptr; sdo = sdo->next.get()) {
    s.markup("<SDO><SEIDSDOVersion>");
    s.text(&sdo->version, "SEIDSDOVersion");
    s.markup("</SEIDSDOVersion>");
    if (sdo->datapart) seiddataparttoxml(s, *sdo->datapart, flavour);
    if (sdo->seal) seidsdosealtoxml(s, *sdo->seal);
    if (sdo->metadata) seidsdometadatatoxml(s, *sdo->metadata);
    if (sdo->signedobject) {
      s.markup("<SignedObject><SignersDocument>");
      s.text(&sdo->signedobject->signersdocument, "SignersDocument");
      s.markup("</SignersDocument></SignedObject>");
    }
    s.markup("</SDO>");
  }
  s.markup("</SDOList>");
}

}  // namespace

int zmrseidsdo2xml(const seidsdocell& handle, std::string& out, int32_t flavour) {
  return writexml(out, [&](xmlsink& s) { documenttoxml(s, handle, flavour); });
}

int zmrseidsdo2xmllength(const seidsdocell& handle, int32_t flavour, size_t& length) {
  // This runs the same walk as zmrseidsdo2xmlinto, so the counted length fits that call for the
  // same handle and flavour.
  return countxml(length, [&](xmlsink& s) { documenttoxml(s, handle, flavour); });
}

int zmrseidsdo2xmlinto(const seidsdocell& handle, int32_t flavour, char* room, size_t length) {
  return writexmlat(room, length, [&](xmlsink& s) { documenttoxml(s, handle, flavour); });
}

}  // namespace zmr
