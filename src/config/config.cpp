#include "config/config.h"

#include "common/log.h"
#include "config/helpers.h"

namespace fleet::config {

Config AppConfig;

void Load() {
  std::string port = getEnv("OPENFIRE_PORT", "5222");
  std::string credentials = getEnv("CREDENTIALS_FILE_LOCATION", "input.json");
  std::int64_t presenceMinutes = getEnvInt("PRESENCE_STATUS_DELAY", 2);
  std::int64_t replyDelay = getEnvInt("COMMAND_REPLY_DELAY", 10);

  // Both intervals must be at least 1; the presence interval in milliseconds must also
  // fit in 64 bits.
  if (presenceMinutes < 1 || presenceMinutes > INT64_MAX / 60000)
    log::fatalf("variable `PRESENCE_STATUS_DELAY` must be a whole number of minutes from 1 to {}",
                INT64_MAX / 60000);
  if (replyDelay < 1 || replyDelay > INT64_MAX / 1000000000 + 1)
    log::fatalf("variable `COMMAND_REPLY_DELAY` must be a whole number of seconds from 1 to {}",
                INT64_MAX / 1000000000 + 1);

  Config fresh;
  fresh.Service.Port = std::move(port);
  fresh.Credentials.CredentialsFileLocation = std::move(credentials);
  fresh.GeneralOptions.PresenceStatusDelay = presenceMinutes * 60000;
  fresh.GeneralOptions.CommandReplyDelay = replyDelay;
  AppConfig = std::move(fresh);
}

}  // namespace fleet::config
