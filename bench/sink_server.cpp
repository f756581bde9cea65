// sink_server: a minimal XMPP server for benchmarking fleetload. It takes every client
// through STARTTLS (required, GnuTLS), SASL PLAIN (any credentials succeed) and resource binding,
// then reads and drops whatever the client sends, counting initial presences, presences
// and messages. Optionally, at a given time it sends a message with a body to a number of
// established sessions and measures how long each takes to answer.
//
// Output, one JSON object per line on standard output: a "listening" line once every port
// is bound, a "tick" line every 100 ms with the counters since start, a "command" line when
// the messages go out (at --command-at, or on SIGUSR1), and a "totals" line (with the
// acknowledgement delays) at the end, on SIGTERM/SIGINT or after --duration seconds.
//
// On the --bare-ports the TLS handshake starts with the first byte, with no XMPP: the
// connections of floor_client, which count as established once their handshake is done and
// whose every read that begins with a presence record ('p' bytes) counts as a presence.
#include <gnutls/gnutls.h>
#include <pthread.h>
#include <sys/resource.h>

#include <unistd.h>
#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "list.h"

namespace {

using asio::ip::tcp;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// The server's credentials and priorities, shared by every session.
struct TlsServer {
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_priority_t priority = nullptr;
};

// Where every session of an I/O thread reads its records into: a connection never changes
// threads and consumes what it read before it waits again, so an idle session holds no
// read buffer.
thread_local std::array<char, 16384> scratch;

// A GnuTLS server session over a non-blocking socket that the caller owns, its waits for
// the socket as coroutines. Much leaner per idle session than a stream with its own record
// buffers: the sink must not need more memory per session than the clients it serves.
class TlsStream {
 public:
  explicit TlsStream(tcp::socket& socket) : socket_(socket) {}
  ~TlsStream() {
    if (session_) gnutls_deinit(session_);
  }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  asio::awaitable<bool> handshake(const TlsServer& server) {
    if (gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NONBLOCK | GNUTLS_NO_TICKETS) < 0 ||
        gnutls_priority_set(session_, server.priority) < 0 ||
        gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, server.credentials) < 0)
      co_return false;
    asio::error_code ignored;
    socket_.non_blocking(true, ignored);
    gnutls_transport_set_int(session_, socket_.native_handle());
    for (;;) {
      const int r = gnutls_handshake(session_);
      if (r == GNUTLS_E_SUCCESS) co_return true;
      if (r != GNUTLS_E_AGAIN && r != GNUTLS_E_INTERRUPTED && gnutls_error_is_fatal(r))
        co_return false;
      if (!co_await wait()) co_return false;
    }
  }

  // Decrypted bytes into `buffer` (at most its size), or an error; end of input as eof.
  asio::awaitable<std::tuple<asio::error_code, std::size_t>> async_read_some(
      asio::mutable_buffer buffer, const std::remove_const_t<decltype(kNoThrow)>&) {
    for (;;) {
      const ssize_t r = gnutls_record_recv(session_, buffer.data(), buffer.size());
      if (r > 0) co_return std::tuple{asio::error_code{}, static_cast<std::size_t>(r)};
      if (r == 0) co_return std::tuple{asio::error_code(asio::error::eof), std::size_t{0}};
      if (r != GNUTLS_E_AGAIN && r != GNUTLS_E_INTERRUPTED && gnutls_error_is_fatal(r))
        co_return std::tuple{asio::error_code(asio::error::connection_reset), std::size_t{0}};
      if (!co_await wait())
        co_return std::tuple{asio::error_code(asio::error::connection_reset), std::size_t{0}};
    }
  }

  asio::awaitable<bool> write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t r = gnutls_record_send(session_, bytes.data(), bytes.size());
      if (r > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(r));
        continue;
      }
      if (r != GNUTLS_E_AGAIN && r != GNUTLS_E_INTERRUPTED) co_return false;
      // The same call again once the socket takes more (the library keeps the record).
      for (;;) {
        if (!co_await wait()) co_return false;
        const ssize_t again = gnutls_record_send(session_, nullptr, 0);
        if (again == GNUTLS_E_AGAIN || again == GNUTLS_E_INTERRUPTED) continue;
        if (again < 0) co_return false;
        bytes.remove_prefix(static_cast<std::size_t>(again));
        break;
      }
    }
    co_return true;
  }

 private:
  // Until the socket is ready in the direction the library last wanted.
  asio::awaitable<bool> wait() {
    const auto direction =
        gnutls_record_get_direction(session_) ? tcp::socket::wait_write : tcp::socket::wait_read;
    auto [ec] = co_await socket_.async_wait(direction, kNoThrow);
    co_return !ec;
  }

  tcp::socket& socket_;
  gnutls_session_t session_ = nullptr;
};

