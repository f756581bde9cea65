// The XML stream reader: the same tokens whatever the chunking, syntax errors and their
// lines, encodings, restarts, and the bounds on what one element may hold.
#include "session/xml_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fleet::session {
namespace {

// Flattens a node into one line: namespace and name, attributes as {ns}name=value, then text, then
// the children in order. The text is printed ahead of the children wherever it stood in the input,
// so these tests do not check how text and child elements interleave.
std::string describe(const stanzas::XmlNode& n) {
  std::string out = "<{" + n.ns + "}" + n.name;
  for (const auto& a : n.attrs) out += " {" + a.ns + "}" + a.name + "=" + a.value;
  out += ">" + n.text;
  for (const auto& c : n.children) out += describe(c);
  return out + "</>";
}

// The failure text is prefixed according to betweenItems, so comparing one string checks both the
// error and whether it fell inside an element. For a stream start just the namespace and name are
// shown; its attributes are not compared.
std::string describe(const XmlToken& t) {
  switch (t.kind) {
    case XmlToken::Kind::StreamStart:
      return "start {" + t.ns + "}" + t.name;
    case XmlToken::Kind::Element:
      return "element " + describe(t.element);
    case XmlToken::Kind::StreamEnd:
      return "end";
    case XmlToken::Kind::Failure:
      return std::string(t.betweenItems ? "failure between items: " : "failure inside: ") + t.error;
  }
  // Reached just when kind holds none of the enumerators above; such a token would show up as an
  // empty string.
  return {};
}

// Feeds `input` in pieces of `step` bytes (0: whole) and collects the tokens; ends the input
// when `eof` is set. Stops at the first failure.
std::vector<std::string> tokens(std::string_view input, std::size_t step, bool eof = false) {
  XmlStreamReader reader;
  std::vector<std::string> out;
  // Returns false once a failure has been recorded. That stop is needed because a failed reader
  // goes on reporting the same failure token, so looping on hasToken() alone would not end.
  auto drain = [&] {
    while (reader.hasToken()) {
      XmlToken t = reader.take();
      out.push_back(describe(t));
      if (t.kind == XmlToken::Kind::Failure) return false;
    }
    return true;
  };
  // With empty input the step stays 0, but the loop below then runs no pass, so i += 0 cannot spin
  // and feed() is not called.
  if (step == 0) step = input.size();
  for (std::size_t i = 0; i < input.size(); i += step) {
    // substr cuts the last piece short when fewer than step bytes remain: 10 bytes in steps of 7
    // are fed as 7 and 3.
    reader.feed(input.substr(i, step));
    if (!drain()) return out;
  }
  if (eof) {
    reader.endOfInput();
    drain();
  }
  return out;
}

// Packs the awkward cases into one stream: a comment, an instruction and white space between
// items, a nested default namespace, prefixed attributes, a two-byte character, a named and a
// numeric reference, and text after a child.
constexpr std::string_view kStream =
    "<?xml version='1.0'?>\n"
    "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
    "id='x' version='1.0'>\n"
    "  <!-- a comment --><?some instruction?>\n"
    "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
    "<mechanism>PLAIN</mechanism></mechanisms></stream:features>\n \n"
    "<message xml:lang='en' to='a@b' xmlns:x='urn:x' x:flag='1'>"
    "<body>caf\xc3\xa9 &amp; &#x263A;</body>tail<x:ext><in>deep</in></x:ext></message>"
    "</stream:stream>";

TEST(XmlStreamReader, YieldsTheSameTokensWhateverTheChunking) {
  // Comments and white space between items yield no token, and namespace declarations do not
  // appear as attributes. The unprefixed <in> inside <x:ext> is in jabber:client, because a prefix
  // on the parent does not change the default namespace.
  const std::vector<std::string> expected = {
      "start {http://etherx.jabber.org/streams}stream",
      "element <{http://etherx.jabber.org/streams}features><{urn:ietf:params:xml:ns:xmpp-sasl}"
      "mechanisms><{urn:ietf:params:xml:ns:xmpp-sasl}mechanism>PLAIN</></></>",
      "element <{jabber:client}message {http://www.w3.org/XML/1998/namespace}lang=en {}to=a@b "
      "{urn:x}flag=1>tail<{jabber:client}body>caf\xc3\xa9 & "
      "\xe2\x98\xba</><{urn:x}ext><{jabber:client}"
      "in>deep</></></>",
      "end",
  };
  EXPECT_EQ(tokens(kStream, 0), expected);
  // One byte at a time splits tags, references and the two bytes of \xc3\xa9; steps of 7 put the
  // cuts at other places.
  EXPECT_EQ(tokens(kStream, 1), expected);
  EXPECT_EQ(tokens(kStream, 7), expected);
}

TEST(XmlStreamReader, EndOfInputTellsTheLineAndWhereItCame) {
  const std::string head =
      "<?xml version='1.0'?>\n<stream:stream xmlns:stream='http://etherx.jabber.org/streams'>\n";
  struct Case {
    std::string input;
    std::string last;
  } cases[] = {
      {"", "failure between items: XML syntax error on line 1: unexpected EOF"},
      {head, "failure between items: XML syntax error on line 3: unexpected EOF"},
      {head + "<iq\n", "failure between items: XML syntax error on line 4: unexpected EOF"},
      {head + "<iq>\n<a>", "failure inside: XML syntax error on line 4: unexpected EOF"},
      {head + "</stream:stream>", "failure between items: EOF"},
  };
  for (const auto& c : cases) {
    auto got = tokens(c.input, 0, true);
    ASSERT_FALSE(got.empty()) << c.input;
    EXPECT_EQ(got.back(), c.last) << c.input;
  }
}

TEST(XmlStreamReader, ItemsBeforeASyntaxErrorComeFirstAndTheErrorSticks) {
  XmlStreamReader reader;
  reader.feed(
      "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>"
      "<presence/>\n<message><body>x</b></message>");
  std::vector<std::string> got;
  // The bound of 4 ends the loop, since hasToken() stays true after the failure. The four are the
  // stream start, the presence and the failure taken twice; the broken message itself is not
  // delivered.
  for (int i = 0; i < 4 && reader.hasToken(); ++i) got.push_back(describe(reader.take()));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "start {http://etherx.jabber.org/streams}stream");
  EXPECT_EQ(got[1], "element <{jabber:client}presence></>");
  EXPECT_EQ(got[2], "failure inside: XML syntax error on line 2: mismatched tag");
  EXPECT_EQ(got[3], got[2]);
  reader.feed("<presence/>");  // ignored once failed
  EXPECT_EQ(describe(reader.take()), got[2]);
}

