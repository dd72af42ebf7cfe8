#include "lib/popup.h"

#include "lib/policy.h"
#include "lib/scripts.h"

namespace qm::shell {

Result<platform::Window> build_signin_popup(const platform::AppHandle& app, const BaseUrl& base,
                                            platform::NewWindowFeatures features)
{
    // 1. The number is taken before the build, so a failed build still uses it up.
    uint64_t number = POPUP_COUNTER.fetch_add(1);
    std::string label = std::string(POPUP_LABEL_PREFIX) + std::to_string(number);

    // 2. The popup starts blank; the platform loads the requested page into it.
    auto blank = base::Url::parse(BLANK_PAGE);
    if (!blank)
        return Error("sign-in popup: " + blank.error_message());
    platform::WindowBuilder builder(app, label, std::move(blank).value());

    // 3. The request's position and size, and the opener's web configuration, so the
    //    provider's page keeps the main window as its opener.
    builder.window_features(std::move(features));
    builder.title(std::string(POPUP_TITLE));
    builder.initialization_script_main_frame(std::string(POPUP_CLOSE_SCRIPT));
    builder.on_navigation(popup_navigation_hook(app, label, base));
    builder.on_new_window(on_popup_new_window);
    builder.on_media_permission(on_popup_media_permission);
    // 7. A sign-in page needs no more room than this, whatever the page asked for.
    builder.inner_size(POPUP_WIDTH, POPUP_HEIGHT);
    apply_user_agent(builder);
    return builder.build();
}

bool on_popup_navigation(const platform::AppHandle& app, const std::string& label, const BaseUrl& base,
                         const base::Url& url)
{
    auto host = url.host();

    // 1. The close host or the application itself: the popup's work is done. Closing
    //    a window from inside its own navigation callback is not safe, so the close
    //    and the hand-back run as a task after the callback has returned.
    bool sentinel = host && *host == POPUP_CLOSE_HOST;
    bool same = is_same_https_host(url, base);
    if (sentinel || same) {
        std::optional<base::Url> target;
        if (same)
            target = url;
        (void)app.run_on_main_thread([ref = AppRef(app), label, target = std::move(target)] {
            if (auto app = ref.lock())
                close_popup_and_hand_back(*app, label, target);
        });
        return false;
    }

    // 2-8. The provider's own pages and what they pull in; nothing else, and nothing
    //      is handed to the system from a popup.
    if (url.href() == BLANK_PAGE)
        return true;
    if (url.scheme() != "https" || !host)
        return false;
    return host_in_list(*host, AUTH_POPUP_HOSTS) || is_backend_host(*host) || host_in_list(*host, POPUP_EXTRA_HOSTS);
}

void close_popup_and_hand_back(const platform::AppHandle& app, const std::string& label,
                               const std::optional<base::Url>& target)
{
    if (auto popup = app.get_window(label))
        (void)popup->close();
    if (!target)
        return;
    if (auto main = app.get_window(MAIN_WINDOW_LABEL))
        (void)navigate_webview(*main, *target);
}

platform::NewWindowResponse on_popup_new_window(const base::Url&, platform::NewWindowFeatures features)
{
    release_window_features(features);
    return platform::NewWindowResponse::deny();
}

platform::MediaAnswer on_popup_media_permission(platform::Window&, platform::MediaKind)
{
    return platform::MediaAnswer::Deny;
}

platform::NavigationHook popup_navigation_hook(const platform::AppHandle& app, std::string label, BaseUrl base)
{
    return [ref = AppRef(app), label = std::move(label), base = std::move(base)](const base::Url& url) {
        auto app = ref.lock();
        return app && on_popup_navigation(*app, label, base, url);
    };
}

} // namespace qm::shell
