// The online presence: each unit's fixed 777-byte status report, sent as its presence.
#include <string>
#include <string_view>
#include <utility>

#include "common/log.h"
#include "common/stats.h"
#include "config/models.h"
#include "services/presence.h"
#include "stanzas/codec.h"
#include "stanzas/records.h"

namespace fleet::services {

// The status report of one simulated display unit: a title line and a tab-indented JSON
// object describing the unit, 777 bytes in all.
// clang-format off
const std::string_view onlinePresenceStatus =
    "ROLLING STOCK PRESENCE MESSAGE\n"
    "{\n"
    "\t\"serialNumber\": \"RSDU-2041-0007731\",\n"
    "\t\"modelCode\": \"PIS-DU-21H9\",\n"
    "\t\"externalUnitId\": \"C04-SB-DU2\",\n"
    "\t\"deviceId\": \"7f3c9a12-5be4-4d1e-9c07-2a6e81d4b0f3\",\n"
    "\t\"displayOrientation\": \"LANDSCAPE\",\n"
    "\t\"macAddress\": \"00:1B:44:11:3A:B7\",\n"
    "\t\"ipAddress\": \"10.20.4.37\",\n"
    "\t\"firmwareVersion\": \"4.12.3\",\n"
    "\t\"bootloaderVersion\": \"2.0.9\",\n"
    "\t\"playerVersion\": \"7.4.1-b2291\",\n"
    "\t\"contentEngineVersion\": \"3.8.0\",\n"
    "\t\"schedulerVersion\": \"1.6.2\",\n"
    "\t\"networkAgentVersion\": \"2.3.7\",\n"
    "\t\"telemetryAgentVersion\": \"1.9.4\",\n"
    "\t\"updateAgentVersion\": \"5.1.0\",\n"
    "\t\"xmppClientVersion\": \"1.0.0\",\n"
    "\t\"configurationVersion\": \"2026.11.30-01\",\n"
    "\t\"system\": {\n"
    "\t  \"os\": \"Debian GNU/Linux 12\",\n"
    "\t  \"kernelVersion\": \"6.1.0-28-armmp-lpae\",\n"
    "\t  \"architecture\": \"armv7l\"\n"
    "\t},\n"
    "\t\"displayFirmwareVersion\": \"DSP-1.4.2\"\n"
    "}";
// clang-format on

namespace {

// The status is the same in every presence of every unit: escaped once.
const std::string& escapedStatus() {
  static const std::string escaped = stanzas::escape(onlinePresenceStatus);
  return escaped;
}

// The presence's bytes, as `send` would write them.
std::string onlinePresenceBytes(const std::string& jid, config::models::PresenceStyle style) {
  stanzas::PresenceStanza onlinePresencePacket;
  // The tool's own presence carries "chat" as its type, which standard servers refuse as a
  // bad request; the standard one is an available presence that shows "chat".
  if (style == config::models::PresenceStyle::Standard)
    onlinePresencePacket.show = "chat";
  else
    onlinePresencePacket.attrs.type = "chat";
  onlinePresencePacket.attrs.from = jid;
  return stanzas::serializeWithEscapedStatus(onlinePresencePacket, escapedStatus());
}

std::string sentLine(std::string_view jid) {
  return fmt::format("<{}> sent online status", jid);
}

// Counts a send's outcome and logs a success.
Error presenceSent(Error err, std::string_view jid) {
  stats::count(err ? stats::Event::PresencesFailed : stats::Event::PresencesSent);
  if (!err) log::line(sentLine(jid));
  return err;
}

}  // namespace

PresenceStart BeginOnlinePresence(session::ClientSession& client, const std::string& jid,
                                  config::models::PresenceStyle style, PresenceBatch& batch) {
  PresenceStart start;
  start.bytes = onlinePresenceBytes(jid, style);
  switch (client.writeNow(start.bytes, start.err, batch.traffic(), start.pending)) {
    case session::ClientSession::Immediate::Done:
      stats::count(stats::Event::PresencesSent);
      batch.line(sentLine(jid));
      start.outcome = PresenceStart::Outcome::Sent;
      break;
    case session::ClientSession::Immediate::Failed:
      stats::count(stats::Event::PresencesFailed);
      start.outcome = PresenceStart::Outcome::Failed;
      break;
    case session::ClientSession::Immediate::Pending:
      break;
    case session::ClientSession::Immediate::Busy:
      break;
  }
  return start;
}

asio::awaitable<Error> SendOnlinePresenceStanza(std::shared_ptr<session::ClientSession> client,
                                                std::string jid,
                                                config::models::PresenceStyle style) {
  Error err = co_await client->sendSerialized(onlinePresenceBytes(jid, style));
  co_return presenceSent(std::move(err), jid);
}

asio::awaitable<Error> FinishOnlinePresence(std::shared_ptr<session::ClientSession> client,
                                            std::string jid, PresenceStart begun) {
  Error err = begun.pending ? co_await begun.pending.finish()
                            : co_await client->sendSerialized(std::move(begun.bytes));
  co_return presenceSent(std::move(err), jid);
}

}  // namespace fleet::services