struct Options {
  std::vector<std::string> addresses{"127.0.0.1"};
  std::vector<unsigned short> ports;
  std::vector<unsigned short> barePorts;
  unsigned threads = 4;
  std::string cert;
  std::string key;
  double commandAt = -1;  // seconds since start; < 0: no command
  unsigned messages = 0;
  double messageRate = 0;  // messages per second; 0: all at once
  double duration = 0;     // seconds; 0: until signalled
};

const auto kStart = std::chrono::steady_clock::now();

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              kStart)
      .count();
}

struct Counters {
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> tlsDone{0};
  std::atomic<std::uint64_t> established{0};
  std::atomic<std::uint64_t> failed{0};  // ended before binding
  std::atomic<std::uint64_t> closed{0};  // ended after binding
  std::atomic<std::uint64_t> initialPresences{0};
  std::atomic<std::uint64_t> presences{0};  // every presence but the empty initial one
  std::atomic<std::uint64_t> messages{0};
  std::atomic<std::uint64_t> bytesIn{0};
  // Arrival times of the first and last presence since the previous tick; -1: none yet.
  std::atomic<std::int64_t> tickFirstPresence{-1};
  std::atomic<std::int64_t> tickLastPresence{-1};
};
Counters counters;

void notePresence() {
  const std::int64_t t = nowNs();
  counters.presences.fetch_add(1, std::memory_order_relaxed);
  std::int64_t expected = -1;
  counters.tickFirstPresence.compare_exchange_strong(expected, t, std::memory_order_relaxed);
  std::int64_t last = counters.tickLastPresence.load(std::memory_order_relaxed);
  while (last < t &&
         !counters.tickLastPresence.compare_exchange_weak(last, t, std::memory_order_relaxed)) {
  }
}

std::mutex ackMutex;
std::vector<std::int64_t> ackDelaysNs;

struct Connection {
  Connection(tcp::socket s, const TlsServer& server, asio::io_context& context)
      : socket(std::move(s)), stream(socket), tls(server), io(context) {}
  tcp::socket socket;
  TlsStream stream;
  const TlsServer& tls;
  asio::io_context& io;
  std::string user = "unit";
  std::string domain = "localhost";
  std::int64_t commandSentNs = 0;  // touched only on `io`'s thread
  bool open = true;
};

std::mutex registryMutex;
std::vector<std::weak_ptr<Connection>> registry;  // established sessions, in order

std::string_view attribute(std::string_view tag, std::string_view name) {
  for (char quote : {'\'', '"'}) {
    std::string key = std::string(" ") + std::string(name) + "=" + quote;
    auto at = tag.find(key);
    if (at == std::string_view::npos) continue;
    at += key.size();
    auto end = tag.find(quote, at);
    if (end != std::string_view::npos) return tag.substr(at, end - at);
  }
  return {};
}

std::string decodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

// Appends one read's worth of bytes to `buffer`; false on end of input or error.
template <typename Stream>
asio::awaitable<bool> readMore(Stream& stream, std::string& buffer) {
  std::array<char, 4096> chunk;
  auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), kNoThrow);
  if (n > 0) {
    counters.bytesIn.fetch_add(n, std::memory_order_relaxed);
    buffer.append(chunk.data(), n);
  }
  co_return !ec || n > 0;
}

