/*
 * Builds a perfect hash over a set of distinct strings: build_perfect_hash draws candidate hash
 * keys from a fixed-seed splitmix64 sequence and returns the first layout that try_hash_key can
 * complete. For one hash key, try_hash_key takes each string's (g, f1, f2) from
 * context::perfect_hash_position, sorts the strings into buckets by g, and searches each bucket
 * for a displacement pair that puts all its strings into free slots. There are exactly as many
 * slots as strings, so a finished layout is a one-to-one map from strings to slots.
 */
#include "perfect_hash_builder.h"

#include <algorithm>
#include <numeric>
#include <set>

namespace qm::gen {
namespace {

// Average keys per displacement pair: fewer pairs, a little more search.
constexpr size_t KEYS_PER_BUCKET = 5;
// Number of hash keys drawn before the build gives up.
constexpr int HASH_KEY_ATTEMPTS = 64;

// A fixed sequence of candidate hash keys, so that the output is reproducible.
uint64_t splitmix64(uint64_t& state)
{
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::optional<PerfectHashLayout> try_hash_key(uint64_t hash_key, const std::vector<std::string>& keys)
{
    const size_t n = keys.size();
    // Rounds up: 12 keys give (12 + 4) / 5 = 3 buckets, and 1 key gives 1.
    const size_t bucket_count = (n + KEYS_PER_BUCKET - 1) / KEYS_PER_BUCKET;

    std::vector<context::PerfectHashPosition> positions;
    positions.reserve(n);
    for (const auto& key : keys)
        positions.push_back(context::perfect_hash_position(hash_key, key));

    std::vector<std::vector<size_t>> buckets(bucket_count);
    for (size_t i = 0; i < n; ++i)
        buckets[positions[i].g % bucket_count].push_back(i);

    // Place the crowded buckets first, while most slots are free.
    std::vector<size_t> order(bucket_count);
    std::iota(order.begin(), order.end(), 0);
    // Stable, so equal-sized buckets keep index order and the search, and with it the layout,
    // repeats from build to build.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return buckets[a].size() > buckets[b].size(); });

    PerfectHashLayout layout;
    layout.hash_key = hash_key;
    // Buckets left empty keep the pair {0, 0}.
    layout.displacements.assign(bucket_count, {0, 0});
    layout.slot_of_key.assign(n, 0);
    std::vector<bool> taken(n, false);
    std::vector<size_t> candidate_slots;

    for (size_t bucket : order) {
        if (buckets[bucket].empty())
            continue;
        bool placed = false;
        // d1 and d2 each run over 0..n-1, so at most n squared pairs are tried for each bucket.
        for (uint32_t d1 = 0; d1 < n && !placed; ++d1) {
            for (uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                candidate_slots.clear();
                bool fits = true;
                for (size_t key : buckets[bucket]) {
                    const auto& p = positions[key];
                    // For example, with n = 7, f1 = 3, f2 = 5, d1 = 1 and d2 = 2 the slot is (2 +
                    // 3 + 5) % 7 = 3.
                    const size_t slot = (d2 + p.f1 * d1 + p.f2) % static_cast<uint32_t>(n);
                    // A pair fails if a slot belongs to an earlier bucket or if two keys of this
                    // bucket land on the same slot.
                    if (taken[slot] || std::find(candidate_slots.begin(), candidate_slots.end(), slot)
                                           != candidate_slots.end()) {
                        fits = false;
                        break;
                    }
                    candidate_slots.push_back(slot);
                }
                if (!fits)
                    continue;
                // Slots are marked only once every key of the bucket fits, so a rejected pair
                // leaves no trace.
                for (size_t i = 0; i < buckets[bucket].size(); ++i) {
                    taken[candidate_slots[i]] = true;
                    layout.slot_of_key[buckets[bucket][i]] = candidate_slots[i];
                }
                layout.displacements[bucket] = {d1, d2};
                placed = true;
            }
        }
        // One bucket that no pair can place rejects the whole hash key, and the caller draws the
        // next.
        if (!placed)
            return std::nullopt;
    }
    return layout;
}

} // namespace

Result<PerfectHashLayout> build_perfect_hash(const std::vector<std::string>& keys)
{
    // Equal strings get equal positions and could never take separate slots, so duplicates are
    // refused at once rather than after every hash key has failed.
    if (std::set<std::string>(keys.begin(), keys.end()).size() != keys.size())
        return Error("perfect hash: the keys are not distinct");
    // A fixed seed makes the sequence of candidate hash keys, and so the chosen layout, the same
    // on every build.
    uint64_t state = 0x51f15e0d1c7a5eedULL;
    if (keys.empty())
        return PerfectHashLayout{splitmix64(state), {}, {}};
    for (int attempt = 0; attempt < HASH_KEY_ATTEMPTS; ++attempt) {
        if (auto layout = try_hash_key(splitmix64(state), keys))
            return std::move(*layout);
    }
    return Error("perfect hash: no hash key places all " + std::to_string(keys.size()) + " keys");
}

} // namespace qm::gen
