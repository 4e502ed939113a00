// The main window's serial-port probe and initial state, connection control,
// device status display and data mode.
#include "MIRQ5_Measure_DownloadFrame.h"
#include "Frame_Cursor.h"
#include "Frame_Text.h"

#include <wx/colour.h>
#include <wx/cursor.h>
#include <wx/datetime.h>
#include <wx/gdicmn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

using frame_text::FromLibc;
using frame_text::ShowError;
using frame_text::ToLibc;

// The status captions that a reset shows and that each status value follows.
const char StatusCaption[] = "MIRQ status:";
const char SdSpaceCaption[] = "SD space available:";
const char StreamUartCaption[] = "Streaming uart:";
const char StreamRemoteCaption[] = "Streaming remote:";
const char VersionCaption[] = "Software version:";

// Serial ports are named "COM1" to "COM99"; the longest name and its
// terminator take six bytes.
constexpr int LastSerialPortNumber = 99;
constexpr size_t SerialPortNameSize = 6;

// The 8-bit name of a listed serial port. Every listed name ("COM1" to
// "COM99") fits the name buffer; a text that would not fit, or that does not
// convert, gives an empty name, which opens no port.
std::string SerialPortName(const wxString& entry)
{
    char name[SerialPortNameSize] = {};
    const size_t length = std::wcstombs(name, entry.wc_str(), sizeof name);
    if (length == static_cast<size_t>(-1) || length >= sizeof name)
        return std::string();
    return std::string(name, length);
}

// The TCP port typed by the user: a whole decimal number in the range of a
// 32-bit long (leading blanks and a sign allowed, nothing after the digits),
// of which the low 16 bits are kept. False when the text is refused.
bool ParsePort(const wxString& text, std::uint16_t& port)
{
    long number = 0;
    if (!text.ToLong(&number, 10))
        return false;
    if (number < std::numeric_limits<std::int32_t>::min()
        || number > std::numeric_limits<std::int32_t>::max())
        return false;
    port = static_cast<std::uint16_t>(number);
    return true;
}

// The Admin toggle after a link has opened: pressed and red when the device
// shows its admin prompt, released and black otherwise.
void ShowAdminState(wxToggleButton* toggle, bool admin)
{
    toggle->SetValue(admin);
    toggle->SetForegroundColour(admin ? *wxRED : *wxBLACK);
}

}  // namespace

void MIRQ5_Measure_DownloadFrame::ProbeSerialPorts()
{
    // Each port is opened with the line settings and closed again at once;
    // the ones that open are listed, in ascending order. One look at the
    // ports that other programs hold serves all the names.
    plat::SerialProbeScope probe_scope;
    for (int number = 1; number <= LastSerialPortNumber; ++number) {
        char name[SerialPortNameSize];
        std::snprintf(name, sizeof name, "COM%d", number);
        SerialPort.port_name = name;
        if (!SerialPort.Open())
            continue;
        ChoiceComPort->Append(FromLibc(name));
        if (SerialPort.IsOpen())
            SerialPort.Close();
    }
}

void MIRQ5_Measure_DownloadFrame::SetInitialState(const wxString& saved_port)
{
    // Selecting raises no choice event: the connection-type handler below
    // enables Open when a port is selected.
    const int saved = ChoiceComPort->FindString(saved_port, false);
    if (saved != wxNOT_FOUND)
        ChoiceComPort->SetSelection(saved);

    wxCommandEvent blank;
    OnRadioBoxConnectionTypeSelect(blank);

    const wxDateTime now = wxDateTime::Now();
    const wxString today = wxString::Format("%02d/%02d/%d", static_cast<int>(now.GetDay()),
                                            static_cast<int>(now.GetMonth()) + 1, now.GetYear());
    TextCtrlStartDate->ChangeValue(today);
    TextCtrlEndDate->ChangeValue(today);
}

// --- connection control ---

