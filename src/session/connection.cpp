// The stream connection, layer by layer: the TCP transport (resolving and dialling within
// the connect time-out), the byte stream (clear text or the TLS engine: streamRead and
// streamWrite are the only place where bytes meet the socket), the traffic-log tap over
// it, and the write exclusion that keeps whole writes apart.

#include "session/connection.h"

#include <netinet/in.h>

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/text.h"
#include "session/ports.h"
#include "session/timeouts.h"
#include "session/tls_engine.h"

namespace fleet::session {
namespace {

using asio::use_awaitable;
using asio::experimental::as_tuple;

constexpr std::string_view kRecvHead = "RECV:\n";
constexpr std::string_view kSendHead = "SEND:\n";
constexpr std::string_view kBlockEnd = "\n\n";

// The buffer of one read. A read never suspends while it holds it, so one buffer per I/O
// thread serves every session and an idle session holds none.
char* readBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kReadSize]);
  return buffer.get();
}

std::string endpointText(const asio::ip::tcp::endpoint& ep) {
  const auto addr = ep.address();
  std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return host + ":" + std::to_string(ep.port());
}

// Splits "host:port" or "[v6]:port" at its last colon.
bool splitAddress(std::string_view address, std::string& host, std::string& port) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = address.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  host.assign(h);
  port.assign(address.substr(colon + 1));
  return !port.empty();
}

// A port written in decimal (an optional sign, then digits); anything else is a service
// name for the resolver.
bool isDecimalPort(std::string_view port) {
  if (!port.empty() && (port.front() == '-' || port.front() == '+')) port.remove_prefix(1);
  return !port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos;
}

// The number of a decimal port when it names one, 1 to 65535; 0 otherwise. Nothing
// listens on port 0, and a number that does not fit must never wrap around to another port.
unsigned short portNumber(std::string_view port) {
  const auto value = parseInteger(port);
  return value && *value >= 1 && *value <= 65535 ? static_cast<unsigned short>(*value) : 0;
}

// Binds the socket to `from` for a connection to `to`, with the port left to the connect
// (IP_BIND_ADDRESS_NO_PORT): the kernel then picks it per destination, so one source
// address is not limited to one range of ephemeral ports across every server.
template <class Socket>
asio::error_code bindSource(Socket& socket, const asio::ip::address& from,
                            const asio::ip::tcp::endpoint& to) {
  if (from.is_v4() != to.address().is_v4()) return asio::error::address_family_not_supported;
  const int one = 1;
  if (::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one) !=
      0)
    return {errno, asio::system_category()};
  asio::error_code ec;
  socket.bind(asio::ip::tcp::endpoint(from, 0), ec);
  return ec;
}

bool cancelled(asio::cancellation_state state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// The TCP transport ------------------------------------------------------------------------

// Resolves `host` (unless it is a literal with a decimal port) and tries its addresses in
// turn until one connects. Ends early, with nothing more tried, once it is cancelled: that
// is how the dial's time-out stops it.
asio::awaitable<Error> dialTcp(asio::ip::tcp::socket& socket, std::string dial, std::string host,
                               std::string port, unsigned short number, std::string source,
                               asio::ip::tcp::endpoint& local, asio::ip::tcp::endpoint& remote) {
  std::vector<asio::ip::tcp::endpoint> endpoints;
  asio::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec && number != 0) {
    endpoints.emplace_back(literal, number);
  } else {
    // A decimal port goes to the resolver as its checked number, never as the text.
    const std::string service = number != 0 ? std::to_string(number) : port;
    asio::ip::tcp::resolver resolver(socket.get_executor());
    auto [rec, results] = co_await resolver.async_resolve(host, service, as_tuple(use_awaitable));
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return Error{};
    if (rec) co_return Error(dial + ": lookup " + host + ": " + systemReason(rec));
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  asio::ip::address from;
  if (!source.empty()) {
    from = asio::ip::make_address(source, ec);
    if (ec) co_return Error(dial + ": bind " + source + ": " + systemReason(ec));
  }
  asio::error_code last = asio::error::host_not_found;
  asio::error_code bindFailure;
  for (const auto& ep : endpoints) {
    asio::error_code oec;
    socket.close(oec);
    socket.open(ep.protocol(), oec);
    if (!oec && !source.empty()) oec = bindSource(socket, from, ep);
    if (oec) {
      (source.empty() ? last : bindFailure) = oec;
      continue;
    }
    const bool narrowed = ports::narrow(socket.native_handle());
    auto [cec] = co_await socket.async_connect(ep, as_tuple(use_awaitable));
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return Error{};
    if (cec == std::errc::address_not_available && narrowed) {
      // No free port in the socket's slice: the whole range once more.
      ports::widen(socket.native_handle());
      cec = std::get<0>(co_await socket.async_connect(ep, as_tuple(use_awaitable)));
      if (cancelled(co_await asio::this_coro::cancellation_state)) co_return Error{};
    }
    if (!cec) {
      // Both ends as they are now: a reset that comes before the connection is next looked
      // at leaves the socket with neither.
      asio::error_code lec;
      local = socket.local_endpoint(lec);
      remote = ep;
      co_return Error{};
    }
    last = cec;
  }
  if (bindFailure && last == asio::error::host_not_found)
    co_return Error(dial + ": bind " + source + ": " + systemReason(bindFailure));
  co_return Error(dial + ": connect: " + systemReason(last));
}

}  // namespace

