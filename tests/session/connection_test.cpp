// The stream connection's writes: an immediate write that fills the socket is finished
// before the next write starts, so the bytes of two writes never interleave.

#include "session/connection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/output.h"
#include "common/runtime.h"
#include "session/session.h"
#include "session/tls_engine.h"
#include "support/fake_server.h"

namespace fleet::session {
namespace {

using namespace std::chrono_literals;

// What the client side of one run wrote, in order.
struct Written {
  std::vector<std::string> chunks;  // taken whole at once
  std::string pending;              // the chunk that the connection took only part of
  std::string queued;               // a logged write that asked while `pending` held it
  Error error;
};

// Writes chunks at once until the socket, which the server does not read yet, takes only
// part of one; then a logged write asks for the connection, the server starts reading, and
// the pending chunk is finished.
asio::awaitable<void> fill(Connection& conn, std::promise<void>& full, Written& out) {
  using Outcome = Connection::PartialWrite::Outcome;
  for (int i = 0; i < 200; ++i) {
    std::string chunk(1 << 20, static_cast<char>('a' + i % 26));
    auto attempt = conn.tryWrite(chunk);
    if (attempt.outcome() == Outcome::Done) {
      out.chunks.push_back(std::move(chunk));
      continue;
    }
    if (attempt.outcome() != Outcome::Pending) {
      out.error =
          attempt.outcome() == Outcome::Failed ? attempt.error() : Error("busy with no writer");
      full.set_value();
      co_return;
    }
    out.pending = std::move(chunk);
    // The connection is held: a second immediate write finds it busy and writes nothing.
    if (auto other = conn.tryWrite("x"); other.outcome() != Outcome::Busy || other.written() != 0)
      out.error = Error("a second immediate write went through");
    out.queued = "<message><body>after</body></message>";
    auto executor = co_await asio::this_coro::executor;
    auto queued = asio::co_spawn(executor, conn.write(out.queued), asio::use_awaitable);
    full.set_value();
    if (Error e = co_await attempt.finish(out.pending); e) out.error = e;
    if (Error e = co_await std::move(queued); e && !out.error) out.error = e;
    co_return;
  }
  out.error = Error("the socket never filled");
  full.set_value();
}

TEST(ConnectionWrite, AnImmediateWriteThatFillsTheSocketIsFinishedBeforeTheNextWrite) {
  const auto& pki = fleet::test::trustTestAuthorities();
  runtime::start(2);
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "clear text");
    std::promise<void> full;
    auto fullFuture = full.get_future().share();
    Written written;
    std::string received;
    std::promise<std::size_t> expectedPromise;
    auto expectedFuture = expectedPromise.get_future().share();
    fleet::test::FakeServer server([&](fleet::test::FakeConnection& c) {
      if (tls) {
        ASSERT_TRUE(c.startTls(pki));
      }
      ASSERT_EQ(fullFuture.wait_for(20s), std::future_status::ready);
      const std::size_t total = expectedFuture.get();
      received = c.readBytes(total, 20s);
    });

    auto context = systemTlsContext();
    ASSERT_TRUE(context) << context.error().text();
    out::MemorySink log;
    const asio::any_io_executor executor = runtime::io().get_executor();
    Connection conn(executor, &log);
    auto run = [&]() -> asio::awaitable<void> {
      if (Error e = co_await conn.connect(server.address(), 2s); e) {
        written.error = e;
        full.set_value();
        co_return;
      }
      if (tls) {
        if (Error e = co_await conn.startTls(*context.value(), "localhost", "localhost", 5s); e) {
          written.error = e;
          full.set_value();
          co_return;
        }
      }
      co_await fill(conn, full, written);
    };
    // The server learns how much to read once the client knows what it wrote.
    auto done = asio::co_spawn(executor, run(), asio::use_future);
    ASSERT_EQ(fullFuture.wait_for(30s), std::future_status::ready);
    std::size_t expected = 0;
    for (const auto& c : written.chunks) expected += c.size();
    expected += written.pending.size() + written.queued.size();
    expectedPromise.set_value(expected);
    done.get();
    ASSERT_FALSE(written.error) << written.error.text();
    EXPECT_TRUE(server.waitScripts(1));
    EXPECT_FALSE(written.pending.empty());

    std::string wanted;
    for (const auto& c : written.chunks) wanted += c;
    wanted += written.pending;
    wanted += written.queued;
    ASSERT_EQ(received.size(), wanted.size());
    EXPECT_TRUE(received == wanted) << "the bytes differ or interleave";
    EXPECT_EQ(log.contents(), "SEND:\n" + written.queued + "\n\n");
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          conn.close();
          co_return;
        },
        asio::use_future)
        .get();
  }
}

// A loopback listener that never accepts, its queue filled: a further connect to it waits
// for an answer that never comes.
class Unanswered {
 public:
  Unanswered() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), size) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
      return;
    port_ = ntohs(at.sin_port);
    for (int& f : fillers_) {
      f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(f, reinterpret_cast<sockaddr*>(&at), sizeof at);
    }
  }
  ~Unanswered() {
    for (int f : fillers_) ::close(f);
    ::close(listener_);
  }
  Unanswered(const Unanswered&) = delete;
  Unanswered& operator=(const Unanswered&) = delete;
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::array<int, 4> fillers_{};
};

TEST(ConnectionDial, FailsWithTheDialTextsAndLeavesNoSocketOpen) {
  runtime::start(2);
  Unanswered silent;
  ASSERT_NE(silent.port(), 0);
  const std::string port = std::to_string(silent.port());
  struct Case {
    std::string address;
    std::string error;
  } cases[] = {
      {"127.0.0.1:" + port, "dial tcp 127.0.0.1:" + port + ": i/o timeout"},
      // Resolved first; the time-out bounds the resolving and every address tried.
      {"localhost:" + port, "dial tcp localhost:" + port + ": i/o timeout"},
      {"127.0.0.1:1", "dial tcp 127.0.0.1:1: connect: connection refused"},
      {"127.0.0.1:70000", "dial tcp: address 70000: invalid port"},
      {"127.0.0.1", "dial tcp 127.0.0.1: missing port in address"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.address);
    const asio::any_io_executor executor = runtime::io().get_executor();
    Connection conn(executor, nullptr);
    auto dial = [&]() -> asio::awaitable<Error> {
      co_return co_await conn.connect(tc.address, std::chrono::milliseconds(300));
    };
    Error err = asio::co_spawn(executor, dial(), asio::use_future).get();
    EXPECT_EQ(err.text(), tc.error);
    auto* tcp = dynamic_cast<TcpTransport*>(&conn.transport());
    ASSERT_NE(tcp, nullptr);
    EXPECT_FALSE(tcp->isOpen());
  }
}

}  // namespace
}  // namespace fleet::session