// Reads until `buffer` holds `marker` followed (at or after it) by `terminator`; returns the
// text up to and including the terminator and leaves the rest in `buffer`.
template <typename Stream>
asio::awaitable<std::optional<std::string>> readElement(Stream& stream, std::string& buffer,
                                                        std::string_view marker,
                                                        std::string_view terminator) {
  for (;;) {
    auto at = buffer.find(marker);
    if (at != std::string::npos) {
      auto end = buffer.find(terminator, at);
      if (end != std::string::npos) {
        end += terminator.size();
        std::string element = buffer.substr(0, end);
        buffer.erase(0, end);
        co_return element;
      }
    }
    if (buffer.size() > 65536) co_return std::nullopt;
    if (!co_await readMore(stream, buffer)) co_return std::nullopt;
  }
}

// Takes its bytes by value: the coroutine frame keeps them alive until the write is done.
asio::awaitable<bool> writeAll(tcp::socket& socket, std::string bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), kNoThrow);
  co_return !ec;
}

asio::awaitable<bool> writeAll(TlsStream& stream, std::string bytes) {
  co_return co_await stream.write(bytes);
}

std::atomic<std::uint64_t> streamIds{0};

std::string streamHeader(const std::string& domain) {
  char id[32];
  std::snprintf(id, sizeof id, "s%llx",
                static_cast<unsigned long long>(streamIds.fetch_add(1, std::memory_order_relaxed)));
  return "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
         "xmlns:stream='http://etherx.jabber.org/streams' id='" +
         std::string(id) + "' from='" + domain + "' version='1.0'>";
}

// Reads the client's stream header and answers with ours and `features`.
template <typename Stream>
asio::awaitable<bool> openStream(Stream& stream, std::string& buffer, Connection& c,
                                 std::string_view features) {
  auto header = co_await readElement(stream, buffer, "<stream:stream", ">");
  if (!header) co_return false;
  auto to = attribute(*header, "to");
  if (!to.empty()) c.domain = std::string(to);
  std::string reply =
      streamHeader(c.domain) + "<stream:features>" + std::string(features) + "</stream:features>";
  const bool written = co_await writeAll(stream, std::move(reply));
  co_return written;
}

// Counts what an established client sends; `tail` carries the end of the previous read so
// that a marker split across two reads is still seen once.
struct Scanner {
  std::string tail;
  bool streamEnded = false;
  unsigned messages = 0;

  void scan(std::string_view data) {
    static constexpr std::string_view kInitial = "<presence/>";
    static constexpr std::string_view kPresence = "<presence ";
    static constexpr std::string_view kMessage = "<message";
    static constexpr std::string_view kEnd = "</stream:stream>";
    static constexpr std::size_t kKeep = kEnd.size() - 1;
    std::string joined = tail;
    joined.append(data);
    const std::size_t fresh = tail.size();  // matches ending at or before this were counted
    auto count = [&](std::string_view marker) {
      unsigned found = 0;
      std::string_view text(joined);
      for (auto at = text.find(marker); at != std::string_view::npos;
           at = text.find(marker, at + 1))
        if (at + marker.size() > fresh) ++found;
      return found;
    };
    if (unsigned n = count(kInitial)) counters.initialPresences.fetch_add(n);
    for (unsigned n = count(kPresence); n > 0; --n) notePresence();
    if (unsigned n = count(kMessage)) {
      counters.messages.fetch_add(n);
      messages += n;
    }
    if (count(kEnd)) streamEnded = true;
    tail = joined.size() > kKeep ? joined.substr(joined.size() - kKeep) : joined;
  }
};

// The authcid of a PLAIN <auth> element (authzid NUL authcid NUL password), or empty.
std::string plainUser(const std::string& auth) {
  auto open = auth.find('>', auth.find("<auth"));
  auto close = auth.rfind("</auth>");
  if (open == std::string::npos || close == std::string::npos || close <= open) return {};
  std::string plain = decodeBase64(std::string_view(auth).substr(open + 1, close - open - 1));
  auto first = plain.find('\0');
  if (first == std::string::npos) return {};
  auto second = plain.find('\0', first + 1);
  return plain.substr(first + 1,
                      second == std::string::npos ? std::string::npos : second - first - 1);
}

