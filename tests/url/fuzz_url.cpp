// Fuzz target for the URL parser: any bytes, with and without a base, must
// parse or fail cleanly, and whatever parses must serialize to an href that
// parses back to itself. Built as a libFuzzer program with QM_FUZZ (clang);
// otherwise a plain program runs it over the seed files.

#include "base/form_urlencoded.h"
#include "base/url.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using qm::base::Url;

namespace {

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view detail)
{
    std::fprintf(stderr, "fuzz_url: %s\n  input: %.*s\n  detail: %.*s\n", what, static_cast<int>(input.size()),
                 input.data(), static_cast<int>(detail.size()), detail.data());
    std::abort();
}

void check_reparses(const Url& url, std::string_view input)
{
    auto again = Url::parse(url.href());
    if (!again.ok())
        fail("href does not parse", input, url.href() + " -> " + again.error_message());
    if (again->href() != url.href())
        fail("href is not stable", input, url.href() + " -> " + again->href());
    if (again->host() != url.host() || again->path() != url.path() || again->query() != url.query()
        || again->fragment() != url.fragment() || again->port() != url.port())
        fail("components differ after re-parse", input, url.href());
}

const Url& base_url(int which)
{
    static const Url bases[] = {
        Url::parse("https://user:pass@app.example.com:8443/a/b?q=1#f").value(),
        Url::parse("file:///C:/dir/file.txt").value(),
        Url::parse("sc://host/dir/x").value(),
        Url::parse("mailto:someone@example.com").value(),
    };
    return bases[which];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    for (int which = -1; which < 4; ++which) {
        auto url = Url::parse(input, which < 0 ? nullptr : &base_url(which));
        if (!url.ok())
            continue;
        check_reparses(*url, input);
        // Replacing the query or fragment with arbitrary text keeps href stable.
        Url changed = *url;
        changed.set_query(input);
        check_reparses(changed, input);
        changed.set_fragment(input);
        check_reparses(changed, input);
        changed.set_query(std::nullopt);
        changed.set_fragment(std::nullopt);
        check_reparses(changed, input);
        (void)url->origin();
    }
    // Serialized pairs read back as the same pairs.
    auto pairs = qm::base::form_urlencoded_parse(input);
    auto text = qm::base::form_urlencoded_serialize(pairs);
    if (qm::base::form_urlencoded_parse(text) != pairs)
        fail("form pairs change after a round trip", input, text);
    // An ASCII domain maps to itself.
    auto ascii = qm::base::domain_to_ascii(input);
    if (ascii.ok()) {
        auto again = qm::base::domain_to_ascii(*ascii);
        if (!again.ok() || *again != *ascii)
            fail("domain_to_ascii is not idempotent", input, *ascii);
    }
    return 0;
}

#ifdef QM_FUZZ_SEED_MAIN
#include <filesystem>
#include <fstream>
#include <iterator>

// Runs every file of the seed folder (argv[1]) through the target.
int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: fuzz_url SEED_DIR\n");
        return 2;
    }
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        ++count;
    }
    if (count == 0) {
        std::fprintf(stderr, "fuzz_url: no seeds in %s\n", argv[1]);
        return 1;
    }
    std::printf("fuzz_url: %d passed, 0 failed\n", count);
    return 0;
}
#endif
