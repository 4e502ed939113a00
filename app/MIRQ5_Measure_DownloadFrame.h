// The program's single main window: the connection controls, the device's
// status, the data mode and the download buttons, with the settings file and
// the device link it owns.
//
// The window is built in code in the manner of a GUI designer: identifiers
// from wxNewId(), window names equal to the identifier texts, and every
// handler bound with Connect() in the constructor. Its sources, by
// responsibility:
//   MIRQ5_Measure_DownloadFrame.cpp  construction, shut-down, Quit, About
//   Frame_Settings.cpp               the settings file and its handlers
//   Frame_Connection.cpp             serial-port probe and initial state,
//                                    connection control, status display,
//                                    data mode
//   Frame_Downloads.cpp              admin mode, measure download, stream
//                                    recording, log download
//   Staged_Output.cpp                measure and log files written under a
//                                    temporary name until whole
//   Recording_Output.cpp             the streaming file that a recording
//                                    appends to, held by a descriptor that
//                                    cuts its own failed line
//   Followed_Path.cpp                the file that an output path leads to,
//                                    links followed only where they may be
#pragma once

#include "link/MIRQ5_Console.h"
#include "link/Serial_Port.h"
#include "link/Tcp_Client.h"

#include "Recording_Output.h"
#include "Staged_Output.h"

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/datetime.h>
#include <wx/dirdlg.h>
#include <wx/fileconf.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/radiobox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>
#include <wx/tglbtn.h>
#include <wx/timer.h>

#include <fstream>
#include <ios>
#include <string>
#include <vector>

// Caption of the first date field in single-date mode.
extern const wxString LabelMeasureDate;
// Caption of the first date field in date-range mode.
extern const wxString LabelStartDate;
// Put between the data directory and an output file name: the platform's own
// path separator.
extern const std::string PathSeparator;

// Reads a date typed as day, month and year separated by "/". Each part is
// read as std::stoi reads it (leading blanks and a sign allowed, anything
// after the digits ignored); false when a "/" is missing, a part holds no
// number or a value does not fit an int, or the month is not 1 to 12.
// `month` is `month_number` - 1. The day is not checked against the month.
bool ParseDate(std::string text, int& day, wxDateTime::Month& month, int& year,
               int& month_number);

// Keys of the settings file, in its group "/settings"; every value is a text.
namespace SettingsKey {
constexpr char DataDir[] = "DataDir";
constexpr char Ip[] = "MIRQ5_IP";
constexpr char IpPort[] = "MIRQ5_IP_PORT";
constexpr char ConnectionType[] = "MIRQ5_CONNECTION_TYPE";
constexpr char SerialPort[] = "MIRQ5_SERIAL_PORT";
}  // namespace SettingsKey

class MIRQ5_Measure_DownloadFrame : public wxFrame {
public:
    // `id` is not used: the frame always takes wxID_ANY.
    MIRQ5_Measure_DownloadFrame(wxWindow* parent, wxWindowID id = -1);
    virtual ~MIRQ5_Measure_DownloadFrame();

private:
    // --- the window itself (MIRQ5_Measure_DownloadFrame.cpp) ---
    void OnQuit(wxCommandEvent& event);
    void OnAbout(wxCommandEvent& event);
    void OnPanelMainPaint(wxPaintEvent& event);

    // --- settings file (Frame_Settings.cpp) ---
    // Opens "MIRQ5.ini" next to the executable and makes "/settings" the
    // current group.
    void OpenSettings();
    // Applies the saved data directory, IP address, port and connection type.
    void LoadSettings();
    // Writes the settings file and deletes the settings object. A file that
    // cannot be written is reported on standard error, not in a box.
    void CloseSettings();
    // The value saved under `key`, environment variables expanded; empty when
    // the key is missing.
    wxString ReadSetting(const wxString& key);
    void UpdateConnectButton();
    void OnChoiceComPortSelect(wxCommandEvent& event);
    void OnBitmapButtonDataDirClick(wxCommandEvent& event);
    void OnTextCtrlIpText(wxCommandEvent& event);
    void OnTextCtrlPortText(wxCommandEvent& event);