// Takes a client from its first stream header to a bound resource. One co_await per
// statement: GCC 12 mis-orders co_await operands of || and &&.
asio::awaitable<bool> negotiate(Connection& c, std::string& buffer) {
  auto& tcpStream = c.socket;
  bool ok = co_await openStream(tcpStream, buffer, c,
                                "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/>"
                                "</starttls>");
  if (!ok) co_return false;
  auto starttls = co_await readElement(tcpStream, buffer, "<starttls", ">");
  if (!starttls) co_return false;
  ok = co_await writeAll(tcpStream, "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
  if (!ok) co_return false;
  buffer.clear();
  const bool secured = co_await c.stream.handshake(c.tls);
  if (!secured) co_return false;
  counters.tlsDone.fetch_add(1, std::memory_order_relaxed);

  ok = co_await openStream(c.stream, buffer, c,
                           "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
                           "<mechanism>PLAIN</mechanism></mechanisms>");
  if (!ok) co_return false;
  auto auth = co_await readElement(c.stream, buffer, "<auth", "</auth>");
  if (!auth) co_return false;
  if (std::string user = plainUser(*auth); !user.empty()) c.user = std::move(user);
  ok = co_await writeAll(c.stream, "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
  if (!ok) co_return false;

  ok = co_await openStream(c.stream, buffer, c,
                           "<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>"
                           "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'><optional/>"
                           "</session>");
  if (!ok) co_return false;
  auto bind = co_await readElement(c.stream, buffer, "<iq", "</iq>");
  if (!bind) co_return false;
  const std::string id(attribute(std::string_view(*bind).substr(0, bind->find('>')), "id"));
  char resource[24];
  std::snprintf(resource, sizeof resource, "sink%llx",
                static_cast<unsigned long long>(streamIds.fetch_add(1)));
  std::string answer = "<iq type='result' id='" + id +
                       "'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>" + c.user + "@" +
                       c.domain + "/" + resource + "</jid></bind></iq>";
  ok = co_await writeAll(c.stream, std::move(answer));
  co_return ok;
}

asio::awaitable<void> serve(std::shared_ptr<Connection> c) {
  std::string buffer;
  const bool bound = co_await negotiate(*c, buffer);
  auto finish = [&] {
    c->open = false;
    asio::error_code ignored;
    c->socket.close(ignored);
    (bound ? counters.closed : counters.failed).fetch_add(1);
  };
  if (!bound) {
    finish();
    co_return;
  }
  counters.established.fetch_add(1);
  {
    std::lock_guard lock(registryMutex);
    registry.push_back(c);
  }

  Scanner scanner;
  scanner.scan(buffer);
  buffer.clear();
  buffer.shrink_to_fit();
  while (!scanner.streamEnded) {
    auto [ec, n] = co_await c->stream.async_read_some(asio::buffer(scratch), kNoThrow);
    if (n > 0) {
      counters.bytesIn.fetch_add(n, std::memory_order_relaxed);
      const unsigned before = scanner.messages;
      scanner.scan(std::string_view(scratch.data(), n));
      if (scanner.messages > before && c->commandSentNs > 0) {
        const std::int64_t delay = nowNs() - c->commandSentNs;
        c->commandSentNs = 0;
        std::lock_guard lock(ackMutex);
        ackDelaysNs.push_back(delay);
      }
    }
    if (ec) break;
  }
  if (scanner.streamEnded) {
    bool answered = co_await writeAll(c->stream, "</stream:stream>");
    (void)answered;
  }
  finish();
}

// A bare connection: the handshake, then every read dropped.
asio::awaitable<void> serveBare(std::shared_ptr<Connection> c) {
  const bool secured = co_await c->stream.handshake(c->tls);
  if (!secured) {
    counters.failed.fetch_add(1);
    co_return;
  }
  counters.tlsDone.fetch_add(1, std::memory_order_relaxed);
  counters.established.fetch_add(1);
  for (;;) {
    auto [ec, n] = co_await c->stream.async_read_some(asio::buffer(scratch), kNoThrow);
    if (n > 0) counters.bytesIn.fetch_add(n, std::memory_order_relaxed);
    if (n > 0 && scratch[0] == 'p') notePresence();
    if (ec) break;
  }
  c->open = false;
  counters.closed.fetch_add(1);
}

// Sends message `n` at `dueNs` on the sink's clock (at once when that has passed).
asio::awaitable<void> sendCommand(std::shared_ptr<Connection> c, unsigned n, std::int64_t dueNs) {
  if (const std::int64_t left = dueNs - nowNs(); left > 0) {
    asio::steady_timer timer(c->io, std::chrono::nanoseconds(left));
    co_await timer.async_wait(kNoThrow);
  }
  if (!c->open) co_return;
  const std::string message = "<message from='commander@" + c->domain + "/bench' to='" + c->user +
                              "@" + c->domain + "' type='chat' id='cmd" + std::to_string(n) +
                              "'><body>report status " + std::to_string(n) + "</body></message>";
  c->commandSentNs = nowNs();
  co_await writeAll(c->stream, message);
}

asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, const TlsServer& tls, asio::io_context& io,
                                 bool bare) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or similar: keep serving the connections we have.
      asio::steady_timer pause(io, std::chrono::milliseconds(50));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    counters.accepted.fetch_add(1, std::memory_order_relaxed);
    asio::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<Connection>(std::move(socket), tls, io);
    if (bare)
      asio::co_spawn(io, serveBare(std::move(c)), asio::detached);
    else
      asio::co_spawn(io, serve(std::move(c)), asio::detached);
  }
}

