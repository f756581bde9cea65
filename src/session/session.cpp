// Session creation, and establishment on the wire: the driver that carries out the
// negotiator's actions and decides nothing (negotiator.cpp holds the steps, their bytes,
// failure texts and endings).

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include "common/runtime.h"
#include "common/stats.h"
#include "session/memory.h"
#include "session/session_impl.h"

namespace fleet::session {
namespace {

constexpr std::chrono::milliseconds kDefaultKeepalive{30000};
constexpr std::chrono::milliseconds kDefaultConnectTimeout{15000};
// Reads during negotiation fail when the server stays silent this many close waits long,
// and the whole establishment when it takes that long: generous, because a server that many
// clients log in to at once queues them.
constexpr int kNegotiationIdleFactor = 8;

// The SCRAM derivations (thousands of hash rounds each) run on threads of their own, so
// that a login storm does not hold up the I/O of established sessions. Never destroyed:
// its threads may still run while static objects go at exit.
asio::thread_pool& derivationPool() {
  static auto* pool = new asio::thread_pool(std::clamp(runtime::processorsAvailable(), 1u, 16u));
  return *pool;
}

// One call operator per action type, for std::visit.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

asio::awaitable<void> deriveIn(Negotiator* negotiator) {
  negotiator->derive();
  co_return;
}

}  // namespace

SessionImpl::SessionImpl(const asio::any_io_executor& executor, SessionSettings settings,
                         const stanzas::StanzaRouter& router, ErrorCallback onError)
    : settings_(std::move(settings)),
      router_(router),
      onError_(std::move(onError)),
      executor_(executor),
      closeHandOver_(executor) {}

SessionImpl::~SessionImpl() {
  if (!settings_.OnFreed) return;
  // The connection is closed before the owner hears that the session is gone.
  auto freed = std::move(settings_.OnFreed);
  reader_.reset();
  conn_.reset();
  freed();
}

ConnectionState SessionImpl::state() const {
  return state_.load(std::memory_order_acquire);
}

std::string SessionImpl::boundJid() const {
  return bound_.load(std::memory_order_acquire) ? boundJid_ : std::string();
}

void SessionImpl::setState(ConnectionState state) {
  state_.store(state, std::memory_order_release);
}

void SessionImpl::countEnd(stats::Reason reason, const std::string& text) {
  if (!live_) return;
  live_ = false;
  stats::ended(reason, settings_.Jid, text, settings_.StatsGroup);
  if (settings_.OnEnded) settings_.OnEnded(reason);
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

// Establishment ---------------------------------------------------------------------------

// The drain task reads what the server still sends beside the closing sequence.
asio::awaitable<void> SessionImpl::failWithDrain() {
  asio::co_spawn(executor_, drainTask(shared_from_this()), asio::detached);
  co_await closingSequence();
}

asio::awaitable<Error> SessionImpl::establish() {
  const auto started = stats::Clock::now();
  stats::connecting(settings_.StatsGroup);
  Action last = co_await negotiate();
  if (auto* failed = std::get_if<action::Fail>(&last)) {
    failure_ = failed->reason;
    stats::failed(failed->reason, settings_.Jid, failed->error.text(), settings_.StatsGroup);
    co_return std::move(failed->error);
  }
  live_ = true;
  stats::established(stats::Clock::now() - started, settings_.StatsGroup);
  co_return Error();
}

// Carries out the negotiator's actions until it is done or has failed, and returns that
// last action. Each action is carried out as it says and its result handed back as an
// event; what to do next is the negotiator's to decide.
asio::awaitable<Action> SessionImpl::negotiate() {
  auto self = shared_from_this();
  const memory::EstablishmentScope burst;
  conn_ = std::make_unique<Connection>(
      executor_, settings_.TrafficLog,
      settings_.MakeTransport ? settings_.MakeTransport->make(executor_) : nullptr);
  // The whole establishment has the silence bound too, against a server that trickles.
  const auto bound = settings_.ConnectTimeout * kNegotiationIdleFactor;
  conn_->setDeadline(std::chrono::steady_clock::now() + bound, bound);
  reader_ = std::make_unique<XmlStreamReader>();
  // Until TLS starts, what the server sends behind its proceed must reach the handshake.
  reader_->keepLastChunk(true);
  negotiating_ = true;

  NegotiationSettings wanted;
  wanted.domain = settings_.Domain;
  wanted.tlsServerName = settings_.Tls.serverName;
  wanted.mechanisms = &settings_.Mechanisms;
  wanted.local = settings_.parsed.local;
  const std::string bareJid = settings_.parsed.local.empty()
                                  ? settings_.parsed.domain
                                  : settings_.parsed.local + "@" + settings_.parsed.domain;
  wanted.bareJid = bareJid;
  wanted.resource = settings_.parsed.resource;
  wanted.password = settings_.Password;
  wanted.allowPlaintext = settings_.AllowPlaintext;
  wanted.ownTlsContext = settings_.Tls.context != nullptr;
  wanted.closeAtOnce = settings_.CloseOnEnd;
  Negotiator negotiator(wanted);

  auto began = stats::Clock::now();
  std::shared_ptr<TlsContext> context;  // from TlsContext to the end of the handshake
  const auto carryOut = Overloaded{
      [&](const action::Connect&) -> asio::awaitable<Event> {
        Error err = co_await conn_->connect(settings_.Address, settings_.ConnectTimeout,
                                            settings_.SourceAddress);
        if (!err && settings_.UserTimeout.count() > 0) conn_->setUserTimeout(settings_.UserTimeout);
        co_return Event::connected(std::move(err));
      },
      [&](const action::Write& w) -> asio::awaitable<Event> {
        co_return Event::written(co_await conn_->write(w.bytes, w.logged));
      },
      [&](const action::Read&) -> asio::awaitable<Event> {
        co_return Event::read(co_await nextToken());
      },
      [&](const action::DropTail&) -> asio::awaitable<Event> {
        reader_->keepLastChunk(false);
        co_return Event::applied();
      },
      [&](const action::TlsContext& c) -> asio::awaitable<Event> {
        if (!c.system) {
          context = settings_.Tls.context;
          co_return Event::contextReady({});
        }
        auto shared = systemTlsContext();
        if (!shared) co_return Event::contextReady(shared.error());
        context = shared.value();
        co_return Event::contextReady({});
      },
      [&](const action::StartTls& t) -> asio::awaitable<Event> {
        const std::string early =
            t.earlyBytesToHandshake ? reader_->bytesAfter(reader_->lastTakenEnd()) : std::string();
        reader_->keepLastChunk(false);
        Error err =
            co_await conn_->startTls(*context, std::string(t.serverName), std::string(t.domain),
                                     idleLimit(), early, settings_.Tls.clientCertificate.get());
        context.reset();
        co_return Event::tlsDone(std::move(err));
      },
      [&](const action::RestartReader& r) -> asio::awaitable<Event> {
        if (r.fresh)
          reader_ = std::make_unique<XmlStreamReader>();
        else
          reader_->restart();
        co_return Event::applied();
      },
      [&](const action::Derive&) -> asio::awaitable<Event> {
        // Back on this session's executor once done.
        co_await asio::co_spawn(derivationPool(), deriveIn(&negotiator), asio::use_awaitable);
        co_return Event::derived();
      },
      [&](const action::Timed& t) -> asio::awaitable<Event> {
        const auto now = stats::Clock::now();
        if (t.ended) stats::stepTook(*t.ended, now - began, settings_.StatsGroup);
        if (t.loggedIn) stats::loggedIn(*t.loggedIn, settings_.StatsGroup);
        if (t.begins) began = now;
        co_return Event::applied();
      },
      [&](const action::Established& e) -> asio::awaitable<Event> {
        negotiating_ = false;
        boundJid_ = std::string(e.boundJid);
        bound_.store(true, std::memory_order_release);
        setState(ConnectionState::SessionEstablished);
        co_return Event::applied();
      },
      [&](const action::StartRuntime&) -> asio::awaitable<Event> {
        startRuntime();
        co_return Event::applied();
      },
      [&](const action::Done&) -> asio::awaitable<Event> { co_return Event::applied(); },
      [&](const action::Fail& f) -> asio::awaitable<Event> {
        negotiating_ = false;
        switch (f.ending) {
          case Ending::None:
            break;
          case Ending::Close:
            co_await closingSequence();
            break;
          case Ending::Drain:
            co_await failWithDrain();
            break;
          case Ending::CloseThenDrain:
            co_await closingSequence();
            co_await failWithDrain();
            break;
          case Ending::AtOnce:
            co_await closeAtOnce();
            break;
        }
        co_return Event::applied();
      },
  };

  Action a = negotiator.start();
  for (;;) {
    Event result = co_await std::visit(carryOut, a);
    if (finished(a)) co_return a;
    result.timedOut = conn_->timedOut();
    a = negotiator.next(std::move(result));
  }
}

// Creation --------------------------------------------------------------------------------

Result<std::shared_ptr<ClientSession>> CreateSession(asio::any_io_executor executor,
                                                     SessionSettings settings,
                                                     const stanzas::StanzaRouter& router,
                                                     ErrorCallback onError) {
  if (settings.KeepaliveInterval.count() == 0) settings.KeepaliveInterval = kDefaultKeepalive;
  auto jid = parseJid(settings.Jid);
  if (!jid) return Error::wrap(Error("missing jid"));
  // A unit that logs in with its certificate alone needs no password.
  const bool certificateOnly = !settings.Mechanisms.empty() &&
                               std::all_of(settings.Mechanisms.begin(), settings.Mechanisms.end(),
                                           [](const std::string& m) { return m == "EXTERNAL"; });
  if (settings.Password.empty() && !certificateOnly)
    return Error::wrap(Error("missing credential"));
  if (settings.ConnectTimeout.count() == 0) settings.ConnectTimeout = kDefaultConnectTimeout;
  settings.parsed = std::move(jid.value());
  if (settings.Domain.empty()) settings.Domain = settings.parsed.domain;
  settings.Address = applyPortRule(std::move(settings.Address));
  return std::shared_ptr<ClientSession>(std::allocate_shared<SessionImpl>(
      std::pmr::polymorphic_allocator<SessionImpl>(&memory::sessionPool()), executor,
      std::move(settings), router, std::move(onError)));
}

stats::Reason ClientSession::failureReason() const {
  return stats::Reason::TcpConnect;
}

asio::awaitable<Error> ConnectSession(std::shared_ptr<ClientSession> session) {
  // `impl` keeps the session alive while its establishment runs on its executor. (A lambda
  // coroutine with captures handed to co_spawn loses a reference under GCC 12: none here.)
  auto impl = std::static_pointer_cast<SessionImpl>(std::move(session));
  auto executor = impl->executor();
  co_return co_await asio::co_spawn(executor, impl->establish(), asio::use_awaitable);
}

}  // namespace fleet::session