namespace {

// Whole seconds, or three significant digits of them.
std::string secondsText(std::chrono::milliseconds duration) {
  char seconds[32];
  const auto ms = duration.count();
  if (ms % 1000 == 0)
    std::snprintf(seconds, sizeof seconds, "%lld", static_cast<long long>(ms / 1000));
  else
    std::snprintf(seconds, sizeof seconds, "%.3g", static_cast<double>(ms) / 1000.0);
  return seconds;
}

}  // namespace

std::string negotiationTimeoutText(std::chrono::milliseconds idleLimit) {
  return "negotiation timed out: no data from the server for " + secondsText(idleLimit) + " s";
}

std::string establishmentTimeoutText(std::chrono::milliseconds bound) {
  return "negotiation timed out: not established within " + secondsText(bound) + " s";
}

std::string Connection::timeoutText(std::chrono::milliseconds idleLimit) const {
  return deadlineHit_ ? establishmentTimeoutText(bound_) : negotiationTimeoutText(idleLimit);
}

bool Connection::pastDeadline() const {
  return deadline_ && std::chrono::steady_clock::now() >= *deadline_;
}

Connection::Connection(const asio::any_io_executor& executor, out::Sink* trafficLog)
    : socket_(executor), log_(trafficLog), writeToken_(executor, 1) {
  writeToken_.try_send(asio::error_code{}, true);
}

Connection::~Connection() = default;

std::string Connection::label(std::string_view op) const {
  return std::string(op) + " tcp " + endpointText(local_) + "->" + endpointText(remote_);
}

std::string Connection::closedText(std::string_view op) const {
  return label(op) + ": use of closed network connection";
}

asio::awaitable<Error> Connection::connect(std::string_view address,
                                           std::chrono::milliseconds timeout,
                                           std::string_view source) {
  const std::string dial = "dial tcp " + std::string(address);
  std::string host, port;
  if (!splitAddress(address, host, port)) co_return Error(dial + ": missing port in address");
  unsigned short number = 0;
  if (isDecimalPort(port)) {
    number = portNumber(port);
    if (number == 0) co_return Error("dial tcp: address " + port + ": invalid port");
  }

  auto dialled = co_await withTimeLimit(dialTcp(socket_, dial, std::move(host), std::move(port),
                                                number, std::string(source), local_, remote_),
                                        timeout);
  if (!dialled || *dialled) {
    asio::error_code ignored;
    socket_.close(ignored);
    co_return dialled ? *dialled : Error(dial + ": i/o timeout");
  }
  asio::error_code oec;
  socket_.non_blocking(true, oec);
  socket_.set_option(asio::ip::tcp::no_delay(true), oec);
  co_return Error{};
}

// The byte stream --------------------------------------------------------------------------

TlsIo Connection::streamRead(char* buffer, std::size_t size, std::size_t& got, std::string& error) {
  if (tls_) return tls_->read(buffer, size, got, error);
  asio::error_code ec;
  got = socket_.read_some(asio::buffer(buffer, size), ec);
  if (!ec) return TlsIo::Done;
  if (ec == asio::error::eof) return TlsIo::Closed;
  if (ec == asio::error::would_block || ec == asio::error::try_again) return TlsIo::WantRead;
  error = systemReason(ec);
  return TlsIo::Failed;
}

