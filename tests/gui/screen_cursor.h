// The cursor that the X server shows, read back through its XFixes extension
// over a connection of the test's own: once, after the window has sent its
// pending changes, or sampled on a thread of its own while the GUI thread is
// blocked in a handler.
#pragma once

#include <wx/gdicmn.h>
#include <wx/window.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace gui {

// A cursor as the X server shows it.
struct CursorLook {
    int width = 0, height = 0, x_hot = 0, y_hot = 0;
    std::vector<unsigned long> pixels;
    std::string name;  // the cursor's name, such as "watch" for the hourglass

    bool operator==(const CursorLook& other) const;
    bool operator!=(const CursorLook& other) const { return !(*this == other); }
};

void PrintTo(const CursorLook& cursor, std::ostream* out);

// The middle of `control` in screen coordinates.
wxPoint MiddleOf(wxWindow* control);

// Reads the X server's current cursor over its own connection to the display
// that the window uses.
class ScreenCursor {
public:
    ScreenCursor();
    ~ScreenCursor();
    ScreenCursor(const ScreenCursor&) = delete;
    ScreenCursor& operator=(const ScreenCursor&) = delete;

    // False when there is no display or it lacks the XFixes extension.
    bool Usable() const { return usable; }

    // Moves the pointer over the middle of `control`.
    void PointAt(wxWindow* control);

    // The cursor shown now, once the window has sent its pending changes.
    CursorLook Current();

private:
    struct Connection;
    std::unique_ptr<Connection> connection;
    bool usable = false;
};

// The name of the cursor on screen at one moment.
struct CursorSample {
    std::chrono::steady_clock::time_point at;
    std::string name;
};

// Samples the cursor's name every 10 ms on a thread of its own, with a
// display connection of its own, so that it goes on while the GUI thread is
// blocked. The pointer rests at each of the given screen points in turn, a
// quarter of a second at each, so that one blocking operation is seen over
// several kinds of control.
class CursorSampler {
public:
    explicit CursorSampler(std::vector<wxPoint> rest_points);
    ~CursorSampler();
    CursorSampler(const CursorSampler&) = delete;
    CursorSampler& operator=(const CursorSampler&) = delete;

    // Ends the sampling; the samples taken, in order. Empty when the display
    // could not be opened.
    std::vector<CursorSample> Finish();

private:
    struct Run;
    std::unique_ptr<Run> run;
};

// What the samples taken from `from` to `to` show: how many were taken, how
// many of them named `name`, and a count of each name seen for a failure
// message.
struct CursorShare {
    size_t taken = 0;
    size_t named = 0;
    std::string seen;
};

CursorShare ShareOf(const std::vector<CursorSample>& samples, const std::string& name,
                    std::chrono::steady_clock::time_point from,
                    std::chrono::steady_clock::time_point to);

}  // namespace gui