    // --- serial-port probe, initial state, connection control, status
    //     display and data mode (Frame_Connection.cpp) ---
    // Lists the serial ports that can be opened in ChoiceComPort.
    void ProbeSerialPorts();
    // Selects `saved_port` in ChoiceComPort, applies the connection type and
    // puts today's date into both date fields.
    void SetInitialState(const wxString& saved_port);
    void SetUartDisconnectedState();
    void SetTcpDisconnectedState();
    void SetUartConnectedState();
    void SetTcpConnectedState();
    // What the four states share: the controls that follow whether a link is
    // open (`connected`) whatever its kind.
    void SetLinkControlsState(bool connected);
    // The admin check and the three device checks after a link has opened.
    bool CheckOpenedDevice();
    // For a device that does not respond or a link that has ended: "MIRQ5
    // not respond!", then the status labels cleared, the button of the link
    // in use (Console) relabelled, its disconnected state, and the link
    // closed, so that the user can open it again.
    void DropUnresponsiveLink();
    void OnRadioBoxConnectionTypeSelect(wxCommandEvent& event);
    void OnButtonOpenClick(wxCommandEvent& event);
    void OnButtonConnectClick(wxCommandEvent& event);
    // Status display: the five labels are the only copy of the device's state.
    void ClearStatus();
    bool ReadSoftwareVersion();
    bool RefreshStatus();
    // Shows, hides, enables and labels the date fields for the data mode.
    void ApplyDataMode();
    void OnRBDataModeSelect(wxCommandEvent& event);

    // --- admin mode and the downloads (Frame_Downloads.cpp) ---
    void OnToggleButtonAdminToggle(wxCommandEvent& event);
    void OnButtonStartClick(wxCommandEvent& event);
    void ShowWrongDateError();
    void ShowStartAfterEndError();
    void OnTimerStreamTrigger(wxTimerEvent& event);
    void OnButtonLogsClick(wxCommandEvent& event);
    // The parts of OnButtonStartClick: the date download, with its date
    // checks, and the stream recording.
    void DownloadDates(const std::string& data_dir, wxTextCtrl* end_field);
    bool ReadDateRange(wxTextCtrl* end_field, wxDateTime& start, wxDateTime& end);
    void StartRecording(const std::string& data_dir);
    // Ends the recording, as the Stop button does. When a line or the close
    // failed, the part of the failed line that the recording left at the end
    // of its own file is cut off (nothing when anything else follows its last
    // whole line, or a size could not be read; see Recording_Output.h) and
    // "Problem to write file!" shown.
    void StopRecording();
    // Before a date or log listing: stops the device's stream unless the
    // streaming label of the link in use shows "FALSE", then reads the status
    // again.
    void StopStreamingOnLinkInUse();
    // Before a measure or log download: false, after "Problem to create
    // file!", while a recording holds OutputFile.
    bool OutputFileFree();
    // Writes `line`, then CR LF, to OutputFile and flushes it: every output
    // file holds CR LF line ends on every platform. False once OutputFile
    // has failed (this line or an earlier one did not reach the file).
    bool WriteOutputLine(const std::string& line);
    // Closes OutputFile; true when everything written went to the file.
    bool CloseOutputFile();
    // Writes `lines` to OutputFile, just opened by `file`, and commits the
    // file. When a line or the commit fails, the file is discarded and the
    // result is false: a cut file never takes the final name.
    bool WriteDownloadFile(StagedOutput& file, const std::vector<std::string>& lines);
    // "Problem to write file!"
    void ShowWriteError();

