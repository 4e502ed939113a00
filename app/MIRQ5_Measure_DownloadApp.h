// The application object: builds and shows the main window at start-up.
#pragma once

#include <wx/app.h>

class MIRQ5_Measure_DownloadApp : public wxApp {
public:
    // Takes the character type (LC_CTYPE alone) from the user's environment,
    // before the library starts; "C.UTF-8" when the environment names a
    // locale that is not installed.
    MIRQ5_Measure_DownloadApp();

    // Builds the main window, shows it and makes it the top window. Does not
    // call wxApp::OnInit, so the command line is never parsed.
    bool OnInit() override;

    // An exception that leaves an event handler: its text is shown in an
    // error box and the program goes on.
    bool OnExceptionInMainLoop() override;
};

wxDECLARE_APP(MIRQ5_Measure_DownloadApp);