[[noreturn]] void usage(const char* problem) {
  std::fprintf(stderr,
               "sink_server: %s\n"
               "usage: sink_server --ports P[,P...] --cert FILE --key FILE [--addresses A[,A...]]"
               " [--bare-ports P[,P...]]"
               " [--threads N] [--messages K [--message-rate R] [--command-at SECONDS]]"
               " [--duration SECONDS]\n",
               problem);
  std::exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (i + 1 >= argc) usage("missing value");
    const char* value = argv[++i];
    if (name == "--ports") {
      for (const auto& p : bench::splitList(value))
        o.ports.push_back(static_cast<unsigned short>(std::stoi(p)));
    } else if (name == "--bare-ports") {
      for (const auto& p : bench::splitList(value))
        o.barePorts.push_back(static_cast<unsigned short>(std::stoi(p)));
    } else if (name == "--addresses") {
      o.addresses = bench::splitList(value);
    } else if (name == "--threads") {
      o.threads = static_cast<unsigned>(std::max(1, std::atoi(value)));
    } else if (name == "--cert") {
      o.cert = value;
    } else if (name == "--key") {
      o.key = value;
    } else if (name == "--messages") {
      o.messages = static_cast<unsigned>(std::max(0, std::atoi(value)));
    } else if (name == "--message-rate") {
      o.messageRate = std::max(0.0, std::atof(value));
    } else if (name == "--command-at") {
      o.commandAt = std::atof(value);
    } else if (name == "--duration") {
      o.duration = std::atof(value);
    } else {
      usage("unknown option");
    }
  }
  if ((o.ports.empty() && o.barePorts.empty()) || o.cert.empty() || o.key.empty())
    usage("--ports (or --bare-ports), --cert and --key are needed");
  return o;
}

double ms(std::int64_t ns) {
  return static_cast<double>(ns) / 1e6;
}

