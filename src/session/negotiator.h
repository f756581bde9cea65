// What the client decides at each step of a session, without any I/O. The establishment
// negotiator takes the result of each I/O operation (connected, written, TLS done, a token
// read) and returns the next operation to carry out: the bytes to write and how the traffic
// log shows them, a read, the TLS handshake, a reader restart, success, or a failure with
// its text, its counted reason and how the stream ends. The receive path's decisions are
// classifyInbound. session.cpp and runtime.cpp only carry the actions out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/stats.h"
#include "session/items.h"
#include "session/scram.h"
#include "session/xml_reader.h"

namespace fleet::session {

// What the server's latest stream features offer.
struct StreamFeatures {
  bool startTls = false;
  bool startTlsRequired = false;
  std::vector<std::string> mechanisms;  // in the server's order
  bool bind = false;
  bool session = false;
  bool sessionOptional = false;
  bool streamManagement = false;
};

StreamFeatures parseFeatures(const stanzas::XmlNode& features);

// The name of a failure's condition: the local name of the last child other than the
// descriptive `text` element. `textNs` is the namespace that the text element must have to
// be passed over; empty passes over a `text` child of any namespace.
std::string conditionName(const stanzas::XmlNode& failure, std::string_view textNs);

// One token read from the server's stream as an inbound item: nothing for a stream start
// (read on), the stream end, a classified element, or the read failure ("NextStart " and
// the text for a failure between items, the text alone inside one).
std::optional<Result<Item>> itemFromToken(XmlToken&& token);

// How a failed establishment ends its stream.
enum class Ending {
  None,            // nothing was opened
  Close,           // the closing sequence alone: its wait runs its full course
  Drain,           // the drain task, then the closing sequence
  CloseThenDrain,  // the closing sequence, then the drain task and a second closing sequence
};

// What the establishment decides from. The views must outlive the negotiator.
struct NegotiationSettings {
  std::string_view domain;         // the stream headers' `to`, the TLS check's name
  std::string_view tlsServerName;  // the TLS server name; empty: `domain`
  const std::vector<std::string>* mechanisms = nullptr;  // in the order of preference
  std::string_view local;     // the PLAIN and SCRAM authentication identity
  std::string_view bareJid;   // the EXTERNAL authorization identity
  std::string_view resource;  // asked for at binding when not empty
  std::string_view password;
  std::string_view scramNonce;  // empty: a fresh random nonce per exchange
  bool allowPlaintext = false;  // go on in clear text when no STARTTLS is offered
};

struct Action {
  enum class Kind {
    Connect,        // open the TCP connection
    Write,          // one whole write of `bytes` through the traffic log
    Read,           // read the next token
    StartTls,       // the TLS handshake over the connection
    RestartReader,  // a new stream document: a fresh reader, or a restart of the current one
    Derive,         // call derive(), on any thread, then give Event::derived()
    Established,    // state SessionEstablished, write `bytes`, start the runtime, then
                    // give the write's result
    Done,           // counted as established: return success
    Fail,           // end the stream as `ending` says, count `reason`, return `error`
  };
  Kind kind = Kind::Read;

  // Write, Established: the bytes, valid until the next call of the negotiator.
  std::string_view bytes;
  // Write: what the traffic log shows in place of the bytes; none: the bytes as they are.
  std::optional<std::string_view> logged;
  // StartTls: the server name (SNI and certificate check) and the domain the certificate is
  // checked against once more; whether the bytes that followed the proceed in the reader's
  // last read go to the handshake as the server's first handshake bytes.
  std::string_view serverName;
  std::string_view domain;
  bool earlyBytesToHandshake = false;
  // RestartReader: true for a new reader (TLS replaced the connection; what the old reader
  // buffered is dropped), false for a new document on the same input.
  bool freshReader = false;
  // Established: the JID that binding gave.
  std::string_view boundJid;
  // Fail.
  Error error;
  stats::Reason reason = stats::Reason::TcpConnect;
  Ending ending = Ending::None;

  // Whether the reader keeps its last read for a STARTTLS handshake still to come.
  bool keepTail = false;
  // A timed step begins with this action, or ended with the I/O result that led to it.
  std::optional<stats::Step> begins;
  std::optional<stats::Step> ends;
};

struct Event {
  enum class Kind { Connected, Written, TlsDone, Applied, Token, Derived };
  Kind kind = Kind::Applied;
  Error error;  // Connected, Written, TlsDone: the operation's failure, if any
  XmlToken token;

