// floor_client: the bare connections that a fleet's figures are set against. It opens N TCP
// connections to a server that speaks TLS from the first byte (sink_server's --bare-ports),
// all at once (or --rate a second), each with the TLS 1.3 handshake and the verification that a
// session does (the chain against the roots that SSL_CERT_FILE / SSL_CERT_DIR name, else the
// system's, and the server's name), with GnuTLS and the same handshake choices as the tool's (no
// tickets, one X25519 key share). Afterwards each connection does only what a unit's traffic
// cannot do without: one TLS record of a presence's size in every round, one record of a
// keepalive's size per keepalive interval, and reading whatever arrives. No XMPP.
//
// Worker threads, each with an epoll set and its share of the connections; no allocation
// per connection beyond the socket and the TLS session. Output, one JSON object per line on
// standard output: "ready" before the first connect, "ramp" once every connection is
// established or has failed, "round" after each round, "totals" on SIGTERM/SIGINT or after
// --duration seconds. The CPU figures in them are the process's own (getrusage).
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "list.h"

namespace {

#ifndef IP_LOCAL_PORT_RANGE
#define IP_LOCAL_PORT_RANGE 51
#endif

struct Options {
  std::string address = "127.0.0.1";
  std::vector<unsigned short> ports;
  std::string name = "localhost";
  unsigned units = 0;
  unsigned threads = 4;
  unsigned presenceBytes = 0;   // 0: no rounds
  unsigned keepaliveBytes = 1;  // 0: no keepalives
  double keepaliveInterval = 30;
  std::int64_t tickMs = 4;    // the keepalives' bucket
  double firstRound = 2;      // seconds from start
  double roundInterval = 60;  // seconds
  double duration = 0;        // 0: until signalled
  double rate = 0;            // connections a second in all; 0: all at once
};

const auto kStart = std::chrono::steady_clock::now();

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              kStart)
      .count();
}

double ms(std::int64_t ns) {
  return static_cast<double>(ns) / 1e6;
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::mutex outputMutex;

// One JSON line, whole, under the output lock.
template <typename... Args>
void emit(const char* format, Args... args) {
  std::lock_guard lock(outputMutex);
  std::printf(format, args...);
  std::fflush(stdout);
}

// The same ephemeral-port slices as the tool's sockets take: a connect then walks 512 ports
// at most instead of every port already connected to the server.
struct PortSlices {
  unsigned low = 0, high = 0;
  std::atomic<std::uint64_t> next{0};

  PortSlices() {
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
      if (std::fscanf(f, "%u %u", &low, &high) != 2 || low == 0 || low > high || high > 65535)
        low = high = 0;
      std::fclose(f);
    }
  }

  bool narrow(int fd) {
    constexpr unsigned kWidth = 512;
    const unsigned count = high ? (high - low + 1) / kWidth : 0;
    if (count < 2) return false;
    const unsigned i = static_cast<unsigned>(next.fetch_add(1) % count);
    const unsigned from = low + i * kWidth;
    const unsigned to = i + 1 == count ? high : from + kWidth - 1;
    const std::uint32_t value = to << 16 | from;
    return ::setsockopt(fd, IPPROTO_IP, IP_LOCAL_PORT_RANGE, &value, sizeof value) == 0;
  }
};
PortSlices portSlices;

struct Tls {
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_priority_t priority = nullptr;
};

