// The main window's serial-port probe and initial state, connection control,
// device status display and data mode.
#include "MIRQ5_Measure_DownloadFrame.h"

// Not written yet: lists the ports that open.
void MIRQ5_Measure_DownloadFrame::ProbeSerialPorts()
{
}

// Not written yet: selects the saved port, runs the connection-type handler
// once and puts today's date into both date fields.
void MIRQ5_Measure_DownloadFrame::SetInitialState(const wxString& /*saved_port*/)
{
}

void MIRQ5_Measure_DownloadFrame::OnRadioBoxConnectionTypeSelect(wxCommandEvent&)
{
}

void MIRQ5_Measure_DownloadFrame::OnButtonOpenClick(wxCommandEvent&)
{
}

void MIRQ5_Measure_DownloadFrame::OnButtonConnectClick(wxCommandEvent&)
{
}

void MIRQ5_Measure_DownloadFrame::OnRBDataModeSelect(wxCommandEvent&)
{
}

void MIRQ5_Measure_DownloadFrame::SetUartDisconnectedState()
{
}

void MIRQ5_Measure_DownloadFrame::SetTcpDisconnectedState()
{
}

void MIRQ5_Measure_DownloadFrame::SetUartConnectedState()
{
}

void MIRQ5_Measure_DownloadFrame::SetTcpConnectedState()
{
}

void MIRQ5_Measure_DownloadFrame::ClearStatus()
{
}

bool MIRQ5_Measure_DownloadFrame::ReadSoftwareVersion()
{
    return false;
}

bool MIRQ5_Measure_DownloadFrame::RefreshStatus()
{
    return false;
}

void MIRQ5_Measure_DownloadFrame::ApplyDataMode()
{
}
