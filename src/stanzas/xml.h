// An XML element held whole, as read from a stream or written back to one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"

namespace fleet::stanzas {

// XML white space: blank, tab, line feed, carriage return.
constexpr bool isXmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

constexpr std::string_view trimXmlSpace(std::string_view s) {
  return trim(s, " \t\n\r");
}

struct XmlAttr {
  // Namespace of a prefixed attribute ("http://www.w3.org/XML/1998/namespace" for xml:lang),
  // else empty.
  std::string ns{};
  std::string name{};  // local name
  std::string value{};

  bool operator==(const XmlAttr&) const = default;
};

struct XmlNode {
  std::string name{};               // local name
  std::string ns{};                 // namespace, empty when none
  std::vector<XmlAttr> attrs{};     // in document order; namespace declarations are not among them
  std::vector<XmlNode> children{};  // child elements in document order
  std::string text{};               // character data directly inside the element, concatenated

  // The value of the first attribute with this local name (any namespace), or empty.
  const std::string* attr(std::string_view localName) const;
  // The first child with this local name (and namespace, when given), or null.
  const XmlNode* child(std::string_view localName) const;
  const XmlNode* child(std::string_view localName, std::string_view inNs) const;

  bool operator==(const XmlNode&) const = default;
};

}  // namespace fleet::stanzas
