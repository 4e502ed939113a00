// The settings file "MIRQ5.ini" next to the executable: opening and loading
// it, the handlers that store a value, and the Connect-button rule. The file
// itself is written only at shut-down, as the measure and log files are.
#include "MIRQ5_Measure_DownloadFrame.h"
#include "Staged_Output.h"

#include <wx/convauto.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>

#include <cstdio>
#include <fstream>

namespace {

// The executable's directory, its separator kept, then "MIRQ5.ini".
wxString SettingsFilePath()
{
    const wxString executable = wxStandardPaths::Get().GetExecutablePath();
    const int last = executable.Find(wxFileName::GetPathSeparators()[0], true);
    const wxString directory = last == wxNOT_FOUND ? wxString() : executable.Left(last + 1);
    return directory + "MIRQ5.ini";
}

// The end of the variable name that starts at `start` in `text`: letters,
// digits and "_".
size_t NameEnd(const wxString& text, size_t start)
{
    size_t end = start;
    while (end < text.length() && (wxIsalnum(text[end]) || text[end] == '_'))
        ++end;
    return end;
}

// Rewrites each "%NAME%" whose variable is set as "${NAME}", so that
// wxExpandEnvVars replaces it on every platform (it knows the percent form on
// Windows only). A reference to a variable that is not set, and a "%" escaped
// with a backslash, stay as written; an unclosed "%NAME" of a set variable is
// expanded as well, as on Windows.
wxString PercentToDollarReferences(const wxString& text)
{
    wxString result;
    for (size_t i = 0; i < text.length(); ++i) {
        if (text[i] != '%' || (i > 0 && text[i - 1] == '\\')) {
            result += text[i];
            continue;
        }
        const size_t end = NameEnd(text, i + 1);
        const wxString name = text.Mid(i + 1, end - i - 1);
        const bool closed = end < text.length() && text[end] == '%';
        if (!name.empty() && wxGetEnv(name, nullptr))
            result << "${" << name << "}";
        else
            result << text.Mid(i, closed ? end - i + 1 : end - i);
        i = closed ? end : end - 1;
    }
    return result;
}

// Replaces the environment variables that `text` names by their values, as
// wxExpandEnvVars does on every platform: a set variable is expanded also
// where its closing bracket is missing ("${NAME/x"), and a variable that is
// not set stays as written. For the missing bracket the library also logs a
// warning on Linux alone, which the user would see in a box at every
// start-up; it is not logged, as on Windows.
wxString ExpandEnvironmentVariables(const wxString& text)
{
    const wxLogNull no_warning;
    return wxExpandEnvVars(PercentToDollarReferences(text));
}

// Writes the lines of the settings file that `config` holds (as UTF-8) the
// way the measure and log files are written: under a hidden name beside the
// file, then renamed over it, keeping its permissions and group, and
// following a link there only where a download would follow it. Never copied,
// nothing changed by name. False when it cannot be written; an earlier file
// then stays as it was and nothing else is left.
bool WriteSettingsFile(wxFileConfig& config)
{
    wxMemoryOutputStream text;
    if (!config.Save(text, wxConvAuto()))
        return false;
    const wxCharBuffer path = SettingsFilePath().fn_str();
    std::ofstream stream;
    StagedOutput file(stream);
    if (path.data() == nullptr || !file.Open(path.data()))
        return false;
    stream.write(static_cast<const char*>(text.GetOutputStreamBuffer()->GetBufferStart()),
                 static_cast<std::streamsize>(text.GetLength()));
    return file.Commit();
}

}  // namespace

void MIRQ5_Measure_DownloadFrame::OpenSettings()
{
    // Local and global file (style 3): the library also reads, and never
    // writes, its default system-wide file for the application.
    Config = new wxFileConfig(wxEmptyString, wxEmptyString, SettingsFilePath(), wxEmptyString,
                              wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE, wxConvAuto());
    // CloseSettings writes the file. The library's own way of writing it
    // changes it by name and, where the rename is refused, copies into it
    // through any link there; so the library never writes it by itself, not
    // even when the object is deleted after a failed write.
    Config->DisableAutoSave();
    // ReadSetting expands the environment variables itself.
    Config->SetExpandEnvVars(false);
    Config->SetPath("/settings");
}

void MIRQ5_Measure_DownloadFrame::CloseSettings()
{
    // The library would report a failed write in a box, after the window has
    // gone; a line on standard error tells the user instead, and the program
    // ends as usual. The file is written whether or not a value changed:
    // start-up itself stores the address and the connection type, so a value
    // has always changed by now.
    const wxLogNull quiet;
    if (!WriteSettingsFile(*Config))
        std::fprintf(stderr, "Cannot write the settings file %s\n",
                     static_cast<const char*>(SettingsFilePath().mb_str()));
    delete Config;
    Config = nullptr;
}

wxString MIRQ5_Measure_DownloadFrame::ReadSetting(const wxString& key)
{
    wxString value;
    Config->Read(key, &value, wxEmptyString);
    return ExpandEnvironmentVariables(value);
}

void MIRQ5_Measure_DownloadFrame::LoadSettings()
{
    TextCtrlDataDir->ChangeValue(ReadSetting(SettingsKey::DataDir));
    // SetValue raises the field's text event, whose handler stores the value
    // again; so the address is written back at every start.
    TextCtrlIp->SetValue(ReadSetting(SettingsKey::Ip));
    const wxString port = ReadSetting(SettingsKey::IpPort);
    if (!port.empty())
        TextCtrlPort->SetValue(port);
    // Any capital T selects Telnet ("T", but also "UART"); the rest is UART.
    if (ReadSetting(SettingsKey::ConnectionType).Find('T') != wxNOT_FOUND)
        RadioBoxConnectionType->SetSelection(1);
}

void MIRQ5_Measure_DownloadFrame::UpdateConnectButton()
{
    ButtonConnect->Enable(!TextCtrlIp->GetValue().empty() && !TextCtrlPort->GetValue().empty());
}

void MIRQ5_Measure_DownloadFrame::OnChoiceComPortSelect(wxCommandEvent&)
{
    ButtonOpen->Enable();
    Config->Write(SettingsKey::SerialPort, ChoiceComPort->GetStringSelection());
}

void MIRQ5_Measure_DownloadFrame::OnBitmapButtonDataDirClick(wxCommandEvent&)
{
    if (DirDialogData->ShowModal() != wxID_OK)
        return;
    const wxString path = DirDialogData->GetPath();
    TextCtrlDataDir->ChangeValue(path);
    Config->Write(SettingsKey::DataDir, path);
}

void MIRQ5_Measure_DownloadFrame::OnTextCtrlIpText(wxCommandEvent&)
{
    UpdateConnectButton();
    Config->Write(SettingsKey::Ip, TextCtrlIp->GetValue());
}

void MIRQ5_Measure_DownloadFrame::OnTextCtrlPortText(wxCommandEvent&)
{
    UpdateConnectButton();
    Config->Write(SettingsKey::IpPort, TextCtrlPort->GetValue());
}
