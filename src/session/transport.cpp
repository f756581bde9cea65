// The TCP transport: the dial within the connect time-out, the socket's non-blocking reads
// and writes (never raising SIGPIPE), its readiness waits; and the replay of bytes given
// back to any transport.

#include "session/transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/io.h"
#include "common/net.h"
#include "common/text.h"
#include "session/ports.h"
#include "session/timeouts.h"

namespace fleet::session {
namespace {

using asio::use_awaitable;
using asio::experimental::as_tuple;

std::string endpointText(const asio::ip::tcp::endpoint& ep) {
  const auto addr = ep.address();
  std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return host + ":" + std::to_string(ep.port());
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
asio::error_code bindSource(asio::ip::tcp::socket& socket, const asio::ip::address& from,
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

asio::socket_base::wait_type waitType(Readiness what) {
  return what == Readiness::Read ? asio::socket_base::wait_read : asio::socket_base::wait_write;
}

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

StreamIo Transport::readSome(char* buffer, std::size_t size, std::size_t& got, std::string& error) {
  if (!replay_) return readNew(buffer, size, got, error);
  got = std::min(replay_->bytes.size() - replay_->at, size);
  std::memcpy(buffer, replay_->bytes.data() + replay_->at, got);
  replay_->at += got;
  // Handed out: the session holds none of them for the rest of its life.
  if (replay_->at == replay_->bytes.size()) replay_.reset();
  return StreamIo::Done;
}

asio::awaitable<Error> TcpTransport::connect(std::string_view address,
                                             std::chrono::milliseconds timeout,
                                             std::string_view source) {
  const std::string dial = "dial tcp " + std::string(address);
  const auto parts = net::splitAddress(address);
  if (!parts) co_return Error(dial + ": missing port in address");
  std::string host(parts->host), port(parts->port);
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

std::string TcpTransport::label(std::string_view op) const {
  return std::string(op) + " tcp " + endpointText(local_) + "->" + endpointText(remote_);
}

StreamIo TcpTransport::readNew(char* buffer, std::size_t size, std::size_t& got,
                               std::string& error) {
  asio::error_code ec;
  got = socket_.read_some(asio::buffer(buffer, size), ec);
  if (!ec) return StreamIo::Done;
  if (ec == asio::error::eof) return StreamIo::Closed;
  if (ec == asio::error::would_block || ec == asio::error::try_again) return StreamIo::WantRead;
  error = systemReason(ec);
  return StreamIo::Failed;
}

StreamIo TcpTransport::writeSome(std::span<const std::string_view> pieces, std::size_t& written,
                                 std::string& error) {
  constexpr std::size_t kMaxPieces = 16;
  iovec iov[kMaxPieces];
  std::size_t count = 0;
  for (const auto& piece : pieces) {
    if (count == kMaxPieces) break;
    if (piece.empty()) continue;
    iov[count++] = {const_cast<char*>(piece.data()), piece.size()};
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  const ssize_t n =
      io::retryInterrupted([&] { return ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL); });
  if (n > 0) {
    written = static_cast<std::size_t>(n);
    return StreamIo::Done;
  }
  if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return StreamIo::WantWrite;
  error = systemReason(errno);
  return StreamIo::Failed;
}

void TcpTransport::asyncWait(Readiness what, ReadyHandler handler) {
  socket_.async_wait(waitType(what),
                     [h = std::move(handler)](asio::error_code ec) mutable { h(ec); });
}

asio::awaitable<asio::error_code> TcpTransport::wait(Readiness what,
                                                     std::chrono::milliseconds limit) {
  if (limit.count() <= 0) {
    auto [ec] = co_await socket_.async_wait(waitType(what), as_tuple(use_awaitable));
    co_return ec;
  }
  auto ready = co_await opWithTimeLimit(
      socket_.async_wait(waitType(what), asio::experimental::deferred), limit);
  co_return ready ? *ready : asio::error_code(asio::error::timed_out);
}

std::string TcpTransport::close() {
  asio::error_code ec;
  socket_.close(ec);
  return ec ? systemReason(ec) : std::string();
}

void TcpTransport::setUserTimeout(std::chrono::milliseconds limit) {
  const auto value = static_cast<unsigned>(limit.count());
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &value, sizeof value);
}

}  // namespace fleet::session
