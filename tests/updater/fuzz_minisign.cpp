// Fuzz entry: the signature verifier. The input is split at its first two NUL
// bytes into signature text, key text and archive bytes.

#include "base/minisign.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t first = input.find('\0');
    size_t second = first == std::string_view::npos ? first : input.find('\0', first + 1);
    std::string_view signature = input.substr(0, first);
    std::string_view key = first == std::string_view::npos ? std::string_view() : input.substr(first + 1, second - first - 1);
    std::string_view archive = second == std::string_view::npos ? std::string_view() : input.substr(second + 1);
    (void)qm::base::verify_minisign({ reinterpret_cast<const uint8_t*>(archive.data()), archive.size() }, signature,
        key, "1.5.0", qm::base::RequireSignedVersion::Yes);
    return 0;
}
