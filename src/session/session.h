// The XMPP client session facility: creation, establishment on the wire and the runtime
// that serves an established session. Each session runs on one I/O context of the shared
// pool; its public operations may be called from any coroutine.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/output.h"
#include "common/stats.h"
#include "stanzas/router.h"

namespace fleet::stats {
enum class Reason : std::uint8_t;  // common/stats.h
}

namespace fleet::session {

class TlsContext;      // session/tls_engine.h
class TransportMaker;  // session/stream.h

// The client TLS context a fleet shares: the library that drives it and where its trust
// roots come from (see TrustRoots in session/tls_engine.h).
enum class TlsLibrary { OpenSsl, GnuTls };
struct TlsContextSettings {
  TlsLibrary library = TlsLibrary::OpenSsl;
  std::string caFile;       // non-empty: only the certificates of this PEM file
  std::string rootsFile;    // SSL_CERT_FILE as the process started
  std::string rootsFolder;  // SSL_CERT_DIR as the process started
};

// The verifying client TLS context that `settings` describe.
Result<std::shared_ptr<TlsContext>> makeTlsContext(const TlsContextSettings& settings);

// The context of a session made without one (tests and tools): made once, with OpenSSL and
// its default trust roots as the library finds them.
Result<std::shared_ptr<TlsContext>> systemTlsContext();

struct ClientCertificate;  // session/tls_engine.h

struct TlsSettings {
  std::shared_ptr<TlsContext> context;  // null: a default verifying context
  std::string serverName;               // empty: the session's Domain
  // Presented when the server asks for a certificate; made by `context` (or the default
  // context when that is null). Null: none.
  std::shared_ptr<const ClientCertificate> clientCertificate;
};

struct ParsedJid {
  std::string local;
  std::string domain;
  std::string resource;
};

// Refuses a JID that breaks the JID rules (empty parts, white space, refused characters).
Result<ParsedJid> parseJid(std::string_view jid);

// The port rule: appends ":5222" where the address has no port, brackets bare IPv6.
std::string applyPortRule(std::string address);

struct SessionSettings {
  std::string Address;  // host:port
  std::string Domain;   // XMPP domain and TLS name; empty: the JID's domain
  std::string Jid;
  std::string Password;
  std::vector<std::string> Mechanisms;
  TlsSettings Tls;
  bool AllowPlaintext = false;
  out::Sink* TrafficLog = nullptr;                 // null: no traffic log
  std::chrono::milliseconds KeepaliveInterval{0};  // 0 at creation becomes 30 s
  std::chrono::milliseconds ConnectTimeout{0};     // 0 at creation becomes 15 s
  bool StreamManagement = false;
  std::string SourceAddress;  // local IP address to connect from; empty: the system's choice
  stats::Group StatsGroup = stats::Group::Units;  // whose figures the session counts in

  // For a unit that reconnects; all unset otherwise. OnEnded runs once, on the session's
  // executor, when the established session ends, with the reason. OnFreed runs once the
  // session's last reference is gone and its connection closed, on whichever thread let go
  // of it. With CloseOnEnd every ending closes the connection at once (the server's stream
  // end and stream error are answered with the closing tag, without a wait), and a
  // non-zero UserTimeout bounds how long written bytes may stay unacknowledged
  // (TCP_USER_TIMEOUT), so that a cut network ends the session.
  std::function<void(stats::Reason)> OnEnded;
  std::function<void()> OnFreed;
  bool CloseOnEnd = false;
  std::chrono::milliseconds UserTimeout{0};

  // Makes the transport each connection of the session is stacked on (an in-memory stream in
  // tests); it must outlive the session. Null: TCP.
  TransportMaker* MakeTransport = nullptr;

  // Filled by CreateSession.
  ParsedJid parsed;
};

using ErrorCallback = std::function<void(const Error&)>;

enum class ConnectionState { Disconnected, SessionEstablished, StreamError };

// The traffic-log blocks of writes that one handler made at once (ClientSession::writeNow),
// kept to reach their sink in one entry: each block whole, in the order of the writes. The
// handler flushes the batch before it returns, so that a session's blocks keep their place
// among the other entries of its own traffic.
class WriteBatch {
 public:
  WriteBatch() = default;
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;
  ~WriteBatch() { flush(); }

