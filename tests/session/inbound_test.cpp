// The receive path without a socket: one stream's tokens, as a reader makes them, classified
// in order, with the count of inbound items and the texts of stream errors and read failures.
#include "session/inbound.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server_tokens.h"

namespace fleet::session {
namespace {

using test::failureToken;
using test::kServerHeader;

TEST(ReceivePath, ClassifiesTokensCountsItemsAndAnswersAcksWithTheCount) {
  using IK = Inbound::Kind;
  XmlStreamReader reader;
  const std::string errorNs = "urn:ietf:params:xml:ns:xmpp-streams";
  reader.feed(kServerHeader +
              "<message from='a@b'><body>1</body></message> \n"
              "<presence from='a@b'/>"
              "<r xmlns='urn:xmpp:sm:3'/>"
              "<iq type='get' id='q' from='b'><ping xmlns='urn:xmpp:ping'/></iq>"
              "<a xmlns='urn:xmpp:sm:3' h='0'/>"
              "<r xmlns='urn:xmpp:sm:3'/><r xmlns='urn:xmpp:sm:3'/>"
              // The condition is the last child other than the streams namespace's text element.
              "<stream:error><conflict xmlns='" +
              errorNs + "'/><text xmlns='" + errorNs +
              "'>Replaced</text></stream:error>"
              "<stream:error><text xmlns='" +
              errorNs +
              "'>only text</text></stream:error>"
              "<stream:error><system-shutdown xmlns='" +
              errorNs +
              "'/><app-reason xmlns='urn:example'/></stream:error>"
              "<stream:error><conflict xmlns='" +
              errorNs +
              "'/><text xmlns='urn:example'>other</text></stream:error>"
              "<thing xmlns='urn:example'/>"
              "<stream xmlns='jabber:client'/>"
              "</stream:stream>");
  struct Want {
    IK kind;
    std::uint64_t h;      // AnswerAck
    std::string text;     // StreamError, ReadFailure
    std::uint64_t count;  // the inbound count after it
  };
  const std::vector<Want> want = {
      {IK::Skip, 0, "", 0},  // the stream start
      {IK::Dispatch, 0, "", 1},
      {IK::Dispatch, 0, "", 2},
      {IK::AnswerAck, 2, "", 2},
      {IK::Dispatch, 0, "", 3},
      {IK::Dispatch, 0, "", 4},
      {IK::AnswerAck, 4, "", 4},
      {IK::AnswerAck, 4, "", 4},
      {IK::StreamError, 0, "stream error: conflict", 4},
      {IK::StreamError, 0, "stream error: ", 4},
      {IK::StreamError, 0, "stream error: app-reason", 4},
      {IK::StreamError, 0, "stream error: text", 4},
      {IK::ReadFailure, 0, "unknown namespace urn:example <thing/>", 4},
      {IK::ReadFailure, 0, "unexpected XMPP packet jabber:client <stream/>", 4},
      {IK::StreamEnd, 0, "", 4},
  };
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(reader.hasToken());
    const Inbound in = classifyInbound(reader.take(), count);
    EXPECT_EQ(in.kind, want[i].kind);
    EXPECT_EQ(in.h, want[i].h);
    EXPECT_EQ(in.text, want[i].text);
    EXPECT_EQ(count, want[i].count);
    if (in.kind == IK::Dispatch || in.kind == IK::AnswerAck) {
      EXPECT_GT(in.wireBytes, 0u);
    }
  }
  EXPECT_FALSE(reader.hasToken());
  // Read failures: "NextStart " between items, the text alone inside one.
  EXPECT_EQ(
      classifyInbound(failureToken("XML syntax error on line 1: unexpected EOF", true), count).text,
      "NextStart XML syntax error on line 1: unexpected EOF");
  EXPECT_EQ(classifyInbound(failureToken("element too large", false), count).text,
            "element too large");
  EXPECT_EQ(count, 4u);
}

}  // namespace
}  // namespace fleet::session
