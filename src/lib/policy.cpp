#include "lib/policy.h"

#include "lib/popup.h"
#include "lib/scripts.h"

namespace qm::shell {

namespace {

bool opens_signin_popup(const base::Url& url)
{
    // Exactly the blank page: "about:blank#x" is not a request for an empty popup.
    if (url.href() == BLANK_PAGE)
        return true;
    auto host = url.host();
    return url.scheme() == "https" && host && host_in_list(*host, AUTH_POPUP_HOSTS);
}

} // namespace

bool on_main_navigation(const platform::AppHandle& app, const BaseUrl& base, const base::Url& url)
{
    bool allowed = is_navigation_allowed(url, base);
    if (!allowed && is_external_scheme(url))
        (void)app.open_with_system(url.href());
    return allowed;
}

platform::NewWindowResponse on_main_new_window(const platform::AppHandle& app, const BaseUrl& base,
                                               const base::Url& url, platform::NewWindowFeatures features)
{
    // 1. Sign-in popup; the page gets the popup as its opened window.
    if (opens_signin_popup(url)) {
        auto popup = build_signin_popup(app, base, std::move(features));
        if (!popup)
            return platform::NewWindowResponse::deny();
        return platform::NewWindowResponse::create(std::move(popup).value());
    }

    release_window_features(features);

    // 2. The application's own https page: whichever page asked, it loads in "main".
    if (url.scheme() == "https" && is_in_app(url, base)) {
        if (auto main = app.get_window(MAIN_WINDOW_LABEL))
            (void)navigate_webview(*main, url);
        return platform::NewWindowResponse::deny();
    }

    // 3. Outside page or mail link: the system browser or mail client.
    if (is_external_scheme(url))
        (void)app.open_with_system(url.href());

    // 4. Everything else ("http", other in-app schemes, local pages) goes nowhere.
    return platform::NewWindowResponse::deny();
}

platform::NavigationHook main_navigation_hook(const platform::AppHandle& app, BaseUrl base)
{
    return [ref = AppRef(app), base = std::move(base)](const base::Url& url) {
        auto app = ref.lock();
        if (!app)
            return is_navigation_allowed(url, base);
        return on_main_navigation(*app, base, url);
    };
}

platform::NewWindowHook main_new_window_hook(const platform::AppHandle& app, BaseUrl base)
{
    return [ref = AppRef(app), base = std::move(base)](const base::Url& url, platform::NewWindowFeatures features) {
        auto app = ref.lock();
        if (!app) {
            release_window_features(features);
            return platform::NewWindowResponse::deny();
        }
        return on_main_new_window(*app, base, url, std::move(features));
    };
}

platform::WindowBuilder& apply_user_agent(platform::WindowBuilder& builder)
{
    return builder.user_agent(std::string(USER_AGENT));
}

Result<void> navigate_webview(const platform::Window& window, const base::Url& url)
{
    return window.navigate(url);
}

void release_window_features(platform::NewWindowFeatures& features)
{
    features.release();
}

} // namespace qm::shell
