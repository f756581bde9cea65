// The establishment negotiator: every decision of establishing a client stream, with its
// bytes and failure texts, and no I/O.
#include "session/negotiator.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/text.h"
#include "session/inbound.h"
#include "stanzas/codec.h"

namespace fleet::session {
namespace {

constexpr std::string_view kPresence = "<presence/>";

std::string streamHeader(std::string_view domain) {
  return "<?xml version='1.0'?><stream:stream to='" + std::string(domain) + "' xmlns='" +
         stanzas::kClientNs + "' xmlns:stream='" + stanzas::kStreamsNs + "' version='1.0'>";
}

std::string bracketList(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ' ';
    out += names[i];
  }
  return out + "]";
}

void zero(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
}

// The next element of the stream, for the steps that read one: a stream start is read
// over (nullopt), the stream end and read failures are failures with the reader's texts.
std::optional<Result<stanzas::XmlNode>> elementFromToken(XmlToken&& t) {
  switch (t.kind) {
    case XmlToken::Kind::StreamStart:
      return std::nullopt;
    case XmlToken::Kind::StreamEnd:
      return Error("unexpected end of stream </stream:stream>");
    case XmlToken::Kind::Element:
      return std::move(t.element);
    case XmlToken::Kind::Failure:
      break;
  }
  return Error(std::move(t.error));
}

// The same, where one element is expected by its local name and namespace.
std::optional<Result<stanzas::XmlNode>> expectedFromToken(XmlToken&& t, std::string_view name,
                                                          std::string_view ns) {
  auto node = elementFromToken(std::move(t));
  if (!node || !*node) return node;
  if ((*node)->name != name || (*node)->ns != ns)
    return Error("expected element type <" + std::string(name) + "> but have <" + (*node)->name +
                 ">");
  return node;
}

}  // namespace

StreamFeatures parseFeatures(const stanzas::XmlNode& features) {
  StreamFeatures f;
  if (const auto* tls = features.child("starttls", kTlsNs)) {
    f.startTls = true;
    f.startTlsRequired = tls->child("required") != nullptr;
  }
  if (const auto* mechs = features.child("mechanisms", kSaslNs)) {
    for (const auto& m : mechs->children)
      if (m.name == "mechanism") f.mechanisms.push_back(m.text);
  }
  f.bind = features.child("bind", kBindNs) != nullptr;
  if (const auto* s = features.child("session", kSessionNs)) {
    f.session = true;
    f.sessionOptional = s->child("optional") != nullptr;
  }
  f.streamManagement = features.child("sm", stanzas::kSmNs) != nullptr;
  return f;
}

// Establishment ---------------------------------------------------------------------------

Negotiator::Negotiator(const NegotiationSettings& settings) : settings_(settings) {}

Negotiator::~Negotiator() {
  forgetSecret();
}

void Negotiator::forgetSecret() {
  if (!secret_) return;
  zero(out_);
  secret_ = false;
}

// Gives `op`, after what must come ahead of it: the reader's kept read dropped once it is
// not needed, and the timed steps that end and begin here. A failure times nothing.
Action Negotiator::emit(Action op) {
  if (tail_ == Tail::Unneeded) {
    tail_ = Tail::Gone;
    then_ = std::move(op);
    return action::DropTail{};
  }
  if (std::holds_alternative<action::Fail>(op)) {
    ended_.reset();
    begins_.reset();
    return op;
  }
  if (ended_ || begins_) {
    action::Timed timed;
    timed.ended = std::exchange(ended_, std::nullopt);
    if (timed.ended == stats::Step::Sasl) timed.loggedIn = stats::mechanismOfSasl(mechanism_);
    timed.begins = std::exchange(begins_, std::nullopt);
    then_ = std::move(op);
    return timed;
  }
  return op;
}

// A write of `bytes`; past `wireSize`, the form the traffic log shows in their place.
Action Negotiator::write(Step step, std::string bytes, std::size_t wireSize) {
  step_ = step;
  out_ = std::move(bytes);
  const std::string_view all(out_);
  if (wireSize >= all.size()) return emit(action::Write{all, std::nullopt});
  return emit(action::Write{all.substr(0, wireSize), all.substr(wireSize)});
}

Action Negotiator::read(Step step) {
  step_ = step;
  return emit(action::Read{});
}