  static Event connected(Error err) { return {Kind::Connected, std::move(err), {}}; }
  static Event written(Error err) { return {Kind::Written, std::move(err), {}}; }
  static Event tlsDone(Error err) { return {Kind::TlsDone, std::move(err), {}}; }
  static Event applied() { return {Kind::Applied, {}, {}}; }  // after RestartReader
  static Event read(XmlToken token) { return {Kind::Token, {}, std::move(token)}; }
  static Event derived() { return {Kind::Derived, {}, {}}; }  // after Derive
};

// The establishment of one client stream: start() gives the first action, next() takes the
// result of the action last given and gives the following one, until Established or Fail.
class Negotiator {
 public:
  explicit Negotiator(const NegotiationSettings& settings);
  ~Negotiator();
  Negotiator(const Negotiator&) = delete;
  Negotiator& operator=(const Negotiator&) = delete;

  Action start();
  Action next(Event event);

  // The costly part of a SCRAM exchange (the salted password and the proof), asked for by
  // a Derive action. It touches nothing but the exchange's own state.
  void derive();

  const StreamFeatures& features() const { return features_; }
  // The SASL mechanism chosen; empty before authentication.
  const std::string& mechanism() const { return mechanism_; }
  bool tlsActive() const { return tlsActive_; }
  std::uint64_t requests() const { return requests_; }

 private:
  enum class Step {
    Connect,
    WriteHeader,
    ReadHeader,
    ReadFeatures,
    WriteStartTls,
    ReadProceed,
    Handshake,
    NewReader,
    WriteAuth,
    ReadAuthOutcome,
    Derive,
    WriteResponse,
    RestartReader,
    WriteBind,
    ReadBind,
    WriteSession,
    ReadSession,
    Presence,
    Done,
  };
  enum class Stream { First, AfterTls, AfterAuth };

  Action onConnected(Error err);
  Action onWritten(Error err);
  Action onToken(XmlToken&& token);
  Action onTlsDone(Error err);
  Action onApplied();

  Action openStream();
  Action headerRead(XmlToken&& token);
  Action featuresRead(XmlToken&& token);
  Action afterFeatures();
  Action authenticate();
  Action authOutcome(XmlToken&& token);
  Action scramOutcome(stanzas::XmlNode&& node);
  Action scramFailed(Error err);
  Action onDerived();
  Action bindResource();
  Action bindAnswer(XmlToken&& token);
  Action legacySession();
  Action established();

  Action write(Step step, std::string bytes);
  Action writeSecret(Step step, std::string_view open, std::string& content,
                     std::string_view close);
  Action read(Step step);
  Action fail(Error err, Ending ending);
  Action headerFailed(Error err);
  Action act(Action::Kind kind);
  std::string nextId();
  void forgetSecret();

  const NegotiationSettings settings_;
  Step step_ = Step::Connect;
  Stream stream_ = Stream::First;
  stats::Reason reason_ = stats::Reason::TcpConnect;  // the reason a failure now counts under
  StreamFeatures features_;
  std::string out_;      // the bytes of the write under way
  bool secret_ = false;  // `out_` holds credentials: zeroed once written
  std::string boundJid_;
  std::string mechanism_;
  // SCRAM: the exchange, the server's first message until derive() has used it, and what
  // derive() made of it.
  enum class Scram { None, AwaitFirst, AwaitFinal, Verified };
  Scram scramStage_ = Scram::None;
  std::unique_ptr<scram::Client> scram_;
  std::string serverFirst_;
  Result<std::string> clientFinal_{Error()};
  std::uint64_t requests_ = 0;
  bool tlsActive_ = false;
  bool tlsDecided_ = false;           // TLS has started or the stream goes on in clear text
  std::optional<stats::Step> ended_;  // the timed step that the next action reports ended
};

// What the receive path of an established session does with one token.
struct Inbound {
  enum class Kind {
    Skip,         // nothing to do: read on
    Dispatch,     // hand `item` to the router
    AnswerAck,    // answer with `h`, and hand `item` to the router
    StreamError,  // report `text`, state StreamError, closing sequence; hand `item` on
    StreamEnd,    // the server ended its stream: the close hand-over
    ReadFailure,  // report `text`, state Disconnected, the receive task ends
  };
  Kind kind = Kind::Skip;
  stanzas::InboundItem item;
  std::size_t wireBytes = 0;  // the item's size on the wire
  std::uint64_t h = 0;
  std::string text;
};

// Classifies one token of the established stream. `inbound` counts the items other than
// acknowledgement requests, stream errors and the stream end; an acknowledgement request is
// answered with its value.
Inbound classifyInbound(XmlToken&& token, std::uint64_t& inbound);

}  // namespace fleet::session
