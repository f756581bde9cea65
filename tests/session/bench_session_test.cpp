// Measurements, not tests (disabled; run by hand):
//   test_session --gtest_also_run_disabled_tests --gtest_filter=SessionBench.DISABLED_IdleTls*
// Establishes FLEET_BENCH_SESSIONS (default 1000) TLS sessions against the fake server in a
// child process and reports the resident memory per idle session and the CPU time of the
// client per establishment.
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/crypto.h>

#include <atomic>

#include "common/output.h"
#include "common/runtime.h"
#include "session/session.h"
#include "support/fake_server.h"
#include "support/test_env.h"
#include "support/wait.h"

extern char** environ;

namespace fleet::session {
namespace {

using namespace std::chrono_literals;

const std::string kHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' id='s' from='localhost' version='1.0'>";

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The server side: a whole TLS establishment, then the connection is held open.
void serveIdle(fleet::test::FakeConnection& c, const fleet::test::TestPki& pki) {
  c.readUntil("version='1.0'>");
  c.send(kHeader +
         "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"
         "</stream:features>");
  c.readUntil("/>");
  c.send("<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
  if (!c.startTls(pki)) return;
  c.readUntil("version='1.0'>");
  c.send(kHeader +
         "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
         "<mechanism>PLAIN</mechanism></mechanisms></stream:features>");
  c.readUntil("</auth>");
  c.send("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
  c.readUntil("version='1.0'>");
  c.send(kHeader +
         "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/><session "
         "xmlns='urn:ietf:params:xml:ns:xmpp-session'><optional/></session></stream:features>");
  c.readUntil("</iq>");
  c.send(
      "<iq type='result' id='1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
      "<jid>unit@localhost/r</jid></bind></iq>");
  c.readUntil("<presence/>");
  c.waitForClose(std::chrono::hours(1));
}

// OpenSSL's own allocations, counted (each block carries its size in front).
std::atomic<long> opensslBytes{0};
void* countedMalloc(std::size_t n, const char*, int) {
  auto* p = static_cast<std::size_t*>(std::malloc(n + 16));
  if (!p) return nullptr;
  *p = n;
  opensslBytes += static_cast<long>(n);
  return reinterpret_cast<char*>(p) + 16;
}
void countedFree(void* q, const char*, int) {
  if (!q) return;
  auto* p = reinterpret_cast<std::size_t*>(static_cast<char*>(q) - 16);
  opensslBytes -= static_cast<long>(*p);
  std::free(p);
}
void* countedRealloc(void* q, std::size_t n, const char* f, int l) {
  if (!q) return countedMalloc(n, f, l);
  auto* p = reinterpret_cast<std::size_t*>(static_cast<char*>(q) - 16);
  const long old = static_cast<long>(*p);
  auto* r = static_cast<std::size_t*>(std::realloc(p, n + 16));
  if (!r) return nullptr;
  opensslBytes += static_cast<long>(n) - old;
  *r = n;
  return reinterpret_cast<char*>(r) + 16;
}

long heapInUse() {
  return static_cast<long>(mallinfo2().uordblks);
}

class DiscardSink final : public out::Sink {
 public:
  Error append(std::span<const std::string_view>) override { return {}; }
};

long residentBytes() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Run in the child process only.
TEST(SessionBench, DISABLED_ServeForBenchmark) {
  const char* dir = std::getenv("FLEET_BENCH_DIR");
  if (!dir) GTEST_SKIP();
  runtime::raiseFileLimit();
  fleet::test::TestPki pki;
  pki.certPem = slurp(std::string(dir) + "/cert.pem");
  pki.keyPem = slurp(std::string(dir) + "/key.pem");
  fleet::test::FakeServer server([&](fleet::test::FakeConnection& c) { serveIdle(c, pki); });
  std::ofstream(std::string(dir) + "/port.tmp") << server.port();
  std::filesystem::rename(std::string(dir) + "/port.tmp", std::string(dir) + "/port");
  for (;;) pause();
}

// The clients' own records are made up front, so that the measurement holds only what
// the sessions take.
struct Fleet {
  std::vector<std::unique_ptr<SessionSettings>> settings;
  std::vector<std::shared_ptr<ClientSession>> sessions;

  std::string prefix = "unit";

  void prepare(int count, const std::string& address, out::Sink& sink) {
    for (int i = 0; i < count; ++i) {
      auto s = std::make_unique<SessionSettings>();
      s->Address = address;
      s->Domain = "localhost";
      s->Jid = prefix + std::to_string(settings.size() + 1) + "@localhost";
      s->Password = "secret";
      s->Mechanisms = {"PLAIN"};
      s->AllowPlaintext = true;
      s->TrafficLog = &sink;
      s->ConnectTimeout = 15s;
      settings.push_back(std::move(s));
    }
    sessions.reserve(settings.size());
  }

  // Establishes the next `count` prepared sessions at once; returns how many failed.
  int establish(int count, const stanzas::StanzaRouter& router) {
    std::vector<std::future<Error>> pending;
    pending.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      // Moved in: the strings were allocated before the measurement began.
      auto made = CreateSession(runtime::io().get_executor(), std::move(*settings[sessions.size()]),
                                router, nullptr);
      if (!made) return count;
      sessions.push_back(made.value());
      pending.push_back(
          asio::co_spawn(runtime::io(), ConnectSession(made.value()), asio::use_future));
    }
    int failed = 0;
    for (auto& f : pending) {
      Error err = f.get();
      if (err) {
        if (failed == 0) std::fprintf(stderr, "establishment failed: %s\n", err.text().c_str());
        ++failed;
      }
    }
    return failed;
  }
};

TEST(SessionBench, DISABLED_IdleTlsSessionMemoryAndHandshakeCpu) {
  const char* countText = std::getenv("FLEET_BENCH_SESSIONS");
  const int count = countText ? std::atoi(countText) : 1000;
  // Counting OpenSSL's allocations costs a header each: only on request.
  const bool counted = std::getenv("FLEET_BENCH_COUNT_OPENSSL") &&
                       CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree) == 1;
  runtime::raiseFileLimit();
  const auto& pki = fleet::test::trustTestAuthorities();
  const auto dir =
      std::filesystem::path(fleet::test::workDir()) / ("session-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "cert.pem") << pki.certPem;
  std::ofstream(dir / "key.pem") << pki.keyPem;

  // The server runs in a child process so that its memory and CPU are not counted, unless
  // FLEET_BENCH_SERVER names one (host:port; accounts PREFIX1.., password "secret", on the
  // domain localhost, with FLEET_BENCH_PREFIX, default "bench").
  pid_t child = -1;
  std::string address;
  if (const char* server = std::getenv("FLEET_BENCH_SERVER")) {
    address = server;
  } else {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string dirEnv = "FLEET_BENCH_DIR=" + dir.string();
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    envs.push_back(dirEnv);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string a1 = "--gtest_also_run_disabled_tests";
    std::string a2 = "--gtest_filter=SessionBench.DISABLED_ServeForBenchmark";
    std::vector<char*> argv{const_cast<char*>(self.c_str()), a1.data(), a2.data(), nullptr};
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    ASSERT_TRUE(test::waitUntil([&] { return std::filesystem::exists(dir / "port"); }, 10s));
    address = "127.0.0.1:" + slurp((dir / "port").string());
  }

  // FLEET_BENCH_THREADS: the size of the I/O pool (default: the program's own choice).
  const char* threads = std::getenv("FLEET_BENCH_THREADS");
  runtime::start(threads ? static_cast<unsigned>(std::atoi(threads)) : 0);
  DiscardSink sink;
  stanzas::StanzaRouter router;
  Fleet fleet;
  if (std::getenv("FLEET_BENCH_SERVER"))
    fleet.prefix = std::getenv("FLEET_BENCH_PREFIX") ? std::getenv("FLEET_BENCH_PREFIX") : "bench";
  constexpr int kWarmUp = 64;
  fleet.prepare(kWarmUp + count, address, sink);
  // Warm-up: one-time allocations (TLS context, per-thread buffers, library state).
  ASSERT_EQ(fleet.establish(kWarmUp, router), 0);
  std::this_thread::sleep_for(500ms);
  malloc_trim(0);
  const long before = residentBytes();
  const long heapBefore = heapInUse();
  const long sslBefore = opensslBytes.load();
  const double cpuBefore = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  // FLEET_BENCH_BATCH: establish in batches of that many at a time (default: all at once).
  const char* batchText = std::getenv("FLEET_BENCH_BATCH");
  const int batch = batchText ? std::max(1, std::atoi(batchText)) : count;
  for (int done = 0; done < count; done += batch)
    EXPECT_EQ(fleet.establish(std::min(batch, count - done), router), 0);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpuSeconds() - cpuBefore;
  std::this_thread::sleep_for(1s);
  const long after = residentBytes();
  const long heapAfter = heapInUse();
  const long sslAfter = opensslBytes.load();
  malloc_trim(0);
  const long trimmed = residentBytes();
  std::printf(
      "sessions %d: established in %.2f s, client CPU %.3f ms per establishment\n"
      "resident per idle TLS session: %.1f KB (%.1f KB after malloc_trim)\n",
      count, seconds, 1000.0 * cpu / count, static_cast<double>(after - before) / 1024.0 / count,
      static_cast<double>(trimmed - before) / 1024.0 / count);
  std::printf("heap in use per session: %.1f KB",
              static_cast<double>(heapAfter - heapBefore) / 1024.0 / count);
  if (counted)
    std::printf(", of it OpenSSL %.1f KB (counting headers add to both)",
                static_cast<double>(sslAfter - sslBefore) / 1024.0 / count);
  std::printf("\n");
  if (std::getenv("FLEET_BENCH_KEEP_SERVER")) {
    // For heap profilers: exit with the sessions still open; the server is left running.
    std::printf("server left running: pid %d\n", static_cast<int>(child));
    std::fflush(stdout);
    std::_Exit(0);
  }
  if (child > 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace fleet::session
