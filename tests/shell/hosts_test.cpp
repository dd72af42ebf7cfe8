/*
 * Checks the host rules that decide where the shell's pages may go. With a base URL, is_in_app
 * accepts https pages on the base host at any port, its sibling hosts, the listed sign-in hosts,
 * backend project subdomains and payment hosts, plus about:, blob: and data: documents;
 * is_navigation_allowed additionally lets any other https page through. Without a base URL only
 * local pages, assets and origin-less documents pass either test. Siblings exist only for a base
 * host of the form "app." followed by at least two labels, and the helper predicates match hosts
 * exactly, by bytes.
 */
#include "lib/hosts.h"

#include "test_urls.h"

#include <gtest/gtest.h>

namespace qm::shell {
namespace {

using test::base_url;
using test::url;

// in_app is the expected is_in_app result and navigation_allowed the expected
// is_navigation_allowed result for the same URL and base.
struct InAppCase {
    const char* name;
    const char* url;
    // An empty optional means the shell runs with no base URL at all.
    std::optional<std::string_view> base;
    bool in_app;
    bool navigation_allowed;
};

const std::optional<std::string_view> NO_BASE = std::nullopt;
const std::optional<std::string_view> APP_BASE = test::BASE;

// The upper-case host counts as the base host while the trailing-dot one does not, so matching is
// on the parsed host with no final dot stripped. With a base, every https row is navigable even
// when not in the app; http, mailto, tel and the local schemes are neither.
const InAppCase IN_APP_CASES[] = {
    // The base host itself, with any path and port.
    {"base host", "https://app.quillmoor.com/contacts?id=1#x", APP_BASE, true, true},
    {"base host with explicit port", "https://app.quillmoor.com:8443/", APP_BASE, true, true},
    {"base host written in upper case", "https://APP.Quillmoor.COM/", APP_BASE, true, true},
    {"base host with trailing dot", "https://app.quillmoor.com./", APP_BASE, false, true},
    // Siblings of "app." + R.
    {"bare sibling", "https://quillmoor.com/launch", APP_BASE, true, true},
    {"www sibling", "https://www.quillmoor.com/", APP_BASE, true, true},
    {"other subdomain of the sibling", "https://blog.quillmoor.com/", APP_BASE, false, true},
    {"app prefix twice", "https://app.app.quillmoor.com/", APP_BASE, false, true},
    // Sign-in providers and their helpers.
    {"google accounts", "https://accounts.google.com/o/oauth2", APP_BASE, true, true},
    {"youtube accounts", "https://accounts.youtube.com/", APP_BASE, true, true},
    {"apple id", "https://appleid.apple.com/auth", APP_BASE, true, true},
    {"google web host is popup-only", "https://www.google.com/", APP_BASE, false, true},
    {"google static host is popup-only", "https://ssl.gstatic.com/x.js", APP_BASE, false, true},
    {"second google static host is popup-only", "https://www.gstatic.com/x.js", APP_BASE, false, true},
    // Backend projects.
    {"backend project", "https://abcdef.supabase.co/auth/v1", APP_BASE, true, true},
    {"backend bare domain", "https://supabase.co/", APP_BASE, false, true},
    {"backend lookalike", "https://evilsupabase.co/", APP_BASE, false, true},
    // Payment and marketplace.
    {"marketplace bare domain", "https://whop.com/checkout", APP_BASE, true, true},
    {"marketplace subdomain", "https://api.whop.com/", APP_BASE, true, true},
    {"stripe checkout", "https://checkout.stripe.com/pay", APP_BASE, true, true},
    {"stripe hooks", "https://hooks.stripe.com/", APP_BASE, true, true},
    {"other stripe host", "https://dashboard.stripe.com/", APP_BASE, false, true},
    {"marketplace name inside another host", "https://whop.com.example.net/", APP_BASE, false, true},
    {"marketplace name without the dot", "https://notwhop.com/", APP_BASE, false, true},
    // Outside.
    {"outside https", "https://example.com/", APP_BASE, false, true},
    // Other schemes with a base URL.
    {"http on the base host", "http://app.quillmoor.com/", APP_BASE, false, false},
    {"mailto", "mailto:team@quillmoor.com", APP_BASE, false, false},
    {"tel", "tel:+15550100", APP_BASE, false, false},
    {"about blank", "about:blank", APP_BASE, true, true},
    {"about with fragment", "about:blank#x", APP_BASE, true, true},
    {"blob", "blob:https://app.quillmoor.com/0b5c", APP_BASE, true, true},
    {"data", "data:text/plain,hello", APP_BASE, true, true},
    {"local page with a base", "qmshell://localhost/index.html", APP_BASE, false, false},
    {"asset with a base", "asset://localhost/file.png", APP_BASE, false, false},
    // Without a base URL: local pages and documents without an origin only.
    {"no base: local page", "qmshell://localhost/index.html", NO_BASE, true, true},
    {"no base: asset", "asset://localhost/file.png", NO_BASE, true, true},
    {"no base: about blank", "about:blank", NO_BASE, true, true},
    {"no base: blob", "blob:qmshell://localhost/0b5c", NO_BASE, true, true},
    {"no base: data", "data:text/html,<p>", NO_BASE, true, true},
    {"no base: the usual base host", "https://app.quillmoor.com/", NO_BASE, false, false},
    {"no base: sign-in host", "https://accounts.google.com/", NO_BASE, false, false},
    {"no base: payment host", "https://whop.com/", NO_BASE, false, false},
    {"no base: mailto", "mailto:a@b.c", NO_BASE, false, false},
};

TEST(InApp, TableOfUrls)
{
    for (const InAppCase& c : IN_APP_CASES) {
        SCOPED_TRACE(c.name);
        // The row's optional base text goes to base_url, so NO_BASE rows run with no base.
        BaseUrl base = base_url(c.base);
        base::Url u = url(c.url);
        EXPECT_EQ(is_in_app(u, base), c.in_app);
        EXPECT_EQ(is_navigation_allowed(u, base), c.navigation_allowed);
    }
}

TEST(InApp, BaseWithoutSiblingsKeepsOnlyItsOwnHost)
{
    struct Case {
        const char* base;
        const char* url;
        bool in_app;
    };
    // Without siblings, only the base host itself is in the app; for the IP base the port does not
    // count, while a different address is outside.
    const Case cases[] = {
        // "app." followed by a single label has no siblings.
        {"https://app.localhost/", "https://app.localhost/", true},
        {"https://app.localhost/", "https://localhost/", false},
        {"https://app.localhost/", "https://www.localhost/", false},
        // A base host without the "app." prefix has none either.
        {"https://crm.quillmoor.com/", "https://quillmoor.com/", false},
        {"https://crm.quillmoor.com/", "https://www.quillmoor.com/", false},
        {"https://crm.quillmoor.com/", "https://crm.quillmoor.com/", true},
        // An IP address base: only itself.
        {"https://127.0.0.1:8443/", "https://127.0.0.1/", true},
        {"https://127.0.0.1:8443/", "https://127.0.0.2/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " / " + c.url);
        EXPECT_EQ(is_in_app(url(c.url), base_url(c.base)), c.in_app);
    }
}

TEST(SiblingHosts, ByBaseHost)
{
    struct Case {
        std::optional<std::string_view> base;
        std::vector<std::string> siblings;
    };
    const Case cases[] = {
        {"https://app.quillmoor.com/", {"quillmoor.com", "www.quillmoor.com"}},
        {"https://app.eu.quillmoor.com/", {"eu.quillmoor.com", "www.eu.quillmoor.com"}},
        {"https://app.localhost/", {}},
        {"https://quillmoor.com/", {}},
        {"https://apps.quillmoor.com/", {}},
        {"https://xapp.quillmoor.com/", {}},
        {"https://app/", {}},
        {std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base.value_or("(no base)"));
        BaseUrl base = base_url(c.base);
        EXPECT_EQ(app_sibling_hosts(base), c.siblings);
        // Each listed sibling must also pass is_app_sibling_host, so the list and the predicate
        // stay in agreement.
        for (const std::string& sibling : c.siblings)
            EXPECT_TRUE(is_app_sibling_host(base, sibling));
    }
    EXPECT_FALSE(is_app_sibling_host(std::nullopt, "quillmoor.com"));
    // The base host is not a sibling of itself.
    EXPECT_FALSE(is_app_sibling_host(base_url(), "app.quillmoor.com"));
}

TEST(HostRules, SuffixLengths)
{
    // The suffix alone: long enough for a payment host, one short of a backend host.
    EXPECT_TRUE(is_payment_host(PAYMENT_HOST_SUFFIX));
    // The dotted backend suffix alone is not a backend host; one more character in front makes it
    // one, so a project label of at least one character is required.
    EXPECT_FALSE(is_backend_host(BACKEND_HOST_SUFFIX));
    EXPECT_FALSE(is_backend_host(BACKEND_HOST_SUFFIX.substr(1)));
    EXPECT_TRUE(is_backend_host("x" + std::string(BACKEND_HOST_SUFFIX)));
    // Seven characters cut from inside the payment suffix fail, so a shorter partial match is not
    // accepted.
    EXPECT_FALSE(is_payment_host(PAYMENT_HOST_SUFFIX.substr(1, 7)));
    EXPECT_TRUE(is_payment_host(PAYMENT_HOSTS[0]));
    for (std::string_view host : PAYMENT_HOSTS)
        EXPECT_TRUE(is_payment_host(host)) << host;
    EXPECT_FALSE(is_payment_host("WHOP.COM"));  // bytes, not case-folded
}

TEST(HostRules, HostInListIsExact)
{
    // Membership is exact: a trailing dot or an extra subdomain fails, and the sign-in host is not
    // in the popup-extra list.
    EXPECT_TRUE(host_in_list("accounts.google.com", AUTH_POPUP_HOSTS));
    EXPECT_FALSE(host_in_list("accounts.google.com.", AUTH_POPUP_HOSTS));
    EXPECT_FALSE(host_in_list("x.accounts.google.com", AUTH_POPUP_HOSTS));
    EXPECT_FALSE(host_in_list("accounts.google.com", POPUP_EXTRA_HOSTS));
    EXPECT_TRUE(host_in_list("ssl.gstatic.com", POPUP_EXTRA_HOSTS));
}

// The scheme must be https and the host equal to the base host; the port is ignored and no base
// always gives false.
TEST(HostRules, SameHttpsHost)
{
    BaseUrl base = base_url();
    EXPECT_TRUE(is_same_https_host(url("https://app.quillmoor.com/x?y#z"), base));
    EXPECT_TRUE(is_same_https_host(url("https://app.quillmoor.com:444/"), base));
    EXPECT_FALSE(is_same_https_host(url("http://app.quillmoor.com/"), base));
    EXPECT_FALSE(is_same_https_host(url("wss://app.quillmoor.com/"), base));
    EXPECT_FALSE(is_same_https_host(url("https://quillmoor.com/"), base));
    EXPECT_FALSE(is_same_https_host(url("https://app.quillmoor.com/"), std::nullopt));
}

// Only https and mailto count as external here; http, tel and about do not.
TEST(HostRules, ExternalSchemes)
{
    EXPECT_TRUE(is_external_scheme(url("https://example.com/")));
    EXPECT_TRUE(is_external_scheme(url("mailto:a@example.com")));
    EXPECT_FALSE(is_external_scheme(url("http://example.com/")));
    EXPECT_FALSE(is_external_scheme(url("tel:+1555")));
    EXPECT_FALSE(is_external_scheme(url("about:blank")));
}

} // namespace
} // namespace qm::shell
