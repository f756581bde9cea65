// Shared helpers of the session tests: a fixture that creates and connects sessions on the
// shared pool with a memory traffic log, and the conversation a traffic log shows.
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
#include "support/traffic_log.h"
#include "support/wait.h"

namespace fleet::session::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using fleet::test::Block;
using fleet::test::parseLog;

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

// What a test's sessions refer to for their whole life (the traffic log, the router, the
// error callback's record; the settings they own). Sessions may outlive their test (their
// tasks end only when the server side goes away), so this is never freed.
struct SessionEnv {
  out::MemorySink log;
  stanzas::StanzaRouter router;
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
    return test::waitUntil([&] { return reported().size() >= count; }, limit);
  }

  SessionEnv& env = SessionEnv::make();
  out::MemorySink& log = env.log;
  stanzas::StanzaRouter& router = env.router;
  SessionSettings settings;  // copied by each session made from it
  std::mutex& mutex = env.mutex;
  std::vector<std::string>& errors = env.errors;
};

}  // namespace fleet::session::testing
