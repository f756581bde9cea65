// The negotiator without a socket: every establishment path walked against a scripted
// server, a failure injected at every step of every path with its exact text, counted
// reason and ending.
#include "session/negotiator.h"

#include "server_tokens.h"
#include "session/scram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace fleet::session {
namespace {

// The actions by their type, in the variant's order.
enum class Kind {
  Connect,
  Write,
  Read,
  DropTail,
  TlsContext,
  StartTls,
  RestartReader,
  Derive,
  Timed,
  Established,
  StartRuntime,
  Done,
  Fail,
};
// kindOf casts the variant's index straight to Kind, so both lists must keep the same order. The
// size check catches an alternative added or removed on one side, and the two checks below pin
// StartTls and Fail to their places; any other reordering of the variant has to be carried over to
// Kind by hand.
static_assert(std::variant_size_v<Action> == static_cast<std::size_t>(Kind::Fail) + 1);
static_assert(
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Kind::StartTls), Action>,
                   action::StartTls>);
static_assert(
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Kind::Fail), Action>,
                   action::Fail>);

Kind kindOf(const Action& a) {
  return static_cast<Kind>(a.index());
}

using test::failureToken;
using test::kServerHeader;

const std::string kClientHeader =
    "<?xml version='1.0'?><stream:stream to='localhost' xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";
const std::string kStartTls = "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>";
// PLAIN of RFC 4616 for unit1 / secret: "\0unit1\0secret".
const std::string kAuth =
    "<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\">AHVuaXQxAHNlY3JldA=="
    "</auth>";
// The second half of a recorded write: the mechanism stays readable in the log while the
// credentials are replaced.
const std::string kAuthLogged =
    "<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\">[redacted]</auth>";
const std::string kBind =
    "<iq type=\"set\" id=\"1\"><bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"></bind></iq>";
const std::string kSession =
    "<iq type=\"set\" id=\"2\"><session xmlns=\"urn:ietf:params:xml:ns:xmpp-session\">"
    "</session></iq>";
const std::string kPresence = "<presence/>";

// The tokens that a reader makes of `xml` inside a stream.
std::vector<XmlToken> tokensOf(const std::string& xml) {
  XmlStreamReader reader;
  // The server's header goes in first because `xml` can only be parsed inside an open stream. The
  // result therefore starts with the header's own token, and the tokens of `xml` follow it.
  reader.feed(kServerHeader + xml);
  std::vector<XmlToken> out;
  while (reader.hasToken()) out.push_back(reader.take());
  return out;
}

// Expects exactly two tokens, the stream start and the one element, and returns the latter. The
// check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
XmlToken elementToken(const std::string& xml) {
  auto tokens = tokensOf(xml);
  EXPECT_EQ(tokens.size(), 2u) << xml;
  return tokens.back();
}

// Builds a token by hand, for the stream-level cases where no XML is run through a reader.
XmlToken kindToken(XmlToken::Kind kind, std::string name = {}, std::string ns = {}) {
  XmlToken t;
  t.kind = kind;
  t.name = std::move(name);
  t.ns = std::move(ns);
  return t;
}

// One establishment path: what the server offers and what the client allows.
enum class Legacy { Required, Optional, Absent };
struct Path {
  bool startTls;
  bool allowPlaintext;
  Legacy session;
  std::vector<std::string> wanted;   // the client's mechanisms
  std::vector<std::string> offered;  // the server's
  // The server's SASL answers in turn (each after one of the client's SASL writes); none:
  // a success at once.
  std::vector<std::string> saslAnswers = {};
  std::string local = "unit1";
  std::string password = "secret";
  // Passed on as the negotiator's scramNonce. A fixed one makes the SCRAM messages reproducible
  // byte for byte; with an empty one two walks send different first messages, which the last test
  // relies on.
  std::string nonce = {};

  // Serves the failure traces only. It leaves out the wanted mechanisms, the SASL answers and the
  // credentials, so paths that differ just in those get the same name.
  std::string name() const {
    std::string n = startTls ? "starttls" : "no starttls";
    n += allowPlaintext ? ", clear text allowed" : ", TLS required";
    n += session == Legacy::Required   ? ", session required"
         : session == Legacy::Optional ? ", session optional"
                                       : ", no session";
    n += ", offered";
    for (const auto& m : offered) n += " " + m;
    return n;
  }
};

// Keeps the order of `names`, so a path can list the server's mechanisms in another order than the
// client's and show whose order decides.
std::string mechanismsXml(const std::vector<std::string>& names) {
  std::string out = "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>";
  for (const auto& n : names) out += "<mechanism>" + n + "</mechanism>";
  return out + "</mechanisms>";
}

// The failures a step can be given in place of its real outcome.
enum class Fault {
  OpFailed,      // connect, write or handshake fails with "broken"
  ReadFailed,    // the connection fails between items
  InsideFailed,  // reading fails inside an element
  Silent,        // the read time limit ends the read: the connection has timed out
  StreamEnd,     // the server's closing tag
  Unexpected,    // a jabber:client message
  WrongStream,   // a stream start of another element
  SaslRefused,   // a SASL failure with its condition and text
};

const char* faultName(Fault f) {
  switch (f) {
    case Fault::OpFailed:
      return "operation failed";
    case Fault::ReadFailed:
      return "read failed";
    case Fault::InsideFailed:
      return "read failed inside an element";
    case Fault::Silent:
      return "server silent";
    case Fault::StreamEnd:
      return "stream end";
    case Fault::Unexpected:
      return "unexpected element";
    case Fault::WrongStream:
      return "wrong stream element";
    case Fault::SaslRefused:
      return "SASL refused";
  }
  return "";
}