void MIRQ5_Measure_DownloadFrame::OnRadioBoxConnectionTypeSelect(wxCommandEvent&)
{
    if (RadioBoxConnectionType->GetSelection() == 0) {
        StaticTextSelectCom->Enable();
        ChoiceComPort->Enable();
        StaticTextIp->Disable();
        TextCtrlIp->Disable();
        StaticTextPort->Disable();
        TextCtrlPort->Disable();
        ButtonConnect->Disable();
        if (ChoiceComPort->GetSelection() != wxNOT_FOUND)
            ButtonOpen->Enable();
        Config->Write(SettingsKey::ConnectionType, "U");
    } else {
        StaticTextSelectCom->Disable();
        ChoiceComPort->Disable();
        ButtonOpen->Disable();
        StaticTextIp->Enable();
        TextCtrlIp->Enable();
        StaticTextPort->Enable();
        TextCtrlPort->Enable();
        UpdateConnectButton();
        Config->Write(SettingsKey::ConnectionType, "T");
    }
}

void MIRQ5_Measure_DownloadFrame::OnButtonOpenClick(wxCommandEvent&)
{
    if (SerialPort.IsOpen()) {
        SerialPort.Close();
        SetUartDisconnectedState();
        ButtonOpen->SetLabel("Open");
        ClearStatus();
        return;
    }

    SerialPort.port_name = SerialPortName(ChoiceComPort->GetStringSelection());
    if (!SerialPort.Open()) {
        ShowError("Error to open serial port!");
        ClearStatus();
        return;
    }
    Console = &SerialPort;
    SetUartConnectedState();
    ButtonOpen->SetLabel("Close");

    if (!CheckOpenedDevice())
        DropUnresponsiveLink();
}

void MIRQ5_Measure_DownloadFrame::OnButtonConnectClick(wxCommandEvent&)
{
    if (TcpClient.IsOpen()) {
        TcpClient.Close();
        ButtonConnect->SetLabel("Connect");
        SetTcpDisconnectedState();
        ClearStatus();
        return;
    }

    const std::string host = ToLibc(TextCtrlIp->GetValue());
    std::uint16_t port = 0;
    if (!ParsePort(TextCtrlPort->GetValue(), port)) {
        ShowError("Port must be a number");
        return;
    }
    TcpClient.host = host;
    TcpClient.port = port;
    // The attempt blocks until the system gives up.
    frame_cursor::BusyCursor busy;
    TcpClient.Open();
    busy.End();
    if (!TcpClient.IsOpen()) {
        ShowError("Error to connect with MIRQ5!");
        ClearStatus();
        return;
    }
    Console = &TcpClient;
    ButtonConnect->SetLabel("Disconnect");
    SetTcpConnectedState();

    if (!CheckOpenedDevice())
        DropUnresponsiveLink();
}

// Right after a link opens: the Admin toggle shows whether the device is in
// admin mode, then calibration is stopped, the version and the status are
// read, each only when the one before succeeded. False: the device does not
// respond.
bool MIRQ5_Measure_DownloadFrame::CheckOpenedDevice()
{
    ShowAdminState(ToggleButtonAdmin, Console->CheckAdminPrompt());
    return Console->StopCalibration() && ReadSoftwareVersion() && RefreshStatus();
}

void MIRQ5_Measure_DownloadFrame::DropUnresponsiveLink()
{
    ShowError("MIRQ5 not respond!");
    ClearStatus();
    // The transports are opened and closed through the window's own members,
    // never through Console.
    if (Console == &TcpClient) {
        ButtonConnect->SetLabel("Connect");
        SetTcpDisconnectedState();
        TcpClient.Close();
    } else {
        ButtonOpen->SetLabel("Open");
        SetUartDisconnectedState();
        if (SerialPort.IsOpen())
            SerialPort.Close();
    }
}

// The four control states. None of them shows or hides a control, changes a
// label or touches the Open and Connect buttons: the button of an open link
// stays enabled to close it.

void MIRQ5_Measure_DownloadFrame::SetUartDisconnectedState()
{
    ChoiceComPort->Enable();
    SetLinkControlsState(false);
}

void MIRQ5_Measure_DownloadFrame::SetTcpDisconnectedState()
{
    TextCtrlIp->Enable();
    TextCtrlPort->Enable();
    SetLinkControlsState(false);
}