Action Negotiator::fail(Error err, Ending ending) {
  step_ = Step::Done;
  // The step under way names the reason, unless the connection met a time limit: a server
  // gone silent fails whichever step waited for it.
  const stats::Reason reason = timedOut_ ? stats::Reason::Timeout : reason_;
  // A unit that tries again ends the stream at once: its next attempt waits for it.
  if (settings_.closeAtOnce && ending != Ending::None) ending = Ending::AtOnce;
  return emit(action::Fail{std::move(err), reason, ending});
}

// A write whose content is secret: the traffic log shows the marker in its place. The
// logged form sits behind the wire bytes in the same buffer, so that one buffer is zeroed
// once the write is done; `content` is zeroed here.
Action Negotiator::writeSecret(Step step, std::string_view open, std::string& content,
                               std::string_view close) {
  std::string buffer;
  buffer.reserve(2 * (open.size() + close.size()) + content.size() + kRedactionMarker.size());
  buffer.append(open).append(content).append(close);
  const std::size_t wireSize = buffer.size();
  buffer.append(open).append(kRedactionMarker).append(close);
  zero(content);
  Action a = write(step, std::move(buffer), wireSize);
  secret_ = true;
  return a;
}

std::string Negotiator::nextId() {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(++requests_));
  return buf;
}

// Connect. WebSocket addresses are not a transport of their own: every address is dialled
// as TCP.
Action Negotiator::start() {
  step_ = Step::Connect;
  reason_ = stats::Reason::TcpConnect;
  begins_ = stats::Step::TcpConnect;
  return emit(action::Connect{});
}

Action Negotiator::next(Event event) {
  timedOut_ = timedOut_ || event.timedOut;
  if (then_) {
    // A DropTail or Timed action was carried out: the action behind it follows.
    if (event.kind != Event::Kind::Applied)
      return fail(Error("negotiator: unexpected result"), Ending::Drain);
    Action op = std::move(*then_);
    then_.reset();
    return emit(std::move(op));
  }
  switch (event.kind) {
    case Event::Kind::Connected:
      return onConnected(std::move(event.error));
    case Event::Kind::Written:
      return onWritten(std::move(event.error));
    case Event::Kind::ContextReady:
      return onContextReady(std::move(event.error));
    case Event::Kind::TlsDone:
      return onTlsDone(std::move(event.error));
    case Event::Kind::Applied:
      return onApplied();
    case Event::Kind::Derived:
      return onDerived();
    case Event::Kind::Token:
      break;
  }
  return onToken(std::move(event.token));
}

Action Negotiator::onConnected(Error err) {
  if (err) return fail(Error::wrap(err), Ending::None);
  ended_ = stats::Step::TcpConnect;
  return openStream();
}

Action Negotiator::onWritten(Error err) {
  switch (step_) {
    case Step::WriteHeader:
      if (err) return headerFailed(Error::wrap(err));
      return read(Step::ReadHeader);
    case Step::WriteStartTls:
      // The request's result is not examined: the proceed's read tells.
      return read(Step::ReadProceed);
    case Step::WriteAuth:
    case Step::WriteResponse:
      forgetSecret();
      if (err) return fail(std::move(err), Ending::Drain);
      return read(Step::ReadAuthOutcome);
    case Step::WriteBind:
      if (err) return fail(std::move(err), Ending::Drain);
      return read(Step::ReadBind);
    case Step::WriteSession:
      if (err) return fail(std::move(err), Ending::Drain);
      return read(Step::ReadSession);
    case Step::Presence:
      // The runtime runs either way; the caller learns of the failure afterwards.
      presenceError_ = std::move(err);
      step_ = Step::Runtime;
      return emit(action::StartRuntime{});
    default:
      break;
  }
  return fail(Error("negotiator: unexpected write result"), Ending::Drain);
}