TlsIo Connection::streamWrite(std::string_view bytes, std::size_t& written, std::string& error) {
  if (tls_) return tls_->write(bytes, written, error);
  asio::error_code ec;
  written = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
  if (written > 0) return TlsIo::Done;
  if (!ec || ec == asio::error::would_block || ec == asio::error::try_again)
    return TlsIo::WantWrite;
  error = systemReason(ec);
  return TlsIo::Failed;
}

asio::awaitable<asio::error_code> Connection::waitFor(asio::socket_base::wait_type what,
                                                      std::chrono::milliseconds limit) {
  if (limit.count() <= 0) {
    auto [ec] = co_await socket_.async_wait(what, as_tuple(use_awaitable));
    co_return ec;
  }
  // The deadline, when it comes first, cuts the wait short; when it comes only a little
  // before the idle limit (by an eighth of the deadline's bound at most), the idle limit
  // stands, so that a server silent from the start is told of as silent.
  bool byDeadline = false;
  if (deadline_) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    if (left + bound_ / 8 < limit) {
      limit = std::max(left, std::chrono::milliseconds(0));
      byDeadline = true;
    }
  }
  if (limit.count() > 0) {
    auto ready =
        co_await opWithTimeLimit(socket_.async_wait(what, asio::experimental::deferred), limit);
    if (ready) co_return *ready;
  }
  timedOut_ = true;
  deadlineHit_ = byDeadline;
  co_return asio::error::timed_out;
}

asio::awaitable<Error> Connection::startTls(TlsContext& context, const std::string& serverName,
                                            const std::string& domain,
                                            std::chrono::milliseconds idleLimit,
                                            std::string_view early,
                                            const ClientCertificate* certificate) {
  if (closed_) co_return Error(closedText("write"));
  auto made = context.client(socket_.native_handle(), serverName, early, certificate);
  if (!made) co_return made.error();
  std::unique_ptr<TlsEngine> engine = std::move(made.value());
  for (;;) {
    std::string text;
    const TlsIo io = engine->handshake(text);
    if (io == TlsIo::Done) break;
    if (io == TlsIo::WantRead || io == TlsIo::WantWrite) {
      auto ec = co_await waitFor(
          io == TlsIo::WantRead ? asio::socket_base::wait_read : asio::socket_base::wait_write,
          idleLimit);
      if (!ec) continue;
      if (closed_) co_return Error(closedText("read"));
      if (ec == asio::error::timed_out) co_return Error(timeoutText(idleLimit));
      co_return Error(label("read") + ": " + systemReason(ec));
    }
    co_return Error(text);
  }
  if (std::string problem = engine->checkPeer(domain); !problem.empty()) co_return Error(problem);
  tls_ = std::move(engine);
  co_return Error{};
}

// The write exclusion -----------------------------------------------------------------------

Error Connection::writeStep(std::string_view& bytes, asio::socket_base::wait_type& wait) {
  wait = asio::socket_base::wait_write;
  std::size_t written = 0;
  std::string text;
  switch (streamWrite(bytes, written, text)) {
    case TlsIo::Done:
      bytes.remove_prefix(written);
      return Error{};
    case TlsIo::WantRead:
      wait = asio::socket_base::wait_read;
      return Error{};
    case TlsIo::WantWrite:
      return Error{};
    default:
      return Error(label("write") + ": " + text);
  }
}

asio::awaitable<Error> Connection::writeLocked(std::string_view bytes) {
  // A free token is taken at once; a wait for it goes through the channel's queue.
  if (!writeToken_.try_receive([](asio::error_code, bool) {}))
    co_await writeToken_.async_receive(as_tuple(use_awaitable));
  co_return co_await finishWrite(bytes);
}

