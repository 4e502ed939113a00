#include "MIRQ5_Measure_DownloadApp.h"

#include "Frame_Text.h"
#include "MIRQ5_Measure_DownloadFrame.h"

#include <wx/image.h>

#include <clocale>
#include <cstring>
#include <exception>

MIRQ5_Measure_DownloadApp::MIRQ5_Measure_DownloadApp()
{
    // Texts cross between the window and the device, the file system and the
    // settings through the C library's multibyte conversion (wxConvLibc). The
    // library does not set the C locale from the environment on GTK, which
    // leaves it at "C", where only ASCII converts and a data directory, a
    // password or a device text with any other character becomes empty. The
    // character type alone is taken: numbers, dates and messages keep the "C"
    // forms. Where that leaves the 7-bit "C" or "POSIX" character type (no
    // locale variable set, as from some service managers and in many
    // containers) or the environment names a locale that this machine lacks,
    // the UTF-8 character type of the C library is taken instead, as Linux
    // file names and desktops mostly use UTF-8. Any other locale that loads
    // is kept.
    const char* taken = std::setlocale(LC_CTYPE, "");
    if (taken == nullptr || std::strcmp(taken, "C") == 0 || std::strcmp(taken, "POSIX") == 0)
        std::setlocale(LC_CTYPE, "C.UTF-8");
}

bool MIRQ5_Measure_DownloadApp::OnInit()
{
    wxInitAllImageHandlers();
    MIRQ5_Measure_DownloadFrame* frame = new MIRQ5_Measure_DownloadFrame(nullptr, -1);
    frame->Show(true);
    SetTopWindow(frame);
    return true;
}

bool MIRQ5_Measure_DownloadApp::OnExceptionInMainLoop()
{
    // The library's default rethrows, which ends the event loop and the
    // program on GTK. Such an exception (a serial port that the system
    // refuses to close) leaves the window usable: the user is told and goes
    // on. Other kinds of exception carry no text and keep the library's
    // handling.
    try {
        throw;
    } catch (const std::exception& error) {
        frame_text::ShowError(frame_text::FromLibc(error.what()));
        return true;
    }
}
