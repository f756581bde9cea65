// Shared helpers of the session tests: a fixture that creates and connects sessions on the
// shared pool with a memory traffic log, and a parser of traffic-log blocks.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/output.h"
#include "common/runtime.h"
#include "session/session.h"
#include "stanzas/router.h"
#include "support/fake_server.h"

namespace fleet::session::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Block {
  bool send = false;
  bool complete = true;  // false: the block ended after its first line
  std::string data;
};

// Splits a traffic log into its blocks. The data of a block must not itself contain a
// block head right after two line feeds.
inline std::vector<Block> parseLog(const std::string& log) {
  std::vector<Block> blocks;
  auto isHead = [&](std::size_t at) {
    return log.compare(at, 6, "SEND:\n") == 0 || log.compare(at, 6, "RECV:\n") == 0;
  };
  std::size_t p = 0;
  while (p < log.size()) {
    if (!isHead(p)) {
      ADD_FAILURE() << "no block head at " << p << " in:\n" << log;
      return blocks;
    }
    Block b;
    b.send = log[p] == 'S';
    p += 6;
    if (p == log.size() || isHead(p)) {
      b.complete = false;
      blocks.push_back(b);
      continue;
    }
    std::size_t q = p;
    for (;;) {
      q = log.find("\n\n", q);
      if (q == std::string::npos) {
        ADD_FAILURE() << "unterminated block in:\n" << log;
        return blocks;
      }
      if (q + 2 == log.size() || isHead(q + 2)) break;
      ++q;
    }
    b.data = log.substr(p, q - p);
    blocks.push_back(b);
    p = q + 2;
  }
  return blocks;
}

// Merges consecutive RECV blocks (one inbound answer may take several reads).
inline std::vector<std::string> conversation(const std::string& log) {
  std::vector<std::string> out;
  bool lastRecv = false;
  for (const auto& b : parseLog(log)) {
    if (!b.send && lastRecv) {
      out.back() += b.data;
      continue;
    }
    out.push_back((b.send ? (b.complete ? "C: " : "C! ") : "S: ") + b.data);
    lastRecv = !b.send;
  }
  return out;
}

// What a test's sessions refer to for their whole life. Sessions may outlive their test
// (their tasks end only when the server side goes away), so this is never freed.
struct SessionEnv {
  out::MemorySink log;
  stanzas::StanzaRouter router;
  SessionSettings settings;
  std::mutex mutex;
  std::vector<std::string> errors;

  static SessionEnv& make() {
    static auto* all = new std::vector<SessionEnv*>();
    static std::mutex allMutex;
    std::lock_guard lock(allMutex);
    all->push_back(new SessionEnv());
    return *all->back();
  }
};

class SessionFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fleet::test::trustTestAuthorities();
    runtime::start(4);
  }

  void SetUp() override {
    settings.Jid = "unit1@localhost";
    settings.Domain = "localhost";
    settings.Password = "secret";
    settings.Mechanisms = {"PLAIN"};
    settings.AllowPlaintext = true;
    settings.TrafficLog = &log;
    settings.ConnectTimeout = 1000ms;
    settings.KeepaliveInterval = 60s;
  }

  std::shared_ptr<ClientSession> create() {
    auto made = CreateSession(runtime::io().get_executor(), settings, router,
                              [target = &env](const Error& e) {
                                std::lock_guard lock(target->mutex);
                                target->errors.push_back(e.text());
                              });
    EXPECT_TRUE(made) << made.error().text();
    return made ? made.value() : nullptr;
  }

  Error connect(const std::shared_ptr<ClientSession>& session) {
    return asio::co_spawn(runtime::io(), ConnectSession(session), asio::use_future).get();
  }

  Error send(const std::shared_ptr<ClientSession>& session, stanzas::OutboundStanza stanza) {
    auto task = [](std::shared_ptr<ClientSession> s,
                   stanzas::OutboundStanza st) -> asio::awaitable<Error> {
      co_return co_await s->send(st);
    };
    return asio::co_spawn(runtime::io(), task(session, std::move(stanza)), asio::use_future).get();
  }

  std::vector<std::string> reported() {
    std::lock_guard lock(mutex);
    return errors;
  }

  // Waits until the error callback has been called `count` times.
  bool waitReports(std::size_t count, std::chrono::milliseconds limit = 5s) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (reported().size() >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return reported().size() >= count;
  }

  SessionEnv& env = SessionEnv::make();
  out::MemorySink& log = env.log;
  stanzas::StanzaRouter& router = env.router;
  SessionSettings& settings = env.settings;
  std::mutex& mutex = env.mutex;
  std::vector<std::string>& errors = env.errors;
};

}  // namespace fleet::session::testing
