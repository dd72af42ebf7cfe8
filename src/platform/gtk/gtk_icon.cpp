// The application's icon on every window: the context's large RGBA image, scaled
// to the sizes that task bars and window switchers pick from. Scaling reads 4 MiB
// of pixels, so it happens once per process, away from the main thread; the small
// images are kept and handed to each window as it is made.

#include "platform/gtk/gtk_internal.h"

#include "context/shell_context.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <system_error>

#include <sys/mman.h>
#include <unistd.h>

namespace qm::platform::gtk {

namespace {

// Largest first: the rest are made from the largest.
constexpr int ICON_SIZES[] = { 256, 128, 64, 48, 32, 16 };

// The sizes made from one source image; that image's pixels never change while
// the process runs, so where they lie names them.
struct IconCache {
    std::mutex mutex;
    const uint8_t* source = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    std::shared_ptr<const IconList> icons;
};

IconCache& icon_cache()
{
    static IconCache cache;
    return cache;
}

bool same_source(const IconCache& cache, const context::WindowIcon& icon)
{
    return cache.source == icon.rgba && cache.width == icon.width && cache.height == icon.height;
}

// A pixbuf over the icon's own pixels, which it reads in place and never frees.
GRef<GdkPixbuf> wrap_pixels(const context::WindowIcon& icon)
{
    return adopt_ref(gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                              static_cast<int>(icon.height), static_cast<int>(icon.width * 4),
                                              nullptr, nullptr));
}

// Once the sizes exist the source is read no more: the system may take back its
// pages (those wholly inside the image), instead of keeping 4 MiB resident for
// the life of the process. A hint only: pages read again come back as they were.
void release_source_pages(const context::WindowIcon& icon)
{
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<uintptr_t>(icon.rgba);
    const uintptr_t first = (start + page - 1) / page * page;
    const uintptr_t end = (start + icon.pixels().size()) / page * page;
    if (end > first)
        madvise(reinterpret_cast<void*>(first), end - first, MADV_PAGEOUT);
}

// The sizes of `icon` as this process scaled them before, or null.
std::shared_ptr<const IconList> scaled_icon_list(const context::WindowIcon& icon)
{
    auto& cache = icon_cache();
    std::lock_guard lock(cache.mutex);
    return same_source(cache, icon) ? cache.icons : nullptr;
}

// Scales (reading the whole source: work for a thread of its own) and keeps the
// result for the process.
std::shared_ptr<const IconList> scale_icon_list(const context::WindowIcon& icon)
{
    if (auto known = scaled_icon_list(icon))
        return known;

    auto icons = std::make_shared<IconList>();
    auto source = wrap_pixels(icon);
    const int side = static_cast<int>(std::min(icon.width, icon.height));
    for (int size : ICON_SIZES) {
        if (size > side)
            continue;  // no size larger than the source
        // Bilinear reduction averages the area each new pixel covers. Only the
        // largest size reads the big source; the others are made from it.
        GdkPixbuf* from = icons->empty() ? source.get() : icons->front().get();
        GdkPixbuf* scaled = gdk_pixbuf_scale_simple(from, size, size, GDK_INTERP_BILINEAR);
        if (!scaled)
            break;  // out of memory: the sizes made so far will do
        icons->push_back(adopt_ref(scaled));
    }
    source.reset();
    release_source_pages(icon);

    auto& cache = icon_cache();
    std::lock_guard lock(cache.mutex);
    cache.source = icon.rgba;
    cache.width = icon.width;
    cache.height = icon.height;
    cache.icons = std::move(icons);
    return cache.icons;
}

void set_icon_list(GtkWindow* window, const IconList& icons)
{
    GList* list = nullptr;
    for (auto it = icons.rbegin(); it != icons.rend(); ++it)
        list = g_list_prepend(list, it->get());
    gtk_window_set_icon_list(window, list);  // takes references of its own
    g_list_free(list);
}

// Runs `task` on the main thread once it has nothing more pressing to do (input,
// drawing, the web processes' messages), unless the backend's loop has ended by
// then. Any thread.
void when_main_thread_idle(const std::shared_ptr<TaskQueue>& tasks, std::function<void()> task)
{
    struct Pending {
        std::shared_ptr<TaskQueue> tasks;
        std::function<void()> task;
    };
    auto run = [](gpointer data) {
        auto& pending = *static_cast<Pending*>(data);
        bool closed = false;
        {
            std::lock_guard lock(pending.tasks->mutex);
            closed = pending.tasks->closed;
        }
        if (!closed)
            pending.task();
        return G_SOURCE_REMOVE;
    };
    g_idle_add_full(G_PRIORITY_LOW, run, new Pending { tasks, std::move(task) },
                    [](gpointer data) { delete static_cast<Pending*>(data); });
}

} // namespace

void GtkBackend::prepare_window_icon()
{
    const context::WindowIcon* icon = m_host->window_icon();
    if (!icon)
        return;
    if (auto known = scaled_icon_list(*icon)) {
        m_icons = std::move(known);
        return;
    }
    // The worker hands the sizes to the main thread, which gives them to the
    // windows when it is idle: handing them over builds the window manager's
    // property and pixmap, work that must not hold up a window's first paint. If
    // the loop is gone by then, the process's cache keeps the sizes for the next
    // one. The backend waits for the worker before it goes, so the pixels it reads
    // outlive it.
    const context::WindowIcon source = *icon;
    auto tasks = m_tasks;
    auto scale = [this, source, tasks] {
        auto icons = scale_icon_list(source);
        when_main_thread_idle(tasks, [this, icons] { window_icon_ready(icons); });
    };
    try {
        m_icon_worker = std::thread(scale);
    } catch (const std::system_error&) {
        // No thread to be had: the main thread scales too.
        when_main_thread_idle(m_tasks, [this, source] { window_icon_ready(scale_icon_list(source)); });
    }
}

void GtkBackend::window_icon_ready(std::shared_ptr<const IconList> icons)
{
    m_icons = std::move(icons);
    for (auto& state : live_windows())
        give_window_icon(state->window);
}

void GtkBackend::give_window_icon(GtkWindow* window) const
{
    if (m_icons && !m_icons->empty() && window)
        set_icon_list(window, *m_icons);
}

} // namespace qm::platform::gtk