void printTick(std::uint64_t& lastEstablished) {
  const std::int64_t first = counters.tickFirstPresence.exchange(-1);
  // A presence between the two exchanges counts in the next tick with only its first time.
  const std::int64_t last = std::max(first, counters.tickLastPresence.exchange(-1));
  const std::uint64_t established = counters.established.load();
  std::printf(
      "{\"type\":\"tick\",\"t_ms\":%.1f,\"established\":%llu,\"new\":%llu,\"open\":%llu,"
      "\"accepted\":%llu,\"tls\":%llu,\"failed\":%llu,\"initial_presences\":%llu,"
      "\"presences\":%llu,\"messages\":%llu,\"bytes_in\":%llu",
      ms(nowNs()), static_cast<unsigned long long>(established),
      static_cast<unsigned long long>(established - lastEstablished),
      static_cast<unsigned long long>(established - counters.closed.load()),
      static_cast<unsigned long long>(counters.accepted.load()),
      static_cast<unsigned long long>(counters.tlsDone.load()),
      static_cast<unsigned long long>(counters.failed.load()),
      static_cast<unsigned long long>(counters.initialPresences.load()),
      static_cast<unsigned long long>(counters.presences.load()),
      static_cast<unsigned long long>(counters.messages.load()),
      static_cast<unsigned long long>(counters.bytesIn.load()));
  if (first >= 0)
    std::printf(",\"presence_first_ms\":%.3f,\"presence_last_ms\":%.3f", ms(first), ms(last));
  std::printf("}\n");
  std::fflush(stdout);
  lastEstablished = established;
}

void printTotals(unsigned commandsSent) {
  std::vector<std::int64_t> delays;
  {
    std::lock_guard lock(ackMutex);
    delays = ackDelaysNs;
  }
  std::sort(delays.begin(), delays.end());
  auto pct = [&](double p) {
    if (delays.empty()) return 0.0;
    auto index = static_cast<std::size_t>(p * static_cast<double>(delays.size() - 1) + 0.5);
    return ms(delays[std::min(index, delays.size() - 1)]);
  };
  std::printf(
      "{\"type\":\"totals\",\"t_ms\":%.1f,\"accepted\":%llu,\"established\":%llu,\"failed\":%llu,"
      "\"closed\":%llu,\"initial_presences\":%llu,\"presences\":%llu,\"messages\":%llu,"
      "\"bytes_in\":%llu,\"acks\":{\"sent\":%u,\"received\":%zu,\"p50_ms\":%.3f,"
      "\"p90_ms\":%.3f,\"p99_ms\":%.3f,\"max_ms\":%.3f}}\n",
      ms(nowNs()), static_cast<unsigned long long>(counters.accepted.load()),
      static_cast<unsigned long long>(counters.established.load()),
      static_cast<unsigned long long>(counters.failed.load()),
      static_cast<unsigned long long>(counters.closed.load()),
      static_cast<unsigned long long>(counters.initialPresences.load()),
      static_cast<unsigned long long>(counters.presences.load()),
      static_cast<unsigned long long>(counters.messages.load()),
      static_cast<unsigned long long>(counters.bytesIn.load()), commandsSent, delays.size(),
      pct(0.5), pct(0.9), pct(0.99), delays.empty() ? 0.0 : ms(delays.back()));
  std::fflush(stdout);
}

