// Fuzz target for the window-state file reader: any text reads as a map (possibly
// empty) without crashing, and whatever is read writes back to text that reads as the
// same map. A libFuzzer program with QM_FUZZ (clang); otherwise a plain program that
// runs the same checks over built-in seeds and their truncations, as a test.

#include "platform/components/window_state.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto map = qm::platform::parse_window_state_file(text);
    auto written = qm::platform::serialize_window_state_file(map);
    if (qm::platform::parse_window_state_file(written) != map) {
        std::fprintf(stderr, "window state changes after a round trip:\n%s\n", written.c_str());
        std::abort();
    }
    return 0;
}

#ifndef QM_FUZZ_LIBFUZZER
int main()
{
    const char* seeds[] = {
        R"({"main":{"width":1440,"height":900,"x":10,"y":-20,"prev_x":3,"prev_y":4,"maximized":false,"visible":true,"decorated":true,"fullscreen":false}})",
        R"({"main":[1,2,3,4,5,6,true,false,true,false],"b":[4294967295,0,-2147483648,2147483647,0,0,false,false,false,false]})",
        R"({"main":{"width":1,"width":2}})",
        R"({"a":{"width":1e3,"height":-0,"x":1.0,"y":null,"prev_x":"1","prev_y":[],"maximized":{},"visible":1,"decorated":true,"fullscreen":false}})",
        "{}", "[]", "", "{\"", "{\"\\ud800\":[]}",
    };
    int count = 0;
    for (const char* seed : seeds) {
        std::string text = seed;
        for (size_t cut = 0; cut <= text.size(); ++cut, ++count)
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(text.data()), cut);
    }
    std::printf("fuzz_window_state: %d passed, 0 failed\n", count);
    return 0;
}
#endif