TEST(XmlStreamReader, RefusesEveryEncodingButUtf8) {
  const std::string body = "<stream:stream xmlns:stream='http://etherx.jabber.org/streams'>";
  EXPECT_EQ(tokens("<?xml version='1.0' encoding='UTF-8'?>" + body, 0).front(),
            "start {http://etherx.jabber.org/streams}stream");
  auto latin = tokens("<?xml version='1.0' encoding='ISO-8859-1'?>" + body, 0);
  // The failure is the sole token: the declared encoding is refused before the stream element that
  // follows can be reported.
  ASSERT_EQ(latin.size(), 1u);
  EXPECT_EQ(latin[0],
            "failure between items: xml: encoding \"ISO-8859-1\" declared but only UTF-8 is "
            "supported");
  // UTF-16 text is not decoded as such, whatever its byte-order mark says.
  std::string utf16 = "\xff\xfe";
  // The braces build a two-character string, the letter and a zero byte, which is little-endian
  // UTF-16 for ASCII. Parentheses would select the count-and-character constructor and give c zero
  // bytes instead.
  for (char c : body) utf16 += std::string{c, '\0'};
  auto wide = tokens(utf16, 0);
  ASSERT_EQ(wide.size(), 1u);
  // find() returning 0 means the text starts this way. The parser's own reason after the line
  // number is left open.
  EXPECT_EQ(wide[0].find("failure between items: XML syntax error on line 1: "), 0u) << wide[0];
  // Bytes that are not UTF-8 are a syntax error.
  auto bad = tokens(body + "<message><body>\xc3(</body></message>", 0);
  EXPECT_EQ(bad.back(),
            "failure inside: XML syntax error on line 1: not well-formed (invalid token)");
}

TEST(XmlStreamReader, RestartBeginsANewDocumentAndKeepsCountingLines) {
  XmlStreamReader reader;
  reader.feed("<?xml version='1.0'?>\n<s:stream xmlns:s='http://etherx.jabber.org/streams'>\n");
  EXPECT_EQ(reader.take().kind, XmlToken::Kind::StreamStart);
  reader.restart();
  reader.feed("<?xml version='1.0'?><s:stream xmlns:s='http://etherx.jabber.org/streams'>");
  EXPECT_EQ(describe(reader.take()), "start {http://etherx.jabber.org/streams}stream");
  reader.endOfInput();
  EXPECT_EQ(describe(reader.take()),
            "failure between items: XML syntax error on line 3: unexpected EOF");
}

