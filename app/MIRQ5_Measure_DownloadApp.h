// The application object: builds and shows the main window at start-up.
#pragma once

#include <wx/app.h>

class MIRQ5_Measure_DownloadApp : public wxApp {
public:
    // Builds the main window, shows it and makes it the top window. Does not
    // call wxApp::OnInit, so the command line is never parsed.
    bool OnInit() override;
};

wxDECLARE_APP(MIRQ5_Measure_DownloadApp);
