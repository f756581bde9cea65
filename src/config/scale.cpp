// Shard settings and source addresses: parsing, the engines' variables, the start-up checks.
#include "config/scale.h"

#include <cstring>
#include <optional>

#include "common/net.h"
#include "common/text.h"
#include "config/helpers.h"

namespace fleet::config {
namespace {

using net::IpAddress;

// Orders two addresses by value. Bytewise memcmp gives numeric order because the first byte is the
// most significant, as increment's carry from the last byte assumes. Only a's size is used, so
// both must be of one family.
int compare(const IpAddress& a, const IpAddress& b) {
  return std::memcmp(a.bytes.data(), b.bytes.data(), a.size());
}

void increment(IpAddress& a) {
  for (std::size_t i = a.size(); i-- > 0;)
    if (++a.bytes[i] != 0) return;
}

// What may stand around the items of a list.
constexpr std::string_view kBlanks = " \t";

// One shard setting: the explicit variable, else the first engine variable that is set.
struct Source {
  const char* name = nullptr;  // the variable the value came from; null: none set
  std::int64_t value = 0;
};

Result<Source> readFirst(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // An empty variable counts as unset and the next name is tried; a malformed one fails instead
    // of falling through.
    if (!envValue(name)) continue;
    auto value = getEnvInt(name, 0);
    if (!value) return value.error();
    return Source{name, *value};
  }
  return Source{};
}

}  // namespace

Result<ShardSettings> readShardSettings() {
  const auto count = readFirst({"SHARD_COUNT", "SLURM_ARRAY_TASK_COUNT"});
  if (!count) return count.error();
  const auto index = readFirst({"SHARD_INDEX", "SLURM_ARRAY_TASK_ID", "JOB_COMPLETION_INDEX"});
  if (!index) return index.error();
  // Count 0 marks the unsharded case, which a count that was really set can't produce, since
  // values below 1 are refused below.
  if (!count->name && !index->name) return ShardSettings{};
  if (!count->name) return refused("variable `SHARD_COUNT` must be set when `{}` is", index->name);
  if (count->value < 1)
    return refused("variable `{}` must be a whole number from 1 to {}", count->name, INT64_MAX);
  if (!index->name) return refused("variable `SHARD_INDEX` must be set when `{}` is", count->name);
  // The count is at least 1 here, so the upper bound is never negative: a count of 4 admits 0 to
  // 3.
  if (index->value < 0 || index->value >= count->value)
    return refused("variable `{}` must be a whole number from 0 to {}", index->name,
                   count->value - 1);
  return ShardSettings{count->value, index->value};
}

Result<std::vector<std::string>> parseSourceAddresses(std::string_view text) {
  std::vector<std::string> out;
  // One item per pass. A trailing comma leaves an empty remainder, which the next pass refuses as
  // an empty item.
  for (;;) {
    const auto comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma), kBlanks);
    if (item.empty()) return Error("an item is empty");
    const auto dash = item.find('-');
    const std::string firstText(trim(item.substr(0, dash), kBlanks));
    const auto first = net::parseIpAddress(firstText);
    if (!first) return Error("`" + firstText + "` is not an IP address");
    if (dash == std::string_view::npos) {
      // The limit is on the whole list, single addresses and expanded ranges together. Duplicates
      // are kept and count towards it.
      if (out.size() == kMaxSourceAddresses)
        return Error("the list holds more than " + std::to_string(kMaxSourceAddresses) +
                     " addresses");
      out.push_back(net::ipText(*first));
    } else {
      const std::string lastText(trim(item.substr(dash + 1), kBlanks));
      const auto last = net::parseIpAddress(lastText);
      if (!last) return Error("`" + lastText + "` is not an IP address");
      const std::string range = "range `" + std::string(item) + "`";
      // Must come before compare, which reads both addresses at the first one's length.
      if (first->family != last->family) return Error(range + " mixes IPv4 and IPv6");
      if (compare(*first, *last) > 0) return Error(range + " runs backwards");
      // The end is tested after the push and before the increment, so LAST is included, FIRST
      // equal to LAST gives one address, and a range ending at the highest address can't wrap
      // round. The limit inside the loop stops a huge IPv6 range early.
      for (IpAddress a = *first;; increment(a)) {
        if (out.size() == kMaxSourceAddresses)
          return Error("the list holds more than " + std::to_string(kMaxSourceAddresses) +
                       " addresses");
        out.push_back(net::ipText(a));
        if (compare(a, *last) == 0) break;
      }
    }
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

Error checkBindable(const std::string& address) {
  const auto a = net::parseIpAddress(address);
  if (!a) return Error("not an IP address");
  return net::trialBind(*a, 0);
}

Result<std::vector<std::string>> readSourceAddresses() {
  const std::string text = getEnv("SOURCE_ADDRESSES", "");
  // Unset has to be settled here, since parseSourceAddresses refuses an empty text.
  if (text.empty()) return std::vector<std::string>{};
  auto parsed = parseSourceAddresses(text);
  if (!parsed)
    return refused(
        "variable `SOURCE_ADDRESSES` must list IP addresses or ranges FIRST-LAST, separated by "
        "commas: {}",
        parsed.error().text());
  // Stops at the first address that can't be bound, so the fatal line names that one in its
  // canonical form, even when it came from inside a range.
  for (const auto& address : parsed.value())
    if (Error err = checkBindable(address))
      return refused(
          "variable `SOURCE_ADDRESSES` must name addresses of this host: cannot bind {}: {}",
          address, err.text());
  return parsed;
}

}  // namespace fleet::config
