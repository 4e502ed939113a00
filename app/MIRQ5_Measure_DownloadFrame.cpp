/*
 * Builds and runs the main window's shell. The constructor creates every control on one panel,
 * lays them out in nested sizers, binds each handler with Connect(), hides the date fields and the
 * screen button, and only then opens the settings, loads them, probes the serial ports and applies
 * the initial state. That order matters: LoadSettings raises text events whose handlers write
 * through Config, so the bindings and OpenSettings must come first. The destructor deletes the two
 * dialogs and writes the settings file through CloseSettings before the members are torn down. The
 * menu and paint handlers stay small.
 */
#include "MIRQ5_Measure_DownloadFrame.h"

#include <wx/bitmap.h>
#include <wx/dcclient.h>
#include <wx/filename.h>
#include <wx/font.h>
#include <wx/intl.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include "open_folder.xpm"

namespace {

// The program's name and version, as the About box shows them.
const char ProgramName[] = "MIRQ5 Download Measure";
// Joined with ProgramName in OnAbout, which shows "MIRQ5 Download Measure 1.0.0"; the window title
// uses ProgramName alone.
const char ProgramVersion[] = "1.0.0";

// The data-directory field is read-only and must hold whole paths of any
// length. Windows applies a text field's character limit to typing only, so
// there the limit changes nothing; GTK applies it to the program's own text
// too and would refuse a longer path, so the limit is set on Windows only.
void LimitDataDirTyping(wxTextCtrl* field)
{
#ifdef __WXMSW__
    field->SetMaxLength(50);
#else
    (void)field;
#endif
}

// GTK's text fields keep wider inner margins than Windows ones: with the
// panel's face (or its metric twin, Liberation Sans) the port field cuts the
// last of five digits at 50 pixels and needs 56 to show them whole. The
// address field gives up the difference, so that the connection row keeps its
// width.
#ifdef __WXGTK__
const wxSize IpFieldSize(209, 24);
// Both platforms give the two fields the same total width, 209 + 56 = 265 on GTK and 215 + 50 =
// 265 elsewhere, so the ten-column connection row lines up the same way.
const wxSize PortFieldSize(56, 24);
#else
const wxSize IpFieldSize(215, 24);
const wxSize PortFieldSize(50, 24);
#endif

}  // namespace

// The date label is built below with the same literal text as LabelMeasureDate, so the two must be
// changed together.
const wxString LabelMeasureDate = "Measure Date (DD/MM/YYYY)";
const wxString LabelStartDate = "Start date (DD/MM/YYYY)";
// One character long: the platform's separator, for example "/" on Linux, ready to join onto 8-bit
// path text.
const std::string PathSeparator(1, static_cast<char>(wxFileName::GetPathSeparator()));