Action Negotiator::onToken(XmlToken&& token) {
  switch (step_) {
    case Step::ReadHeader:
      return headerRead(std::move(token));
    case Step::ReadFeatures:
      return featuresRead(std::move(token));
    case Step::ReadProceed: {
      auto proceed = expectedFromToken(std::move(token), "proceed", kTlsNs);
      if (!proceed) return read(Step::ReadProceed);
      if (!*proceed)
        return fail(Error("expecting starttls proceed: " + proceed->error().text()), Ending::Drain);
      // The unit's own context, which carries its certificate, or the system's.
      step_ = Step::TlsContext;
      return emit(action::TlsContext{!settings_.ownTlsContext});
    }
    case Step::ReadAuthOutcome:
      return authOutcome(std::move(token));
    case Step::ReadBind:
      return bindAnswer(std::move(token));
    case Step::ReadSession: {
      auto answer = elementFromToken(std::move(token));
      if (!answer) return read(Step::ReadSession);
      // Whatever the answer is, an error included, the session request is done.
      if (!*answer)
        return fail(Error("expecting iq result after session open: " + answer->error().text()),
                    Ending::Drain);
      return established();
    }
    default:
      break;
  }
  return fail(Error("negotiator: unexpected read"), Ending::Drain);
}

// STARTTLS when offered: the context for it, then the handshake.
Action Negotiator::onContextReady(Error err) {
  if (step_ != Step::TlsContext)
    return fail(Error("negotiator: unexpected TLS context"), Ending::Drain);
  if (err) {
    tail_ = Tail::Unneeded;
    return fail(std::move(err), Ending::Drain);
  }
  step_ = Step::Handshake;
  tail_ = Tail::Gone;  // the handshake takes what the reader kept
  begins_ = stats::Step::TlsHandshake;
  // What came behind the proceed is the server's side of the handshake: a server that
  // sends anything else there is refused at once rather than waited for.
  return emit(
      action::StartTls{settings_.tlsServerName.empty() ? settings_.domain : settings_.tlsServerName,
                       settings_.domain, true});
}

Action Negotiator::onTlsDone(Error err) {
  if (step_ != Step::Handshake)
    return fail(Error("negotiator: unexpected handshake result"), Ending::Drain);
  if (err) return fail(std::move(err), Ending::Drain);
  tlsActive_ = true;
  ended_ = stats::Step::TlsHandshake;
  step_ = Step::NewReader;
  return emit(action::RestartReader{true});
}

Action Negotiator::onApplied() {
  switch (step_) {
    case Step::NewReader:
      stream_ = Stream::AfterTls;
      return openStream();
    case Step::RestartReader:
      stream_ = Stream::AfterAuth;
      return openStream();
    case Step::Established:
      return write(Step::Presence, std::string(kPresence));
    case Step::Runtime:
      // The initial presence's failure goes to the caller as the connection gave it.
      if (presenceError_) return fail(std::exchange(presenceError_, Error()), Ending::None);
      step_ = Step::Done;
      return emit(action::Done{});
    default:
      break;
  }
  return fail(Error("negotiator: unexpected result"), Ending::Drain);
}

// Open the stream: the client's header, then the server's.
Action Negotiator::openStream() {
  reason_ = stats::Reason::Stream;
  return write(Step::WriteHeader, streamHeader(settings_.domain));
}

// A failed header: on the first stream the closing sequence alone; on a restart the
// closing sequence, then the drain task and a second closing sequence.
Action Negotiator::headerFailed(Error err) {
  return fail(std::move(err), stream_ == Stream::First ? Ending::Close : Ending::CloseThenDrain);
}

Action Negotiator::headerRead(XmlToken&& t) {
  switch (t.kind) {
    case XmlToken::Kind::StreamStart:
      if ((t.name == "stream" && t.ns == stanzas::kStreamsNs) ||
          (t.name == "open" && t.ns == kFramingNs))
        return read(Step::ReadFeatures);
      return headerFailed(Error::wrap(
          Error("xmpp: expected <stream> or <open> but got <" + t.name + "> in " + t.ns)));
    case XmlToken::Kind::Failure:
      return headerFailed(Error::wrap(Error(std::move(t.error))));
    default:
      return headerFailed(Error::wrap(Error("xmpp: expected <stream> or <open>")));
  }
}

// Read the features: they replace the record of the stream before.
Action Negotiator::featuresRead(XmlToken&& t) {
  auto node = expectedFromToken(std::move(t), "features", stanzas::kStreamsNs);
  if (!node) return read(Step::ReadFeatures);
  if (!*node) {
    Error err("stream open decode features: " + node->error().text());
    return fail(stream_ == Stream::First ? Error::wrap(err) : std::move(err), Ending::Drain);
  }
  features_ = parseFeatures(**node);
  return afterFeatures();
}

