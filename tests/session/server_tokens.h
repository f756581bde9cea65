// Tokens of a scripted server's stream, for the tests of what the client decides on them.
#pragma once

#include <string>
#include <utility>

#include "session/xml_reader.h"
#include "stanzas/namespaces.h"

namespace fleet::test {

// The server's stream header, as a reader is first fed it.
inline const std::string kServerHeader =
    std::string("<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='") +
    stanzas::kStreamsNs + "' id='s1' from='localhost' version='1.0'>";

// A read failure: between items or inside one.
inline session::XmlToken failureToken(std::string text, bool betweenItems) {
  session::XmlToken t;
  t.kind = session::XmlToken::Kind::Failure;
  t.error = std::move(text);
  t.betweenItems = betweenItems;
  return t;
}

}  // namespace fleet::test
