// Helpers that the main window's units and the application share: the
// crossing between the window's wide texts and the 8-bit texts of the device
// link and the file system, and the two kinds of message box.
#pragma once

#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/strconv.h>
#include <wx/string.h>

#include <string>

namespace frame_text {

// 8-bit device or system text as window text, through the system's multibyte
// conversion, over its whole length; text that does not convert becomes empty.
inline wxString FromLibc(const std::string& text)
{
    return wxString(text.c_str(), wxConvLibc, text.size());
}

// Window text as 8-bit text, through the system's multibyte conversion; text
// that does not convert becomes empty.
inline std::string ToLibc(const wxString& text)
{
    const wxCharBuffer converted = text.mb_str(wxConvLibc);
    if (converted.data() == nullptr)
        return std::string();
    return std::string(converted.data(), converted.length());
}

// A failure: modal, no parent, caption "Error!" and the error icon.
inline void ShowError(const wxString& message)
{
    wxMessageBox(message, _("Error!"), wxOK | wxICON_ERROR);
}

// A finished download: modal, no parent, caption "Done!", centred.
inline void ShowDone(const wxString& message)
{
    wxMessageBox(message, _("Done!"), wxOK | wxCENTRE);
}

}  // namespace frame_text
