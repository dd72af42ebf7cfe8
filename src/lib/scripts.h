#pragma once
// The texts the shell puts into pages: the browser identity, the click script of
// the main window and the close script of sign-in popups.

#include "base/url.h"
#include "lib/hosts.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qm::shell {

namespace detail {

// Concatenation of constant texts at compile time, so that scripts which embed
// build-time host names are still plain constants.
template <const std::string_view&... Parts>
struct JoinedText {
    static constexpr std::size_t size = (Parts.size() + ... + 0);
    static constexpr std::array<char, size> storage = [] {
        std::array<char, size> out{};
        std::size_t at = 0;
        ((std::copy(Parts.begin(), Parts.end(), out.begin() + at), at += Parts.size()), ...);
        return out;
    }();
    static constexpr std::string_view value{storage.data(), size};
};

// A JavaScript regular-expression literal that matches texts ending with `Suffix`
// taken literally: "/\.whop\.com$/" for ".whop.com".
template <const std::string_view& Suffix>
struct EndsWithRegexLiteral {
    static constexpr bool needs_escape(char c)
    {
        return std::string_view("\\^$.|?*+()[]{}/").find(c) != std::string_view::npos;
    }
    static constexpr std::size_t size = [] {
        std::size_t n = 3;  // "/", "$", "/"
        for (char c : Suffix)
            n += needs_escape(c) ? 2 : 1;
        return n;
    }();
    static constexpr std::array<char, size> storage = [] {
        std::array<char, size> out{};
        std::size_t at = 0;
        out[at++] = '/';
        for (char c : Suffix) {
            if (needs_escape(c))
                out[at++] = '\\';
            out[at++] = c;
        }
        out[at++] = '$';
        out[at++] = '/';
        return out;
    }();
    static constexpr std::string_view value{storage.data(), size};
};

inline constexpr std::string_view PAYMENT_SUFFIX_REGEX = EndsWithRegexLiteral<PAYMENT_HOST_SUFFIX>::value;
inline constexpr std::string_view BACKEND_SUFFIX_REGEX = EndsWithRegexLiteral<BACKEND_HOST_SUFFIX>::value;

// Pieces of the click script around its two slots and the suffix rules.
inline constexpr std::string_view CLICK_HEAD = "(function () {\n  var own = [";
inline constexpr std::string_view OWN_SLOT = "{own}";
inline constexpr std::string_view CLICK_ACTIVATION_HEAD =
    "];\n"
    "  if (window.top !== window || (own.indexOf(location.host) < 0 && !";
inline constexpr std::string_view CLICK_ACTIVATION_TAIL = ".test(location.host))) return;\n  var inside = [";
inline constexpr std::string_view INSIDE_SLOT = "{inside}";
inline constexpr std::string_view CLICK_LISTENER_HEAD =
    "];\n"
    "  document.addEventListener(\"click\", function (event) {\n"
    "    if (event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;\n"
    "    var target = event.target;\n"
    "    var link = target && typeof target.closest === \"function\" ? target.closest(\"a[href]\") : null;\n"
    "    if (!link) return;\n"
    "    var url;\n"
    "    try {\n"
    "      url = new URL(link.getAttribute(\"href\"), location.href);\n"
    "    } catch (error) {\n"
    "      return;\n"
    "    }\n"
    "    var outside = url.protocol === \"mailto:\" ||\n"
    "      (url.protocol === \"https:\" && inside.indexOf(url.host) < 0 &&\n"
    "       !";
inline constexpr std::string_view CLICK_BACKEND_TAIL = ".test(url.host) && !";
inline constexpr std::string_view CLICK_LISTENER_TAIL =
    ".test(url.host));\n"
    "    if (!outside) return;\n"
    "    // Out of the application: the new-window hook hands it to the system.\n"
    "    event.preventDefault();\n"
    "    event.stopPropagation();\n"
    "    window.open(url.href, \"_blank\");\n"
    "  }, true);\n"
    "})();\n";

inline constexpr std::string_view POPUP_CLOSE_HEAD =
    "(function () {\n"
    "  // Only the top page of a popup has an opener; the main window shares\n"
    "  // this script and keeps a normal window.close().\n"
    "  if (window.top !== window || !window.opener) return;\n"
    "  window.close = function () {\n"
    "    window.location.href = \"https://";
inline constexpr std::string_view POPUP_CLOSE_TAIL =
    "/\";\n"
    "  };\n"
    "})();\n";

} // namespace detail

// What every site sees from the main window (with a base URL) and from popups: the
// desktop Safari of the engine's generation, with nothing appended, so that sign-in
// providers treat the shell as the browser it is.
inline constexpr std::string_view USER_AGENT =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 "
    "(KHTML, like Gecko) Version/18.5 Safari/605.1.15";
static_assert(USER_AGENT.size() == 117);

// The main window's click script, with its two slots: the rendered own list and the
// rendered inside list. On a top-level page of the application's own hosts it turns
// a plain primary click on a mailto link, or on an https link that leaves the
// application, into window.open(url, "_blank"), which the new-window hook sends to
// the system browser or mail client.
inline constexpr std::string_view LINK_CLICK_SCRIPT = detail::JoinedText<
    detail::CLICK_HEAD, detail::OWN_SLOT, detail::CLICK_ACTIVATION_HEAD, detail::PAYMENT_SUFFIX_REGEX,
    detail::CLICK_ACTIVATION_TAIL, detail::INSIDE_SLOT, detail::CLICK_LISTENER_HEAD,
    detail::BACKEND_SUFFIX_REGEX, detail::CLICK_BACKEND_TAIL, detail::PAYMENT_SUFFIX_REGEX,
    detail::CLICK_LISTENER_TAIL>::value;
inline constexpr std::string_view LINK_CLICK_OWN_SLOT = detail::OWN_SLOT;
inline constexpr std::string_view LINK_CLICK_INSIDE_SLOT = detail::INSIDE_SLOT;

// Added to every sign-in popup's main frame: a provider page that ends its flow with
// window.close() navigates to the never-resolving close host instead, which the
// popup's navigation hook sees and answers by closing the popup.
inline constexpr std::string_view POPUP_CLOSE_SCRIPT =
    detail::JoinedText<detail::POPUP_CLOSE_HEAD, POPUP_CLOSE_HOST, detail::POPUP_CLOSE_TAIL>::value;
static_assert(POPUP_CLOSE_HOST.size() == 19 && POPUP_CLOSE_SCRIPT.size() == 295);

// Each host as a double-quoted JavaScript string literal, in order: quotes and
// backslashes are escaped, control characters written as escapes.
std::vector<std::string> quote_hosts(const std::vector<std::string>& hosts);

// The click script's lists for a base URL. own: the base host, its siblings, the
// payment hosts. inside: own, the sign-in hosts, the payment hosts again.
std::vector<std::string> link_click_own_hosts(const base::Url& base);
std::vector<std::string> link_click_inside_hosts(const base::Url& base);

// The template with both slots filled with already rendered lists.
std::string fill_link_click_script(std::string_view own_rendered, std::string_view inside_rendered);

// The click script for the main window of this base URL.
std::string link_click_script(const base::Url& base);

} // namespace qm::shell