const char* nonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// The roots as the tool loads them: SSL_CERT_FILE and SSL_CERT_DIR (either or both), else
// the system's store. False, with the reason on standard error, when they do not load.
bool loadTls(Tls& tls) {
  if (gnutls_certificate_allocate_credentials(&tls.credentials) < 0) return false;
  const char* file = nonEmptyEnv("SSL_CERT_FILE");
  const char* dir = nonEmptyEnv("SSL_CERT_DIR");
  int r = 0;
  if (!file && !dir) r = gnutls_certificate_set_x509_system_trust(tls.credentials);
  if (r >= 0 && file)
    r = gnutls_certificate_set_x509_trust_file(tls.credentials, file, GNUTLS_X509_FMT_PEM);
  if (r >= 0 && dir)
    r = gnutls_certificate_set_x509_trust_dir(tls.credentials, dir, GNUTLS_X509_FMT_PEM);
  if (r < 0) {
    std::fprintf(stderr, "floor_client: cannot load the trust roots: %s\n", gnutls_strerror(r));
    return false;
  }
  const char* refused = nullptr;
  if (gnutls_priority_init2(&tls.priority, "-GROUP-ALL:+GROUP-X25519:+GROUP-ALL", &refused,
                            GNUTLS_PRIORITY_INIT_DEF_APPEND) < 0 &&
      (r = gnutls_priority_init2(&tls.priority, nullptr, &refused, 0)) < 0) {
    std::fprintf(stderr, "floor_client: cannot set the priorities: %s\n", gnutls_strerror(r));
    return false;
  }
  return true;
}

enum class State : std::uint8_t { Connecting, Handshaking, Open, Closed };

struct Conn {
  int fd = -1;
  gnutls_session_t session = nullptr;
  State state = State::Connecting;
  bool pending = false;  // a record waits for the socket to take it
  std::uint32_t events = 0;
};

struct RoundTally {
  std::int64_t startNs = -1, endNs = -1;
  std::uint64_t written = 0;
  double cpuStart = 0;
  unsigned done = 0;
};

struct Shared {
  const Options* options = nullptr;
  Tls tls;
  std::string presence;
  std::string keepalive;
  std::atomic<std::uint64_t> established{0}, failed{0}, closed{0}, keepalives{0}, writeWaits{0};
  std::atomic<unsigned> rampDone{0};
  std::mutex roundMutex;
  std::vector<RoundTally> rounds;
};
Shared shared;

std::int64_t roundDueNs(std::size_t k) {
  const Options& o = *shared.options;
  return static_cast<std::int64_t>((o.firstRound + static_cast<double>(k) * o.roundInterval) * 1e9);
}