// Each id is drawn from wxNewId during static initialisation, before the constructor runs, so all
// are distinct; every Connect() call and control creation below matches on these values.
const wxWindowID MIRQ5_Measure_DownloadFrame::ID_RADIOBOX2 = wxNewId();
const wxWindowID MIRQ5_Measure_DownloadFrame::ID_TOGGLEBUTTON1 = wxNewId();
const wxWindowID MIRQ5_Measure_DownloadFrame::ID_STATICTEXT8 = wxNewId();
const wxWindowID MIRQ5_Measure_DownloadFrame::ID_TEXTCTRL1 = wxNewId();
const wxWindowID MIRQ5_Measure_DownloadFrame::ID_BITMAPBUTTON1 = wxNewId();
const wxWindowID MIRQ5_Measure_DownloadFrame::ID_STATICTEXT1 = wxNewId();
const wxWindowID MIRQ5_Measure_DownloadFrame::ID_CHOICE1 = wxNewId();
const wxWindowID MIRQ5_Measure_DownloadFrame::ID_BUTTON1 = wxNewId();
const wxWindowID MIRQ5_Measure_DownloadFrame::ID_STATICTEXT9 = wxNewId();
const wxWindowID MIRQ5_Measure_DownloadFrame::ID_TEXTCTRL3 = wxNewId();
const wxWindowID MIRQ5_Measure_DownloadFrame::ID_STATICTEXT10 = wxNewId();
const wxWindowID MIRQ5_Measure_DownloadFrame::ID_TEXTCTRL4 = wxNewId();
const wxWindowID MIRQ5_Measure_DownloadFrame::ID_BUTTON3 = wxNewId();
const wxWindowID MIRQ5_Measure_DownloadFrame::ID_STATICTEXT2 = wxNewId();
const wxWindowID MIRQ5_Measure_DownloadFrame::ID_STATICTEXT3 = wxNewId();
const wxWindowID MIRQ5_Measure_DownloadFrame::ID_STATICTEXT5 = wxNewId();
const wxWindowID MIRQ5_Measure_DownloadFrame::ID_STATICTEXT6 = wxNewId();
const wxWindowID MIRQ5_Measure_DownloadFrame::ID_STATICTEXT4 = wxNewId();
const wxWindowID MIRQ5_Measure_DownloadFrame::ID_RBDATAMODE = wxNewId();
const wxWindowID MIRQ5_Measure_DownloadFrame::ID_STATICTEXT7 = wxNewId();
const wxWindowID MIRQ5_Measure_DownloadFrame::ID_TEXTCTRL2 = wxNewId();
const wxWindowID MIRQ5_Measure_DownloadFrame::ID_STATICTEXT11 = wxNewId();
const wxWindowID MIRQ5_Measure_DownloadFrame::ID_TEXTCTRL5 = wxNewId();
const wxWindowID MIRQ5_Measure_DownloadFrame::ID_BUTTON2 = wxNewId();
const wxWindowID MIRQ5_Measure_DownloadFrame::ID_BUTTON4 = wxNewId();
const wxWindowID MIRQ5_Measure_DownloadFrame::ID_BUTT_SYS_LOG = wxNewId();
const wxWindowID MIRQ5_Measure_DownloadFrame::ID_BUTTON5 = wxNewId();
const wxWindowID MIRQ5_Measure_DownloadFrame::ID_PANEL_MAIN = wxNewId();
const wxWindowID MIRQ5_Measure_DownloadFrame::ID_MENU_QUIT = wxNewId();
const wxWindowID MIRQ5_Measure_DownloadFrame::ID_MENU_ABOUT = wxNewId();
const wxWindowID MIRQ5_Measure_DownloadFrame::ID_STATUSBAR1 = wxNewId();
const wxWindowID MIRQ5_Measure_DownloadFrame::ID_TIMER_STREAM = wxNewId();
const wxWindowID MIRQ5_Measure_DownloadFrame::ID_SPARE = wxNewId();

// Every handler is bound with Connect() in the constructor.
wxBEGIN_EVENT_TABLE(MIRQ5_Measure_DownloadFrame, wxFrame)
wxEND_EVENT_TABLE()