// Nothing waits 120 s here: faultEvent hands this text in with the token, and the table expects it
// again behind the prefix of the step that was reading. As a plain pointer it has to be joined to
// a std::string, which is why some rows wrap their prefix in one.
const char* kSilentText = "negotiation timed out: no data from the server for 120 s";

// Makes the event that the negotiator gets in place of a step's real answer. For OpFailed the
// event type has to match the action that is being answered, so `kind` selects it; the other
// faults are all read results and ignore `kind`.
Event faultEvent(Fault f, Kind kind) {
  switch (f) {
    case Fault::OpFailed:
      if (kind == Kind::Connect) return Event::connected(Error("broken"));
      if (kind == Kind::TlsContext) return Event::contextReady(Error("broken"));
      if (kind == Kind::StartTls) return Event::tlsDone(Error("broken"));
      // The remaining kind that faultsFor pairs with OpFailed is Write.
      return Event::written(Error("broken"));
    case Fault::ReadFailed:
      // The flag tells a failure between items from one inside an element. It shows in the SASL
      // answer's text: "NextStart read failed" with true, but "bad inside" with false.
      return Event::read(failureToken("read failed", true));
    case Fault::InsideFailed:
      return Event::read(failureToken("bad inside", false));
    case Fault::Silent: {
      Event e = Event::read(failureToken(kSilentText, true));
      // Apart from its text the token is like that of ReadFailed. This mark is what has the
      // failure counted as Timeout instead of under the reason of the step that was reading.
      e.timedOut = true;
      return e;
    }
    case Fault::StreamEnd:
      return Event::read(kindToken(XmlToken::Kind::StreamEnd));
    case Fault::Unexpected:
      return Event::read(elementToken("<message to='unit1@localhost'><body>x</body></message>"));
    case Fault::WrongStream:
      // Well placed as a stream start but with the wrong name and namespace, both of which the
      // expected text repeats: "but got <open> in jabber:client".
      return Event::read(kindToken(XmlToken::Kind::StreamStart, "open", "jabber:client"));
    case Fault::SaslRefused:
      return Event::read(
          elementToken("<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/>"
                       "<text xml:lang='en'>Unable to authorize you</text></failure>"));
  }
  return Event::applied();
}

// Lists the faults that make sense for one step of a clean walk. Kinds that have no failing
// answer, such as RestartReader or Established, get an empty list and are passed over. Every fault
// returned here needs a row in faultTable under the same step name, or the fault test stops.
std::vector<Fault> faultsFor(Kind kind, const std::string& step) {
  switch (kind) {
    case Kind::Connect:
    case Kind::Write:
    case Kind::TlsContext:
    case Kind::StartTls:
      return {Fault::OpFailed};
    case Kind::Read: {
      std::vector<Fault> f = {Fault::ReadFailed, Fault::InsideFailed, Fault::Silent,
                              Fault::StreamEnd, Fault::Unexpected};
      // The names "header write..." begin the same way but belong to Kind::Write, which has
      // returned above, so this matches just the reads of a stream header.
      if (step.rfind("header", 0) == 0) f.push_back(Fault::WrongStream);
      if (step == "auth outcome") f.push_back(Fault::SaslRefused);
      return f;
    }
    default:
      return {};
  }
}

// What a walk ended with.
struct Outcome {
  bool done = false;  // established and counted as such
  std::string text;
  // Filled in from a Fail action. After Done, or when the walk breaks off with a test failure, the
  // reason and the ending keep these defaults and mean nothing.
  stats::Reason reason = stats::Reason::TcpConnect;
  Ending ending = Ending::None;
};

// What the client is set up with beside the path.
struct Client {
  // Without it the negotiator asks for the system's context; the walk records which one was asked
  // for in systemContexts.
  bool ownTlsContext = false;
  // Turns the ending of a failure into Ending::AtOnce, except where the ending is None; text and
  // reason stay as they are.
  bool closeAtOnce = false;
};

// The scripted server and the driver in one: it answers each action as a well-behaved
// server would, names the step the action belongs to, and can put a fault in place of the
// answer at one step. The timed steps and the dropping of the reader's kept read are
// recorded, not named as steps.
struct Walk {
  // A reference, and the negotiator's settings point into the path's mechanism list as well, so
  // the path has to outlive the walk.
  const Path& path;
  std::vector<std::string> steps;                           // the steps in the order they came
  std::vector<std::pair<std::string, std::string>> writes;  // bytes and logged form
  std::vector<stats::Step> ended;                           // the timed steps that ended
  std::vector<stats::Step> begun;                           // and that began
  std::vector<stats::Mechanism> logins;                     // with the SASL step's end
  // Has one entry more than `steps` after a complete walk, for the closing Done or Fail. Up to
  // there entry i of kinds, keepTails and steps describes the same action.
  std::vector<Kind> kinds;           // of every step's action, the last included
  std::vector<bool> keepTails;       // whether the reader keeps its last read, at every step
  std::vector<bool> systemContexts;  // of every TLS context taken: the system's
  bool tail = true;                  // the reader keeps its last read
  Outcome outcome;