class Worker {
 public:
  Worker(unsigned index, unsigned count) : index_(index) {
    const unsigned units = shared.options->units;
    share_ = units / count + (index < units % count ? 1 : 0);
    conns_.resize(share_);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
  }
  ~Worker() {
    if (thread_.joinable()) thread_.detach();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void start() {
    thread_ = std::thread([this] { run(); });
  }

 private:
  void run() {
    // All at once, or with --rate this worker's share of the rate, from the start.
    const double rate = shared.options->rate / workerCount;
    unsigned started = 0;
    auto startDue = [&](std::int64_t now) {
      while (started < share_ && (rate <= 0 || static_cast<double>(started) <= now / 1e9 * rate)) {
        connect(conns_[started], index_ + started * workerCount);
        ++started;
      }
    };
    startDue(nowNs());
    noteSettled();
    std::vector<epoll_event> events(512);
    for (;;) {
      const std::int64_t now = nowNs();
      if (started < share_) startDue(now);
      fireKeepalives(now);
      if (!shared.presence.empty() && now >= roundDueNs(nextRound_)) round(nextRound_++);
      std::int64_t wake = shared.presence.empty() ? now + 1'000'000'000 : roundDueNs(nextRound_);
      // Keepalives fire by buckets of --tick-ms, as the tool's wheel fires them: one wake-up
      // for every connection due in the bucket.
      if (!keepalives_.empty()) {
        const std::int64_t tick = shared.options->tickMs * 1'000'000;
        wake = std::min(wake, (keepalives_.front().first + tick - 1) / tick * tick);
      }
      if (started < share_) wake = std::min(wake, static_cast<std::int64_t>(started / rate * 1e9));
      const int timeout =
          static_cast<int>(std::clamp<std::int64_t>((wake - now + 999'999) / 1'000'000, 0, 1000));
      const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
      for (int i = 0; i < n; ++i)
        onEvent(*static_cast<Conn*>(events[i].data.ptr), events[i].events);
    }
  }

  void connect(Conn& c, unsigned position) {
    const Options& o = *shared.options;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(o.ports[position % o.ports.size()]);
    inet_pton(AF_INET, o.address.c_str(), &to.sin_addr);
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return fail(c);
    int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const bool narrowed = portSlices.narrow(c.fd);
    int r = ::connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (r < 0 && errno == EADDRNOTAVAIL && narrowed) {
      // The slice is full: the whole range, as the tool falls back to.
      const std::uint32_t whole = 0;
      ::setsockopt(c.fd, IPPROTO_IP, IP_LOCAL_PORT_RANGE, &whole, sizeof whole);
      r = ::connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    if (r < 0 && errno != EINPROGRESS) return fail(c);
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.ptr = &c;
    c.events = EPOLLOUT;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) < 0) return fail(c);
  }

  void want(Conn& c, std::uint32_t events) {
    if (c.events == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &c;
    c.events = events;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  void onEvent(Conn& c, std::uint32_t events) {
    switch (c.state) {
      case State::Connecting: {
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size) < 0 || error != 0)
          return fail(c);
        if (!startTls(c)) return fail(c);
        return handshake(c);
      }
      case State::Handshaking:
        return handshake(c);
      case State::Open:
        if (c.pending && (events & EPOLLOUT)) flush(c);
        if (c.state == State::Open && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) drain(c);
        return;
      case State::Closed:
        return;
    }
  }

  bool startTls(Conn& c) {
    const Options& o = *shared.options;
    if (gnutls_init(&c.session,
                    GNUTLS_CLIENT | GNUTLS_NONBLOCK | GNUTLS_NO_TICKETS | GNUTLS_KEY_SHARE_TOP) < 0)
      return false;
    if (gnutls_priority_set(c.session, shared.tls.priority) < 0 ||
        gnutls_credentials_set(c.session, GNUTLS_CRD_CERTIFICATE, shared.tls.credentials) < 0 ||
        gnutls_server_name_set(c.session, GNUTLS_NAME_DNS, o.name.data(), o.name.size()) < 0)
      return false;
    gnutls_session_set_verify_cert(c.session, o.name.c_str(), 0);
    gnutls_handshake_set_timeout(c.session, 0);
    gnutls_transport_set_int(c.session, c.fd);
    c.state = State::Handshaking;
    return true;
  }

  void handshake(Conn& c) {
    for (;;) {
      const int r = gnutls_handshake(c.session);
      if (r == GNUTLS_E_SUCCESS) break;
      if (r == GNUTLS_E_AGAIN) {
        want(c, gnutls_record_get_direction(c.session) ? EPOLLOUT : EPOLLIN);
        return;
      }
      if (r != GNUTLS_E_INTERRUPTED && gnutls_error_is_fatal(r)) {
        if (shared.failed.load() < 3)
          std::fprintf(stderr, "floor_client: handshake: %s\n", gnutls_strerror(r));
        return fail(c);
      }
    }
    c.state = State::Open;
    want(c, EPOLLIN);
    shared.established.fetch_add(1, std::memory_order_relaxed);
    if (shared.options->keepaliveBytes) {
      const auto interval = static_cast<std::int64_t>(shared.options->keepaliveInterval * 1e9);
      keepalives_.emplace_back(nowNs() + interval, &c);
    }
    ++settled_;
    noteSettled();
  }

  void fail(Conn& c) {
    const bool counted = c.state == State::Connecting || c.state == State::Handshaking;
    close(c);
    if (counted) {
      shared.failed.fetch_add(1, std::memory_order_relaxed);
      ++settled_;
      noteSettled();
    } else {
      shared.closed.fetch_add(1, std::memory_order_relaxed);
    }
  }

  void close(Conn& c) {
    if (c.session) gnutls_deinit(c.session);
    c.session = nullptr;
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    c.state = State::Closed;
  }

  // Once every connection of every worker is established or has failed: the "ramp" line.
  void noteSettled() {
    if (settled_ != share_ || rampNoted_) return;
    rampNoted_ = true;
    if (shared.rampDone.fetch_add(1) + 1 == workerCount)
      emit(
          "{\"type\":\"ramp\",\"t_ms\":%.1f,\"established\":%llu,\"failed\":%llu,\"cpu_s\":%.3f}\n",
          ms(nowNs()), static_cast<unsigned long long>(shared.established.load()),
          static_cast<unsigned long long>(shared.failed.load()), cpuSeconds());
  }

  // Writes one record; false when the connection failed.
  bool write(Conn& c, const std::string& bytes) {
    if (c.pending) return true;  // the previous record is still on its way: no pile-up
    const ssize_t r = gnutls_record_send(c.session, bytes.data(), bytes.size());
    if (r == static_cast<ssize_t>(bytes.size())) return true;
    if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) {
      c.pending = true;
      shared.writeWaits.fetch_add(1, std::memory_order_relaxed);
      want(c, EPOLLIN | EPOLLOUT);
      return true;
    }
    fail(c);
    return false;
  }

  void flush(Conn& c) {
    const ssize_t r = gnutls_record_send(c.session, nullptr, 0);
    if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) return;
    if (r < 0) return fail(c);
    c.pending = false;
    want(c, EPOLLIN);
  }

  void drain(Conn& c) {
    char buffer[4096];
    for (;;) {
      const ssize_t r = gnutls_record_recv(c.session, buffer, sizeof buffer);
      if (r > 0) continue;
      if (r == GNUTLS_E_AGAIN) return;
      if (r == GNUTLS_E_INTERRUPTED || (r < 0 && !gnutls_error_is_fatal(r))) continue;
      return fail(c);  // the peer's end (0) or a fatal error
    }
  }

  void fireKeepalives(std::int64_t now) {
    const auto interval = static_cast<std::int64_t>(shared.options->keepaliveInterval * 1e9);
    const std::int64_t tick = shared.options->tickMs * 1'000'000;
    const std::int64_t until = now / tick * tick + tick - 1;  // the rest of this bucket
    while (!keepalives_.empty() && keepalives_.front().first <= until) {
      auto [due, conn] = keepalives_.front();
      keepalives_.pop_front();
      if (conn->state != State::Open) continue;
      if (write(*conn, shared.keepalive)) {
        shared.keepalives.fetch_add(1, std::memory_order_relaxed);
        keepalives_.emplace_back(due + interval, conn);
      }
    }
  }

  void round(std::size_t k) {
    const std::int64_t start = nowNs();
    const double cpu = cpuSeconds();
    std::uint64_t written = 0;
    for (Conn& c : conns_)
      if (c.state == State::Open && write(c, shared.presence)) ++written;
    const std::int64_t end = nowNs();
    std::lock_guard lock(shared.roundMutex);
    if (shared.rounds.size() <= k) shared.rounds.resize(k + 1);
    RoundTally& t = shared.rounds[k];
    if (t.startNs < 0 || start < t.startNs) {
      t.startNs = start;
      t.cpuStart = cpu;
    }
    t.endNs = std::max(t.endNs, end);
    t.written += written;
    if (++t.done == workerCount)
      emit(
          "{\"type\":\"round\",\"n\":%zu,\"start_ms\":%.1f,\"end_ms\":%.1f,\"written\":%llu,"
          "\"cpu_start_s\":%.3f,\"cpu_end_s\":%.3f}\n",
          k + 1, ms(t.startNs), ms(t.endNs), static_cast<unsigned long long>(t.written), t.cpuStart,
          cpuSeconds());
  }

 public:
  static inline unsigned workerCount = 1;

 private:
  unsigned index_;
  unsigned share_ = 0;
  unsigned settled_ = 0;
  bool rampNoted_ = false;
  std::size_t nextRound_ = 0;
  int epoll_ = -1;
  std::vector<Conn> conns_;
  std::deque<std::pair<std::int64_t, Conn*>> keepalives_;  // in due order
  std::thread thread_;
};

[[noreturn]] void usage(const char* problem) {
  std::fprintf(stderr,
               "floor_client: %s\n"
               "usage: floor_client --ports P[,P...] --units N [--address A] [--name NAME]"
               " [--threads T] [--presence-bytes B [--first-round S] [--round-interval S]]"
               " [--keepalive-bytes B] [--keepalive-interval S] [--tick-ms MS] [--duration S]"
               " [--rate R]\n",
               problem);
  std::exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (i + 1 >= argc) usage("missing value");
    const char* value = argv[++i];
    char* end = nullptr;
    const double number = std::strtod(value, &end);
    const bool numeric = end != value && *end == '\0' && number >= 0;
    if (name == "--ports") {
      for (const auto& p : bench::splitList(value)) {
        const long port = std::strtol(p.c_str(), &end, 10);
        if (*end != '\0' || port < 1 || port > 65535) usage("bad port");
        o.ports.push_back(static_cast<unsigned short>(port));
      }
    } else if (name == "--address") {
      o.address = value;
      in_addr probe{};
      if (inet_pton(AF_INET, value, &probe) != 1) usage("--address takes an IPv4 address");
    } else if (name == "--name") {
      o.name = value;
    } else if (!numeric) {
      usage("a number is needed");
    } else if (name == "--units") {
      o.units = static_cast<unsigned>(number);
    } else if (name == "--threads") {
      o.threads = std::max(1u, static_cast<unsigned>(number));
    } else if (name == "--presence-bytes") {
      o.presenceBytes = static_cast<unsigned>(number);
    } else if (name == "--keepalive-bytes") {
      o.keepaliveBytes = static_cast<unsigned>(number);
    } else if (name == "--keepalive-interval") {
      o.keepaliveInterval = std::max(0.001, number);
    } else if (name == "--tick-ms") {
      o.tickMs = std::max<std::int64_t>(1, static_cast<std::int64_t>(number));
    } else if (name == "--first-round") {
      o.firstRound = number;
    } else if (name == "--round-interval") {
      o.roundInterval = std::max(0.001, number);
    } else if (name == "--duration") {
      o.duration = number;
    } else if (name == "--rate") {
      o.rate = number;
    } else {
      usage("unknown option");
    }
  }
  if (o.ports.empty()) usage("--ports is needed");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  static const Options options = parseOptions(argc, argv);
  shared.options = &options;
  shared.presence.assign(options.presenceBytes, 'p');
  shared.keepalive.assign(options.keepaliveBytes, '\n');

  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  if (gnutls_global_init() < 0 || !loadTls(shared.tls)) return 1;
  emit("{\"type\":\"ready\",\"t_ms\":%.1f,\"pid\":%d,\"units\":%u,\"threads\":%u,\"cpu_s\":%.3f}\n",
       ms(nowNs()), static_cast<int>(getpid()), options.units, options.threads, cpuSeconds());

  const unsigned threads = std::min(options.threads, std::max(1u, options.units));
  Worker::workerCount = threads;
  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned i = 0; i < threads; ++i) workers.push_back(std::make_unique<Worker>(i, threads));
  for (auto& w : workers) w->start();

  for (;;) {
    timespec wait{0, 100'000'000};
    const int signal = sigtimedwait(&signals, nullptr, &wait);
    if (signal > 0) break;
    if (options.duration > 0 && nowNs() >= static_cast<std::int64_t>(options.duration * 1e9)) break;
  }
  emit(
      "{\"type\":\"totals\",\"t_ms\":%.1f,\"established\":%llu,\"failed\":%llu,\"closed\":%llu,"
      "\"keepalives\":%llu,\"write_waits\":%llu,\"cpu_s\":%.3f}\n",
      ms(nowNs()), static_cast<unsigned long long>(shared.established.load()),
      static_cast<unsigned long long>(shared.failed.load()),
      static_cast<unsigned long long>(shared.closed.load()),
      static_cast<unsigned long long>(shared.keepalives.load()),
      static_cast<unsigned long long>(shared.writeWaits.load()), cpuSeconds());
  // The workers never stop; the kernel closes their connections.
  _exit(0);
}
