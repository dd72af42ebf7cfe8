// The window-state file: what reads as a saved state and what counts as empty, and
// the exact text that is written.

#include "platform/components/window_state.h"

#include <gtest/gtest.h>

using qm::platform::parse_window_state_file;
using qm::platform::serialize_window_state_file;
using qm::platform::WindowStateMap;
using qm::platform::WindowStateRecord;

namespace {

// Object form with all ten members. EXPECTED_MAIN gives the same values in member order: width,
// height, x, y, prev_x, prev_y, then the four flags.
const char* const MAIN_RECORD = R"({"main": {"width": 1440, "height": 900, "x": 10, "y": -20, "prev_x": 3,
    "prev_y": 4, "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})";

const WindowStateRecord EXPECTED_MAIN{1440, 900, 10, -20, 3, 4, false, true, true, false};

TEST(WindowStateFile, ReadsACompleteRecordAndTheArrayForm)
{
    auto map = parse_window_state_file(MAIN_RECORD);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at("main"), EXPECTED_MAIN);

    // The array form holds the ten values in that same order. "other" has a different pattern of
    // flags, so a mix-up of the flag order would show.
    auto array_form = parse_window_state_file(
        R"({"main": [1440, 900, 10, -20, 3, 4, false, true, true, false], "other": [1, 2, 3, 4, 5, 6, true, false, false, true]})");
    ASSERT_EQ(array_form.size(), 2u);
    EXPECT_EQ(array_form.at("main"), EXPECTED_MAIN);
    EXPECT_EQ(array_form.at("other"), (WindowStateRecord{1, 2, 3, 4, 5, 6, true, false, false, true}));
}

// "zoom" is unknown and dropped, while the record around it still reads.
TEST(WindowStateFile, IgnoresMembersOfOtherNames)
{
    auto map = parse_window_state_file(R"({"main": {"width": 1, "height": 2, "x": 3, "y": 4, "prev_x": 5,
        "prev_y": 6, "maximized": true, "visible": true, "decorated": false, "fullscreen": false, "zoom": 3}})");
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at("main").width, 1u);
    EXPECT_FALSE(map.at("main").decorated);
}

// Any flaw anywhere discards the whole file, valid records included.
TEST(WindowStateFile, AnyFlawMakesTheWholeFileEmpty)
{
    // Each flawed case also holds this valid record, so an empty result shows that the valid
    // record is thrown away too.
    const std::string good = R"("good": [1, 2, 3, 4, 5, 6, false, true, true, false])";
    struct Case {
        const char* name;
        std::string text;
    };
    // The bounds follow from the numbers: 4294967296 is 2^32, one past the largest unsigned 32-bit
    // width, and -2147483649 is one below the smallest signed 32-bit x.
    const Case cases[] = {
        {"missing fullscreen",
         "{" + good + R"(, "main": {"width": 1, "height": 2, "x": 3, "y": 4, "prev_x": 5, "prev_y": 6,
            "maximized": false, "visible": true, "decorated": true}})"},
        {"repeated member",
         "{" + good + R"(, "main": {"width": 1, "width": 2, "height": 2, "x": 3, "y": 4, "prev_x": 5, "prev_y": 6,
            "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})"},
        {"repeated label", "{" + good + ", " + good + "}"},
        {"width as a fraction", "{" + good + R"(, "main": [1.5, 2, 3, 4, 5, 6, false, true, true, false]})"},
        {"negative width", "{" + good + R"(, "main": [-1, 2, 3, 4, 5, 6, false, true, true, false]})"},
        {"width above 32 bits", "{" + good + R"(, "main": [4294967296, 2, 3, 4, 5, 6, false, true, true, false]})"},
        {"x below 32 bits", "{" + good + R"(, "main": [1, 2, -2147483649, 4, 5, 6, false, true, true, false]})"},
        {"flag as a number", "{" + good + R"(, "main": [1, 2, 3, 4, 5, 6, 0, true, true, false]})"},
        {"array of nine", "{" + good + R"(, "main": [1, 2, 3, 4, 5, 6, false, true, true]})"},
        {"record not an object", "{" + good + R"(, "main": "big"})"},
        {"trailing text", "{" + good + "} x"},
        {"second document", "{" + good + "}{}"},
        {"not an object", "[" + good.substr(7) + "]"},
        {"not JSON", "{" + good},
        {"empty text", ""},
    };
    for (auto& c : cases)
        EXPECT_TRUE(parse_window_state_file(c.text).empty()) << c.name;
}

// Members are written in record order with two-space indents and no final newline. An empty map is
// the two characters "{}".
TEST(WindowStateFile, WritesTwoSpaceIndentedMembersInFileOrder)
{
    WindowStateMap map{{"main", EXPECTED_MAIN}};
    EXPECT_EQ(serialize_window_state_file(map),
              "{\n"
              "  \"main\": {\n"
              "    \"width\": 1440,\n"
              "    \"height\": 900,\n"
              "    \"x\": 10,\n"
              "    \"y\": -20,\n"
              "    \"prev_x\": 3,\n"
              "    \"prev_y\": 4,\n"
              "    \"maximized\": false,\n"
              "    \"visible\": true,\n"
              "    \"decorated\": true,\n"
              "    \"fullscreen\": false\n"
              "  }\n"
              "}");
    EXPECT_EQ(serialize_window_state_file({}), "{}");
    // Whatever is written must read back as the same map.
    EXPECT_EQ(parse_window_state_file(serialize_window_state_file(map)), map);
}

} // namespace
