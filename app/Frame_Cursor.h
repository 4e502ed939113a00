// The cursor after work that blocked the main window under the busy cursor.
#pragma once

#include <wx/cursor.h>
#include <wx/gdicmn.h>

namespace frame_cursor {

// Ends the busy cursor that wxSetCursor(*wxHOURGLASS_CURSOR) set: the
// cursor shown before is not restored. On Windows the standard arrow set here
// lasts until the mouse moves. On GTK a cursor set with wxSetCursor is global
// and stays, so there every window gets its own cursor back instead (the text
// fields their I-beam).
inline void ShowStandardCursor()
{
#ifdef __WXGTK__
    wxSetCursor(wxNullCursor);
#else
    wxSetCursor(*wxSTANDARD_CURSOR);
#endif
}

}  // namespace frame_cursor