// Sends the command message to `wanted` established sessions, spread evenly over them: all at
// once, or `rate` per second one after the other.
unsigned sendCommands(unsigned wanted, double rate) {
  std::vector<std::shared_ptr<Connection>> targets;
  {
    std::lock_guard lock(registryMutex);
    const std::size_t n = registry.size();
    const std::size_t k = std::min<std::size_t>(wanted, n);
    for (std::size_t i = 0; i < k; ++i)
      if (auto c = registry[i * n / k].lock()) targets.push_back(std::move(c));
  }
  unsigned sent = 0;
  const std::int64_t start = nowNs();
  for (auto& c : targets) {
    asio::io_context& io = c->io;
    const std::int64_t due =
        rate > 0 ? start + static_cast<std::int64_t>(sent * 1e9 / rate) : start;
    asio::co_spawn(io, sendCommand(std::move(c), sent, due), asio::detached);
    ++sent;
  }
  return sent;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);

  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  // Signals are taken by the main thread alone, with sigtimedwait between ticks: SIGTERM and
  // SIGINT end the run, SIGUSR1 sends the command messages now.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  // GnuTLS, no session tickets and no session cache: nothing kept for resumption.
  TlsServer tls;
  int r = gnutls_global_init();
  if (r >= 0) r = gnutls_certificate_allocate_credentials(&tls.credentials);
  if (r >= 0)
    r = gnutls_certificate_set_x509_key_file(tls.credentials, options.cert.c_str(),
                                             options.key.c_str(), GNUTLS_X509_FMT_PEM);
  if (r >= 0) r = gnutls_priority_init2(&tls.priority, nullptr, nullptr, 0);
  if (r < 0) {
    std::fprintf(stderr, "sink_server: cannot load %s / %s: %s\n", options.cert.c_str(),
                 options.key.c_str(), gnutls_strerror(r));
    return 1;
  }
  asio::error_code ec;

  // One io_context per thread, each with its own acceptor on every port (SO_REUSEPORT), so
  // the kernel spreads the connections and a connection never changes threads.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (unsigned i = 0; i < options.threads; ++i)
    contexts.push_back(std::make_unique<asio::io_context>(1));
  for (auto& io : contexts) {
    for (const auto& address : options.addresses) {
      std::vector<std::pair<unsigned short, bool>> listeners;
      for (unsigned short port : options.ports) listeners.emplace_back(port, false);
      for (unsigned short port : options.barePorts) listeners.emplace_back(port, true);
      for (auto [port, bare] : listeners) {
        tcp::endpoint endpoint(asio::ip::make_address(address, ec), port);
        if (ec) {
          std::fprintf(stderr, "sink_server: bad address %s\n", address.c_str());
          return 1;
        }
        tcp::acceptor acceptor(*io);
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) {
          int one = 1;
          if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one))
            ec.assign(errno, asio::system_category());
        }
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(4096, ec);
        if (ec) {
          std::fprintf(stderr, "sink_server: cannot listen on %s:%u: %s\n", address.c_str(), port,
                       ec.message().c_str());
          return 1;
        }
        asio::co_spawn(*io, acceptLoop(std::move(acceptor), tls, *io, bare), asio::detached);
      }
    }
  }
  std::vector<std::thread> threads;
  for (auto& io : contexts) threads.emplace_back([&context = *io] { context.run(); });

  std::printf(
      "{\"type\":\"listening\",\"t_ms\":%.1f,\"pid\":%d,\"threads\":%u,\"ports\":%zu,"
      "\"addresses\":%zu}\n",
      ms(nowNs()), static_cast<int>(getpid()), options.threads, options.ports.size(),
      options.addresses.size());
  std::fflush(stdout);

  std::uint64_t lastEstablished = 0;
  unsigned commandsSent = 0;
  bool commandDone = options.messages == 0;
  auto command = [&] {
    commandsSent = sendCommands(options.messages, options.messageRate);
    commandDone = true;
    std::printf("{\"type\":\"command\",\"t_ms\":%.1f,\"sent\":%u}\n", ms(nowNs()), commandsSent);
  };
  for (std::int64_t tick = 1;; ++tick) {
    const std::int64_t due = tick * 100'000'000;
    bool stop = false;
    for (std::int64_t left = due - nowNs(); left > 0 && !stop; left = due - nowNs()) {
      timespec wait{static_cast<time_t>(left / 1'000'000'000),
                    static_cast<long>(left % 1'000'000'000)};
      const int signal = sigtimedwait(&signals, nullptr, &wait);
      if (signal == SIGUSR1) {
        if (!commandDone) command();
      } else if (signal > 0) {
        stop = true;
      }
    }
    if (!commandDone && options.commandAt >= 0 &&
        nowNs() >= static_cast<std::int64_t>(options.commandAt * 1e9))
      command();
    printTick(lastEstablished);
    if (options.duration > 0 && nowNs() >= static_cast<std::int64_t>(options.duration * 1e9))
      stop = true;
    if (stop) break;
  }
  printTotals(commandsSent);
  // Thousands of open sessions need no orderly teardown: the kernel closes them.
  std::fflush(stdout);
  _exit(0);
}