MIRQ5_Measure_DownloadFrame::MIRQ5_Measure_DownloadFrame(wxWindow* parent, wxWindowID)
    : SerialPort("", 57600), Streaming(false)
{
    // The id passed to the constructor is ignored; the frame takes wxID_ANY. The style has no
    // resize border and no maximise box, so the user cannot change the window's size.
    Create(parent, wxID_ANY, _(ProgramName), wxDefaultPosition, wxDefaultSize,
           wxCAPTION | wxCLIP_CHILDREN | wxCLOSE_BOX | wxSYSTEM_MENU | wxMINIMIZE_BOX,
           "wxID_ANY");
    // With no resize border this 800 by 480 client area stays fixed, and the panel, as the frame's
    // only child, fills it.
    SetClientSize(wxSize(800, 480));
    PanelMain = new wxPanel(this, ID_PANEL_MAIN, wxDefaultPosition, wxDefaultSize,
                            wxTAB_TRAVERSAL, "ID_PANEL_MAIN");
    // Set before any child exists, so each control created on the panel afterwards inherits this
    // bold 10-point face.
    PanelMain->SetFont(wxFont(10, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD,
                              false, "Arial", wxFONTENCODING_DEFAULT));

    // The border width, 5 in most rows, is passed separately to each Add call; these flags only
    // pick the sides and the centring.
    const int centred = wxALL | wxALIGN_CENTER_HORIZONTAL | wxALIGN_CENTER_VERTICAL;

    wxBoxSizer* BoxSizerMain = new wxBoxSizer(wxVERTICAL);

    // Connection type, admin mode and data directory.
    wxBoxSizer* BoxSizerTop = new wxBoxSizer(wxHORIZONTAL);
    // Index 0 is UART and index 1 is Telnet; LoadSettings selects 1 for a stored type containing
    // "T", so the order here must stay.
    const wxString connection_types[2] = {_("UART"), _("Telnet")};
    RadioBoxConnectionType = new wxRadioBox(PanelMain, ID_RADIOBOX2, _("Connection type"),
                                            wxDefaultPosition, wxDefaultSize, 2,
                                            connection_types, 1, wxRA_SPECIFY_COLS,
                                            wxDefaultValidator, "ID_RADIOBOX2");
    // SetSelection raises no radio-box event, so OnRadioBoxConnectionTypeSelect does not run for
    // this default.
    RadioBoxConnectionType->SetSelection(0);
    BoxSizerTop->Add(RadioBoxConnectionType, 1, centred, 5);
    ToggleButtonAdmin = new wxToggleButton(PanelMain, ID_TOGGLEBUTTON1, _("Admin"),
                                           wxDefaultPosition, wxDefaultSize, 0,
                                           wxDefaultValidator, "ID_TOGGLEBUTTON1");
    ToggleButtonAdmin->Disable();
    BoxSizerTop->Add(ToggleButtonAdmin, 1, centred, 5);
    StaticTextDataDir = new wxStaticText(PanelMain, ID_STATICTEXT8, _("Data directory:"),
                                         wxDefaultPosition, wxDefaultSize, 0, "ID_STATICTEXT8");
    BoxSizerTop->Add(StaticTextDataDir, 1, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    // Read-only: its text only changes through ChangeValue, from LoadSettings and from the
    // directory dialog, and ChangeValue raises no text event.
    TextCtrlDataDir = new wxTextCtrl(PanelMain, ID_TEXTCTRL1, wxEmptyString, wxDefaultPosition,
                                     wxDefaultSize, wxTE_READONLY, wxDefaultValidator,
                                     "ID_TEXTCTRL1");
    LimitDataDirTyping(TextCtrlDataDir);
    TextCtrlDataDir->SetToolTip(_("Use button to select data directory"));
    BoxSizerTop->Add(TextCtrlDataDir, 3, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    // Created without a picture; the folder bitmap from open_folder.xpm is set near the end of the
    // constructor.
    BitmapButtonDataDir = new wxBitmapButton(PanelMain, ID_BITMAPBUTTON1, wxNullBitmap,
                                             wxDefaultPosition, wxDefaultSize, wxBU_AUTODRAW,
                                             wxDefaultValidator, "ID_BITMAPBUTTON1");
    BoxSizerTop->Add(BitmapButtonDataDir, 1, centred, 5);
    BoxSizerMain->Add(BoxSizerTop, 1, wxALL, 5);

    // Serial port and TCP address.
    wxFlexGridSizer* FlexGridSizerConnection = new wxFlexGridSizer(0, 10, 0, 0);
    StaticTextSelectCom = new wxStaticText(PanelMain, ID_STATICTEXT1, _("Select COM"),
                                           wxDefaultPosition, wxDefaultSize, wxALIGN_RIGHT,
                                           "ID_STATICTEXT1");
    FlexGridSizerConnection->Add(StaticTextSelectCom, 1, centred, 5);
    ChoiceComPort = new wxChoice(PanelMain, ID_CHOICE1, wxDefaultPosition, wxDefaultSize, 0,
                                 nullptr, 0, wxDefaultValidator, "ID_CHOICE1");
    FlexGridSizerConnection->Add(ChoiceComPort, 1, centred, 5);
    ButtonOpen = new wxButton(PanelMain, ID_BUTTON1, _("Open"), wxDefaultPosition,
                              wxDefaultSize, 0, wxDefaultValidator, "ID_BUTTON1");
    ButtonOpen->Disable();
    FlexGridSizerConnection->Add(ButtonOpen, 1, centred, 5);
    StaticTextIp = new wxStaticText(PanelMain, ID_STATICTEXT9, _("IP Address"),
                                    wxDefaultPosition, wxDefaultSize, wxALIGN_RIGHT,
                                    "ID_STATICTEXT9");
    StaticTextIp->Disable();
    FlexGridSizerConnection->Add(StaticTextIp, 1, centred, 5);
    TextCtrlIp = new wxTextCtrl(PanelMain, ID_TEXTCTRL3, wxEmptyString, wxDefaultPosition,
                                IpFieldSize, 0, wxDefaultValidator, "ID_TEXTCTRL3");
    TextCtrlIp->Disable();
    FlexGridSizerConnection->Add(TextCtrlIp, 1, centred, 5);
    StaticTextPort = new wxStaticText(PanelMain, ID_STATICTEXT10, _("Port"), wxDefaultPosition,
                                      wxDefaultSize, 0, "ID_STATICTEXT10");
    StaticTextPort->Disable();
    FlexGridSizerConnection->Add(StaticTextPort, 1, centred, 5);
    // The port starts as "16023"; LoadSettings replaces it only when a non-empty port is stored,
    // so an empty stored value keeps this default.
    TextCtrlPort = new wxTextCtrl(PanelMain, ID_TEXTCTRL4, _("16023"), wxDefaultPosition,
                                  PortFieldSize, 0, wxDefaultValidator, "ID_TEXTCTRL4");
    TextCtrlPort->Disable();
    FlexGridSizerConnection->Add(TextCtrlPort, 1, centred, 5);
    ButtonConnect = new wxButton(PanelMain, ID_BUTTON3, _("Connect"), wxDefaultPosition,
                                 wxSize(85, 23), 0, wxDefaultValidator, "ID_BUTTON3");
    // UpdateConnectButton enables it once both the address and the port fields hold text; the IP
    // field's SetValue in LoadSettings runs that rule at start-up.
    ButtonConnect->Disable();
    FlexGridSizerConnection->Add(ButtonConnect, 1, centred, 5);
    BoxSizerMain->Add(FlexGridSizerConnection, 1, wxALL, 5);

    // The device's status, two labels a row.
    wxGridSizer* GridSizerStatus = new wxGridSizer(5, 2, 0, 0);
    const int status_flags = wxALL | wxALIGN_CENTER_VERTICAL;
    StaticTextStatus = new wxStaticText(PanelMain, ID_STATICTEXT2, _("MIRQ5 Status:"),
                                        wxDefaultPosition, wxDefaultSize, 0, "ID_STATICTEXT2");
    GridSizerStatus->Add(StaticTextStatus, 1, status_flags, 5);
    StaticTextSdSpace = new wxStaticText(PanelMain, ID_STATICTEXT3, _("SD space available:"),
                                         wxDefaultPosition, wxDefaultSize, 0, "ID_STATICTEXT3");
    GridSizerStatus->Add(StaticTextSdSpace, 1, status_flags, 5);
    StaticTextStreamUart = new wxStaticText(PanelMain, ID_STATICTEXT5, _("Streaming uart:"),
                                            wxDefaultPosition, wxDefaultSize, 0,
                                            "ID_STATICTEXT5");
    GridSizerStatus->Add(StaticTextStreamUart, 1, status_flags, 5);
    StaticTextStreamRemote = new wxStaticText(PanelMain, ID_STATICTEXT6, _("Streaming remote:"),
                                              wxDefaultPosition, wxDefaultSize, 0,
                                              "ID_STATICTEXT6");
    GridSizerStatus->Add(StaticTextStreamRemote, 1, status_flags, 5);
    // The two spacers fill the third row, so the version label lands in the first column of the
    // fourth row: Status and SD space on row one, the two streaming labels on row two.
    GridSizerStatus->Add(-1, -1, 1, centred, 5);
    GridSizerStatus->Add(-1, -1, 1, centred, 5);
    StaticTextVersion = new wxStaticText(PanelMain, ID_STATICTEXT4, _("Software version: "),
                                         wxDefaultPosition, wxDefaultSize, 0, "ID_STATICTEXT4");
    GridSizerStatus->Add(StaticTextVersion, 1, status_flags, 5);
    BoxSizerMain->Add(GridSizerStatus, 1, wxALL | wxEXPAND, 5);

    // Data mode and the date fields.
    wxFlexGridSizer* FlexGridSizerData = new wxFlexGridSizer(0, 1, 0, 0);
    wxBoxSizer* BoxSizerDataMode = new wxBoxSizer(wxHORIZONTAL);
    const wxString data_modes[3] = {_("Streaming"), _("Get single date"), _("Get date range")};
    // One row of three choices, at a fixed 773 pixels wide; index 0 is Streaming and is selected
    // below.
    RBDataMode = new wxRadioBox(PanelMain, ID_RBDATAMODE, _("Data mode"), wxDefaultPosition,
                                wxSize(773, 54), 3, data_modes, 1, wxRA_SPECIFY_ROWS,
                                wxDefaultValidator, "ID_RBDATAMODE");
    RBDataMode->SetSelection(0);
    RBDataMode->Disable();
    BoxSizerDataMode->Add(RBDataMode, 1, wxALL, 5);
    FlexGridSizerData->Add(BoxSizerDataMode, 1, centred, 0);
    // Four columns: start label, start field, end label, end field.
    wxFlexGridSizer* FlexGridSizerDates = new wxFlexGridSizer(0, 4, 0, 0);
    // The label starts with the single-date text; its text is the one LabelMeasureDate holds.
    StaticTextStartDate = new wxStaticText(PanelMain, ID_STATICTEXT7,
                                           _("Measure Date (DD/MM/YYYY)"), wxDefaultPosition,
                                           wxDefaultSize, 0, "ID_STATICTEXT7");
    StaticTextStartDate->Disable();
    FlexGridSizerDates->Add(StaticTextStartDate, 1,
                            wxALL | wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL, 5);
    TextCtrlStartDate = new wxTextCtrl(PanelMain, ID_TEXTCTRL2, wxEmptyString, wxDefaultPosition,
                                       wxDefaultSize, 0, wxDefaultValidator, "ID_TEXTCTRL2");
    TextCtrlStartDate->Disable();
    FlexGridSizerDates->Add(TextCtrlStartDate, 1, centred, 5);
    StaticTextEndDate = new wxStaticText(PanelMain, ID_STATICTEXT11, _("End date (DD/MM/YYYY)"),
                                         wxDefaultPosition, wxDefaultSize, 0, "ID_STATICTEXT11");
    StaticTextEndDate->Disable();
    FlexGridSizerDates->Add(StaticTextEndDate, 1, centred, 5);
    TextCtrlEndDate = new wxTextCtrl(PanelMain, ID_TEXTCTRL5, wxEmptyString, wxDefaultPosition,
                                     wxDefaultSize, 0, wxDefaultValidator, "ID_TEXTCTRL5");
    TextCtrlEndDate->Disable();
    FlexGridSizerDates->Add(TextCtrlEndDate, 1, centred, 5);
    FlexGridSizerData->Add(FlexGridSizerDates, 1, centred, 0);
    BoxSizerMain->Add(FlexGridSizerData, 1, wxALL | wxEXPAND, 0);

    // The buttons that start the work.
    wxBoxSizer* BoxSizerButtons = new wxBoxSizer(wxHORIZONTAL);
    ButtonStart = new wxButton(PanelMain, ID_BUTTON2, _("Start"), wxDefaultPosition,
                               wxDefaultSize, 0, wxDefaultValidator, "ID_BUTTON2");
    ButtonStart->Disable();
    BoxSizerButtons->Add(ButtonStart, 1, centred, 5);
    ButtonGeneralLogs = new wxButton(PanelMain, ID_BUTTON4, _("Download general logs"),
                                     wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                                     "ID_BUTTON4");
    ButtonGeneralLogs->Disable();
    BoxSizerButtons->Add(ButtonGeneralLogs, 1, centred, 5);
    ButtonSysLog = new wxButton(PanelMain, ID_BUTT_SYS_LOG, _("Download system logs"),
                                wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                                "ID_BUTT_SYS_LOG");
    ButtonSysLog->Disable();
    BoxSizerButtons->Add(ButtonSysLog, 1, centred, 5);
    ButtonScreen = new wxButton(PanelMain, ID_BUTTON5, _("Download screen"), wxDefaultPosition,
                                wxDefaultSize, 0, wxDefaultValidator, "ID_BUTTON5");
    ButtonScreen->Disable();
    BoxSizerButtons->Add(ButtonScreen, 1, centred, 5);
    BoxSizerMain->Add(BoxSizerButtons, 1, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);

    // Fit sizes the panel to the sizer's minimum and SetSizeHints makes that minimum the panel's
    // own, after every control has been added.
    PanelMain->SetSizer(BoxSizerMain);
    BoxSizerMain->Fit(PanelMain);
    BoxSizerMain->SetSizeHints(PanelMain);

    wxMenuBar* MenuBarMain = new wxMenuBar();
    wxMenu* MenuFile = new wxMenu();
    MenuFile->Append(new wxMenuItem(MenuFile, ID_MENU_QUIT, _("Quit\tAlt-F4"),
                                    _("Quit the application"), wxITEM_NORMAL));
    MenuBarMain->Append(MenuFile, _("&File"));
    wxMenu* MenuHelp = new wxMenu();
    MenuHelp->Append(new wxMenuItem(MenuHelp, ID_MENU_ABOUT, _("About\tF1"),
                                    _("Show info about this application"), wxITEM_NORMAL));
    MenuBarMain->Append(MenuHelp, _("Help"));
    SetMenuBar(MenuBarMain);

    // One field whose width -1 makes it take the whole bar.
    StatusBarMain = new wxStatusBar(this, ID_STATUSBAR1, 0, "ID_STATUSBAR1");
    const int field_widths[1] = {-1};
    const int field_styles[1] = {wxSB_NORMAL};
    StatusBarMain->SetFieldsCount(1, field_widths);
    StatusBarMain->SetStatusStyles(1, field_styles);
    SetStatusBar(StatusBarMain);

    // Owned by the frame as a child, but deleted explicitly in the destructor before the settings
    // are written.
    DirDialogData = new wxDirDialog(this, _("Select directory"), wxEmptyString,
                                    wxDD_DEFAULT_STYLE, wxDefaultPosition, wxDefaultSize,
                                    "wxDirDialog");
    // Fires every 1000 ms and repeats, since oneShot is false. Its ticks are delivered through the
    // event loop, which only runs after the constructor returns, by which time
    // OnTimerStreamTrigger is bound below.
    TimerStream.SetOwner(this, ID_TIMER_STREAM);
    TimerStream.Start(1000, false);
    PasswordDialogAdmin = new wxPasswordEntryDialog(this, wxEmptyString,
                                                    _("Enter Admin Password"), wxEmptyString,
                                                    wxOK | wxCANCEL | wxCENTRE,
                                                    wxDefaultPosition);

    // Handlers are bound here, before LoadSettings: the IP and port text handlers must already be
    // in place when LoadSettings sets those fields, or the Connect button and the stored address
    // would not be updated.
    Connect(ID_RADIOBOX2, wxEVT_RADIOBOX,
            wxCommandEventHandler(MIRQ5_Measure_DownloadFrame::OnRadioBoxConnectionTypeSelect));
    Connect(ID_TOGGLEBUTTON1, wxEVT_TOGGLEBUTTON,
            wxCommandEventHandler(MIRQ5_Measure_DownloadFrame::OnToggleButtonAdminToggle));
    Connect(ID_BITMAPBUTTON1, wxEVT_BUTTON,
            wxCommandEventHandler(MIRQ5_Measure_DownloadFrame::OnBitmapButtonDataDirClick));
    Connect(ID_CHOICE1, wxEVT_CHOICE,
            wxCommandEventHandler(MIRQ5_Measure_DownloadFrame::OnChoiceComPortSelect));
    Connect(ID_BUTTON1, wxEVT_BUTTON,
            wxCommandEventHandler(MIRQ5_Measure_DownloadFrame::OnButtonOpenClick));
    Connect(ID_TEXTCTRL3, wxEVT_TEXT,
            wxCommandEventHandler(MIRQ5_Measure_DownloadFrame::OnTextCtrlIpText));
    Connect(ID_TEXTCTRL4, wxEVT_TEXT,
            wxCommandEventHandler(MIRQ5_Measure_DownloadFrame::OnTextCtrlPortText));
    Connect(ID_BUTTON3, wxEVT_BUTTON,
            wxCommandEventHandler(MIRQ5_Measure_DownloadFrame::OnButtonConnectClick));
    Connect(ID_RBDATAMODE, wxEVT_RADIOBOX,
            wxCommandEventHandler(MIRQ5_Measure_DownloadFrame::OnRBDataModeSelect));
    Connect(ID_BUTTON2, wxEVT_BUTTON,
            wxCommandEventHandler(MIRQ5_Measure_DownloadFrame::OnButtonStartClick));
    // Both log buttons, general and system, are routed to the same OnButtonLogsClick.
    Connect(ID_BUTTON4, wxEVT_BUTTON,
            wxCommandEventHandler(MIRQ5_Measure_DownloadFrame::OnButtonLogsClick));
    Connect(ID_BUTT_SYS_LOG, wxEVT_BUTTON,
            wxCommandEventHandler(MIRQ5_Measure_DownloadFrame::OnButtonLogsClick));
    // The paint event belongs to the panel, so it is bound on the panel with this frame as the
    // sink, letting a frame member handle it.
    PanelMain->Connect(wxEVT_PAINT,
                       wxPaintEventHandler(MIRQ5_Measure_DownloadFrame::OnPanelMainPaint),
                       nullptr, this);
    Connect(ID_MENU_QUIT, wxEVT_MENU,
            wxCommandEventHandler(MIRQ5_Measure_DownloadFrame::OnQuit));
    Connect(ID_MENU_ABOUT, wxEVT_MENU,
            wxCommandEventHandler(MIRQ5_Measure_DownloadFrame::OnAbout));
    Connect(ID_TIMER_STREAM, wxEVT_TIMER,
            wxTimerEventHandler(MIRQ5_Measure_DownloadFrame::OnTimerStreamTrigger));

    // Hidden, not destroyed: the controls keep their places in their sizers, so showing them later
    // brings them back where they were laid out.
    ButtonScreen->Hide();
    StaticTextEndDate->Hide();
    TextCtrlEndDate->Hide();
    StaticTextStartDate->Hide();
    TextCtrlStartDate->Hide();

    // The link starts on the serial port member; Console is a pointer, so the member it names must
    // outlive every use.
    Console = &SerialPort;

    // Placed to the left of the button's label area, replacing the null bitmap given at creation.
    BitmapButtonDataDir->SetBitmap(wxBitmap(open_folder_xpm), wxLEFT);

    // Must precede LoadSettings, SetInitialState and any bound handler that writes a value, since
    // all of them use Config.
    OpenSettings();
    LoadSettings();

    // Serial-port probe and initial window state (Frame_Connection.cpp): the
    // ports that open are listed first, the saved port is read once the list
    // stands, then it is selected and the initial state applied.
    ProbeSerialPorts();
    SetInitialState(ReadSetting(SettingsKey::SerialPort));
}

MIRQ5_Measure_DownloadFrame::~MIRQ5_Measure_DownloadFrame()
{
    // The dialogs go first, while the frame still exists, and Config is deleted only inside
    // CloseSettings, after the file has been written.
    delete PasswordDialogAdmin;
    delete DirDialogData;
    // Writes the settings file once, whether or not it succeeds, and leaves Config null; nothing
    // after this may read or write a setting.
    CloseSettings();
    // The members then go in reverse order: Recording lets go of the
    // streaming file (cutting nothing), OutputFile is flushed and closed,
    // TcpClient and SerialPort close their links, TimerStream stops.
}

void MIRQ5_Measure_DownloadFrame::OnQuit(wxCommandEvent&)
{
    // Passing false lets a close-window handler veto the close; the frame is only destroyed if the
    // close goes through.
    Close(false);
}

void MIRQ5_Measure_DownloadFrame::OnAbout(wxCommandEvent&)
{
    // For example "MIRQ5 Download Measure 1.0.0"; unlike the window title, the name is not passed
    // through the translation lookup here.
    const wxString message = wxString(ProgramName) + " " + ProgramVersion;
    wxMessageBox(message, _("About"), wxOK | wxICON_INFORMATION);
}

void MIRQ5_Measure_DownloadFrame::OnPanelMainPaint(wxPaintEvent&)
{
    // Draws nothing; the paint DC only marks the panel as painted, as every
    // paint handler must.
    wxPaintDC dc(PanelMain);
}