  // The block of a write of `bytes`: the whole block when the write succeeded, its header
  // alone when it failed. A block for another sink flushes those before it first.
  void add(out::Sink* sink, std::string_view bytes, bool written);
  void flush();

 private:
  out::Sink* sink_ = nullptr;
  std::string blocks_;
};

// What is left of a write begun at once (ClientSession::writeNow) that the connection took
// only part of. It owns the connection until finish() completes the write; dropped
// unfinished (a task that never ran), it gives the connection back, and closes it: half a
// stanza was written, and nothing may follow it.
class PendingWrite {
 public:
  class Rest {
   public:
    virtual ~Rest() = default;
    virtual asio::awaitable<Error> finish() = 0;
  };
  PendingWrite() = default;
  explicit PendingWrite(std::unique_ptr<Rest> rest) : rest_(std::move(rest)) {}
  explicit operator bool() const { return rest_ != nullptr; }

  // Completes the write; its block goes to the traffic log as sendSerialized's would. Must
  // run on the session's executor. The handle is empty afterwards.
  asio::awaitable<Error> finish();

 private:
  std::unique_ptr<Rest> rest_;
};

class ClientSession : public stanzas::StanzaSender {
 public:
  ~ClientSession() override = default;

  // Serialises and writes one stanza through the traffic log (one whole write).
  asio::awaitable<Error> send(const stanzas::OutboundStanza& stanza) override = 0;
  // Writes the bytes of one stanza that the caller serialised itself (see
  // stanzas::serializeWithEscapedStatus), as send does.
  virtual asio::awaitable<Error> sendSerialized(std::string bytes) = 0;

  // A write of `bytes` (serialised as for sendSerialized) begun at once from the calling
  // handler, without a coroutine, when nothing else is writing: Done when the connection
  // took them whole, Failed with `err` set (for both, the block joins `batch`); Busy when
  // nothing was written (send them with sendSerialized); Pending when only part was taken:
  // `bytes` then moved into `pending`, which completes the write. It must be called on the
  // thread of the session's I/O context, outside its other handlers.
  enum class Immediate { Done, Failed, Busy, Pending };
  virtual Immediate writeNow(std::string& bytes, Error& err, WriteBatch& batch,
                             PendingWrite& pending) {
    (void)bytes, (void)err, (void)batch, (void)pending;
    return Immediate::Busy;
  }

  virtual ConnectionState state() const = 0;
  virtual std::string boundJid() const = 0;
  // The settings as CreateSession completed them.
  virtual const SessionSettings& settings() const = 0;
  // The executor of the I/O context that all of this session's tasks run on.
  virtual asio::any_io_executor executor() const = 0;

  // Why the establishment failed, once ConnectSession has returned a failure.
  virtual stats::Reason failureReason() const;
  // Ends an established session from the tool's side, counted with `reason`: the closing
  // tag, the wait for the server's, the TCP close. Does nothing once the session has ended.
  // May be called from any thread.
  virtual void closeSession(stats::Reason reason) { (void)reason; }
};

// Validates and completes `settings`, which the session keeps as its own. Sends nothing.
// Fails with wrapped "missing jid" / "missing credential".
Result<std::shared_ptr<ClientSession>> CreateSession(asio::any_io_executor executor,
                                                     SessionSettings settings,
                                                     const stanzas::StanzaRouter& router,
                                                     ErrorCallback onError);

// Establishes the session: TCP, stream header, STARTTLS, SASL PLAIN, restart, bind,
// legacy session, initial presence; then starts the keepalive and receive tasks. Every
// address is dialled as TCP (there is no WebSocket transport). While negotiating, a server
// that sends nothing for 8 x ConnectTimeout fails the step ("negotiation timed out: no data
// ..."), and so does one that has not finished the establishment 8 x ConnectTimeout after
// its start ("negotiation timed out: not established within ...").
// After a failed step the stream is ended and the call returns once that is done.
asio::awaitable<Error> ConnectSession(std::shared_ptr<ClientSession> session);

}  // namespace fleet::session
