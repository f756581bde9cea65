// The client session behind the ClientSession interface: establishment (session.cpp) and
// the runtime that serves it afterwards (runtime.cpp). Every coroutine and handler of a
// session runs on its I/O context, which one thread runs; the public operations hop onto it
// when called from elsewhere.
#pragma once

#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/stats.h"
#include "session/connection.h"
#include "session/items.h"
#include "session/keepalive.h"
#include "session/negotiator.h"
#include "session/session.h"
#include "session/timeouts.h"
#include "session/xml_reader.h"

namespace fleet::session {

class SessionImpl final : public ClientSession,
                          public std::enable_shared_from_this<SessionImpl>,
                          private KeepaliveEntry {
 public:
  SessionImpl(const asio::any_io_executor& executor, SessionSettings settings,
              const stanzas::StanzaRouter& router, ErrorCallback onError);
  ~SessionImpl() override;

  asio::awaitable<Error> send(const stanzas::OutboundStanza& stanza) override;
  asio::awaitable<Error> sendSerialized(std::string bytes) override;
  Immediate writeNow(std::string& bytes, Error& err, WriteBatch& batch,
                     PendingWrite& pending) override;
  ConnectionState state() const override;
  std::string boundJid() const override;
  const SessionSettings& settings() const override { return settings_; }
  asio::any_io_executor executor() const override { return executor_; }
  stats::Reason failureReason() const override { return failure_; }
  void closeSession(stats::Reason reason) override;

  // Runs the whole establishment and counts its outcome; must run on the executor.
  asio::awaitable<Error> establish();

 private:
  using Clock = std::chrono::steady_clock;

  // Reading (session.cpp).
  std::chrono::milliseconds idleLimit() const;
  asio::awaitable<XmlToken> nextToken();

  // Establishment (session.cpp): carries out the negotiator's actions.
  asio::awaitable<Action> negotiate();
  asio::awaitable<void> failWithDrain();

  // Runtime (runtime.cpp). While a session is idle it holds no coroutine: its receive task
  // is parked on the socket's readiness and its keepalive on the timer.
  enum class Next { Read, Answer, StreamError, StreamEnd, End };
  void startRuntime();
  void receiveSome(std::shared_ptr<SessionImpl> self);
  void parkReceive(std::shared_ptr<SessionImpl> self);
  void resumeReceive(std::shared_ptr<SessionImpl> self);
  asio::awaitable<void> awaitLogRoom(std::shared_ptr<SessionImpl> self);
  asio::awaitable<void> receiveStep(std::shared_ptr<SessionImpl> self, Next next);
  Next takeItem(std::shared_ptr<SessionImpl>& self);
  asio::awaitable<bool> answerAck(std::uint64_t h);
  asio::awaitable<void> serverEnded();
  void armKeepalive(std::shared_ptr<SessionImpl> self);
  void keepaliveDue() override;
  asio::awaitable<void> keepaliveTick(std::shared_ptr<SessionImpl> self,
                                      Connection::PartialWrite attempt);
  void keepaliveWritten(std::shared_ptr<SessionImpl> self);
  asio::awaitable<void> drainTask(std::shared_ptr<SessionImpl> self);
  asio::awaitable<Error> closingSequence();
  asio::awaitable<void> closeByRequest(std::shared_ptr<SessionImpl> self);
  // CloseOnEnd: the closing tag and the TCP close, without waiting for the server.
  asio::awaitable<void> closeAtOnce();
  asio::awaitable<Error> writeHere(std::shared_ptr<SessionImpl> self, std::string bytes);
  struct Unfinished;
  asio::awaitable<Error> finishPending(Unfinished& rest);
  void giveStopSignal();
  bool overloaded() const;
  void workDone();
  void setState(ConnectionState state);
  // Counts the end of an established session, once.
  void countEnd(stats::Reason reason, const std::string& text);
  void report(const Error& err);

  SessionSettings settings_;
  const stanzas::StanzaRouter& router_;
  ErrorCallback onError_;
  asio::any_io_executor executor_;
  std::unique_ptr<Connection> conn_;
  std::unique_ptr<XmlStreamReader> reader_;
  HandOver closeHandOver_;
  bool negotiating_ = false;  // reads are bounded by the negotiation time limit
  bool live_ = false;         // counted as established and not yet as ended
  bool closing_ = false;      // a closing sequence of the tool's own has begun (CloseOnEnd)
  stats::Reason failure_ = stats::Reason::TcpConnect;

  // Read from any thread: the bound JID is written once, before `bound_` publishes it.
  std::atomic<ConnectionState> state_{ConnectionState::Disconnected};
  std::atomic<bool> bound_{false};
  std::string boundJid_;

  // The keepalive: a fixed-rate schedule in the keepalive wheel of the session's context,
  // whose tick writes one line feed. The stop signal, given once by the receive task,
  // unlinks it for good.
  Clock::time_point nextTick_{};
  bool stopped_ = false;
  // Inbound items other than acknowledgement requests, stream errors and the stream end,
  // counted by the receive task alone.
  std::uint64_t inbound_ = 0;

  // The work the session has taken on and not yet finished: items handed to the router
  // whose dispatch has not ended (with their size on the wire), and bytes of stanzas
  // waiting for the connection to take them. While any of them is past its bound the
  // receive task is held: it stops reading, so the server's further bytes wait in the
  // socket, and it goes on once all have fallen to their low-water marks.
  std::uint32_t pendingItems_ = 0;
  std::size_t pendingItemBytes_ = 0;
  std::size_t writeBacklog_ = 0;
  bool receiveHeld_ = false;
};

}  // namespace fleet::session
