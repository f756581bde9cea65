// Session creation and establishment on the wire: stream opening, STARTTLS, SASL PLAIN,
// resource binding and the legacy session request, with their failure texts.

#include <openssl/evp.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <mutex>
#include <utility>

#include "common/stats.h"
#include "common/text.h"
#include "session/memory.h"
#include "session/session_impl.h"
#include "stanzas/codec.h"

namespace fleet::session {
namespace {

constexpr std::chrono::milliseconds kDefaultKeepalive{30000};
constexpr std::chrono::milliseconds kDefaultConnectTimeout{15000};
// Reads during negotiation fail when the server stays silent this many close waits long:
// generous, because a server that many clients log in to at once queues them.
constexpr int kNegotiationIdleFactor = 8;

std::string streamHeader(const std::string& domain) {
  return "<?xml version='1.0'?><stream:stream to='" + domain + "' xmlns='" + stanzas::kClientNs +
         "' xmlns:stream='" + stanzas::kStreamsNs + "' version='1.0'>";
}

std::string bracketList(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ' ';
    out += names[i];
  }
  return out + "]";
}

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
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

SessionImpl::SessionImpl(const asio::any_io_executor& executor, SessionSettings& settings,
                         const stanzas::StanzaRouter& router, ErrorCallback onError,
                         std::shared_ptr<const void> settingsOwner)
    : settingsOwner_(std::move(settingsOwner)),
      settings_(settings),
      router_(router),
      onError_(std::move(onError)),
      strand_(asio::make_strand(executor)),
      keepaliveTimer_(strand_) {}

SessionImpl::~SessionImpl() = default;

ConnectionState SessionImpl::state() const {
  std::shared_lock lock(stateLock_);
  return state_;
}

std::string SessionImpl::boundJid() const {
  std::shared_lock lock(stateLock_);
  return boundJid_;
}

void SessionImpl::setState(ConnectionState state) {
  std::unique_lock lock(stateLock_);
  state_ = state;
}

void SessionImpl::countEnd(stats::Reason reason, const std::string& text) {
  if (!live_) return;
  live_ = false;
  stats::ended(reason, settings_.Jid, text);
}

std::string SessionImpl::nextId() {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(++requests_));
  return buf;
}

// Reading ---------------------------------------------------------------------------------

std::chrono::milliseconds SessionImpl::idleLimit() const {
  return negotiating_ ? settings_.ConnectTimeout * kNegotiationIdleFactor
                      : std::chrono::milliseconds(0);
}

asio::awaitable<XmlToken> SessionImpl::nextToken() {
  while (!reader_->hasToken()) co_await conn_->readInto(*reader_, idleLimit());
  co_return reader_->take();
}

asio::awaitable<Result<Item>> SessionImpl::readItem() {
  for (;;) {
    XmlToken t = co_await nextToken();
    switch (t.kind) {
      case XmlToken::Kind::StreamStart:
        continue;  // only the first token of a stream; nothing to hand on
      case XmlToken::Kind::StreamEnd:
        co_return Item{};
      case XmlToken::Kind::Element:
        co_return classifyElement(std::move(t.element));
      case XmlToken::Kind::Failure:
        co_return Error(t.betweenItems ? "NextStart " + t.error : t.error);
    }
  }
}

asio::awaitable<Result<stanzas::XmlNode>> SessionImpl::readElement() {
  for (;;) {
    XmlToken t = co_await nextToken();
    switch (t.kind) {
      case XmlToken::Kind::StreamStart:
        continue;
      case XmlToken::Kind::StreamEnd:
        co_return Error("unexpected end of stream </stream:stream>");
      case XmlToken::Kind::Element:
        co_return std::move(t.element);
      case XmlToken::Kind::Failure:
        co_return Error(t.error);
    }
  }
}