void MIRQ5_Measure_DownloadFrame::SetUartConnectedState()
{
    ChoiceComPort->Disable();
    SetLinkControlsState(true);
}

void MIRQ5_Measure_DownloadFrame::SetTcpConnectedState()
{
    TextCtrlIp->Disable();
    TextCtrlPort->Disable();
    SetLinkControlsState(true);
}

void MIRQ5_Measure_DownloadFrame::SetLinkControlsState(bool connected)
{
    RBDataMode->Enable(connected);
    RadioBoxConnectionType->Enable(!connected);
    ButtonStart->Enable(connected);
    ButtonGeneralLogs->Enable(connected);
    ButtonSysLog->Enable(connected);
    if (connected) {
        ToggleButtonAdmin->Enable();
        // The data mode alone decides the date fields while a link is open.
        ApplyDataMode();
        return;
    }
    ToggleButtonAdmin->SetValue(false);
    ToggleButtonAdmin->Disable();
    StaticTextStartDate->Disable();
    TextCtrlStartDate->Disable();
    StaticTextEndDate->Disable();
    TextCtrlEndDate->Disable();
}

// --- status display ---

void MIRQ5_Measure_DownloadFrame::ClearStatus()
{
    StaticTextStatus->SetLabel(StatusCaption);
    StaticTextSdSpace->SetLabel(SdSpaceCaption);
    StaticTextStreamUart->SetLabel(StreamUartCaption);
    StaticTextStreamRemote->SetLabel(StreamRemoteCaption);
    StaticTextVersion->SetLabel(VersionCaption);
}

bool MIRQ5_Measure_DownloadFrame::ReadSoftwareVersion()
{
    std::string version;
    if (!Console->ShowVersion(version))
        return false;
    StaticTextVersion->SetLabel(FromLibc(version));
    return true;
}

bool MIRQ5_Measure_DownloadFrame::RefreshStatus()
{
    std::string status, sd_space, streaming_uart, streaming_remote;
    if (!Console->ShowStatus(status, sd_space, streaming_uart, streaming_remote))
        return false;
    const struct {
        wxStaticText* label;
        const char* caption;
        const std::string& value;
    } rows[] = {
        {StaticTextStatus, StatusCaption, status},
        {StaticTextSdSpace, SdSpaceCaption, sd_space},
        {StaticTextStreamUart, StreamUartCaption, streaming_uart},
        {StaticTextStreamRemote, StreamRemoteCaption, streaming_remote},
    };
    // The blank goes with the value, so a value that does not convert leaves
    // the caption alone.
    for (const auto& row : rows)
        row.label->SetLabel(FromLibc(row.caption) + FromLibc(" " + row.value));
    return true;
}

// --- data mode ---

void MIRQ5_Measure_DownloadFrame::ApplyDataMode()
{
    switch (RBDataMode->GetSelection()) {
    case 0:  // Streaming
        StaticTextStartDate->Disable();
        TextCtrlStartDate->Disable();
        StaticTextStartDate->Hide();
        TextCtrlStartDate->Hide();
        StaticTextEndDate->Hide();
        TextCtrlEndDate->Hide();
        break;
    case 1:  // Get single date
        StaticTextStartDate->Show();
        TextCtrlStartDate->Show();
        StaticTextStartDate->Enable();
        TextCtrlStartDate->Enable();
        StaticTextStartDate->SetLabel(LabelMeasureDate);
        StaticTextEndDate->Hide();
        TextCtrlEndDate->Hide();
        break;
    case 2:  // Get date range
        StaticTextStartDate->Enable();
        StaticTextStartDate->SetLabel(LabelStartDate);
        TextCtrlStartDate->Enable();
        StaticTextEndDate->Enable();
        TextCtrlEndDate->Enable();
        StaticTextStartDate->Show();
        TextCtrlStartDate->Show();
        StaticTextEndDate->Show();
        TextCtrlEndDate->Show();
        break;
    default:
        break;
    }
}

void MIRQ5_Measure_DownloadFrame::OnRBDataModeSelect(wxCommandEvent&)
{
    ApplyDataMode();
}
