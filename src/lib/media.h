#pragma once
// Camera and microphone for the application's own pages only.

#include "lib/hosts.h"
#include "platform/window.h"

namespace qm::shell {

// The answer for an https page on the base host, by kind: microphone, camera and
// kind 4 are granted; every other kind is left to the user.
platform::MediaAnswer own_page_media_answer(platform::MediaKind kind);

// Media hook of "main", installed only with a base URL: looks at the requesting web
// view's current top-level page. Not an https page on the base host (sibling,
// payment, sign-in and backend hosts included), or no readable URL: deny.
platform::MediaAnswer on_main_media_permission(const BaseUrl& base, platform::Window& window,
                                               platform::MediaKind kind);

platform::MediaPermissionHook main_media_permission_hook(BaseUrl base);

} // namespace qm::shell
