// What the client decides at each step of an establishment, without any I/O. The negotiator
// takes the result of each operation (connected, written, TLS done, a token read) and gives
// the next action to carry out, one type per action with only its own data: the bytes to
// write and how the traffic log shows them, a read, which TLS context and the handshake, a
// reader restart, the timed steps for the statistics, success, or a failure with its text,
// its counted reason and how the stream ends. session.cpp only carries the actions out;
// the receive path's decisions are in inbound.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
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

// How a failed establishment ends its stream.
enum class Ending {
  None,            // nothing was opened
  Close,           // the closing sequence alone: its wait runs its full course
  Drain,           // the drain task, then the closing sequence
  CloseThenDrain,  // the closing sequence, then the drain task and a second closing sequence
  AtOnce,          // the stream end and the TCP close at once, without waiting for the server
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
  bool ownTlsContext = false;   // the unit has a TLS context of its own (its certificate)
  bool closeAtOnce = false;     // a failure ends the stream at once (a unit that tries again)
};

// The actions, each with what carrying it out needs. Views stay valid until the next call
// of the negotiator.
namespace action {
struct Connect {};  // open the TCP connection; its result: Event::connected()
struct Write {      // one whole write through the traffic log; Event::written()
  std::string_view bytes;
  std::optional<std::string_view> logged;  // what the log shows; none: the bytes as they are
};
struct Read {};      // read the next token; Event::read()
struct DropTail {};  // the reader need no longer keep its last read for a handshake;
                     // Event::applied()
// Take the TLS context: the unit's own, or the system's shared one, whose loading may fail;
// Event::contextReady().
struct TlsContext {
  bool system = true;
};
// The TLS handshake over the connection with the context taken, the server name for SNI and
// the certificate check, and the domain it is checked against once more. With
// `earlyBytesToHandshake`, the bytes that followed the proceed in the reader's last read
// are the server's first handshake bytes; either way the reader keeps its last read no
// longer. Event::tlsDone().
struct StartTls {
  std::string_view serverName;
  std::string_view domain;
  bool earlyBytesToHandshake = false;
};
// A new stream document: a fresh reader (TLS replaced the connection; what the old reader
// buffered is dropped), or a restart of the current one on the same input. Event::applied().
struct RestartReader {
  bool fresh = false;
};
struct Derive {};  // call derive(), on any thread; Event::derived()
// The statistics' timed steps: `ended` ended with the result just given (with the login's
// mechanism when it is the SASL step), `begins` begins now. Event::applied().
struct Timed {
  std::optional<stats::Step> ended;
  std::optional<stats::Mechanism> loggedIn;
  std::optional<stats::Step> begins;
};
// The stream is ready: state SessionEstablished with the JID that binding gave, reads no
// longer bounded by the negotiation's limit. Event::applied().
struct Established {
  std::string_view boundJid;
};
struct StartRuntime {};  // start the keepalive task, then the receive task; Event::applied()
struct Done {};          // counted as established: return success
struct Fail {            // end the stream as `ending` says, count `reason`, return `error`
  Error error;
  stats::Reason reason = stats::Reason::TcpConnect;
  Ending ending = Ending::None;
};
}  // namespace action

using Action =
    std::variant<action::Connect, action::Write, action::Read, action::DropTail, action::TlsContext,
                 action::StartTls, action::RestartReader, action::Derive, action::Timed,
                 action::Established, action::StartRuntime, action::Done, action::Fail>;

// Done or Fail: the negotiator has nothing more to ask.
inline bool finished(const Action& a) {
  return std::holds_alternative<action::Done>(a) || std::holds_alternative<action::Fail>(a);
}

// The result of the action last carried out. `timedOut`: the connection has met a time
// limit (so far); a failure is then counted as a time-out, whichever step waited.
struct Event {
  enum class Kind { Connected, Written, ContextReady, TlsDone, Applied, Token, Derived };
  Kind kind = Kind::Applied;
  Error error;  // Connected, Written, ContextReady, TlsDone: the operation's failure, if any
  XmlToken token;
  bool timedOut = false;

  static Event connected(Error err) { return {Kind::Connected, std::move(err), {}, false}; }
  static Event written(Error err) { return {Kind::Written, std::move(err), {}, false}; }
  static Event contextReady(Error err) { return {Kind::ContextReady, std::move(err), {}, false}; }
  static Event tlsDone(Error err) { return {Kind::TlsDone, std::move(err), {}, false}; }
  static Event applied() { return {Kind::Applied, {}, {}, false}; }
  static Event read(XmlToken token) { return {Kind::Token, {}, std::move(token), false}; }
  static Event derived() { return {Kind::Derived, {}, {}, false}; }  // after Derive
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
    TlsContext,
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
    Established,
    Presence,
    Runtime,
    Done,
  };
  enum class Stream { First, AfterTls, AfterAuth };

  Action onConnected(Error err);
  Action onWritten(Error err);
  Action onToken(XmlToken&& token);
  Action onContextReady(Error err);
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

  Action write(Step step, std::string bytes, std::size_t wireSize = std::string::npos);
  Action writeSecret(Step step, std::string_view open, std::string& content,
                     std::string_view close);
  Action read(Step step);
  Action fail(Error err, Ending ending);
  Action headerFailed(Error err);
  Action emit(Action op);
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
  // The reader's last read, kept for a STARTTLS handshake still to come until the driver
  // is told (DropTail) or the handshake takes it.
  enum class Tail { Kept, Unneeded, Gone };
  Tail tail_ = Tail::Kept;
  bool timedOut_ = false;
  Error presenceError_;  // the initial presence's write, told once the runtime runs
  // The timed step that the next action reports ended, and the one that it begins.
  std::optional<stats::Step> ended_;
  std::optional<stats::Step> begins_;
  // The action that a DropTail or Timed action was given ahead of.
  std::optional<Action> then_;
};

}  // namespace fleet::session
