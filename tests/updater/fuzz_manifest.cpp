// Fuzz entry: a feed body through the JSON reader and the manifest rules.

#include "platform/updater/manifest.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace qm::platform::updater;
    auto document = parse_feed_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (document.ok()) {
        auto manifest = read_manifest(document.value());
        if (manifest.ok())
            (void)manifest->version.to_string();
    }
    return 0;
}