asio::awaitable<Error> Connection::finishWrite(std::string_view bytes) {
  // The token goes back, or to the next writer in line, however the write ends.
  struct Unlock {
    Channel& t;
    ~Unlock() { t.try_send(asio::error_code{}, true); }
  } unlock{writeToken_};

  while (!bytes.empty()) {
    if (closed_) co_return Error(closedText("write"));
    asio::socket_base::wait_type wait = asio::socket_base::wait_write;
    const std::size_t before = bytes.size();
    if (Error err = writeStep(bytes, wait); err) co_return err;
    if (bytes.size() < before) continue;
    auto ec = co_await waitFor(wait, std::chrono::milliseconds(0));
    if (closed_) co_return Error(closedText("write"));
    if (ec) co_return Error(label("write") + ": " + systemReason(ec));
  }
  co_return Error{};
}

Connection::Immediate Connection::tryWriteUnlogged(std::string_view& bytes, Error& err) {
  if (!writeToken_.try_receive([](asio::error_code, bool) {})) return Immediate::Busy;
  if (closed_) {
    writeToken_.try_send(asio::error_code{}, true);
    err = Error(closedText("write"));
    return Immediate::Failed;
  }
  asio::socket_base::wait_type wait = asio::socket_base::wait_write;
  err = writeStep(bytes, wait);
  if (!err && !bytes.empty()) return Immediate::Pending;  // the token stays taken
  writeToken_.try_send(asio::error_code{}, true);
  return err ? Immediate::Failed : Immediate::Done;
}

// The traffic-log tap ----------------------------------------------------------------------

asio::awaitable<Error> Connection::write(std::string_view bytes,
                                         std::optional<std::string_view> logged) {
  // While the traffic log cannot keep up with its reader, writers wait for it.
  if (log_ && log_->full()) co_await log_->room();
  Error err = co_await writeLocked(bytes);
  if (err) {
    // The block of a failed write is its header alone.
    if (log_) log_->write(kSendHead);
    co_return err;
  }
  // The whole block is one entry of the sink, so that no other block comes into it.
  if (log_) co_return log_->write({kSendHead, logged ? *logged : bytes, kBlockEnd});
  co_return Error{};
}

asio::awaitable<Error> Connection::writeUnlogged(std::string_view bytes) {
  co_return co_await writeLocked(bytes);
}

bool Connection::readOnce(XmlStreamReader& reader) {
  if (closed_) {
    reader.connectionFailed(closedText("read"));
    return true;
  }
  wanted_ = asio::socket_base::wait_read;
  char* buffer = readBuffer();
  std::size_t got = 0;
  std::string text;
  switch (streamRead(buffer, kReadSize, got, text)) {
    case TlsIo::Done:
      break;
    case TlsIo::Closed:
      reader.endOfInput();
      return true;
    case TlsIo::WantWrite:
      wanted_ = asio::socket_base::wait_write;
      return false;
    case TlsIo::WantRead:
      return false;
    case TlsIo::Failed:
      reader.connectionFailed(label("read") + ": " + text);
      return true;
  }
  const std::string_view data(buffer, got);
  if (log_) {
    Error copy = log_->write({kRecvHead, data, kBlockEnd});
    if (copy) {
      reader.connectionFailed(copy.text());
      return true;
    }
  }
  reader.feed(data);
  return true;
}

asio::awaitable<void> Connection::readInto(XmlStreamReader& reader,
                                           std::chrono::milliseconds idleLimit) {
  // A server that keeps sending, a byte at a time or a flood that never ends the step,
  // meets the deadline here.
  if (idleLimit.count() > 0 && pastDeadline()) {
    timedOut_ = deadlineHit_ = true;
    reader.connectionFailed(establishmentTimeoutText(bound_));
    co_return;
  }
  while (!readOnce(reader)) {
    auto ec = co_await waitFor(wanted_, idleLimit);
    if (closed_) continue;  // the next read reports it
    if (ec == asio::error::timed_out) {
      reader.connectionFailed(timeoutText(idleLimit));
      co_return;
    }
    if (ec) {
      reader.connectionFailed(label("read") + ": " + systemReason(ec));
      co_return;
    }
  }
}

Error Connection::close() {
  if (closed_) return Error(closedText("close"));
  closed_ = true;
  if (tls_) {
    tls_->shutdown();  // sends close-notify; the peer's answer is not awaited
    tls_.reset();
  }
  asio::error_code ec;
  socket_.close(ec);
  if (ec) return Error(label("close") + ": " + systemReason(ec));
  return Error{};
}

}  // namespace fleet::session
