/*
 * Checks the JavaScript text the shell injects into pages. quote_hosts renders each host as an
 * escaped, double-quoted literal; link_click_script fills a template with an "own" list (the base
 * host, its siblings, then the payment hosts) and an "inside" list (the own list, then sign-in
 * hosts, then the payment hosts again), read line by line. POPUP_CLOSE_SCRIPT must replace
 * window.close in popups with a navigation to the close sentinel host.
 */
#include "lib/scripts.h"

#include "lib/popup.h"
#include "test_urls.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qm::shell {
namespace {

using test::base_url;
using test::url;

std::vector<std::string> lines_of(std::string_view text)
{
    std::vector<std::string> lines;
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(QuoteHosts, DebugRenderingOfEachHost)
{
    std::vector<std::string> hosts = {"app.quillmoor.com", "a\"b", "back\\slash", "tab\there", "nl\n", "\x01", ""};
    std::vector<std::string> expected = {"\"app.quillmoor.com\"", "\"a\\\"b\"", "\"back\\\\slash\"", "\"tab\\there\"",
                                         "\"nl\\n\"", "\"\\u{1}\"", "\"\""};
    EXPECT_EQ(quote_hosts(hosts), expected);
    EXPECT_TRUE(quote_hosts({}).empty());
}

TEST(LinkClickScript, ListsForABaseWithSiblings)
{
    auto lines = lines_of(link_click_script(*base_url()));
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "(function () {");
    EXPECT_EQ(lines[1], "  var own = [\"app.quillmoor.com\",\"quillmoor.com\",\"www.quillmoor.com\","
                        "\"whop.com\",\"checkout.stripe.com\",\"hooks.stripe.com\"];");
    // The payment hosts appear twice, once from the copied own list and once appended, so the list
    // is not de-duplicated.
    EXPECT_EQ(lines[3], "  var inside = [\"app.quillmoor.com\",\"quillmoor.com\",\"www.quillmoor.com\","
                        "\"whop.com\",\"checkout.stripe.com\",\"hooks.stripe.com\","
                        "\"accounts.google.com\",\"accounts.youtube.com\",\"appleid.apple.com\","
                        "\"whop.com\",\"checkout.stripe.com\",\"hooks.stripe.com\"];");
    EXPECT_EQ(lines.back(), "})();");
}

TEST(LinkClickScript, ListsForABaseWithoutSiblings)
{
    auto lines = lines_of(link_click_script(url("https://crm.example.org:8443/")));
    ASSERT_GE(lines.size(), 4u);
    // The port is not part of the host: a page shown on a non-default port does not
    // activate the script.
    EXPECT_EQ(lines[1], "  var own = [\"crm.example.org\",\"whop.com\",\"checkout.stripe.com\",\"hooks.stripe.com\"];");
    // 10 is the own list of 4 (one host plus 3 payment hosts), then 3 sign-in hosts and 3 payment
    // hosts.
    EXPECT_EQ(link_click_inside_hosts(url("https://crm.example.org/")).size(), 10u);
}

TEST(LinkClickScript, ActivationTestOnItsOwnLine)
{
    auto lines = lines_of(link_click_script(*base_url()));
    ASSERT_GE(lines.size(), 3u);
    const std::string& activation = lines[2];
    // Top-level pages only, on an own host or a marketplace subdomain; nothing else
    // of the script runs otherwise.
    EXPECT_NE(activation.find("window.top !== window"), std::string::npos);
    EXPECT_NE(activation.find("own.indexOf(location.host) < 0"), std::string::npos);
    EXPECT_NE(activation.find("!/\\.whop\\.com$/.test(location.host)"), std::string::npos);
    EXPECT_TRUE(activation.ends_with("return;"));
}

TEST(LinkClickScript, ListenerTestsBothSuffixesAndFillsNoSlotTwice)
{
    std::string script = link_click_script(*base_url());
    EXPECT_NE(script.find("/\\.supabase\\.co$/.test(url.host)"), std::string::npos);
    EXPECT_NE(script.find("/\\.whop\\.com$/.test(url.host)"), std::string::npos);
    EXPECT_NE(script.find("addEventListener(\"click\""), std::string::npos);
    EXPECT_NE(script.find("}, true);"), std::string::npos);  // capture phase
    // After filling, neither slot placeholder remains anywhere in the script.
    EXPECT_EQ(script.find(LINK_CLICK_OWN_SLOT), std::string::npos);
    EXPECT_EQ(script.find(LINK_CLICK_INSIDE_SLOT), std::string::npos);
    // Host texts that look like slots are inserted literally.
    std::string odd = fill_link_click_script("\"{inside}\"", "\"x\"");
    EXPECT_NE(odd.find("var own = [\"{inside}\"];"), std::string::npos);
    EXPECT_NE(odd.find("var inside = [\"x\"];"), std::string::npos);
}

inline constexpr std::string_view ODD_SUFFIX = ".a+b/c(d)";

TEST(LinkClickScript, SuffixRegexEscapesEverySpecialCharacter)
{
    // The literal is built at compile time from the string_view template argument: each '.', '+',
    // '/', '(' and ')' gets a backslash, '$' anchors the end, and slashes wrap the regex.
    EXPECT_EQ(detail::EndsWithRegexLiteral<ODD_SUFFIX>::value, "/\\.a\\+b\\/c\\(d\\)$/");
}

TEST(PopupCloseScript, SendsThePopupToTheCloseSentinel)
{
    // The URL the script navigates to must be the one the popup's navigation hook
    // recognises as the close request.
    std::string_view script = POPUP_CLOSE_SCRIPT;
    // Takes the first double-quoted https literal in the script; its parsed form must be the
    // sentinel host with the root path "/".
    auto begin = script.find("\"https://");
    ASSERT_NE(begin, std::string_view::npos);
    auto end = script.find('"', begin + 1);
    base::Url target = url(script.substr(begin + 1, end - begin - 1));
    EXPECT_EQ(target.host(), POPUP_CLOSE_HOST);
    EXPECT_EQ(target.href(), "https://" + std::string(POPUP_CLOSE_HOST) + "/");
    // Only a top-level page with an opener replaces window.close.
    EXPECT_NE(script.find("window.top !== window || !window.opener"), std::string_view::npos);
    EXPECT_NE(script.find("window.close = function"), std::string_view::npos);
}

} // namespace
} // namespace qm::shell
