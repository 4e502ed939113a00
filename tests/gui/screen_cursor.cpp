/*
 * Reads back the cursor that the X server shows, through the XFixes extension, over display
 * connections that belong to the test rather than to the window. ScreenCursor keeps one connection
 * for the GUI thread: it warps the pointer onto a control, then lets the window send its pending
 * changes and syncs before it reads the cursor image. CursorSampler opens a second connection on a
 * worker thread, moves the pointer between rest points and records the cursor's name every 10 ms
 * until Finish stops and joins the thread. ShareOf then counts the samples that fall inside a time
 * window.
 */
#include "screen_cursor.h"

#include "gui_harness.h"

#include <atomic>
#include <map>
#include <thread>

// Last: Xlib defines macros with common names.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace gui {

namespace {

using Clock = std::chrono::steady_clock;

// A connection to the display named by DISPLAY that the XFixes extension can
// read the cursor through; null when there is none.
Display* OpenFixesDisplay()
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return nullptr;
    // XFixesQueryVersion is given the client's version 2.0 and writes back the server's; if either
    // query fails, the connection is closed and null is returned.
    int event_base = 0, error_base = 0, major = 2, minor = 0;
    if (!XFixesQueryExtension(display, &event_base, &error_base)
        || !XFixesQueryVersion(display, &major, &minor)) {
        XCloseDisplay(display);
        return nullptr;
    }
    return display;
}

void WarpPointer(Display* display, wxPoint to)
{
    XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, to.x, to.y);
    // XSync makes the warp reach the server before the caller reads the cursor.
    XSync(display, False);
}

CursorLook ReadCursor(Display* display)
{
    CursorLook shape;
    XFixesCursorImage* image = XFixesGetCursorImage(display);
    // Without an image the result stays default-built: zero sizes, no pixels, an empty name.
    if (image == nullptr)
        return shape;
    shape.width = image->width;
    shape.height = image->height;
    shape.x_hot = image->xhot;
    shape.y_hot = image->yhot;
    // Copies width*height pixels before XFree releases the image.
    shape.pixels.assign(image->pixels, image->pixels + image->width * image->height);
    shape.name = image->name != nullptr ? image->name : "";
    XFree(image);
    return shape;
}

}  // namespace

bool CursorLook::operator==(const CursorLook& other) const
{
    // The name is left out, so two cursors with the same image and hot spot compare equal even
    // when their names differ.
    return width == other.width && height == other.height && x_hot == other.x_hot
           && y_hot == other.y_hot && pixels == other.pixels;
}

void PrintTo(const CursorLook& cursor, std::ostream* out)
{
    *out << "cursor \"" << cursor.name << "\" " << cursor.width << "x" << cursor.height
         << " hot spot " << cursor.x_hot << "," << cursor.y_hot;
}

wxPoint MiddleOf(wxWindow* control)
{
    const wxSize size = control->GetClientSize();
    // A 200x100 client area gives (100,50), converted to screen coordinates.
    return control->ClientToScreen(wxPoint(size.x / 2, size.y / 2));
}

// --- ScreenCursor ---

struct ScreenCursor::Connection {
    Display* display = OpenFixesDisplay();
    ~Connection()
    {
        if (display != nullptr)
            XCloseDisplay(display);
    }
};

ScreenCursor::ScreenCursor() : connection(new Connection)
{
    // PointAt and Current pass the display on without checking it, so callers check Usable()
    // first.
    usable = connection->display != nullptr;
}

ScreenCursor::~ScreenCursor() = default;

void ScreenCursor::PointAt(wxWindow* control)
{
    WarpPointer(connection->display, MiddleOf(control));
    ProcessEvents();
}

CursorLook ScreenCursor::Current()
{
    // Handling events first lets the window send its cursor change, and XSync then waits for the
    // server before the read.
    ProcessEvents();
    XSync(connection->display, False);
    return ReadCursor(connection->display);
}

// --- CursorSampler ---

struct CursorSampler::Run {
    std::vector<wxPoint> rest_points;
    std::atomic<bool> stop{false};
    std::vector<CursorSample> samples;  // the thread's until it is joined
    std::thread thread;

    void Sample()
    {
        Display* display = OpenFixesDisplay();
        if (display == nullptr)
            return;
        const int samples_per_point = 25;
        // At 10 ms per sample, the pointer moves every 25 samples, about a quarter second; at
        // count 50 it goes to point 2 % size, cycling through the points.
        for (size_t count = 0; !stop; ++count) {
            if (!rest_points.empty() && count % samples_per_point == 0)
                WarpPointer(display,
                            rest_points[count / samples_per_point % rest_points.size()]);
            samples.push_back({Clock::now(), ReadCursor(display).name});
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        XCloseDisplay(display);
    }
};

CursorSampler::CursorSampler(std::vector<wxPoint> rest_points) : run(new Run)
{
    run->rest_points = std::move(rest_points);
    // The thread starts only after rest_points is filled, so it reads them complete.
    run->thread = std::thread([this] { run->Sample(); });
}

CursorSampler::~CursorSampler()
{
    Finish();
}

std::vector<CursorSample> CursorSampler::Finish()
{
    // The joinable check lets a second Finish, such as the destructor's, return the samples
    // without joining again.
    if (run->thread.joinable()) {
        run->stop = true;
        run->thread.join();
    }
    return run->samples;
}

CursorShare ShareOf(const std::vector<CursorSample>& samples, const std::string& name,
                    Clock::time_point from, Clock::time_point to)
{
    CursorShare share;
    std::map<std::string, size_t> counts;
    for (const CursorSample& sample : samples) {
        // Both bounds are inclusive.
        if (sample.at < from || sample.at > to)
            continue;
        ++share.taken;
        if (sample.name == name)
            ++share.named;
        ++counts[sample.name];
    }
    // std::map keeps the names sorted, so the seen text lists them alphabetically.
    for (const auto& count : counts)
        share.seen += "\"" + count.first + "\" " + std::to_string(count.second) + " times; ";
    return share;
}

}  // namespace gui
