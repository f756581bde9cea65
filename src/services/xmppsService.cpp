// The fleet's shared pieces: its construction, the error callback that prints session
// failures, and the one path by which a record's session is refused, created and
// established.
#include "services/xmppsService.h"

#include <string>
#include <utility>

#include "common/log.h"
#include "common/output.h"
#include "common/stats.h"
#include "common/text.h"

namespace fleet::services {

namespace {

// What refuses a record before its session is made, or nullptr. A NUL separates the fields
// of SASL PLAIN, so a password holding one would reach the server as another user and
// password; a control character has no place in an address (any other byte of a password
// is allowed, as PLAIN allows it).
const char* recordFault(const session::SessionSettings& settings) {
  if (settings.Password.find('\0') != std::string::npos) return "the password holds a NUL byte";
  if (holdsControl(settings.Jid) || holdsControl(settings.Domain))
    return "the user name or host holds a control character";
  return nullptr;
}

}  // namespace

void errorHandler(const Error& err) {
  out::standardOutput().write(err.text() + "\n");
}

XMPPService::XMPPService(config::Config config) : config_(std::move(config)) {}

void refuseRecord(const session::SessionSettings& settings, std::string_view refused,
                  std::string_view fault) {
  log::line(std::string(refused) + settings.Jid + ": " + std::string(fault));
  stats::failed(stats::Reason::Create, settings.Jid, ": " + std::string(fault),
                settings.StatsGroup);
}

std::shared_ptr<session::ClientSession> createSession(session::SessionSettings settings,
                                                      const stanzas::StanzaRouter& router,
                                                      const asio::any_io_executor& executor,
                                                      std::string_view refused) {
  if (const char* fault = recordFault(settings)) {
    refuseRecord(settings, refused, fault);
    return nullptr;
  }
  std::string jid = settings.Jid;
  const stats::Group group = settings.StatsGroup;
  auto created = session::CreateSession(executor, std::move(settings), router, errorHandler);
  if (!created) {
    log::line(std::string(refused) + jid);
    stats::failed(stats::Reason::Create, jid, created.error().text(), group);
    return nullptr;
  }
  return std::move(created.value());
}

// The session owns its settings; the task keeps of them only the JID for its failure line.
// A client that fails to connect holds nothing once the session's tasks have ended.
asio::awaitable<std::shared_ptr<session::ClientSession>> establishSession(
    session::SessionSettings settings, const stanzas::StanzaRouter& router,
    asio::any_io_executor executor, std::string_view refused) {
  auto client = createSession(std::move(settings), router, executor, refused);
  if (!client) co_return nullptr;
  Error err = co_await session::ConnectSession(client);
  if (err) {
    out::standardOutput().write(std::string(kConnectFailed) + err.text());
    co_return nullptr;
  }
  co_return client;
}

}  // namespace fleet::services
