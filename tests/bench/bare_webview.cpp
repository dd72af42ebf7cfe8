// The smallest WebKitGTK application that shows the shell's loading page: a window
// of the main window's size with one web view, the page served from memory through
// a custom scheme as the shell serves it. The baseline the shell is measured
// against; only attach_probe (the same in both programs) is added.
//
// Two round trips a bare application could use: a script message with a reply,
// and a fetch to its own scheme (the bridge's way in for calls made without the
// page API).

#include "bench/bench_page.h"
#include "bench/probe.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {


void respond(WebKitURISchemeRequest* request, const char* bytes, size_t size, const char* type)
{
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), type);
    g_object_unref(stream);
}

void serve(WebKitURISchemeRequest* request, gpointer)
{
    if (std::strcmp(webkit_uri_scheme_request_get_path(request), "/call") == 0)
        respond(request, qm::bench::STATUS_ANSWER, std::strlen(qm::bench::STATUS_ANSWER), "application/json");
    else
        respond(request, qm::bench::PAGE.data(), qm::bench::PAGE.size(), "text/html");
}

} // namespace

int main(int argc, char** argv)
{
    qm::bench::mark("main");
    gtk_init(&argc, &argv);
    webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "bare", serve, nullptr, nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);

    qm::bench::attach_probe(
        WEBKIT_WEB_VIEW(view),
        { qm::bench::script_message_round_trip(WEBKIT_WEB_VIEW(view)),
          { "scheme-fetch", "() => fetch('bare://localhost/call', {method: 'POST', body: 'null'})"
                            ".then(r => r.json())" } });

    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
