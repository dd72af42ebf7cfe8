/*
 * Tests the generated asset table and the perfect-hash layout behind it. An exact-path lookup
 * decodes the stored compressed bytes back into the loading page, and iteration hands out those
 * compressed bytes unchanged. A page's CSP hash list is the common hashes followed by that page's
 * own. Several tests build an AssetTable directly from its three parts: an AssetMap, a common hash
 * list and a PageHashMap. This lets them cover truncated streams and hash lists that the shipped
 * table lacks. The expected page is read from the source tree, so every comparison is against that
 * file's current bytes.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "context/asset_table.h"
#include "context/generated_context.h"
#include "embedded_files.h"
#include "perfect_hash_builder.h"

namespace {

using qm::context::AssetTable;

// If the file cannot be opened the string is empty, so the 303-byte size check in the first test
// fails before any comparison can mislead.
std::string loading_page()
{
    // Binary mode keeps line endings byte for byte, so the size and the comparison with the
    // decoded asset hold on every platform.
    std::ifstream file(QM_SOURCE_DIR "/web-shell/index.html", std::ios::binary);
    // The extra parentheses around the first iterator stop the line being parsed as a function
    // declaration.
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Turning bytes into a string makes gtest print readable text when a comparison fails.
std::string as_text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(AssetTable, LoadingPageIsFoundUnderItsExactPathOnly)
{
    const AssetTable table = qm::generated::embedded_asset_table();
    const std::string page = loading_page();
    // ASSERT rather than EXPECT, because every later check in this test compares against this
    // page.
    ASSERT_EQ(page.size(), 303u);

    auto asset = table.get_asset("/index.html");
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(as_text(*asset), page);

    // Lookup matches the key byte for byte. A missing leading slash, any change of case, a shorter
    // suffix, a trailing slash, the empty path and the root all miss.
    for (const char* path : {"index.html", "/INDEX.HTML", "/Index.html", "/index.htm", "/index.html/", "", "/"})
        EXPECT_FALSE(table.get_asset(path).has_value()) << path;
}

TEST(AssetTable, IteratesItsOneCompressedEntry)
{
    const AssetTable table = qm::generated::embedded_asset_table();
    auto items = table.iter_assets();
    // remaining() counts the entries not yet returned: 1 before next(), 0 after it.
    EXPECT_EQ(items.remaining(), 1u);
    auto first = items.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->first, "/index.html");
    // The stored bytes are the compressed form, decoded again on every lookup.
    EXPECT_LT(first->second.size(), 303u);
    EXPECT_EQ(as_text(*qm::context::brotli_decompress(first->second)), loading_page());
    EXPECT_EQ(items.remaining(), 0u);
    EXPECT_FALSE(items.next().has_value());
}

TEST(AssetTable, ShippedTableHasNoContentSecurityHashes)
{
    const AssetTable table = qm::generated::embedded_asset_table();
    // Neither the stored key, a key without its slash nor an unknown key has hashes, because the
    // shipped common list and page map are both empty.
    for (const char* path : {"/index.html", "index.html", "/other"}) {
        auto hashes = table.asset_csp_hashes(path);
        EXPECT_EQ(hashes.remaining(), 0u);
        EXPECT_FALSE(hashes.next().has_value());
    }
    EXPECT_TRUE(table.page_hashes().displacements().empty());
}

// The table is rebuilt over cut-down copies of the stored stream: every cut gives
// nothing, never the first part of the page.
TEST(AssetTable, TruncatedOrDamagedStreamGivesNothing)
{
    const AssetTable shipped = qm::generated::embedded_asset_table();
    // The rebuilt map keeps the shipped hash key and displacements and its single key, so only the
    // stored bytes differ from the shipped table.
    const auto stored = shipped.assets().entries()[0].value;
    const auto displacements = shipped.assets().displacements();

    // Lengths run from 0 to one byte short of the full stream; the full length is left out because
    // it decodes.
    for (size_t length = 0; length < stored.size(); ++length) {
        SCOPED_TRACE(length);
        const qm::context::PerfectHashEntry<qm::context::StoredBytes> entry{"/index.html", stored.first(length)};
        // The two empty arguments give the cut table no common or per-page CSP hashes.
        const AssetTable cut(qm::context::AssetMap(shipped.assets().hash_key(), displacements, {&entry, 1}), {},
                             {});
        EXPECT_FALSE(cut.get_asset("/index.html").has_value());
    }

    // One zero byte after a complete stream makes decoding fail: data past the end of the stream
    // is refused rather than ignored.
    std::vector<uint8_t> with_tail(stored.begin(), stored.end());
    with_tail.push_back(0);
    EXPECT_FALSE(qm::context::brotli_decompress(with_tail).has_value());
    const std::vector<uint8_t> garbage{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_FALSE(qm::context::brotli_decompress(garbage).has_value());
}

TEST(AssetTable, CspHashesOfAPageFollowTheCommonOnes)
{
    using qm::context::CspHash;
    using qm::context::CspHashKind;
    // Static storage keeps these arrays alive for as long as the table, whose page entry holds a
    // span over page.
    static const CspHash common[] = {{CspHashKind::Script, "'sha256-common'"}};
    static const CspHash page[] = {{CspHashKind::Style, "'sha256-page-1'"}, {CspHashKind::Script, "'sha256-page-2'"}};
    const std::vector<std::string> keys{"/index.html"};
    // The layout for the one key serves the page-hash map in full, while the asset map gets only
    // its hash key.
    const auto layout = qm::gen::build_perfect_hash(keys);
    ASSERT_TRUE(layout.ok());
    const qm::context::PerfectHashEntry<std::span<const CspHash>> entry{"/index.html", page};
    const AssetTable table(qm::context::AssetMap(layout->hash_key, {}, {}), common,
                           qm::context::PageHashMap(layout->hash_key, layout->displacements, {&entry, 1}));

    auto hashes = table.asset_csp_hashes("/index.html");
    // 3 = one common hash plus the two page hashes. The common ones come first, then the page's
    // own in array order.
    EXPECT_EQ(hashes.remaining(), 3u);
    EXPECT_EQ(hashes.next()->value, "'sha256-common'");
    EXPECT_EQ(hashes.next()->value, "'sha256-page-1'");
    EXPECT_EQ(hashes.next()->value, "'sha256-page-2'");
    EXPECT_FALSE(hashes.next());

    auto other = table.asset_csp_hashes("/other.html");
    // An unknown page still gets the common list, so one hash remains.
    EXPECT_EQ(other.remaining(), 1u);
    // A map without displacements finds nothing at all.
    EXPECT_FALSE(table.get_asset("/index.html"));
}

// Many keys: each is found with its one probe, in its own slot, and near misses are not.
TEST(PerfectHash, EveryStoredKeyIsFoundWithOneProbe)
{
    std::vector<std::string> keys;
    // Because i differs for each key, i * 7919 differs too, so the 500 keys are distinct.
    for (int i = 0; i < 500; ++i)
        keys.push_back("/assets/file-" + std::to_string(i * 7919) + ".js");
    const auto layout = qm::gen::build_perfect_hash(keys);
    ASSERT_TRUE(layout.ok()) << layout.error_message();
    // For these 500 keys the builder uses 100 displacements, one for every five keys.
    EXPECT_EQ(layout->displacements.size(), 100u);

    std::vector<qm::context::PerfectHashEntry<int>> entries(keys.size());
    for (size_t i = 0; i < keys.size(); ++i)
        entries[layout->slot_of_key[i]] = {keys[i], static_cast<int>(i)};
    const qm::context::PerfectHashMap<int> map(layout->hash_key, layout->displacements, entries);
    for (size_t i = 0; i < keys.size(); ++i) {
        const int* found = map.get(keys[i]);
        ASSERT_NE(found, nullptr) << keys[i];
        EXPECT_EQ(*found, static_cast<int>(i));
        // A near miss either probes another slot or fails the comparison with the stored key, so
        // it gives null.
        EXPECT_EQ(map.get(keys[i] + "x"), nullptr);
    }

    // The same keys give the same table, so builds repeat.
    const auto again = qm::gen::build_perfect_hash(keys);
    // Equal hash keys and slots for equal input make generated tables reproducible from build to
    // build.
    EXPECT_EQ(again->hash_key, layout->hash_key);
    EXPECT_EQ(again->slot_of_key, layout->slot_of_key);

    // Two equal keys cannot be given two slots, so the build fails.
    EXPECT_FALSE(qm::gen::build_perfect_hash({"/a", "/a"}).ok());
    // An empty key list still succeeds, with no displacements.
    EXPECT_TRUE(qm::gen::build_perfect_hash({})->displacements.empty());
}

// The generator's compressed form of the page is what the table decodes.
TEST(AssetTable, GeneratorCompressionRoundTrips)
{
    const std::string page = loading_page();
    // The generator's compressor and the runtime's decompressor must agree for the embedded page
    // to be readable.
    const auto compressed = qm::gen::brotli_compress(std::vector<uint8_t>(page.begin(), page.end()));
    ASSERT_TRUE(compressed.ok());
    EXPECT_EQ(as_text(*qm::context::brotli_decompress(*compressed)), page);

    // A page far bigger than its compressed form makes the output buffer grow.
    std::vector<uint8_t> big(1 << 20, 'a');
    const auto big_compressed = qm::gen::brotli_compress(big);
    // The whole megabyte is compared, so a buffer that stopped growing would show up as a short
    // result.
    EXPECT_EQ(*qm::context::brotli_decompress(*big_compressed), big);
}

} // namespace
