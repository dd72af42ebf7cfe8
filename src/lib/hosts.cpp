#include "lib/hosts.h"

#include "platform/backend.h"

#include <algorithm>

namespace qm::shell {

namespace {

bool ends_with_longer(std::string_view host, std::string_view suffix, std::size_t min_length)
{
    return host.size() >= min_length && host.ends_with(suffix);
}

} // namespace

bool host_in_list(std::string_view host, const HostTable& table)
{
    return std::find(table.begin(), table.end(), host) != table.end();
}

bool is_payment_host(std::string_view host)
{
    return host_in_list(host, PAYMENT_HOSTS)
        || ends_with_longer(host, PAYMENT_HOST_SUFFIX, PAYMENT_HOST_SUFFIX.size());
}

bool is_backend_host(std::string_view host)
{
    return ends_with_longer(host, BACKEND_HOST_SUFFIX, BACKEND_HOST_SUFFIX.size() + 1);
}

std::vector<std::string> app_sibling_hosts(const BaseUrl& base)
{
    constexpr std::string_view APP_PREFIX = "app.";
    if (!base)
        return {};
    auto host = base->host();
    // 1. Only a base host that begins with "app." has siblings.
    if (!host || !host->starts_with(APP_PREFIX))
        return {};
    // 2. The rest must be a name with at least one dot, or "app." + R would make a
    //    bare top-level label (or nothing) part of the application.
    std::string_view rest = host->substr(APP_PREFIX.size());
    if (rest.empty() || rest.find('.') == std::string_view::npos)
        return {};
    // 3. The bare name, then its "www." form.
    return {std::string(rest), "www." + std::string(rest)};
}

bool is_app_sibling_host(const BaseUrl& base, std::string_view host)
{
    auto siblings = app_sibling_hosts(base);
    return std::find(siblings.begin(), siblings.end(), host) != siblings.end();
}

bool is_same_https_host(const base::Url& url, const BaseUrl& base)
{
    if (url.scheme() != "https" || !base)
        return false;
    auto base_host = base->host();
    auto host = url.host();
    return base_host && host && *host == *base_host;
}

bool is_external_scheme(const base::Url& url)
{
    return url.scheme() == "https" || url.scheme() == "mailto";
}

bool is_in_app(const base::Url& url, const BaseUrl& base)
{
    std::string_view scheme = url.scheme();
    // 1. Documents without a network origin of their own.
    if (scheme == "about" || scheme == "blob" || scheme == "data")
        return true;
    // 2. The shell's own pages belong to the application only while it shows no
    //    remote one; with a base URL they are as foreign as any other origin.
    if (scheme == platform::LOCAL_PAGE_SCHEME || scheme == ASSET_SCHEME)
        return !base;
    if (scheme != "https")
        return false;
    // 3. https: by host.
    if (!base)
        return false;
    auto base_host = base->host();
    auto host = url.host();
    if (!base_host || !host)
        return false;
    return *host == *base_host
        || host_in_list(*host, AUTH_POPUP_HOSTS)
        || is_backend_host(*host)
        || is_payment_host(*host)
        || is_app_sibling_host(base, *host);
}

bool is_navigation_allowed(const base::Url& url, const BaseUrl& base)
{
    if (!base)
        return is_in_app(url, std::nullopt);
    std::string_view scheme = url.scheme();
    return scheme == "https" || scheme == "about" || scheme == "blob" || scheme == "data";
}

} // namespace qm::shell
