#pragma once
// The embedded assets: the frontend folder's files, Brotli-compressed at build
// time and kept in constant data behind a perfect-hash map, with the
// content-security hashes of their pages. Nothing here is ever copied deeply or
// freed: the table only refers to constant data.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::context {

struct DisplacementPair {
    uint32_t d1;
    uint32_t d2;
};

template <typename Value>
struct PerfectHashEntry {
    std::string_view key;
    Value value;
};

// Where a key falls in a perfect-hash map: g picks the displacement pair, f1
// and f2 are combined with it into the slot.
struct PerfectHashPosition {
    uint32_t g;
    uint32_t f1;
    uint32_t f2;
};

// SipHash-1-3/128 of the key's bytes under the key words (0, hash_key).
PerfectHashPosition perfect_hash_position(uint64_t hash_key, std::string_view key);

// The only slot a key can occupy; nothing when the map has no displacements.
std::optional<size_t> perfect_hash_slot(uint64_t hash_key, std::span<const DisplacementPair> displacements,
                                        size_t entry_count, std::string_view key);

// A map generated at build time: one probe finds a stored key.
template <typename Value>
class PerfectHashMap {
public:
    constexpr PerfectHashMap() = default;
    constexpr PerfectHashMap(uint64_t hash_key, std::span<const DisplacementPair> displacements,
                             std::span<const PerfectHashEntry<Value>> entries)
        : m_hash_key(hash_key), m_displacements(displacements), m_entries(entries)
    {
    }

    const Value* get(std::string_view key) const
    {
        auto slot = perfect_hash_slot(m_hash_key, m_displacements, m_entries.size(), key);
        if (!slot || m_entries[*slot].key != key)
            return nullptr;
        return &m_entries[*slot].value;
    }

    uint64_t hash_key() const { return m_hash_key; }
    std::span<const DisplacementPair> displacements() const { return m_displacements; }
    std::span<const PerfectHashEntry<Value>> entries() const { return m_entries; }

private:
    uint64_t m_hash_key = 0;
    std::span<const DisplacementPair> m_displacements;
    std::span<const PerfectHashEntry<Value>> m_entries;
};

enum class CspHashKind { Script, Style };

// A content-security hash record: the hash source of a script or style, e.g.
// "'sha256-...'".
struct CspHash {
    CspHashKind kind;
    std::string_view value;

    bool operator==(const CspHash&) const = default;
};

using StoredBytes = std::span<const uint8_t>;
using AssetMap = PerfectHashMap<StoredBytes>;
using PageHashMap = PerfectHashMap<std::span<const CspHash>>;

// Every entry of the table in table order: the path and the stored (compressed) bytes.
class AssetIterator {
public:
    explicit AssetIterator(std::span<const PerfectHashEntry<StoredBytes>> entries) : m_rest(entries) {}

    std::optional<std::pair<std::string_view, StoredBytes>> next();
    size_t remaining() const { return m_rest.size(); }

private:
    std::span<const PerfectHashEntry<StoredBytes>> m_rest;
};

// The hashes for a page: first the common ones, then the page's own.
class CspHashIterator {
public:
    CspHashIterator(std::span<const CspHash> common, std::span<const CspHash> page)
        : m_common(common), m_page(page)
    {
    }

    std::optional<CspHash> next();
    size_t remaining() const { return m_common.size() + m_page.size(); }

private:
    std::span<const CspHash> m_common;
    std::span<const CspHash> m_page;
};

// How the platform reaches the embedded assets.
class AssetSource {
public:
    virtual ~AssetSource() = default;

    // Called once when the application is set up.
    virtual void setup_assets() const = 0;
    // The content stored under exactly this path, decompressed into a new buffer;
    // nothing when no such asset exists or its stored bytes do not decompress.
    virtual std::optional<std::vector<uint8_t>> get_asset(std::string_view path) const = 0;
    virtual AssetIterator iter_assets() const = 0;
    virtual CspHashIterator asset_csp_hashes(std::string_view page_path) const = 0;
};

class AssetTable final : public AssetSource {
public:
    constexpr AssetTable(AssetMap assets, std::span<const CspHash> common_hashes, PageHashMap page_hashes)
        : m_assets(assets), m_common_hashes(common_hashes), m_page_hashes(page_hashes)
    {
    }

    // The embedded pages need no set-up.
    void setup_assets() const override {}
    std::optional<std::vector<uint8_t>> get_asset(std::string_view path) const override;
    AssetIterator iter_assets() const override { return AssetIterator(m_assets.entries()); }
    CspHashIterator asset_csp_hashes(std::string_view page_path) const override;

    const AssetMap& assets() const { return m_assets; }
    std::span<const CspHash> common_hashes() const { return m_common_hashes; }
    const PageHashMap& page_hashes() const { return m_page_hashes; }

private:
    AssetMap m_assets;
    std::span<const CspHash> m_common_hashes;
    PageHashMap m_page_hashes;
};

// Decodes one whole Brotli stream. A malformed stream, one that stops before its
// last meta-block, or one followed by stray bytes gives nothing, never a part.
std::optional<std::vector<uint8_t>> brotli_decompress(StoredBytes stored);

} // namespace qm::context