asio::awaitable<Result<stanzas::XmlNode>> SessionImpl::readExpected(std::string_view name,
                                                                    std::string_view ns) {
  auto node = co_await readElement();
  if (!node) co_return node;
  if (node->name != name || node->ns != ns)
    co_return Error("expected element type <" + std::string(name) + "> but have <" + node->name +
                    ">");
  co_return node;
}

// Establishment ---------------------------------------------------------------------------

asio::awaitable<Error> SessionImpl::openStream() {
  if (Error err = co_await conn_->write(streamHeader(settings_.Domain)); err) co_return err;
  XmlToken t = co_await nextToken();
  switch (t.kind) {
    case XmlToken::Kind::StreamStart:
      if ((t.name == "stream" && t.ns == stanzas::kStreamsNs) ||
          (t.name == "open" && t.ns == kFramingNs))
        co_return Error{};
      co_return Error("xmpp: expected <stream> or <open> but got <" + t.name + "> in " + t.ns);
    case XmlToken::Kind::Failure:
      co_return Error(t.error);
    default:
      co_return Error("xmpp: expected <stream> or <open>");
  }
}

asio::awaitable<Error> SessionImpl::readFeatures() {
  auto node = co_await readExpected("features", stanzas::kStreamsNs);
  if (!node) co_return Error("stream open decode features: " + node.error().text());
  features_ = parseFeatures(*node);
  co_return Error{};
}

asio::awaitable<Error> SessionImpl::authenticate() {
  const std::string* chosen = nullptr;
  for (const auto& wanted : settings_.Mechanisms) {
    for (const auto& offered : features_.mechanisms)
      if (wanted == offered) chosen = &wanted;
    if (chosen) break;
  }
  if (!chosen)
    co_return Error::wrap(Error("no matching authentication (" + bracketList(settings_.Mechanisms) +
                                ") supported by server: " + bracketList(features_.mechanisms)));

  std::string message;
  message.reserve(settings_.parsed.local.size() + settings_.Password.size() + 2);
  message += '\0';
  message += settings_.parsed.local;
  message += '\0';
  message += settings_.Password;
  const std::string open = std::string("<auth xmlns=\"") + kSaslNs + "\" mechanism=\"" +
                           stanzas::escape(*chosen) + "\">";
  const std::string close = "</auth>";
  std::string encoded = base64(message);
  std::fill(message.begin(), message.end(), '\0');
  const std::string logged = open + std::string(kRedactionMarker) + close;
  std::string wire = open + encoded + close;
  std::fill(encoded.begin(), encoded.end(), '\0');
  Error err = co_await conn_->write(wire, logged);
  std::fill(wire.begin(), wire.end(), '\0');
  if (err) co_return err;

  auto answer = co_await readItem();
  if (!answer) co_return answer.error();
  if (answer->kind == ItemKind::SaslOutcome) {
    const auto& node = std::get<stanzas::XmlNode>(answer->value);
    if (node.name == "success") co_return Error{};
    // The condition is the failure's child other than its descriptive text.
    std::string condition;
    for (const auto& c : node.children)
      if (c.name != "text") condition = c.name;
    co_return Error::wrap(Error("auth failure: " + condition));
  }
  co_return Error("expected SASL success or failure, got " + kindName(*answer));
}

asio::awaitable<Error> SessionImpl::bindResource() {
  std::string request = "<iq type=\"set\" id=\"" + nextId() + "\"><bind xmlns=\"" + kBindNs + "\">";
  if (!settings_.parsed.resource.empty())
    request += "<resource>" + stanzas::escape(settings_.parsed.resource) + "</resource>";
  request += "</bind></iq>";
  if (Error err = co_await conn_->write(request); err) co_return err;
  auto answer = co_await readElement();
  if (!answer) co_return Error("error decoding iq bind result: " + answer.error().text());
  const auto* bind = answer->child("bind", kBindNs);
  if (!bind) co_return Error("iq bind result missing");
  const auto* jid = bind->child("jid");
  std::unique_lock lock(stateLock_);
  boundJid_ = jid ? jid->text : std::string();
  co_return Error{};
}

