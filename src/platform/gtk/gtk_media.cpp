// Camera, microphone and screen requests. The engine asks once for audio and
// video together; the window's media hook is asked per kind (microphone first,
// then camera) and the answers combined: deny when either denies, grant when
// both grant, otherwise the user decides in a dialog.

#include "platform/gtk/gtk_internal.h"

#include <string>

namespace qm::platform::gtk {

namespace {

MediaAnswer combine(MediaAnswer first, MediaAnswer second)
{
    if (first == MediaAnswer::Deny || second == MediaAnswer::Deny)
        return MediaAnswer::Deny;
    if (first == MediaAnswer::Grant && second == MediaAnswer::Grant)
        return MediaAnswer::Grant;
    return MediaAnswer::Prompt;
}

std::string what_is_asked(const std::vector<MediaKind>& kinds)
{
    bool microphone = false, camera = false, other = false;
    for (auto kind : kinds) {
        microphone |= kind == MediaKind::Microphone;
        camera |= kind == MediaKind::Camera;
        other |= kind != MediaKind::Microphone && kind != MediaKind::Camera;
    }
    if (other)
        return "your screen";
    if (microphone && camera)
        return "your microphone and camera";
    return microphone ? "your microphone" : "your camera";
}

std::string page_host(WebKitWebView* view)
{
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    if (!uri)
        return "This page";
    auto url = base::Url::parse(uri);
    if (!url.ok() || !url->host() || url->host()->empty())
        return "This page";
    return std::string(*url->host());
}

void on_prompt_response(GtkDialog* dialog, gint response, gpointer)
{
    auto* request = static_cast<WebKitPermissionRequest*>(g_object_get_data(G_OBJECT(dialog), "qm-request"));
    if (request) {
        if (response == GTK_RESPONSE_ACCEPT)
            webkit_permission_request_allow(request);
        else
            webkit_permission_request_deny(request);
    }
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Asks the user. A dialog that goes without an answer (its window closed) drops
// the request, which the engine then counts as denied.
void prompt_user(WindowState& state, WebKitPermissionRequest* request, const std::vector<MediaKind>& kinds)
{
    std::string question = "Allow \xE2\x80\x9C" + page_host(state.view) + "\xE2\x80\x9D to use " + what_is_asked(kinds) + "?";
    GtkWidget* dialog = gtk_message_dialog_new(state.window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", question.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Don\xE2\x80\x99t Allow", GTK_RESPONSE_REJECT, "Allow",
                           GTK_RESPONSE_ACCEPT, nullptr);
    g_object_set_data_full(G_OBJECT(dialog), "qm-request", g_object_ref(request), g_object_unref);
    g_signal_connect(dialog, "response", G_CALLBACK(on_prompt_response), nullptr);
    gtk_widget_show(dialog);
}

} // namespace

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data)
{
    // Only capture devices are the window's to decide; the engine's own answer
    // (deny) stands for everything else.
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request))
        return FALSE;
    auto state = static_cast<WindowState*>(data)->shared_from_this();
    auto keep_request = take_ref(request);
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);

    std::vector<MediaKind> kinds;
    if (webkit_user_media_permission_is_for_display_device(media)) {
        kinds.push_back(MediaKind::Other);
    } else {
        if (webkit_user_media_permission_is_for_audio_device(media))
            kinds.push_back(MediaKind::Microphone);
        if (webkit_user_media_permission_is_for_video_device(media))
            kinds.push_back(MediaKind::Camera);
    }
    if (kinds.empty())
        kinds.push_back(MediaKind::Other);

    std::optional<MediaAnswer> answer;
    for (auto kind : kinds) {
        MediaAnswer one = state->backend->host().media_requested(state->label, kind);
        answer = answer ? combine(*answer, one) : one;
    }

    switch (*answer) {
    case MediaAnswer::Grant:
        webkit_permission_request_allow(request);
        break;
    case MediaAnswer::Deny:
        webkit_permission_request_deny(request);
        break;
    case MediaAnswer::Prompt:
        if (state->window)
            prompt_user(*state, request, kinds);
        else
            webkit_permission_request_deny(request);
        break;
    }
    return TRUE;
}

} // namespace qm::platform::gtk
