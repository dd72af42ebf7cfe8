#pragma once
// Chooses the hash key and displacement pairs of a perfect-hash map so that
// every key lands in a slot of its own and the lookup finds it with one probe.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "context/asset_table.h"

namespace qm::gen {

struct PerfectHashLayout {
    uint64_t hash_key = 0;
    std::vector<context::DisplacementPair> displacements;
    // slot_of_key[i] is the slot of keys[i]; every slot holds exactly one key.
    std::vector<size_t> slot_of_key;
};

// Keys must be distinct. An empty key list gives no displacements at all (a map
// that finds nothing). The result depends only on the keys, so builds repeat.
Result<PerfectHashLayout> build_perfect_hash(const std::vector<std::string>& keys);

} // namespace qm::gen
