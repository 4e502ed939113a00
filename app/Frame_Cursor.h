// The busy cursor for work that blocks the main window.
#pragma once

#include <wx/cursor.h>
#include <wx/gdicmn.h>

namespace frame_cursor {

// Shows the stock hourglass over every window of the program from its
// construction until End() or its destruction, whichever comes first: the
// hourglass also goes when an exception leaves the work.
//
// wxSetCursor sets the cursor of every top-level window and of the windows
// inside them at once and, on GTK, sends the change to the X server before it
// returns, so the hourglass shows for the whole of the work that follows,
// whatever the pointer rests on. The cursor shown before is not restored. On
// Windows the end sets the standard arrow, which lasts until the mouse moves.
// On GTK a cursor set with wxSetCursor stays until it is cleared, so there the
// end clears it and every window gets its own cursor back (the text fields
// their I-beam).
class BusyCursor {
public:
    BusyCursor() { wxSetCursor(*wxHOURGLASS_CURSOR); }
    ~BusyCursor() { End(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;

    // Ends the hourglass before the object goes, where the work is done but
    // more follows (a message box). Does nothing the second time.
    void End()
    {
        if (!busy)
            return;
        busy = false;
#ifdef __WXGTK__
        wxSetCursor(wxNullCursor);
#else
        wxSetCursor(*wxSTANDARD_CURSOR);
#endif
    }

private:
    bool busy = true;
};

}  // namespace frame_cursor
