#include "lib/media.h"

namespace qm::shell {

platform::MediaAnswer own_page_media_answer(platform::MediaKind kind)
{
    switch (static_cast<int>(kind)) {
    case 0:  // microphone
    case 1:  // camera
    case 4:
        return platform::MediaAnswer::Grant;
    default:  // 2, 3, and 5 and above (other capture types): the user decides
        return platform::MediaAnswer::Prompt;
    }
}

platform::MediaAnswer on_main_media_permission(const BaseUrl& base, platform::Window& window,
                                               platform::MediaKind kind)
{
    // The decision rests on the top-level page, not on the frame that asks: a frame
    // embedded in one of the application's pages is trusted like the page.
    auto current = window.url();
    if (!current || !is_same_https_host(*current, base))
        return platform::MediaAnswer::Deny;
    return own_page_media_answer(kind);
}

platform::MediaPermissionHook main_media_permission_hook(BaseUrl base)
{
    return [base = std::move(base)](platform::Window& window, platform::MediaKind kind) {
        return on_main_media_permission(base, window, kind);
    };
}

} // namespace qm::shell