    // Identifiers, drawn from wxNewId() in this order at static
    // initialisation; the first 27 follow the creation order of the controls.
    static const wxWindowID ID_RADIOBOX2;
    static const wxWindowID ID_TOGGLEBUTTON1;
    static const wxWindowID ID_STATICTEXT8;
    static const wxWindowID ID_TEXTCTRL1;
    static const wxWindowID ID_BITMAPBUTTON1;
    static const wxWindowID ID_STATICTEXT1;
    static const wxWindowID ID_CHOICE1;
    static const wxWindowID ID_BUTTON1;
    static const wxWindowID ID_STATICTEXT9;
    static const wxWindowID ID_TEXTCTRL3;
    static const wxWindowID ID_STATICTEXT10;
    static const wxWindowID ID_TEXTCTRL4;
    static const wxWindowID ID_BUTTON3;
    static const wxWindowID ID_STATICTEXT2;
    static const wxWindowID ID_STATICTEXT3;
    static const wxWindowID ID_STATICTEXT5;
    static const wxWindowID ID_STATICTEXT6;
    static const wxWindowID ID_STATICTEXT4;
    static const wxWindowID ID_RBDATAMODE;
    static const wxWindowID ID_STATICTEXT7;
    static const wxWindowID ID_TEXTCTRL2;
    static const wxWindowID ID_STATICTEXT11;
    static const wxWindowID ID_TEXTCTRL5;
    static const wxWindowID ID_BUTTON2;
    static const wxWindowID ID_BUTTON4;
    static const wxWindowID ID_BUTT_SYS_LOG;
    static const wxWindowID ID_BUTTON5;
    static const wxWindowID ID_PANEL_MAIN;
    static const wxWindowID ID_MENU_QUIT;
    static const wxWindowID ID_MENU_ABOUT;
    static const wxWindowID ID_STATUSBAR1;
    static const wxWindowID ID_TIMER_STREAM;
    static const wxWindowID ID_SPARE;  // drawn but used by nothing

    // Controls and owned objects. The shut-down order follows from the
    // declaration order of TimerStream, SerialPort, TcpClient and OutputFile.
    wxBitmapButton* BitmapButtonDataDir;
    wxButton* ButtonOpen;
    wxButton* ButtonConnect;
    wxButton* ButtonScreen;
    wxButton* ButtonGeneralLogs;
    wxButton* ButtonSysLog;
    wxButton* ButtonStart;
    wxChoice* ChoiceComPort;
    wxDirDialog* DirDialogData;
    wxPanel* PanelMain;
    wxPasswordEntryDialog* PasswordDialogAdmin;
    wxRadioBox* RadioBoxConnectionType;
    wxRadioBox* RBDataMode;
    wxStaticText* StaticTextDataDir;
    wxStaticText* StaticTextSelectCom;
    wxStaticText* StaticTextStatus;
    wxStaticText* StaticTextEndDate;
    wxStaticText* StaticTextStartDate;
    wxStaticText* StaticTextSdSpace;
    wxStaticText* StaticTextVersion;
    wxStaticText* StaticTextPort;
    wxStaticText* StaticTextIp;
    wxStaticText* StaticTextStreamRemote;
    wxStaticText* StaticTextStreamUart;
    wxStatusBar* StatusBarMain;
    // The text fields' contents are set with ChangeValue (or SetValue, which
    // also raises the text event) and read with GetValue: on GTK a text
    // field's SetLabel and GetLabel leave its text alone. The data directory
    // is the value of TextCtrlDataDir, which the user cannot edit.
    wxTextCtrl* TextCtrlDataDir;
    wxTextCtrl* TextCtrlEndDate;
    wxTextCtrl* TextCtrlStartDate;
    wxTextCtrl* TextCtrlPort;
    wxTextCtrl* TextCtrlIp;
    wxTimer TimerStream;
    wxToggleButton* ToggleButtonAdmin;
    wxFileConfig* Config = nullptr;
    zav::Serial_Port SerialPort;
    zav::Tcp_Client TcpClient;
    // The transport in use; never null.
    zav::MIRQ5_Console* Console = nullptr;
    // The one output file of all downloads. Always opened in binary mode:
    // lines are written only through WriteOutputLine.
    std::ofstream OutputFile;
    // The streaming file of the recording that holds OutputFile.
    RecordingOutput Recording{OutputFile};
    bool Streaming;

    wxDECLARE_EVENT_TABLE();
};