asio::awaitable<Error> SessionImpl::legacySession() {
  if (!features_.session || features_.sessionOptional) co_return Error{};
  const std::string request = "<iq type=\"set\" id=\"" + nextId() + "\"><session xmlns=\"" +
                              kSessionNs + "\"></session></iq>";
  if (Error err = co_await conn_->write(request); err) co_return err;
  auto answer = co_await readElement();
  if (!answer) co_return Error("expecting iq result after session open: " + answer.error().text());
  co_return Error{};
}

asio::awaitable<Error> SessionImpl::failWithDrain(Error err) {
  negotiating_ = false;
  asio::co_spawn(strand_, drainTask(shared_from_this()), asio::detached);
  co_await closingSequence();
  co_return err;
}

asio::awaitable<Error> SessionImpl::failRestart(Error err) {
  negotiating_ = false;
  co_await closingSequence();
  co_return co_await failWithDrain(std::move(err));
}

asio::awaitable<Error> SessionImpl::establish() {
  const auto started = stats::Clock::now();
  stats::connecting();
  stats::Reason step = stats::Reason::TcpConnect;
  Error err = co_await negotiate(step);
  if (!err) {
    live_ = true;
    stats::established(stats::Clock::now() - started);
  } else {
    // A server gone silent fails whichever step waited for it.
    if (err.text().find("negotiation timed out") != std::string::npos)
      step = stats::Reason::Timeout;
    stats::failed(step, settings_.Jid, err.text());
  }
  co_return err;
}

asio::awaitable<Error> SessionImpl::negotiate(stats::Reason& step) {
  auto self = shared_from_this();
  const memory::EstablishmentScope burst;
  conn_ = std::make_unique<Connection>(strand_, settings_.TrafficLog);
  reader_ = std::make_unique<XmlStreamReader>();
  // Until TLS starts, what the server sends behind its proceed must reach the handshake.
  reader_->keepLastChunk(true);
  negotiating_ = true;

  // 1. Connect. WebSocket addresses are not a transport of their own: every address is
  // dialled as TCP.
  auto began = stats::Clock::now();
  if (Error err = co_await conn_->connect(settings_.Address, settings_.ConnectTimeout,
                                          settings_.SourceAddress);
      err) {
    negotiating_ = false;
    co_return Error::wrap(err);
  }
  stats::stepTook(stats::Step::TcpConnect, stats::Clock::now() - began);

  // 2, 3. The first stream.
  step = stats::Reason::Stream;
  if (Error err = co_await openStream(); err) {
    negotiating_ = false;
    co_await closingSequence();
    co_return Error::wrap(err);
  }
  if (Error err = co_await readFeatures(); err) co_return co_await failWithDrain(Error::wrap(err));

  // 4. STARTTLS when offered.
  if (features_.startTls && !tlsActive_) {
    step = stats::Reason::Tls;
    co_await conn_->write(std::string("<starttls xmlns='") + kTlsNs + "'/>");
    auto proceed = co_await readExpected("proceed", kTlsNs);
    if (!proceed)
      co_return co_await failWithDrain(
          Error("expecting starttls proceed: " + proceed.error().text()));
    std::shared_ptr<ssl_ctx_st> context = settings_.Tls.context;
    if (!context) {
      auto shared = systemTlsContext();
      if (!shared) co_return co_await failWithDrain(shared.error());
      context = shared.value();
    }
    const std::string& serverName =
        settings_.Tls.serverName.empty() ? settings_.Domain : settings_.Tls.serverName;
    // Bytes that came behind the proceed in the same read are the server's first TLS
    // bytes: the handshake takes them, so that a server that sends anything else is
    // refused at once rather than waited for.
    const std::string early = reader_->bytesAfter(reader_->lastTakenEnd());
    reader_->keepLastChunk(false);
    began = stats::Clock::now();
    if (Error err = co_await conn_->startTls(context.get(), serverName, settings_.Domain,
                                             idleLimit(), early);
        err)
      co_return co_await failWithDrain(err);
    stats::stepTook(stats::Step::TlsHandshake, stats::Clock::now() - began);
    // A new reader over the TLS connection; whatever the old one had buffered is dropped.
    reader_ = std::make_unique<XmlStreamReader>();
    tlsActive_ = true;
    step = stats::Reason::Stream;
    if (Error err = co_await openStream(); err) co_return co_await failRestart(Error::wrap(err));
    if (Error err = co_await readFeatures(); err) co_return co_await failWithDrain(err);
  } else if (!features_.startTls && !settings_.AllowPlaintext) {
    step = stats::Reason::Tls;
    co_return co_await failWithDrain(
        Error::wrap(Error("failed to negotiate TLS session : XMPP server does not advertise "
                          "support for starttls")));
  }

  reader_->keepLastChunk(false);

  // 5. SASL.
  step = stats::Reason::Auth;
  began = stats::Clock::now();
  if (Error err = co_await authenticate(); err) co_return co_await failWithDrain(err);
  stats::stepTook(stats::Step::Sasl, stats::Clock::now() - began);

  // 6. The authenticated stream. The server's new stream is a new document: the reader
  // starts a new parse on the same input.
  reader_->restart();
  step = stats::Reason::Stream;
  if (Error err = co_await openStream(); err) co_return co_await failRestart(Error::wrap(err));
  if (Error err = co_await readFeatures(); err) co_return co_await failWithDrain(err);

  // 7. No stream resumption (a new session holds no identity to resume).
  // 8, 9. Resource binding and the legacy session.
  step = stats::Reason::Bind;
  began = stats::Clock::now();
  if (Error err = co_await bindResource(); err) co_return co_await failWithDrain(err);
  stats::stepTook(stats::Step::Bind, stats::Clock::now() - began);
  step = stats::Reason::Session;
  if (Error err = co_await legacySession(); err) co_return co_await failWithDrain(err);

  // 10. Stream management is not enabled: the system never asks for it.
  // 11-14.
  negotiating_ = false;
  setState(ConnectionState::SessionEstablished);
  Error presence = co_await conn_->write("<presence/>");
  startRuntime();
  co_return presence;
}

