// The settings table, the usage text of `fleetload --help` built from it, and `--version`.
#include "config/usage.h"

#include "common/output.h"

#include <unistd.h>

#include <algorithm>

namespace fleet::config {
namespace {

// Every setting the tool reads, in the order Load reads them: a new one gets its row here.
constexpr Setting kSettings[] = {
    {"OPENFIRE_PORT", "5222", "read and kept; the ports come from the credentials file"},
    {"CREDENTIALS_FILE_LOCATION", "input.json", "path of the credentials file"},
    {"PRESENCE_STATUS_DELAY", "2", "minutes between presence rounds (at least 1)"},
    {"COMMAND_REPLY_DELAY", "10",
     "replies wait a random whole number of seconds below this (at least 1)"},
    {"STATS_INTERVAL", "off",
     "seconds between statistics lines on standard error (at least 1); also turns on the "
     "summary block at the end"},
    {"SUMMARY_FILE", "none", "path of a JSON summary written when the program is stopped"},
    {"STATS_FILE", "none",
     "path of a file that gets one JSON line of statistics per STATS_INTERVAL (10 s when "
     "unset), written as it goes; scripts/report draws a page from it"},
    {"METRICS_ADDRESS", "off",
     "IPv4 address and port to serve Prometheus metrics on at /metrics, e.g. 127.0.0.1:9464"},
    {"REQUIRE_TLS", "off",
     "any value: a server that offers no STARTTLS fails the unit's session instead of "
     "receiving the password in clear text"},
    {"SHARD_COUNT", "none",
     "split the credentials file into this many shards (at least 1): this process takes the "
     "records whose position in the file (from 0) modulo the count is SHARD_INDEX; unset, "
     "SLURM_ARRAY_TASK_COUNT stands in"},
    {"SHARD_INDEX", "none",
     "the shard this process runs, from 0 to SHARD_COUNT-1; unset, SLURM_ARRAY_TASK_ID or "
     "else JOB_COMPLETION_INDEX stands in"},
    {"SLURM_ARRAY_TASK_COUNT", "none",
     "set by Slurm in a job array: the shard count when SHARD_COUNT is unset"},
    {"SLURM_ARRAY_TASK_ID", "none",
     "set by Slurm in a job array: the shard index when SHARD_INDEX is unset"},
    {"JOB_COMPLETION_INDEX", "none",
     "set by Kubernetes in an Indexed Job: the shard index when SHARD_INDEX and "
     "SLURM_ARRAY_TASK_ID are unset (the count then comes from SHARD_COUNT)"},
    {"SOURCE_ADDRESSES", "any",
     "local IP addresses to connect from, comma-separated, each an address or a range such "
     "as 127.0.0.2-127.0.0.9; the record at position k uses address k modulo their number"},
    {"CONNECT_RATE", "all at once",
     "sessions started per second, in file order (a number, fractions allowed, 0.001 to "
     "1000000)"},
    {"PRESENCE_SPREAD", "all at once",
     "seconds over which each presence round is spread evenly, each unit keeping its place (a "
     "number, fractions allowed, from 0 to below the round interval)"},
    {"PRESENCE_STYLE", "type=\"chat\"",
     "standard: an available presence showing chat (<show>chat</show>) in place of "
     "type=\"chat\", which standard servers refuse"},
    {"TLS_LIBRARY", "gnutls",
     "the TLS library of every session: openssl or gnutls (the floor, TLS 1.2 or later with "
     "2048-bit RSA and DH and no SHA-1 signatures, verification, SNI and the roots of "
     "SSL_CERT_FILE / SSL_CERT_DIR the same with either; failure texts are the library's)"},
    {"SASL_MECHANISMS", "PLAIN",
     "the SASL mechanisms a unit may log in with, comma-separated in order of preference, "
     "from SCRAM-SHA-256, SCRAM-SHA-1, PLAIN and EXTERNAL; the first that the server offers is "
     "used (EXTERNAL only for units with a certificate in the credentials file)"},
    {"RECONNECT_BACKOFF", "off",
     "MIN-MAX in seconds (fractions allowed, 0 < MIN <= MAX <= 86400), e.g. 1-60: a unit whose "
     "session ends or whose attempt fails tries again after a delay drawn uniformly from 0 to "
     "min(MAX, MIN x 2^k), k its consecutive failures"},
    {"SESSION_LIFETIME", "off",
     "mean seconds an established session lives before it closes itself (exponentially "
     "distributed); needs RECONNECT_BACKOFF"},
    {"RUN_DURATION", "off",
     "seconds after which the run ends by itself as at SIGTERM, with exit status 0"},
    {"IO_THREADS", "one per usable CPU, at most 16",
     "threads of the shared I/O pool (1 to 1024); fewer threads cost less CPU per session "
     "against a server that answers slowly, more log in faster against one that uses all "
     "its cores"},
    {"SSL_CERT_FILE", "the system's roots",
     "a PEM file of the certificates that the server's chain is verified against, in place "
     "of the system's trust roots (with SSL_CERT_DIR, both); one that cannot be read or "
     "holds no PEM certificate ends the program at start"},
    {"SSL_CERT_DIR", "the system's roots",
     "a folder of such certificates (OpenSSL: hashed names; GnuTLS: every file, loaded at "
     "start); one that cannot be read, or an empty one without SSL_CERT_FILE, ends the "
     "program at start"},
    {"COMMANDER_CREDENTIALS", "none",
     "a credentials file of commander accounts: each logs in as the units do (not as a unit) "
     "and they send the established units commands in turn, whose delivery, acknowledgement "
     "and loss are measured; with shards, each shard takes its share of the file when it "
     "holds at least one account per shard, else all of them"},
    {"COMMAND_RATE", "1",
     "commands per second from all commanders of this process together (a number, fractions "
     "allowed, 0.001 to 100000); needs COMMANDER_CREDENTIALS"},
    {"COMMAND_TIMEOUT", "30",
     "seconds after which a command not received by its unit, or an answer not received by "
     "its commander, is counted lost (1 to 86400); needs COMMANDER_CREDENTIALS"},
    {"COMMAND_COUNT", "no end",
     "commands sent in all before the commanders stop sending (0: no end); needs "
     "COMMANDER_CREDENTIALS"},
};

// Copied into the usage text as it stands: the wrapping in usageText applies to the table's rows
// only, so the line breaks here are set by hand and a changed sentence has to be broken again. It
// ends with the newline after the settings heading, so that the first row follows directly.
constexpr std::string_view kHead =
    "Usage: fleetload [--help | --version]\n"
    "\n"
    "A load generator for XMPP servers: one XMPP client session per display unit listed in\n"
    "a JSON credentials file (STARTTLS when offered, SASL PLAIN, resource binding), then\n"
    "presence rounds with a 777-byte status, acknowledgements of messages, error replies\n"
    "to IQ requests and a whitespace keepalive, until the program is stopped.\n"
    "\n"
    "Settings (environment variables; an empty value counts as unset):\n";

// Also copied unwrapped. The leading newline makes the blank line after the last row, as each row
// has already ended its own line. The exit statuses and the credentials file's keys are described
// here in prose, so a change to either needs its text changed by hand.
constexpr std::string_view kTail =
    "\n"
    "Credentials file: a JSON array with one object per unit, keys matched\n"
    "case-insensitively, unknown keys ignored:\n"
    "  [{\"username\": \"unit1\", \"password\": \"secret\", \"host\": \"xmpp.example.net\",\n"
    "    \"port\": 5222, \"ping\": 30}]\n"
    "Optional \"certificate\" and \"key\": paths of PEM files of the unit's client\n"
    "certificate and its key, presented in the TLS handshake (for SASL EXTERNAL).\n"
    "The unit's JID is username@host; host is also the XMPP domain and the name the\n"
    "server's certificate must carry (trust roots: the system's, or SSL_CERT_FILE and\n"
    "SSL_CERT_DIR).\n"
    "\n"
    "Outputs: standard output echoes all XMPP traffic (passwords redacted) and the\n"
    "sessions' failures; standard error is the program log, with the statistics lines\n"
    "when STATS_INTERVAL is set.\n"
    "\n"
    "Exit status: 1 when a setting is malformed, the metrics address cannot be served or the\n"
    "credentials file (or the commanders' file) cannot be loaded; 0 when RUN_DURATION ends\n"
    "the run; otherwise the program runs until a signal ends it (SIGINT, SIGTERM, SIGHUP).\n";

// The widest column a table line may fill, counted from the left edge with the name column
// included, not the width of the meaning alone.
constexpr std::size_t kWidth = 88;

// --help and --version write straight to the descriptor: no output queue runs yet.
void writeAll(std::string_view text) {
  int code = 0;
  (void)out::writeDescriptor(1, text, code);
}

}  // namespace

// A view of the table itself, not a copy. The array has static storage, so the span stays valid
// for the whole run, and its order is the order of the rows in the help text.
std::span<const Setting> settingsTable() {
  return kSettings;
}

// Builds the help text in three parts: the fixed head, one wrapped row per entry of the table, and
// the fixed tail. Only the rows depend on the table, so a new setting appears here, with its
// column aligned, without a change to this function.
std::string usageText() {
  std::size_t width = 0;
  // The longest name sets the column for every row, so this pass has to finish before the first
  // row is written. With CREDENTIALS_FILE_LOCATION, 25 characters, the meanings start after 29
  // columns and have 59 left up to kWidth.
  for (const Setting& s : kSettings) width = std::max(width, s.name.size());
  // Two blanks before the name, the name padded to the common width, and two blanks after it. The
  // padding below has to add up to the same number, or continuation lines would not stand under
  // the first.
  const std::size_t indent = 2 + width + 2;
  std::string text(kHead);
  for (const Setting& s : kSettings) {
    text += "  ";
    text += s.name;
    // Never less than two blanks, as width is the maximum of the names' sizes and the subtraction
    // can't wrap below zero. OPENFIRE_PORT, 13 characters, gets 14.
    text.append(width + 2 - s.name.size(), ' ');
    // The meaning and the default, wrapped at kWidth columns under the meaning's start.
    const std::string words =
        std::string(s.meaning) + " [default: " + std::string(s.defaultValue) + "]";
    // The columns already filled on the current output line. It equals indent exactly when no word
    // stands on the line yet, which is how the branches below recognise a line's first word.
    std::size_t column = indent;
    std::size_t at = 0;
    while (at < words.size()) {
      // Words end at single blanks. The default is part of the same text, so a default of several
      // words may be split across lines like the rest.
      std::size_t end = words.find(' ', at);
      if (end == std::string::npos) end = words.size();
      const std::size_t length = end - at;
      // The 1 is the blank that would precede the word. In the OPENFIRE_PORT row the meaning's 55
      // characters reach column 84; `[default:` would make it 84 + 1 + 9 = 94, over 88, so it
      // moves to the next line. A line's first word is never moved: one too long for the space
      // stands there and overruns, where breaking again would only leave a blank line.
      if (column > indent && column + 1 + length > kWidth) {
        text += '\n';
        text.append(indent, ' ');
        column = indent;
      } else if (column > indent) {
        // Written only between two words of one line, so a wrapped line ends without a trailing
        // blank.
        text += ' ';
        ++column;
      }
      text.append(words, at, length);
      column += length;
      // Steps over the blank. After the last word this is one past the size, which is why the loop
      // tests with `<` and not for equality.
      at = end + 1;
    }
    text += '\n';
  }
  text += kTail;
  return text;
}

// The std::string comes first so that `+` joins text; two plain literals can't be added.
std::string versionText() {
  return std::string("fleetload ") + FLEET_VERSION + "\n";
}

// Returns the exit status when an argument was answered, or nullopt when none was and the caller
// should carry on. The first match in order decides: `--version --help` prints the version alone.
// Arguments are compared whole, and one that matches nothing is passed over, so a `--help` behind
// it is still found.
std::optional<int> handleArguments(int argc, const char* const* argv) {
  // Starts at 1, as argv[0] is by convention the program's own name.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      writeAll(usageText());
      return 0;
    }
    if (arg == "--version") {
      writeAll(versionText());
      return 0;
    }
  }
  return std::nullopt;
}

}  // namespace fleet::config
