#pragma once
// The host tables and the link-policy predicates over them. Everything here is a
// pure function of its arguments and of constant tables: the main window's hooks,
// the sign-in popups, the click script and the first-run logic all ask the same
// questions and must get the same answers.
//
// Comparisons are exact byte comparisons on what the URL parser gives: for https
// URLs it has already lower-cased domains and brought them to ASCII, so there is no
// case folding, trailing-dot trimming or wildcard here. Ports never take part.

#include "base/url.h"
#include "shell_hosts.h"  // generated from the configuration document

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::shell {

// The main window's configured https address, or absent (see setup.h).
using BaseUrl = std::optional<base::Url>;

using HostTable = std::array<std::string_view, 3>;

// The hosts come from the build's configuration; only their roles, order and
// matching rules live here.
// Sign-in providers: in-app, and opened as sign-in popups.
inline constexpr HostTable AUTH_POPUP_HOSTS = generated::AUTH_POPUP_HOSTS;
// Hosts a sign-in provider's pages pull in; allowed inside a popup only, never in-app.
inline constexpr HostTable POPUP_EXTRA_HOSTS = generated::POPUP_EXTRA_HOSTS;
// Payment and marketplace pages stay inside the application.
inline constexpr HostTable PAYMENT_HOSTS = generated::PAYMENT_HOSTS;
// Subdomains of the marketplace (a dot, then entry 1 of PAYMENT_HOSTS).
inline constexpr std::string_view PAYMENT_HOST_SUFFIX = generated::PAYMENT_HOST_SUFFIX;
// Project hosts of the hosted backend (a dot, then the provider's domain).
inline constexpr std::string_view BACKEND_HOST_SUFFIX = generated::BACKEND_HOST_SUFFIX;
// A name under the never-resolving "invalid" domain; a popup that navigates there
// asks to be closed.
inline constexpr std::string_view POPUP_CLOSE_HOST = generated::POPUP_CLOSE_HOST;

// The platform's scheme for local files; like the local page scheme it counts as the
// application only when there is no remote base URL.
inline constexpr std::string_view ASSET_SCHEME = "asset";

bool host_in_list(std::string_view host, const HostTable& table);

// An entry of PAYMENT_HOSTS, or any host ending with PAYMENT_HOST_SUFFIX.
bool is_payment_host(std::string_view host);

// A host strictly longer than BACKEND_HOST_SUFFIX that ends with it: the suffix
// alone, or the provider's bare domain, is nobody's project.
bool is_backend_host(std::string_view host);

// For a base host "app." + R where R holds a dot: R and "www." + R, in that order.
// Empty otherwise (no base, no host, no "app." prefix, a single label after it).
std::vector<std::string> app_sibling_hosts(const BaseUrl& base);
bool is_app_sibling_host(const BaseUrl& base, std::string_view host);

// An https URL on exactly the base URL's host.
bool is_same_https_host(const base::Url& url, const BaseUrl& base);

// The schemes the shell ever hands to the system opener: https and mailto.
bool is_external_scheme(const base::Url& url);

// Whether the URL belongs to the application: its own, sibling, payment, sign-in
// and backend hosts over https, about/blob/data URLs, and local pages when there is
// no remote base URL.
bool is_in_app(const base::Url& url, const BaseUrl& base);

// What the main window may load. With a base URL every https page may (outside links
// are diverted before they navigate by the click script); without one only what
// is_in_app admits.
bool is_navigation_allowed(const base::Url& url, const BaseUrl& base);

} // namespace qm::shell