// Creation --------------------------------------------------------------------------------

Result<std::shared_ptr<ClientSession>> CreateSession(asio::any_io_executor executor,
                                                     SessionSettings& settings,
                                                     const stanzas::StanzaRouter& router,
                                                     ErrorCallback onError,
                                                     std::shared_ptr<const void> settingsOwner) {
  if (settings.KeepaliveInterval.count() == 0) settings.KeepaliveInterval = kDefaultKeepalive;
  auto jid = parseJid(settings.Jid);
  if (!jid) return Error::wrap(Error("missing jid"));
  if (settings.Password.empty()) return Error::wrap(Error("missing credential"));
  if (settings.ConnectTimeout.count() == 0) settings.ConnectTimeout = kDefaultConnectTimeout;
  settings.parsed = std::move(jid.value());
  if (settings.Domain.empty()) settings.Domain = settings.parsed.domain;
  settings.Address = applyPortRule(std::move(settings.Address));
  return std::shared_ptr<ClientSession>(std::make_shared<SessionImpl>(
      executor, settings, router, std::move(onError), std::move(settingsOwner)));
}

asio::awaitable<Error> ConnectSession(std::shared_ptr<ClientSession> session) {
  // `impl` keeps the session alive while its establishment runs on the strand. (A lambda
  // coroutine with captures handed to co_spawn loses a reference under GCC 12: none here.)
  auto impl = std::static_pointer_cast<SessionImpl>(std::move(session));
  auto strand = impl->executor();
  co_return co_await asio::co_spawn(strand, impl->establish(), asio::use_awaitable);
}

}  // namespace fleet::session
