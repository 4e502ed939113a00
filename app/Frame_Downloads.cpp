// The main window's admin mode and downloads: measures by date, the recorded
// stream and the logs, all written through OutputFile.
#include "MIRQ5_Measure_DownloadFrame.h"

void MIRQ5_Measure_DownloadFrame::OnToggleButtonAdminToggle(wxCommandEvent&)
{
}

void MIRQ5_Measure_DownloadFrame::OnButtonStartClick(wxCommandEvent&)
{
}

void MIRQ5_Measure_DownloadFrame::ShowWrongDateError()
{
}

void MIRQ5_Measure_DownloadFrame::ShowStartAfterEndError()
{
}

void MIRQ5_Measure_DownloadFrame::OnTimerStreamTrigger(wxTimerEvent&)
{
}

void MIRQ5_Measure_DownloadFrame::OnButtonLogsClick(wxCommandEvent&)
{
}

void MIRQ5_Measure_DownloadFrame::WriteOutputLine(const std::string& line)
{
    // OutputFile is opened in binary mode, so the line end is written as
    // these two bytes on every platform.
    OutputFile << line << "\r\n";
    OutputFile.flush();
}
