// Settings for fleets beyond one process: shards of the credentials file and the local
// addresses that sessions connect from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace fleet::config {

struct ShardSettings {
  std::int64_t count = 0;  // 0: unsharded
  std::int64_t index = 0;
};

// SHARD_COUNT and SHARD_INDEX, each filled from the cluster engine's own variable when it
// is unset: SLURM_ARRAY_TASK_COUNT for the count, SLURM_ARRAY_TASK_ID or then
// JOB_COMPLETION_INDEX for the index. Neither set: unsharded. Fails with the text of the
// fatal line when a value is malformed, the count is below 1, the index lies outside
// 0..count-1, or only one of the two is known.
Result<ShardSettings> readShardSettings();

// The most addresses that SOURCE_ADDRESSES may expand to.
inline constexpr std::size_t kMaxSourceAddresses = 65536;

// A comma-separated list of IPv4 or IPv6 addresses and ranges FIRST-LAST (both of one
// family, FIRST not above LAST), blanks around items allowed, expanded in order into
// canonical address texts. The error text names the offending item.
Result<std::vector<std::string>> parseSourceAddresses(std::string_view text);

// Binds a throwaway TCP socket to the address (port 0): fails with the system's reason
// when the address is not one of this host's.
Error checkBindable(const std::string& address);

// SOURCE_ADDRESSES, parsed and every address checked once; empty when unset. Fails with the
// text of the fatal line when the list is malformed or an address cannot be bound.
Result<std::vector<std::string>> readSourceAddresses();

}  // namespace fleet::config
