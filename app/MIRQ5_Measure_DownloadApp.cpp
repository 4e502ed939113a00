#include "MIRQ5_Measure_DownloadApp.h"

#include "MIRQ5_Measure_DownloadFrame.h"

#include <wx/image.h>

bool MIRQ5_Measure_DownloadApp::OnInit()
{
    wxInitAllImageHandlers();
    MIRQ5_Measure_DownloadFrame* frame = new MIRQ5_Measure_DownloadFrame(nullptr, -1);
    frame->Show(true);
    SetTopWindow(frame);
    return true;
}