Action Negotiator::afterFeatures() {
  switch (stream_) {
    case Stream::First:
      // STARTTLS when offered; clear text only where it is allowed.
      if (features_.startTls && !tlsActive_) {
        reason_ = stats::Reason::Tls;
        return write(Step::WriteStartTls, std::string("<starttls xmlns='") + kTlsNs + "'/>");
      }
      if (!features_.startTls && !settings_.allowPlaintext) {
        reason_ = stats::Reason::Tls;
        return fail(Error::wrap(Error("failed to negotiate TLS session : XMPP server does not "
                                      "advertise support for starttls")),
                    Ending::Drain);
      }
      tail_ = Tail::Unneeded;
      return authenticate();
    case Stream::AfterTls:
      return authenticate();
    case Stream::AfterAuth:
      // No stream resumption: a new session holds no identity to resume.
      return bindResource();
  }
  return authenticate();
}

// SASL: the first of the configured mechanisms that the server offers. PLAIN's message,
// EXTERNAL's authorization identity, or SCRAM's first message.
Action Negotiator::authenticate() {
  reason_ = stats::Reason::Auth;
  const std::string* chosen = nullptr;
  const std::vector<std::string> none;
  const auto& wanted = settings_.mechanisms ? *settings_.mechanisms : none;
  for (const auto& w : wanted) {
    for (const auto& offered : features_.mechanisms)
      if (w == offered) chosen = &w;
    if (chosen) break;
  }
  if (!chosen)
    return fail(Error::wrap(Error("no matching authentication (" + bracketList(wanted) +
                                  ") supported by server: " + bracketList(features_.mechanisms))),
                Ending::Drain);
  mechanism_ = *chosen;
  const std::string open = std::string("<auth xmlns=\"") + kSaslNs + "\" mechanism=\"" +
                           stanzas::escape(*chosen) + "\">";
  constexpr std::string_view close = "</auth>";

  if (mechanism_ == "EXTERNAL") {
    // The unit's bare JID as the authorization identity: the certificate must be the one
    // that the server maps to this account.
    begins_ = stats::Step::Sasl;
    return write(Step::WriteAuth,
                 open + scram::base64Encode(settings_.bareJid) + std::string(close));
  }
  if (mechanism_ == "SCRAM-SHA-1" || mechanism_ == "SCRAM-SHA-256") {
    std::string nonce(settings_.scramNonce);
    if (nonce.empty()) {
      auto fresh = scram::makeNonce();
      if (!fresh) return fail(Error::wrap(fresh.error()), Ending::Drain);
      nonce = std::move(fresh.value());
    }
    scram_ = std::make_unique<scram::Client>(
        mechanism_ == "SCRAM-SHA-1" ? scram::Hash::Sha1 : scram::Hash::Sha256, settings_.local,
        settings_.password, std::move(nonce));
    scramStage_ = Scram::AwaitFirst;
    begins_ = stats::Step::Sasl;
    return write(Step::WriteAuth,
                 open + scram::base64Encode(scram_->clientFirst()) + std::string(close));
  }

  std::string message;
  message.reserve(settings_.local.size() + settings_.password.size() + 2);
  message += '\0';
  message += settings_.local;
  message += '\0';
  message += settings_.password;
  std::string encoded = scram::base64Encode(message);
  zero(message);
  begins_ = stats::Step::Sasl;
  return writeSecret(Step::WriteAuth, open, encoded, close);
}

// A SCRAM exchange that the client ends: the server is not trusted with anything more.
Action Negotiator::scramFailed(Error err) {
  scram_.reset();
  return fail(Error::wrap(err), Ending::Drain);
}

// SCRAM's challenges and the success that ends it. A failure goes the way of every
// mechanism's failure.
Action Negotiator::scramOutcome(stanzas::XmlNode&& node) {
  auto data = scram::base64Decode(node.text);
  if (!data)
    return scramFailed(Error(mechanism_ + ": the server's " + node.name + " is not base64"));
  if (node.name == "challenge" && scramStage_ == Scram::AwaitFirst) {
    serverFirst_ = std::move(data.value());
    step_ = Step::Derive;
    return emit(action::Derive{});
  }
  if (scramStage_ == Scram::AwaitFinal) {
    // The server's final message, in a challenge (answered with an empty response) or in
    // the success itself.
    if (Error wrong = scram_->verifyServerFinal(*data)) return scramFailed(std::move(wrong));
    scramStage_ = Scram::Verified;
    if (node.name == "challenge")
      return write(Step::WriteResponse,
                   std::string("<response xmlns=\"") + kSaslNs + "\"></response>");
  } else if (node.name == "challenge" || scramStage_ != Scram::Verified) {
    // A success before the server has proved that it knows the password, or a challenge
    // where none belongs.
    return scramFailed(Error(mechanism_ + ": the server's signature is missing: the server is "
                                          "not trusted"));
  }
  scram_.reset();
  ended_ = stats::Step::Sasl;
  step_ = Step::RestartReader;
  return emit(action::RestartReader{false});
}

