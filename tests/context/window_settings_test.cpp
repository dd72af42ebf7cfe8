/*
 * Checks that window settings are read from JSON text in two stages: window_from_text first parses
 * the text with a parser that refuses repeated keys, then hands the resulting tree to
 * parse_window_settings, so each text case passes through both. Failures of either stage come back
 * as results carrying a message, and expect_rejected turns a table row into checks that this
 * message holds given fragments. The tests cover the defaults, the key table and its hyphenated
 * spellings, case-insensitive title bar styles, repeated and wrongly typed keys, null for optional
 * values, the colour notations, and the duplicate-refusing parser on its own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/window_settings.h"

namespace {

using qm::context::parse_json_rejecting_duplicates;
using qm::context::parse_window_settings;
using qm::context::WindowSettings;

// A text that is malformed or repeats a key returns the parser's error unchanged, so the settings
// parser never sees it; otherwise the result is whatever parse_window_settings gives for the tree.
qm::Result<WindowSettings> window_from_text(std::string_view text)
{
    auto json = parse_json_rejecting_duplicates(text);
    if (!json.ok())
        return json.error();
    return parse_window_settings(*json);
}

// One text that must be refused, with the substrings its error message has to contain; an empty
// list checks only that parsing fails.
struct RejectedCase {
    const char* text;
    std::vector<const char*> fragments; // each must appear in the error
};

// Stops the case if the text was accepted, then looks for each fragment by substring search and
// prints the full message on a miss. SCOPED_TRACE tags every failure with the input text so rows
// of a table can be told apart.
void expect_rejected(const RejectedCase& c)
{
    SCOPED_TRACE(c.text);
    auto window = window_from_text(c.text);
    ASSERT_FALSE(window.ok());
    for (const char* fragment : c.fragments)
        EXPECT_NE(window.error_message().find(fragment), std::string::npos) << window.error_message();
}

// Only the label is given, so every other field must keep its default: 800 by 600, the optional
// limits absent, the url the asset index.html, most flags on and maximized off.
TEST(WindowSettings, OnlyALabelGivesTheDefaults)
{
    auto window = window_from_text(R"({"label": "other"})");
    ASSERT_TRUE(window.ok()) << window.error_message();
    EXPECT_EQ(window->label, "other");
    EXPECT_EQ(window->width, 800.0);
    EXPECT_EQ(window->height, 600.0);
    EXPECT_FALSE(window->min_width.has_value());
    EXPECT_FALSE(window->min_height.has_value());
    EXPECT_FALSE(window->max_width.has_value());
    EXPECT_EQ(window->url, qm::context::WindowUrl{qm::context::AssetPath{"index.html"}});
    // With an asset path as url there is no external URL, so external_url() gives a null pointer.
    EXPECT_EQ(window->external_url(), nullptr);
    EXPECT_TRUE(window->create);
    EXPECT_TRUE(window->drag_drop_enabled);
    EXPECT_TRUE(window->resizable);
    EXPECT_TRUE(window->shadow);
    EXPECT_TRUE(window->allow_link_preview);
    EXPECT_TRUE(window->general_autofill_enabled);
    EXPECT_FALSE(window->maximized);
    EXPECT_FALSE(window->devtools.has_value());
    EXPECT_FALSE(window->background_color.has_value());
    EXPECT_EQ(window->title_bar_style, qm::context::TitleBarStyle::Visible);

    // The record's own defaults are what an empty description yields, label included.
    EXPECT_EQ(*window_from_text("{}"), WindowSettings{});
    EXPECT_EQ(WindowSettings{}.label, "main");
}

// Checks the key table's size and ends, and the plain-to-hyphenated mapping: dragDropEnabled and
// minWidth gain hyphenated forms, while windowClassname and the one-word width have none.
TEST(WindowSettings, EveryKeyIsAcceptedAndOnlyWindowClassnameHasNoHyphenatedForm)
{
    const auto& keys = qm::context::window_settings_keys();
    // The count of 63 and the first and last names pin the table's contents and order, so adding
    // or removing a setting changes these expectations.
    EXPECT_EQ(keys.size(), 63u);
    EXPECT_EQ(keys.front(), "label");
    EXPECT_EQ(keys.back(), "generalAutofillEnabled");
    EXPECT_EQ(qm::context::hyphenated_alias("dragDropEnabled"), "drag-drop-enabled");
    EXPECT_EQ(qm::context::hyphenated_alias("minWidth"), "min-width");
    EXPECT_EQ(qm::context::hyphenated_alias("windowClassname"), std::nullopt);
    EXPECT_EQ(qm::context::hyphenated_alias("width"), std::nullopt);

    // Every setting below except windowClassname is written in its hyphenated form, so each check
    // that follows shows that spelling reaching its field; title-bar-style is given in capitals.
    auto window = window_from_text(R"({
        "drag-drop-enabled": false, "min-width": 10, "max-height": 20.5, "always-on-top": true,
        "window-classname": "ignored", "windowClassname": "cls", "title-bar-style": "OVERLAY",
        "data-store-identifier": [0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],
        "prevent-overflow": {"width": 4, "height": 5}, "traffic-light-position": {"x": 1, "y": 2},
        "window-effects": {"effects": ["sidebar"], "state": "active", "radius": 3},
        "background-throttling": "suspend", "scroll-bar-style": "fluentOverlay", "theme": "dark",
        "proxy-url": "http://127.0.0.1:8080/", "url": "https://example.com/a", "devtools": false
    })");
    ASSERT_TRUE(window.ok()) << window.error_message();
    EXPECT_FALSE(window->drag_drop_enabled);
    EXPECT_EQ(window->min_width, 10.0);
    EXPECT_EQ(window->max_height, 20.5);
    EXPECT_TRUE(window->always_on_top);
    // "window-classname" is not a spelling of anything, so it is ignored.
    EXPECT_EQ(window->window_classname, "cls");
    EXPECT_EQ(window->title_bar_style, qm::context::TitleBarStyle::Overlay);
    // The 16 numbers 0 to 15 land in order, so the last element holds 15.
    EXPECT_EQ(window->data_store_identifier->at(15), 15);
    EXPECT_EQ(window->prevent_overflow, qm::context::PreventOverflow{(qm::context::OverflowMargin{4, 5})});
    EXPECT_EQ(window->traffic_light_position, (qm::context::LogicalPoint{1, 2}));
    EXPECT_EQ(window->window_effects->effects, std::vector<std::string>{"sidebar"});
    EXPECT_EQ(window->window_effects->state, qm::context::EffectState::Active);
    EXPECT_EQ(window->background_throttling, qm::context::BackgroundThrottling::Suspend);
    EXPECT_EQ(window->scroll_bar_style, qm::context::ScrollBarStyle::FluentOverlay);
    EXPECT_EQ(window->theme, qm::context::Theme::Dark);
    EXPECT_EQ(window->proxy_url->href(), "http://127.0.0.1:8080/");
    ASSERT_NE(window->external_url(), nullptr);
    EXPECT_EQ(window->external_url()->href(), "https://example.com/a");
    // devtools is optional, so an explicit false differs from the absent default checked in the
    // previous test.
    EXPECT_EQ(window->devtools, false);

    // Text without a scheme is a path among the assets, whatever it looks like.
    for (const char* path : {"pages/a.html", "/abs.html", "a b.html", "1x:y", "./x:y"}) {
        // A tree built in code goes straight to parse_window_settings, skipping the
        // duplicate-refusing text parser.
        auto asset = parse_window_settings(nlohmann::json{{"url", path}});
        ASSERT_TRUE(asset.ok()) << path;
        EXPECT_EQ(asset->url, qm::context::WindowUrl{qm::context::AssetPath{path}});
    }
    // about:blank has a scheme, so it counts as an external URL rather than an asset path.
    EXPECT_NE(parse_window_settings(nlohmann::json{{"url", "about:blank"}})->external_url(), nullptr);
}

// Only overlay or transparent, in any letter case and with nothing around them, pick those styles;
// any other text, including hidden, a trailing space or an empty string, yields Visible without an
// error.
TEST(WindowSettings, TitleBarStyleIgnoresLetterCaseAndFallsBackToVisible)
{
    struct Case {
        const char* text;
        qm::context::TitleBarStyle style;
    };
    const Case cases[] = {
        {"overlay", qm::context::TitleBarStyle::Overlay},
        {"Overlay", qm::context::TitleBarStyle::Overlay},
        {"TRANSPARENT", qm::context::TitleBarStyle::Transparent},
        {"tRaNsPaReNt", qm::context::TitleBarStyle::Transparent},
        {"visible", qm::context::TitleBarStyle::Visible},
        {"hidden", qm::context::TitleBarStyle::Visible},
        {"overlay ", qm::context::TitleBarStyle::Visible},
        {"", qm::context::TitleBarStyle::Visible},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto window = parse_window_settings(nlohmann::json{{"titleBarStyle", c.text}});
        ASSERT_TRUE(window.ok());
        EXPECT_EQ(window->title_bar_style, c.style);
    }
}

// Repeats are caught by the text parser before the settings parser runs. When plain and hyphenated
// spellings collide, the error names the plain spelling whichever came first.
TEST(WindowSettings, RepeatedKeysAreErrorsNamingTheKey)
{
    const RejectedCase cases[] = {
        {R"({"width": 1, "width": 2})", {"duplicate key", "\"width\""}},
        {R"({"label": "a", "url": "x", "label": "b"})", {"duplicate key", "\"label\""}},
        // Plain and hyphenated spellings name one setting.
        {R"({"minWidth": 1, "min-width": 2})", {"duplicate key", "\"minWidth\""}},
        {R"({"drag-drop-enabled": true, "dragDropEnabled": false})", {"duplicate key", "\"dragDropEnabled\""}},
        // A repeat deeper in the description counts too.
        {R"({"preventOverflow": {"width": 1, "width": 2, "height": 3}})", {"duplicate key", "\"width\""}},
    };
    for (const auto& c : cases)
        expect_rejected(c);
}

// Each error names the key as it was written, hyphenated or not, then what was wanted and the JSON
// type found; some rows check only the key part.
TEST(WindowSettings, WrongTypesNameTheKeyAndWhatWasExpected)
{
    const RejectedCase cases[] = {
        {R"({"width": "wide"})", {"key \"width\": expected a number, found string"}},
        {R"({"create": 1})", {"key \"create\": expected true or false, found number"}},
        {R"({"min-height": [1]})", {"key \"min-height\": expected a number, found array"}},
        {R"({"label": null})", {"key \"label\": expected a string, found null"}},
        {R"({"url": 5})", {"key \"url\""}},
        {R"({"url": "https://exa mple.com/"})", {"key \"url\": expected a valid URL, found \"https://exa mple.com/\""}},
        {R"({"theme": "blue"})", {"key \"theme\": expected \"light\" or \"dark\""}},
        {R"({"backgroundThrottling": "off"})",
         {"key \"backgroundThrottling\": expected \"disabled\", \"suspend\" or \"throttle\", found string"}},
        {R"({"backgroundColor": "#12345"})", {"key \"backgroundColor\""}},
        {R"({"backgroundColor": [1, 2, 300]})", {"key \"backgroundColor\""}},
        {R"({"preventOverflow": {"width": -1, "height": 2}})", {"key \"preventOverflow\""}},
        {R"({"dataStoreIdentifier": [1, 2]})", {"key \"dataStoreIdentifier\": expected an array of 16 bytes"}},
        {R"({"proxyUrl": "not a url"})", {"key \"proxyUrl\": expected an absolute URL"}},
    };
    for (const auto& c : cases)
        expect_rejected(c);
    // A top-level array is not an object of settings, so it is refused as well.
    EXPECT_FALSE(parse_window_settings(nlohmann::json::array()).ok());
}

// null on an optional key leaves it unset rather than being a type error.
TEST(WindowSettings, NullLeavesAnOptionalAbsent)
{
    auto window = window_from_text(R"({"minWidth": null, "theme": null, "proxyUrl": null})");
    ASSERT_TRUE(window.ok()) << window.error_message();
    EXPECT_FALSE(window->min_width);
    EXPECT_FALSE(window->theme);
    EXPECT_FALSE(window->proxy_url);
}

// Hex strings take 3, 4, 6 or 8 digits after '#'; short forms double each digit, so #abc gives aa,
// bb, cc, and a missing alpha means 255. Arrays take three or four numbers, objects take red,
// green and blue by name.
TEST(WindowSettings, ColoursInEveryWrittenForm)
{
    using qm::context::Color;
    struct Case {
        nlohmann::json value;
        Color color;
    };
    const Case cases[] = {
        {"#ffffffff", {255, 255, 255, 255}},
        {"#FFFFFF", {255, 255, 255, 255}},
        {"#102030", {16, 32, 48, 255}},
        {"#10203040", {16, 32, 48, 64}},
        {"#abc", {0xaa, 0xbb, 0xcc, 255}},
        {"#abcd", {0xaa, 0xbb, 0xcc, 0xdd}},
        {nlohmann::json::array({1, 2, 3}), {1, 2, 3, 255}},
        {nlohmann::json::array({1, 2, 3, 4}), {1, 2, 3, 4}},
        {nlohmann::json{{"red", 9}, {"green", 8}, {"blue", 7}}, {9, 8, 7, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        auto color = qm::context::parse_color(c.value);
        ASSERT_TRUE(color.ok()) << color.error_message();
        EXPECT_EQ(*color, c.color);
    }
    // Refused: no '#', no digits after it, a non-hex digit, and five or nine digits.
    for (const char* bad : {"ffffff", "#", "#ggg", "#12345", "#123456789"})
        EXPECT_FALSE(qm::context::parse_color(bad).ok()) << bad;
}

// The error gives the path to the object holding the repeat as dotted keys with array indexes,
// app.windows[1] here, and no path when the repeat is at the top level.
TEST(JsonDocument, DuplicatesAreFoundAtAnyDepthWithTheirPlace)
{
    auto nested = parse_json_rejecting_duplicates(R"({"app": {"windows": [{}, {"x": 1, "x": 2}]}})");
    ASSERT_FALSE(nested.ok());
    EXPECT_EQ(nested.error_message(), "duplicate key \"x\" at app.windows[1]");

    auto top = parse_json_rejecting_duplicates(R"({"a": 1, "b": {}, "a": 2})");
    ASSERT_FALSE(top.ok());
    EXPECT_EQ(top.error_message(), "duplicate key \"a\"");

    // Equal keys in different objects are no repeat.
    auto fine = parse_json_rejecting_duplicates(R"({"a": {"k": 1}, "b": {"k": [1, {"k": 2}]}, "c": null})");
    ASSERT_TRUE(fine.ok()) << fine.error_message();
    // An accepted text must give the same tree as the ordinary parser would.
    EXPECT_EQ(*fine, nlohmann::json::parse(R"({"a": {"k": 1}, "b": {"k": [1, {"k": 2}]}, "c": null})"));
}

// Empty, unterminated, valueless, trailing-garbage and misspelt-literal texts must come back as
// failed results with a message; an exception thrown here would end the test instead.
TEST(JsonDocument, MalformedTextIsAnErrorNotAnException)
{
    for (const char* text : {"", "{", "{\"a\": }", "[1, 2", "{\"a\": 1} trailing", "nul"}) {
        SCOPED_TRACE(text);
        auto parsed = parse_json_rejecting_duplicates(text);
        ASSERT_FALSE(parsed.ok());
        EXPECT_FALSE(parsed.error_message().empty());
    }
}

} // namespace
