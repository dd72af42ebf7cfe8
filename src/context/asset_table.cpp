/*
 * Looks up embedded assets and their content-security hashes and decompresses stored Brotli data.
 * A lookup hashes the key with SipHash-1-3, picks a displacement pair with one part of the hash
 * and mixes the other two parts with it into the single slot the key can hold; PerfectHashMap then
 * confirms the stored key. The iterators walk spans over constant tables by shrinking them from
 * the front. get_asset fetches the compressed bytes and runs them through brotli_decompress on
 * each call.
 */
#include "context/asset_table.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <brotli/decode.h>

#include "base/siphash.h"

namespace qm::context {

PerfectHashPosition perfect_hash_position(uint64_t hash_key, std::string_view key)
{
    // The 128-bit hash yields three 32-bit values: g is the high half of h1, f1 its low half and
    // f2 the low half of h2.
    const base::SipHash128 hash = base::siphash_128(base::SIPHASH_1_3, {0, hash_key}, base::as_bytes(key));
    return {static_cast<uint32_t>(hash.h1 >> 32), static_cast<uint32_t>(hash.h1),
            static_cast<uint32_t>(hash.h2)};
}

std::optional<size_t> perfect_hash_slot(uint64_t hash_key, std::span<const DisplacementPair> displacements,
                                        size_t entry_count, std::string_view key)
{
    // Also keeps the two modulo operations below from dividing by zero.
    if (displacements.empty() || entry_count == 0)
        return std::nullopt;
    const PerfectHashPosition position = perfect_hash_position(hash_key, key);
    const DisplacementPair& pair = displacements[position.g % displacements.size()];
    // Unsigned 32-bit arithmetic wraps, as the generator assumes.
    const uint32_t mixed = pair.d2 + position.f1 * pair.d1 + position.f2;
    // E.g. with d1 = 2, d2 = 5, f1 = 3, f2 = 1 and 4 entries, mixed is 5 + 6 + 1 = 12 and the slot
    // is 0.
    return mixed % entry_count;
}

std::optional<std::pair<std::string_view, StoredBytes>> AssetIterator::next()
{
    if (m_rest.empty())
        return std::nullopt;
    const auto& entry = m_rest.front();
    m_rest = m_rest.subspan(1);
    return std::pair{entry.key, entry.value};
}

std::optional<CspHash> CspHashIterator::next()
{
    // Common hashes are used up before any page hash is returned.
    if (!m_common.empty()) {
        CspHash hash = m_common.front();
        m_common = m_common.subspan(1);
        return hash;
    }
    if (!m_page.empty()) {
        CspHash hash = m_page.front();
        m_page = m_page.subspan(1);
        return hash;
    }
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> AssetTable::get_asset(std::string_view path) const
{
    const StoredBytes* stored = m_assets.get(path);
    if (!stored)
        return std::nullopt;
    // Decompressed anew on every call: the table keeps only the compressed form.
    return brotli_decompress(*stored);
}

CspHashIterator AssetTable::asset_csp_hashes(std::string_view page_path) const
{
    const std::span<const CspHash>* page = m_page_hashes.get(page_path);
    // A page with no entry of its own still gets the common hashes.
    return CspHashIterator(m_common_hashes, page ? *page : std::span<const CspHash>{});
}

std::optional<std::vector<uint8_t>> brotli_decompress(StoredBytes stored)
{
    struct Release {
        void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
    };
    std::unique_ptr<BrotliDecoderState, Release> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) {
        std::fputs("memory allocation of a Brotli decoder failed\n", stderr);
        std::abort();
    }

    std::vector<uint8_t> output;
    // The compressed size is only a starting capacity; the output grows as chunks arrive.
    output.reserve(stored.size());
    size_t available_in = stored.size();
    const uint8_t* next_in = stored.data();
    uint8_t chunk[4096];
    for (;;) {
        size_t available_out = sizeof chunk;
        uint8_t* next_out = chunk;
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // Appended before the result is inspected, so the bytes written by the final call are
        // kept; next_out marks how far the chunk was filled.
        output.insert(output.end(), chunk, next_out);
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // A finished stream with input left over has stray trailing bytes, and the whole call
            // gives nothing.
            if (available_in != 0)
                return std::nullopt;
            return output;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            // The chunk was full: the loop runs again with an empty chunk and the remaining input.
            continue;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            // All input is given at once: asking for more means the stream was cut short.
            return std::nullopt;
        case BROTLI_DECODER_RESULT_ERROR:
        default:
            return std::nullopt;
        }
    }
}

} // namespace qm::context