void Negotiator::derive() {
  if (!scram_) return;
  clientFinal_ = scram_->clientFinal(serverFirst_);
  zero(serverFirst_);
}

// The client's final message with its proof; the traffic log shows the marker in its place.
Action Negotiator::onDerived() {
  if (step_ != Step::Derive || !scram_)
    return fail(Error("negotiator: unexpected derivation"), Ending::Drain);
  Result<std::string> final = std::exchange(clientFinal_, Error());
  if (!final) return scramFailed(final.error());
  scramStage_ = Scram::AwaitFinal;
  const std::string open = std::string("<response xmlns=\"") + kSaslNs + "\">";
  constexpr std::string_view close = "</response>";
  std::string encoded = scram::base64Encode(*final);
  zero(*final);
  return writeSecret(Step::WriteResponse, open, encoded, close);
}

Action Negotiator::authOutcome(XmlToken&& t) {
  if (scram_ && t.kind == XmlToken::Kind::Element && t.element.ns == kSaslNs &&
      (t.element.name == "challenge" || t.element.name == "success"))
    return scramOutcome(std::move(t.element));
  auto answer = itemFromToken(std::move(t));
  if (!answer) return read(Step::ReadAuthOutcome);
  if (!*answer) return fail(answer->error(), Ending::Drain);
  const Item& item = answer->value();
  if (item.kind != ItemKind::SaslOutcome)
    return fail(Error("expected SASL success or failure, got " + kindName(item)), Ending::Drain);
  const auto& node = std::get<stanzas::XmlNode>(item.value);
  if (node.name != "success")
    return fail(Error::wrap(Error("auth failure: " + conditionName(node, {}))), Ending::Drain);
  // The authenticated stream. The server's new stream is a new document: the reader starts
  // a new parse on the same input.
  ended_ = stats::Step::Sasl;
  step_ = Step::RestartReader;
  return emit(action::RestartReader{false});
}

// Bind the resource, whether or not the features offer it.
Action Negotiator::bindResource() {
  reason_ = stats::Reason::Bind;
  std::string request = "<iq type=\"set\" id=\"" + nextId() + "\"><bind xmlns=\"" + kBindNs + "\">";
  if (!settings_.resource.empty())
    request += "<resource>" + stanzas::escape(settings_.resource) + "</resource>";
  request += "</bind></iq>";
  begins_ = stats::Step::Bind;
  return write(Step::WriteBind, std::move(request));
}

Action Negotiator::bindAnswer(XmlToken&& t) {
  auto answer = elementFromToken(std::move(t));
  if (!answer) return read(Step::ReadBind);
  if (!*answer)
    return fail(Error("error decoding iq bind result: " + answer->error().text()), Ending::Drain);
  const auto* bind = (*answer)->child("bind", kBindNs);
  if (!bind) return fail(Error("iq bind result missing"), Ending::Drain);
  const auto* jid = bind->child("jid");
  boundJid_ = jid ? jid->text : std::string();
  ended_ = stats::Step::Bind;
  return legacySession();
}

// The legacy session, when the server asks for it and does not mark it optional.
Action Negotiator::legacySession() {
  reason_ = stats::Reason::Session;
  if (!features_.session || features_.sessionOptional) return established();
  return write(Step::WriteSession, "<iq type=\"set\" id=\"" + nextId() + "\"><session xmlns=\"" +
                                       kSessionNs + "\"></session></iq>");
}

// Stream management is not enabled: the system never asks for it. The stream is ready:
// the initial presence, and the runtime starts.
Action Negotiator::established() {
  reason_ = stats::Reason::Session;
  step_ = Step::Established;
  return emit(action::Established{boundJid_});
}

}  // namespace fleet::session