  // The whole negotiation runs inside the constructor, so a finished object is a finished walk.
  // Each round takes the negotiator's current action, names it, works out the answer a healthy
  // server or socket would give, swaps in the fault if the step's name equals `faultAt`, and
  // passes the answer to next() for the following action. An empty `faultAt` means no fault,
  // whatever `fault` says.
  Walk(const Path& p, const std::string& faultAt = {}, Fault fault = Fault::OpFailed,
       Client client = {})
      : path(p) {
    NegotiationSettings s;
    s.domain = "localhost";
    s.mechanisms = &path.wanted;
    s.local = path.local;
    s.bareJid = "unit1@localhost";
    s.password = path.password;
    s.scramNonce = path.nonce;
    s.allowPlaintext = path.allowPlaintext;
    s.ownTlsContext = client.ownTlsContext;
    s.closeAtOnce = client.closeAtOnce;
    Negotiator negotiator(s);
    auto reader = std::make_unique<XmlStreamReader>();
    std::deque<XmlToken> pending;
    // The server's answer is parsed at the moment the client writes, and its tokens wait in
    // `pending`. Each Read action then takes one token, so a reply made of a header and features
    // serves two reads.
    auto serve = [&](const std::string& xml) {
      reader->feed(xml);
      while (reader->hasToken()) pending.push_back(reader->take());
    };
    // The number of client headers written so far. Together with `tls` it tells which stream is
    // open, both for the step names and for the features that the server offers.
    int headers = 0;
    bool tls = false;
    std::string lastWrite;
    std::string readStep;  // the name of the reads that follow the last write
    Action a = negotiator.start();
    // Bounds a negotiator that keeps asking for actions, so that such a mistake fails the test
    // instead of hanging it.
    for (int guard = 0; guard < 200; ++guard) {
      // One action can end a timed step and begin the next, so the end is recorded before the
      // beginning. An action that does neither would be pointless and fails the check.
      if (const auto* timed = std::get_if<action::Timed>(&a)) {
        EXPECT_TRUE(timed->ended || timed->begins);
        if (timed->ended) ended.push_back(*timed->ended);
        if (timed->loggedIn) logins.push_back(*timed->loggedIn);
        if (timed->begins) begun.push_back(*timed->begins);
        a = negotiator.next(Event::applied());
        continue;
      }
      if (std::holds_alternative<action::DropTail>(a)) {
        // `tail` is also cleared by the handshake, so this catches a drop after TLS has started as
        // well as a second drop.
        EXPECT_TRUE(tail) << "the kept read is dropped twice";
        tail = false;
        a = negotiator.next(Event::applied());
        continue;
      }
      const Kind kind = kindOf(a);
      // Recorded before the checks for Done and Fail, and before the answer is worked out:
      // keepTails holds the state in which the action arrived, not the one it leaves behind.
      kinds.push_back(kind);
      keepTails.push_back(tail);
      if (kind == Kind::Done) {
        outcome.done = true;
        return;
      }
      if (const auto* failed = std::get_if<action::Fail>(&a)) {
        outcome.text = failed->error.text();
        outcome.reason = failed->reason;
        outcome.ending = failed->ending;
        return;
      }
      std::string step;
      Event answer = Event::applied();
      switch (kind) {
        case Kind::Connect:
          step = "connect";
          answer = Event::connected({});
          break;
        case Kind::Write: {
          const auto& w = std::get<action::Write>(a);
          // A copy is needed for the comparison at the end of the test, since the negotiator's own
          // buffer is expected to be zeroed once credentials are written.
          const std::string bytes(w.bytes);
          writes.emplace_back(bytes, w.logged ? std::string(*w.logged) : bytes);
          // Names the stream by the headers written before this one. With TLS the counts 0, 1 and
          // 2 give "", " after TLS" and " after auth"; without TLS the counts 0 and 1 give "" and
          // " after auth".
          const std::string stream =
              headers == 0 ? "" : (tls && headers == 1 ? " after TLS" : " after auth");
          if (bytes == kPresence) {
            step = "presence";
          } else if (bytes.rfind("<?xml", 0) == 0) {
            step = "header write" + stream;
            readStep = "header" + stream;
            // Must come before featuresXml is called, which counts the stream just opened: the
            // first stream is number 1 there.
            ++headers;
            serve(kServerHeader + featuresXml(headers, tls));
          } else if (bytes == kStartTls) {
            step = "starttls write";
            readStep = "proceed";
            serve("<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
          } else if (bytes.rfind("<auth", 0) == 0 || bytes.rfind("<response", 0) == 0) {
            // The second character tells "<auth" from "<response". Both are followed by a read
            // named "auth outcome", so in a SCRAM exchange that name comes up more than once.
            step = bytes[1] == 'a' ? "auth write" : "response write";
            readStep = "auth outcome";
            // Takes the scripted answers in turn, one for each SASL write. Once they are used up,
            // or if the path has none, the server reports success.
            if (sasl < path.saslAnswers.size())
              serve(path.saslAnswers[sasl++]);
            else
              serve("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
          } else if (bytes.find("<bind") != std::string::npos) {
            step = "bind write";
            readStep = "bind answer";
            serve(
                "<iq type='result' id='1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                "<jid>unit1@localhost/r1</jid></bind></iq>");
          } else {
            step = "session write";
            readStep = "session answer";
            serve("<iq type='result' id='2'/>");
          }
          answer = Event::written({});
          lastWrite = bytes;
          // Keeps a view, not a copy, of a write that has a logged form of its own. After next()
          // has taken the answer, the same memory is looked at below to see that it holds zeros
          // only.
          if (w.logged) authView = w.bytes;
          break;
        }
        case Kind::Read:
          step = readStep;
          // The first read after a header is the stream start, the second its features. Cutting
          // the six letters of "header" keeps the stream's suffix: "header after TLS" becomes
          // "features after TLS".
          if (readStep.rfind("header", 0) == 0) readStep = "features" + readStep.substr(6);
          // A read while the server owes nothing would wait until the time limit on a real
          // connection. Here it is a mistake in the negotiator's order of actions and ends the
          // walk.
          if (pending.empty()) {
            ADD_FAILURE() << "read with nothing sent, after " << lastWrite;
            return;
          }
          // The real token leaves the queue even if a fault replaces the answer further down. A
          // step that carries on after the fault, as "session answer" does with an unexpected
          // element, therefore does not meet the replaced token at its next read.
          answer = Event::read(std::move(pending.front()));
          pending.pop_front();
          break;
        case Kind::TlsContext:
          step = "tls context";
          systemContexts.push_back(std::get<action::TlsContext>(a).system);
          answer = Event::contextReady({});
          break;
        case Kind::StartTls: {
          step = "handshake";
          const auto& t = std::get<action::StartTls>(a);
          EXPECT_EQ(t.serverName, "localhost");
          EXPECT_EQ(t.domain, "localhost");
          // Bytes that the reader took from the socket beyond <proceed/> may already belong to the
          // TLS exchange, so they have to go to the handshake and not be lost.
          EXPECT_TRUE(t.earlyBytesToHandshake);
          tail = false;  // the handshake has taken what the reader kept
          answer = Event::tlsDone({});
          tls = true;
          break;
        }
        // After the handshake a new reader is asked for, after authentication the old one is
        // restarted for the new stream. In both cases the next header must be parsed as the start
        // of a document.
        case Kind::RestartReader: {
          const bool fresh = std::get<action::RestartReader>(a).fresh;
          step = fresh ? "new reader" : "reader restart";
          if (fresh)
            reader = std::make_unique<XmlStreamReader>();
          else
            reader->restart();
          // Tokens of the previous stream must not be read as part of the next one.
          pending.clear();
          answer = Event::applied();
          break;
        }
        case Kind::Derive:
          step = "derive";
          // The negotiator only announces the derivation with this action; the driver has to run
          // it and then report derived(). The PLAIN walks have no such step.
          negotiator.derive();
          answer = Event::derived();
          break;
        case Kind::Established:
          step = "established";
          // Taken out now because the action is overwritten by the following next().
          boundJid = std::get<action::Established>(a).boundJid;
          break;
        case Kind::StartRuntime:
          step = "runtime";
          break;
        default:
          break;
      }
      steps.push_back(step);
      // Matches by name, so the fault would strike at every step of that name. In the paths used
      // with faults each name occurs once. The script has already done its part by now, such as
      // recording the bytes or queueing the reply; only what the negotiator is told changes.
      if (!faultAt.empty() && step == faultAt) answer = faultEvent(fault, kind);
      a = negotiator.next(std::move(answer));
      if (!authView.empty()) {
        // Once written, the credentials are gone from the negotiator's buffer.
        EXPECT_TRUE(std::all_of(authView.begin(), authView.end(), [](char c) { return !c; }));
        authView = {};
      }
    }
    ADD_FAILURE() << "no end after 200 actions";
  }

  // `headers` is the number of the stream, counted from 1, and `tls` says whether the handshake is
  // done. STARTTLS is offered on the first stream only, if the path has it.
  std::string featuresXml(int headers, bool tls) const {
    std::string f = "<stream:features>";
    if (headers == 1 && path.startTls)
      f += "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls>";
    // Authentication comes before the third stream with TLS and before the second without. With
    // TLS, streams 1 and 2 offer the mechanisms and stream 3 offers bind; without it, stream 1
    // offers the mechanisms and stream 2 offers bind.
    const bool authenticated = headers == (tls ? 3 : 2);
    if (!authenticated) {
      f += mechanismsXml(path.offered);
    } else {
      f += "<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>";
      if (path.session == Legacy::Required)
        f += "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'/>";
      if (path.session == Legacy::Optional)
        f += "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'><optional/></session>";
      // Offered on every authenticated stream although the expected writes contain no reply to it:
      // the offer alone must not change what the negotiator sends.
      f += "<sm xmlns='urn:xmpp:sm:3'/>";
    }
    return f + "</stream:features>";
  }

  // The index of the next entry of path.saslAnswers to serve.
  std::size_t sasl = 0;
  std::string_view authView;
  std::string boundJid;
};

std::vector<Path> allPaths() {
  std::vector<Path> paths;
  // Both pairs end in PLAIN, so the tests can expect the same <auth> bytes on every path. In the
  // second the server lists SCRAM-SHA-1 first, yet PLAIN is chosen: X-FIRST is not offered and
  // PLAIN comes next in the client's list.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> mechs = {
      {{"PLAIN"}, {"PLAIN"}},
      // The first wanted mechanism that the server offers, in the client's order.
      {{"X-FIRST", "PLAIN", "SCRAM-SHA-1"}, {"SCRAM-SHA-1", "DIGEST-MD5", "PLAIN"}},
  };
  // Two choices of TLS, two of clear text, three of session and two mechanism pairs make 24 paths.
  // Six of them, with neither STARTTLS nor clear text allowed, end in a refusal.
  for (bool tls : {true, false})
    for (bool plain : {true, false})
      for (Legacy session : {Legacy::Required, Legacy::Optional, Legacy::Absent})
        for (const auto& [wanted, offered] : mechs)
          paths.push_back({tls, plain, session, wanted, offered});
  return paths;
}

// Builds the expected writes and step names from the path's flags, in the order of the protocol,
// and compares them whole. An extra, missing or misplaced action therefore fails the test, not
// just a wrong one.
TEST(Negotiator, EveryPathWritesTheExactBytesAndEndsEstablishedOrRefused) {
  for (const auto& path : allPaths()) {
    SCOPED_TRACE(path.name());
    Walk walk(path);
    if (!path.startTls && !path.allowPlaintext) {
      // Without STARTTLS and without clear text the first features end it.
      EXPECT_FALSE(walk.outcome.done);
      EXPECT_EQ(walk.outcome.text,
                ": failed to negotiate TLS session : XMPP server does not advertise support "
                "for starttls");
      EXPECT_EQ(walk.outcome.reason, stats::Reason::Tls);
      EXPECT_EQ(walk.outcome.ending, Ending::Drain);
      // The header is the one thing written, so no credentials have gone out over a connection in
      // clear text.
      ASSERT_EQ(walk.writes.size(), 1u);
      continue;
    }
    ASSERT_TRUE(walk.outcome.done) << walk.outcome.text;
    std::vector<std::pair<std::string, std::string>> expected = {{kClientHeader, kClientHeader}};
    std::vector<std::string> steps = {"connect", "header write", "header", "features"};
    if (path.startTls) {
      // TLS adds a second header, because the stream starts over once the connection is encrypted;
      // the one after authentication is then the third.
      expected.insert(expected.end(), {{kStartTls, kStartTls}, {kClientHeader, kClientHeader}});
      for (const char* s : {"starttls write", "proceed", "tls context", "handshake", "new reader",
                            "header write after TLS", "header after TLS", "features after TLS"})
        steps.push_back(s);
    }
    expected.insert(expected.end(),
                    {{kAuth, kAuthLogged}, {kClientHeader, kClientHeader}, {kBind, kBind}});
    for (const char* s : {"auth write", "auth outcome", "reader restart", "header write after auth",
                          "header after auth", "features after auth", "bind write", "bind answer"})
      steps.push_back(s);
    // A session marked optional is treated like one that is not offered: nothing is written for
    // it.
    if (path.session == Legacy::Required) {
      expected.emplace_back(kSession, kSession);
      steps.insert(steps.end(), {"session write", "session answer"});
    }
    expected.emplace_back(kPresence, kPresence);
    // The initial presence once the state is established, then the runtime.
    steps.insert(steps.end(), {"established", "presence", "runtime"});
    EXPECT_EQ(walk.writes, expected);
    EXPECT_EQ(walk.steps, steps);
    EXPECT_EQ(walk.boundJid, "unit1@localhost/r1");
    // Stream headers, features and the legacy session have no timed step of their own, so a path
    // with TLS gives four entries here and one without gives three.
    std::vector<stats::Step> timed = {stats::Step::TcpConnect};
    if (path.startTls) timed.push_back(stats::Step::TlsHandshake);
    timed.insert(timed.end(), {stats::Step::Sasl, stats::Step::Bind});
    EXPECT_EQ(walk.ended, timed);
    EXPECT_EQ(walk.begun, timed);  // each timed step begins before it ends
    EXPECT_EQ(walk.logins, std::vector<stats::Mechanism>{stats::Mechanism::Plain});
    // Without a context of its own the unit takes the system's.
    EXPECT_EQ(walk.systemContexts, path.startTls ? std::vector<bool>{true} : std::vector<bool>{});
    // The reader keeps its last read for the handshake only until TLS starts or clear text
    // is settled on.
    bool settled = false;
    for (std::size_t i = 0; i < walk.steps.size(); ++i) {
      // Set before the check: without TLS the kept read must already be gone when the credentials
      // are about to be written.
      if (walk.steps[i] == "auth write") settled = true;
      EXPECT_EQ(walk.keepTails[i], !settled) << walk.steps[i];
      // Set after the check: the handshake's action must still find the kept read, since it is the
      // one to take it. Every later step must find it gone.
      if (walk.steps[i] == "handshake") settled = true;
    }
  }
}

// What a fault at a step leads to. An empty text: the step goes on and the session is
// established.
struct Expected {
  // Compared whole, including a leading ": " where there is one. If it is empty, the reason and
  // the ending of the row are not looked at.
  std::string text;
  stats::Reason reason;
  Ending ending;
};

// Maps a step name and a fault to the expected result. The step names have to match those that
// Walk gives, letter by letter, since the test looks rows up by them.
const std::map<std::pair<std::string, Fault>, Expected>& faultTable() {
  using R = stats::Reason;
  using F = Fault;
  const std::string unexpectedEnd = "unexpected end of stream </stream:stream>";
  // Filled once, at the first call, by a lambda that is run on the spot; that is why it may
  // capture the local text by reference.
  static const std::map<std::pair<std::string, Fault>, Expected> table = [&] {
    std::map<std::pair<std::string, Fault>, Expected> t = {
        {{"connect", F::OpFailed}, {": broken", R::TcpConnect, Ending::None}},
        {{"starttls write", F::OpFailed}, {"", R::Tls, Ending::None}},  // not examined
        {{"proceed", F::ReadFailed},
         {"expecting starttls proceed: read failed", R::Tls, Ending::Drain}},
        {{"proceed", F::InsideFailed},
         {"expecting starttls proceed: bad inside", R::Tls, Ending::Drain}},
        // A server gone silent: counted as a time-out, whichever step waited.
        {{"proceed", F::Silent},
         {std::string("expecting starttls proceed: ") + kSilentText, R::Timeout, Ending::Drain}},
        {{"proceed", F::StreamEnd},
         {"expecting starttls proceed: " + unexpectedEnd, R::Tls, Ending::Drain}},
        {{"proceed", F::Unexpected},
         {"expecting starttls proceed: expected element type <proceed> but have <message>", R::Tls,
          Ending::Drain}},
        // The system's trust roots that cannot be loaded fail as the handshake would.
        {{"tls context", F::OpFailed}, {"broken", R::Tls, Ending::Drain}},
        {{"handshake", F::OpFailed}, {"broken", R::Tls, Ending::Drain}},
        {{"auth write", F::OpFailed}, {"broken", R::Auth, Ending::Drain}},
        // The SASL answer is read as an inbound item: "NextStart " between items.
        {{"auth outcome", F::ReadFailed}, {"NextStart read failed", R::Auth, Ending::Drain}},
        {{"auth outcome", F::InsideFailed}, {"bad inside", R::Auth, Ending::Drain}},
        {{"auth outcome", F::Silent},
         {std::string("NextStart ") + kSilentText, R::Timeout, Ending::Drain}},
        {{"auth outcome", F::StreamEnd},
         {"expected SASL success or failure, got stream:stream", R::Auth, Ending::Drain}},
        {{"auth outcome", F::Unexpected},
         {"expected SASL success or failure, got message", R::Auth, Ending::Drain}},
        {{"auth outcome", F::SaslRefused},
         {": auth failure: not-authorized", R::Auth, Ending::Drain}},
        {{"bind write", F::OpFailed}, {"broken", R::Bind, Ending::Drain}},
        {{"bind answer", F::ReadFailed},
         {"error decoding iq bind result: read failed", R::Bind, Ending::Drain}},
        {{"bind answer", F::InsideFailed},
         {"error decoding iq bind result: bad inside", R::Bind, Ending::Drain}},
        {{"bind answer", F::Silent},
         {std::string("error decoding iq bind result: ") + kSilentText, R::Timeout, Ending::Drain}},
        {{"bind answer", F::StreamEnd},
         {"error decoding iq bind result: " + unexpectedEnd, R::Bind, Ending::Drain}},
        {{"bind answer", F::Unexpected}, {"iq bind result missing", R::Bind, Ending::Drain}},
        {{"session write", F::OpFailed}, {"broken", R::Session, Ending::Drain}},
        {{"session answer", F::ReadFailed},
         {"expecting iq result after session open: read failed", R::Session, Ending::Drain}},
        {{"session answer", F::InsideFailed},
         {"expecting iq result after session open: bad inside", R::Session, Ending::Drain}},
        {{"session answer", F::Silent},
         {std::string("expecting iq result after session open: ") + kSilentText, R::Timeout,
          Ending::Drain}},
        {{"session answer", F::StreamEnd},
         {"expecting iq result after session open: " + unexpectedEnd, R::Session, Ending::Drain}},
        {{"session answer", F::Unexpected}, {"", R::Session, Ending::None}},  // any answer does
        // The initial presence: the runtime runs, the caller gets the text unwrapped.
        {{"presence", F::OpFailed}, {"broken", R::Session, Ending::None}},
    };
    // The three streams: a failed header ends the first with the closing sequence alone, a
    // restart with a second closing sequence behind the drain; the first stream's features
    // failure is wrapped, a restart's is not.
    for (const auto& [stream, headerEnding, featuresPrefix] :
         std::vector<std::tuple<std::string, Ending, std::string>>{
             {"", Ending::Close, ": "},
             {" after TLS", Ending::CloseThenDrain, ""},
             {" after auth", Ending::CloseThenDrain, ""}}) {
      // A closing tag or an ordinary element in place of the header gives this text alone. Only a
      // stream start of the wrong element has its name and namespace added.
      const std::string badHeader = ": xmpp: expected <stream> or <open>";
      t[{"header write" + stream, F::OpFailed}] = {": broken", R::Stream, headerEnding};
      t[{"header" + stream, F::ReadFailed}] = {": read failed", R::Stream, headerEnding};
      t[{"header" + stream, F::InsideFailed}] = {": bad inside", R::Stream, headerEnding};
      t[{"header" + stream, F::Silent}] = {std::string(": ") + kSilentText, R::Timeout,
                                           headerEnding};
      t[{"header" + stream, F::StreamEnd}] = {badHeader, R::Stream, headerEnding};
      t[{"header" + stream, F::Unexpected}] = {badHeader, R::Stream, headerEnding};
      t[{"header" + stream, F::WrongStream}] = {badHeader + " but got <open> in jabber:client",
                                                R::Stream, headerEnding};
      // A failed read on the first stream gives ": stream open decode features: read failed", and
      // after TLS or authentication the same without the leading ": ".
      const std::string decode = featuresPrefix + "stream open decode features: ";
      t[{"features" + stream, F::ReadFailed}] = {decode + "read failed", R::Stream, Ending::Drain};
      t[{"features" + stream, F::InsideFailed}] = {decode + "bad inside", R::Stream, Ending::Drain};
      t[{"features" + stream, F::Silent}] = {decode + kSilentText, R::Timeout, Ending::Drain};
      t[{"features" + stream, F::StreamEnd}] = {decode + unexpectedEnd, R::Stream, Ending::Drain};
      t[{"features" + stream, F::Unexpected}] = {
          decode + "expected element type <features> but have <message>", R::Stream, Ending::Drain};
    }
    return t;
  }();
  return table;
}

TEST(Negotiator, AFaultAtEveryStepOfEveryPathEndsItWithItsTextReasonAndEnding) {
  std::set<std::pair<std::string, Fault>> used;
  for (const auto& path : allPaths()) {
    // The walk without a fault supplies the steps to strike at, so the test follows the
    // negotiator's real order and needs no list of its own. A path that is refused anyway still
    // gives the steps up to its refusal.
    const Walk clean(path);
    for (std::size_t i = 0; i < clean.steps.size(); ++i) {
      const std::string& step = clean.steps[i];
      for (Fault fault : faultsFor(clean.kinds[i], step)) {
        SCOPED_TRACE(path.name() + " / " + step + " / " + faultName(fault));
        const auto row = faultTable().find({step, fault});
        // A new step, or a new fault in faultsFor, has to get its row in the table before this
        // test can pass.
        ASSERT_NE(row, faultTable().end()) << "no expectation for this fault at this step";
        const Walk walk(path, step, fault);
        used.insert(row->first);
        const Expected& want = row->second;
        // The step tolerates the fault. The session must be established, and there is no ending to
        // compare with that of a unit that closes at once.
        if (want.text.empty()) {
          EXPECT_TRUE(walk.outcome.done) << walk.outcome.text;
          continue;
        }
        EXPECT_FALSE(walk.outcome.done);
        EXPECT_EQ(walk.outcome.text, want.text);
        EXPECT_EQ(walk.outcome.reason, want.reason);
        EXPECT_EQ(walk.outcome.ending, want.ending);
        // Nothing is done after the failed step but, after the initial presence, starting
        // the runtime, which runs either way.
        ASSERT_GE(walk.steps.size(), i + 1);
        EXPECT_EQ(
            std::vector<std::string>(walk.steps.begin() + i + 1, walk.steps.end()),
            step == "presence" ? std::vector<std::string>{"runtime"} : std::vector<std::string>{});
        // A unit that tries again ends every stream it opened at once, with the same
        // failure.
        const Walk atOnce(path, step, fault, Client{false, true});
        EXPECT_EQ(atOnce.outcome.text, want.text);
        EXPECT_EQ(atOnce.outcome.reason, want.reason);
        // Where there is nothing to end, as after a failed connect, or where the runtime goes on,
        // as after a failed presence, closing at once changes nothing.
        EXPECT_EQ(atOnce.outcome.ending,
                  want.ending == Ending::None ? Ending::None : Ending::AtOnce);
      }
    }
  }
  // Every row stands for a step that some path reaches.
  EXPECT_EQ(used.size(), faultTable().size());
}

TEST(Negotiator, TakesTheUnitsOwnTlsContextElseTheSystemsAndLetsTheKeptReadGo) {
  // STARTTLS is offered and clear text is not allowed, so each walk here has to ask for a TLS
  // context.
  const Path path{true, false, Legacy::Absent, {"PLAIN"}, {"PLAIN"}};
  const Walk own(path, {}, Fault::OpFailed, Client{true, false});
  EXPECT_TRUE(own.outcome.done) << own.outcome.text;
  EXPECT_EQ(own.systemContexts, std::vector<bool>{false});
  const Walk system(path);
  EXPECT_EQ(system.systemContexts, std::vector<bool>{true});
  EXPECT_FALSE(system.tail);  // the handshake took it
  // Trust roots that cannot be loaded: no handshake, and the reader keeps nothing for one
  // while the stream is drained.
  const Walk noRoots(path, "tls context", Fault::OpFailed);
  EXPECT_EQ(noRoots.outcome.text, "broken");
  EXPECT_EQ(noRoots.steps.back(), "tls context");
  // With no handshake to take the kept read, it can only have gone through a DropTail action,
  // which must come before the failure is reported.
  EXPECT_FALSE(noRoots.tail);
}

TEST(Negotiator, NoMechanismInCommonFailsWithBothListsAndNothingOfTheCredentials) {
  const Path path{false, true, Legacy::Absent, {"PLAIN"}, {"SCRAM-SHA-1", "DIGEST-MD5"}};
  const Walk walk(path);
  // The client's list comes first and the server's second, each in its own order. Comparing the
  // whole text also shows that neither the name nor the password has slipped into it.
  EXPECT_EQ(walk.outcome.text,
            ": no matching authentication ([PLAIN]) supported by server: [SCRAM-SHA-1 DIGEST-MD5]");
  EXPECT_EQ(walk.outcome.reason, stats::Reason::Auth);
  EXPECT_EQ(walk.outcome.ending, Ending::Drain);
  ASSERT_EQ(walk.writes.size(), 1u);  // the header alone
}

// SCRAM and EXTERNAL against a scripted server that answers with the published exchanges
// of RFC 7677 and RFC 5802 (user "user", password "pencil").
std::string saslElement(const std::string& name, const std::string& data) {
  return "<" + name + " xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" + scram::base64Encode(data) +
         "</" + name + ">";
}

TEST(Negotiator, ScramAndExternalExchangesTrustOnlyAServerThatProvesThePassword) {
  // The proofs and signatures below are computed over the nonces and the salt in these messages,
  // so none of the strings can be changed alone. The server's nonce has to begin with the client's
  // nonce given in the case.
  const std::string sha256First =
      "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
  const std::string sha256Final =
      "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
      "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
  const std::string sha256Signature = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";
  const std::string sha1First =
      "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096";
  const std::string sha1Final =
      "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=";
  const std::string sha1Signature = "v=rmF9pqV8S7suAoZWja4dJRkFsKQ=";
  const std::string sasl = "xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"";
  const std::string success = "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>";
  auto auth = [&](const std::string& mechanism, const std::string& data) {
    return "<auth " + sasl + " mechanism=\"" + mechanism + "\">" + scram::base64Encode(data) +
           "</auth>";
  };
  auto response = [&](const std::string& data) {
    return "<response " + sasl + ">" + scram::base64Encode(data) + "</response>";
  };
  // The client's answer to the first challenge carries the proof of the password, so its logged
  // form is replaced. The first message holds just the name and the nonce and is logged as sent.
  const std::string redacted = "<response " + sasl + ">[redacted]</response>";
  // Sent when the server's signature arrives in a challenge: the exchange then needs one more turn
  // before the plain success.
  const std::string emptyResponse = "<response " + sasl + "></response>";
  const std::string untrusted =
      ": SCRAM-SHA-256: the server's signature is wrong: the server is not trusted";
  const std::vector<std::string> all = {"SCRAM-SHA-256", "SCRAM-SHA-1", "PLAIN"};
  // PLAIN stands first here and last in the client's list, so a walk that writes SCRAM-SHA-256
  // shows that the client's order decides.
  const std::vector<std::string> offered256 = {"PLAIN", "SCRAM-SHA-1", "SCRAM-SHA-256"};
  const std::string first256 = auth("SCRAM-SHA-256", "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");

  struct Case {
    std::string name;
    std::vector<std::string> wanted, offered, answers;
    std::string nonce;
    std::vector<std::pair<std::string, std::string>> saslWrites;  // bytes and logged form
    std::string failure;                                          // empty: established
  };
  // The cases cover both places where a signature may arrive, in the success and in a challenge,
  // and what happens when it is wrong or absent. A bare success after the proof counts as a wrong
  // signature, while a success before the proof is reported as a missing one.
  const std::vector<Case> cases = {
      {"SHA-256, its signature in the success",
       all,
       offered256,
       {saslElement("challenge", sha256First), saslElement("success", sha256Signature)},
       "rOprNGfwEbeRWgbNEkqO",
       {{first256, first256}, {response(sha256Final), redacted}},
       ""},
      {"SHA-256, its signature in a challenge",
       all,
       offered256,
       {saslElement("challenge", sha256First), saslElement("challenge", sha256Signature), success},
       "rOprNGfwEbeRWgbNEkqO",
       {{first256, first256}, {response(sha256Final), redacted}, {emptyResponse, emptyResponse}},
       ""},
      {"SHA-1 where SHA-256 is not offered",
       all,
       {"PLAIN", "SCRAM-SHA-1"},
       {saslElement("challenge", sha1First), saslElement("success", sha1Signature)},
       "fyko+d2lbbFgONRv9qkxdawL",
       {{auth("SCRAM-SHA-1", "n,,n=user,r=fyko+d2lbbFgONRv9qkxdawL"),
         auth("SCRAM-SHA-1", "n,,n=user,r=fyko+d2lbbFgONRv9qkxdawL")},
        {response(sha1Final), redacted}},
       ""},
      {"a wrong signature in the success",
       all,
       offered256,
       {saslElement("challenge", sha256First),
        saslElement("success", "v=7rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=")},
       "rOprNGfwEbeRWgbNEkqO",
       {{first256, first256}, {response(sha256Final), redacted}},
       untrusted},
      {"a wrong signature in a challenge",
       all,
       offered256,
       {saslElement("challenge", sha256First), saslElement("challenge", "v=AAAA")},
       "rOprNGfwEbeRWgbNEkqO",
       {{first256, first256}, {response(sha256Final), redacted}},
       untrusted},
      {"no signature in the success",
       all,
       offered256,
       {saslElement("challenge", sha256First), success},
       "rOprNGfwEbeRWgbNEkqO",
       {{first256, first256}, {response(sha256Final), redacted}},
       untrusted},
      {"a success before the proof",
       all,
       offered256,
       {success},
       "rOprNGfwEbeRWgbNEkqO",
       {{first256, first256}},
       ": SCRAM-SHA-256: the server's signature is missing: the server is not trusted"},
      {"the password refused",
       all,
       offered256,
       {saslElement("challenge", sha256First),
        "<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/></failure>"},
       "rOprNGfwEbeRWgbNEkqO",
       {{first256, first256}, {response(sha256Final), redacted}},
       ": auth failure: not-authorized"},
      {"a challenge that is not base64",
       all,
       offered256,
       {"<challenge xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>*</challenge>"},
       "rOprNGfwEbeRWgbNEkqO",
       {{first256, first256}},
       ": SCRAM-SHA-256: the server's challenge is not base64"},
      {"a nonce the client did not start",
       all,
       offered256,
       {saslElement("challenge", "r=other,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096")},
       "rOprNGfwEbeRWgbNEkqO",
       {{first256, first256}},
       ": SCRAM-SHA-256: the server's first message does not extend the client's nonce"},
      {"EXTERNAL with the unit's JID",
       {"EXTERNAL", "PLAIN"},
       {"PLAIN", "EXTERNAL"},
       {},
       "",
       {{auth("EXTERNAL", "unit1@localhost"), auth("EXTERNAL", "unit1@localhost")}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No TLS and clear text allowed, so SASL takes place on the first stream. The name and
    // password replace the defaults of Path, but Walk still sets the bare JID to unit1@localhost,
    // which is why the EXTERNAL case expects that and not "user".
    Path path{false,     true,   Legacy::Absent, c.wanted, c.offered,
              c.answers, "user", "pencil",       c.nonce};
    const Walk walk(path);
    // Headers, bind and presence are left out, so a case lists only its SASL messages, in the
    // order in which they were written.
    std::vector<std::pair<std::string, std::string>> saslWrites;
    for (const auto& w : walk.writes)
      if (w.first.rfind("<auth", 0) == 0 || w.first.rfind("<response", 0) == 0)
        saslWrites.push_back(w);
    EXPECT_EQ(saslWrites, c.saslWrites);
    if (c.failure.empty()) {
      EXPECT_TRUE(walk.outcome.done) << walk.outcome.text;
      // The presence is the last write of an established session, so the walk has gone past SASL
      // and through the bind.
      EXPECT_EQ(walk.writes.back().first, kPresence);
      continue;
    }
    EXPECT_FALSE(walk.outcome.done);
    EXPECT_EQ(walk.outcome.text, c.failure);
    EXPECT_EQ(walk.outcome.reason, stats::Reason::Auth);
    EXPECT_EQ(walk.outcome.ending, Ending::Drain);
    // Not trusted: nothing more is sent after the SASL exchange.
    EXPECT_TRUE(walk.writes.back().first.rfind("<auth", 0) == 0 ||
                walk.writes.back().first.rfind("<response", 0) == 0);
  }
}

TEST(Negotiator, ScramNoncesAreFreshForEveryExchange) {
  // No nonce is set, so the negotiator has to choose one. The server refuses at once, which ends
  // the exchange after the first message.
  const Path path{
      false,
      true,
      Legacy::Absent,
      {"SCRAM-SHA-1"},
      {"SCRAM-SHA-1"},
      {"<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/></failure>"}};
  const Walk one(path), two(path);
  // The header and the <auth> element; the latter, at index 1, is the one compared below.
  ASSERT_EQ(one.writes.size(), 2u);
  ASSERT_EQ(two.writes.size(), 2u);
  // Both walks use the same path, so name, mechanism and settings agree and only the nonce can
  // make the two messages differ.
  EXPECT_NE(one.writes[1].first, two.writes[1].first);
  EXPECT_EQ(one.outcome.text, ": auth failure: not-authorized");
}

}  // namespace
}  // namespace fleet::session
