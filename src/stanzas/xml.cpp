// Look-ups in a held XML element, and the name of an inbound stanza.
#include "stanzas/xml.h"

#include "stanzas/records.h"

namespace fleet::stanzas {

// Scans a node's own attributes or direct children front to back and returns a pointer into that
// vector, so a result lasts only while the node lives and the vector is unchanged.
const std::string* XmlNode::attr(std::string_view localName) const {
  for (const auto& a : attrs)
    if (a.name == localName) return &a.value;
  return nullptr;
}

const XmlNode* XmlNode::child(std::string_view localName) const {
  for (const auto& c : children)
    if (c.name == localName) return &c;
  return nullptr;
}

// An empty inNs matches only children without a namespace, not every namespace.
const XmlNode* XmlNode::child(std::string_view localName, std::string_view inNs) const {
  for (const auto& c : children)
    if (c.name == localName && c.ns == inNs) return &c;
  return nullptr;
}

std::string_view itemName(const InboundItem& item) {
  // Cases are positions in the InboundItem variant, so reordering its alternatives would misname
  // stanzas; XmlNode, index 3, gets the empty name.
  switch (item.index()) {
    case 0:
      return "message";
    case 1:
      return "presence";
    case 2:
      return "iq";
    default:
      return {};
  }
}

}  // namespace fleet::stanzas