TEST(XmlStreamReader, ARestingStreamKeepsItsNamespacesAndLineCount) {
  // Each piece ends between items, where the reader rests; the next piece must still see the
  // stream's prefixes and default namespace, and errors must tell the right line.
  const std::vector<std::string> pieces = {
      "<?xml version='1.0'?>\n<s:stream xmlns='jabber:client' xmlns:s='http://etherx.jabber.org/"
      "streams' xmlns:x='urn:x&amp;y'>\n",
      "<presence/>\r\n",
      "<s:features><x:a/></s:features>\n\n",
      "<message><body>x</message>",
  };
  XmlStreamReader reader;
  std::vector<std::string> got;
  for (const auto& p : pieces) {
    reader.feed(p);
    while (reader.hasToken()) {
      XmlToken t = reader.take();
      got.push_back(describe(t));
      if (t.kind == XmlToken::Kind::Failure) break;
    }
  }
  const std::vector<std::string> expected = {
      "start {http://etherx.jabber.org/streams}stream",
      "element <{jabber:client}presence></>",
      "element <{http://etherx.jabber.org/streams}features><{urn:x&y}a></></>",
      "failure inside: XML syntax error on line 6: mismatched tag",
  };
  EXPECT_EQ(got, expected);

  // A second reader checks that an end tag arriving in a piece of its own still matches the stream
  // element opened in the first piece.
  XmlStreamReader ending;
  ending.feed(pieces[0]);
  ending.feed("<presence/>");
  ending.feed("</s:stream>");
  EXPECT_EQ(describe(ending.take()), "start {http://etherx.jabber.org/streams}stream");
  EXPECT_EQ(describe(ending.take()), "element <{jabber:client}presence></>");
  EXPECT_EQ(describe(ending.take()), "end");
}

TEST(XmlStreamReader, ZeroBytesAreRefusedWhateverTheChunking) {
  // Together, " \0" would make the parser guess UTF-16; alone, it is an invalid token.
  for (std::size_t step : {0, 1}) {
    // The explicit length 4 is needed, as a string built from the bare literal would stop at the
    // first zero byte.
    auto got = tokens(std::string(" \0\0e", 4), step);
    ASSERT_EQ(got.size(), 1u) << step;
    EXPECT_EQ(got[0],
              "failure between items: XML syntax error on line 1: not well-formed (invalid token)");
  }
}

// A hostile server cannot make one session hold more than the element bounds, nor use a
// DTD: each of these fails the read with its own text, after the items before it.
TEST(XmlStreamReader, RestrictedXmlAndElementBoundsFailTheRead) {
  const std::string head =
      "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>"
      "<message><body>ok</body></message>";
  std::string deep, wide, big, bigTag;
  // One <d> more than the bound, on top of the enclosing <iq>. The elements are left open, so the
  // failure has to come while reading and not when the item is complete.
  for (int i = 0; i < kMaxElementDepth + 1; ++i) deep += "<d>";
  for (std::size_t i = 0; i < kMaxElementNodes + 1; ++i) wide += "<w/>";
  big = "<message><body>" + std::string(kMaxElementBytes + 1, 'x');
  // Neither the attribute value nor the tag is closed, so the byte bound must hold even while the
  // parser is still waiting for the end of a start tag.
  bigTag = "<message a='" + std::string(kMaxElementBytes + 1, 'x');
  const std::string okItem = "element <{jabber:client}message><{jabber:client}body>ok</></>";
  struct Case {
    const char* what;
    std::string input;
    std::string failure;
  } cases[] = {
      {"document type declaration",
       "<?xml version='1.0'?><!DOCTYPE stream [<!ENTITY x 'y'>]>" + head,
       "failure between items: XML syntax error on line 1: document type declaration not "
       "allowed in a stream"},
      {"nesting", head + "<iq type='get'>" + deep,
       "failure inside: XML element nested too deeply: more than 1000 levels"},
      {"element count", head + "<iq type='get'><q>" + wide,
       "failure inside: XML element too large: more than 20000 elements"},
      {"element bytes", head + big,
       "failure inside: XML element too large: more than 1048576 bytes"},
      {"one huge start tag", head + bigTag,
       "failure inside: XML element too large: more than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    // Whole input and 32768-byte pieces must fail alike. In pieces, the oversized text spans more
    // than 32 feeds, so the bytes have to be counted across calls.
    for (std::size_t step : {std::size_t{0}, std::size_t{32768}}) {
      auto got = tokens(c.input, step);
      ASSERT_FALSE(got.empty()) << c.what;
      EXPECT_EQ(got.back(), c.failure) << c.what << " in steps of " << step;
      // The document type case is left out because its failure comes before the stream start, so
      // no items precede it. In the others the start and the finished message come first, making
      // at least three tokens.
      if (std::string_view(c.what) != "document type declaration") {
        ASSERT_GE(got.size(), 3u) << c.what;
        EXPECT_EQ(got[1], okItem) << c.what;
      }
    }
  }
  // Just under the bounds is fine.
  std::string fine = head + "<iq type='get'>";
  // Together with <iq> this nests kMaxElementDepth levels, which must pass because the failure
  // speaks of more than that number.
  for (int i = 0; i < kMaxElementDepth - 1; ++i) fine += "<d>";
  for (int i = 0; i < kMaxElementDepth - 1; ++i) fine += "</d>";
  fine += "</iq>";
  auto got = tokens(fine, 4096);
  ASSERT_EQ(got.size(), 3u);
  // rfind with position 0 matches at the start of the string or nowhere, so this is a prefix test;
  // the long run of nested elements is not compared.
  EXPECT_EQ(got[2].rfind("element <{jabber:client}iq {}type=get>", 0), 0u);
}

}  // namespace
}  // namespace fleet::session
