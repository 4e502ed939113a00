// Connecting the main window to the device: the serial ports listed at
// start-up, the connection controls, opening and closing a link over TCP and
// over a serial line, the checks after a link opens, the status labels and
// the data mode. The device is the fake one, on a loopback TCP port or on a
// pseudo-terminal that the test's port directory names COMn.
#include "device_window.h"

#include "open_watch.h"
#include "other_program.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <string>

namespace {

using gui::Link;

// --- helpers outside the window ---

// Today's date as the date fields show it.
wxString Today()
{
    const wxDateTime now = wxDateTime::Now();
    return wxString::Format("%02d/%02d/%d", static_cast<int>(now.GetDay()),
                            static_cast<int>(now.GetMonth()) + 1, now.GetYear());
}

// A device that answers the four commands sent after a link opens as the
// model device does, each reply ended by the prompt.
fake::TableScript& AnswerChecks(fake::TableScript& script)
{
    return script.On("", fake::Steps({fake::Line(""), fake::Send("MIRQ5>")}))
        .On("STOP_CALIBRATION",
            fake::Steps({fake::Line("Calibration stopped"), fake::Send("MIRQ5>")}))
        .On("SHOW_VER", fake::Steps({fake::Line("MIRQ5 firmware 2.4.1"), fake::Send("MIRQ5>")}))
        .On("SHOW_STATUS", fake::Steps({fake::Line("MIRQ status: Idle"), fake::Send("MIRQ5>")}));
}

// --- controls and their states ---

// The controls whose enabled state tells the connection state apart, and the
// expected states as one character per control, in this order: "1" enabled,
// "0" disabled.
const char* const StateControls[] = {
    "ID_STATICTEXT1",    // Select COM
    "ID_CHOICE1",        // serial ports
    "ID_BUTTON1",        // Open
    "ID_STATICTEXT9",    // IP Address
    "ID_TEXTCTRL3",      // address
    "ID_STATICTEXT10",   // Port
    "ID_TEXTCTRL4",      // port
    "ID_BUTTON3",        // Connect
    "ID_RADIOBOX2",      // connection type
    "ID_RBDATAMODE",     // data mode
    "ID_BUTTON2",        // Start
    "ID_BUTTON4",        // general logs
    "ID_BUTT_SYS_LOG",   // system logs
    "ID_TOGGLEBUTTON1",  // Admin
};
const char UartDisconnected[] = "11100000100000";  // a port selected
const char TelnetDisconnected[] = "00011111100000";  // address and port filled
const char UartConnected[] = "10100000011111";
const char TcpConnected[] = "00010101011111";

// The status labels, in the order status, SD space, UART streaming, remote
// streaming, version.
const char* const StatusLabels[] = {"ID_STATICTEXT2", "ID_STATICTEXT3", "ID_STATICTEXT5",
                                    "ID_STATICTEXT6", "ID_STATICTEXT4"};
using LabelTexts = std::array<wxString, 5>;
const LabelTexts BuiltTexts = {"MIRQ5 Status:", "SD space available:", "Streaming uart:",
                               "Streaming remote:", "Software version: "};
const LabelTexts ResetTexts = {"MIRQ status:", "SD space available:", "Streaming uart:",
                               "Streaming remote:", "Software version:"};

class ConnectionTest : public gui::DeviceWindowTest {
protected:
    wxChoice* SerialPorts() { return Control<wxChoice>("ID_CHOICE1"); }
    wxButton* OpenButton() { return Control<wxButton>("ID_BUTTON1"); }
    wxButton* ConnectButton() { return Control<wxButton>("ID_BUTTON3"); }
    wxTextCtrl* PortField() { return Control<wxTextCtrl>("ID_TEXTCTRL4"); }
    wxToggleButton* Admin() { return Control<wxToggleButton>("ID_TOGGLEBUTTON1"); }
    wxRadioBox* DataMode() { return Control<wxRadioBox>("ID_RBDATAMODE"); }

    // The enabled states of StateControls, as the patterns above write them.
    std::string EnabledStates()
    {
        std::string states;
        for (const char* name : StateControls)
            states += Control<wxWindow>(name)->IsEnabled() ? '1' : '0';
        return states;
    }

    LabelTexts StatusTexts()
    {
        LabelTexts texts;
        for (size_t i = 0; i < texts.size(); ++i)
            texts[i] = Control<wxStaticText>(StatusLabels[i])->GetLabel();
        return texts;
    }

    const char* DisconnectedStates() const
    {
        return link == Link::Tcp ? TelnetDisconnected : UartDisconnected;
    }
    const char* ConnectedStates() const
    {
        return link == Link::Tcp ? TcpConnected : UartConnected;
    }
    fake::TableScript table;
};

using ConnectionOnEachLink = gui::OnEachLink<ConnectionTest>;

// --- connecting and disconnecting ---

TEST_P(ConnectionOnEachLink, ConnectShowsTheDeviceAndDisconnectRestoresTheWindow)
{
    OpenWindowOn(*model);
    EXPECT_EQ(DisconnectedStates(), EnabledStates());

    for (const bool admin : {false, true}) {
        SCOPED_TRACE(admin ? "device in admin mode" : "device in user mode");
        model->SetAdmin(admin);
        gui::Click(LinkButton());
        EXPECT_EQ(OpenLabel(), LinkButton()->GetLabel());
        EXPECT_EQ(ConnectedStates(), EnabledStates());
        EXPECT_EQ(admin, Admin()->GetValue());
        EXPECT_EQ((admin ? *wxRED : *wxBLACK).GetAsString(),
                  Admin()->GetForegroundColour().GetAsString());
        // The status value loses the blank after its caption on the device
        // side; the others keep it, so they show two blanks.
        EXPECT_EQ((LabelTexts{"MIRQ status: Measure running", "SD space available:  1843 MB",
                              "Streaming uart:  FALSE", "Streaming remote:  FALSE",
                              "MIRQ5 firmware 2.4.1"}),
                  StatusTexts());
        EXPECT_EQ("\rSTOP_CALIBRATION\r\nSHOW_VER\r\nSHOW_STATUS\r\n", Received());

        // The link's state decides, not the button's label.
        LinkButton()->SetLabel(ClosedLabel());
        gui::Click(LinkButton());
        EXPECT_EQ(ClosedLabel(), LinkButton()->GetLabel());
        EXPECT_EQ(DisconnectedStates(), EnabledStates());
        EXPECT_FALSE(Admin()->GetValue());
        EXPECT_EQ(ResetTexts, StatusTexts());
        EXPECT_TRUE(device->Released());
        device->ClearReceived();
    }
}

struct SilentDevice {
    const char* name;
    // Makes the checks after opening fail at one point.
    void (*script)(fake::TableScript&);
    // The version label while "MIRQ5 not respond!" shows: a version read
    // before the failing check shows until the labels are reset.
    const char* version;
};

const SilentDevice SilentDevices[] = {
    {"mute: calibration cannot be stopped", [](fake::TableScript& s) { s.NoEcho(); },
     "Software version: "},
    {"no version line",
     [](fake::TableScript& s) { AnswerChecks(s).On("SHOW_VER", fake::Steps({})); },
     "Software version: "},
    // A failed status read changes no label, although a labelled line came.
    {"status without its prompt",
     [](fake::TableScript& s) {
         AnswerChecks(s).On("SHOW_STATUS", fake::Steps({fake::Line("MIRQ status: Idle")}));
     },
     "MIRQ5 firmware 2.4.1"},
};

TEST_P(ConnectionOnEachLink, DeviceThatDoesNotRespondIsClosedAgain)
{
    for (const SilentDevice& silent : SilentDevices) {
        SCOPED_TRACE(silent.name);
        fake::TableScript script;
        silent.script(script);
        OpenWindowOn(script);

        // The message comes first: while it shows, the labels, the button,
        // the controls and the link are still as the checks left them.
        LabelTexts shown = BuiltTexts;
        shown[4] = silent.version;
        auto before_reset = [&](wxMessageDialog*) {
            EXPECT_EQ(shown, StatusTexts());
            EXPECT_EQ(OpenLabel(), LinkButton()->GetLabel());
            EXPECT_EQ(ConnectedStates(), EnabledStates());
            EXPECT_FALSE(device->Released(500));
        };
        wxTEST_DIALOG(gui::Click(LinkButton()),
                      gui::ExpectMessageBox("MIRQ5 not respond!", "Error!", wxICON_ERROR, wxID_OK,
                                            before_reset));
        EXPECT_EQ(ResetTexts, StatusTexts());
        EXPECT_EQ(ClosedLabel(), LinkButton()->GetLabel());
        EXPECT_EQ(DisconnectedStates(), EnabledStates());
        EXPECT_FALSE(Admin()->GetValue());
        EXPECT_TRUE(device->Released());

        // The device ends before its script.
        CloseWindow();
        device.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Links, ConnectionOnEachLink, ::testing::Values(Link::Tcp, Link::Serial),
                         gui::LinkName);

TEST_F(ConnectionTest, SerialPortThatDoesNotOpenIsReported)
{
    link = Link::Serial;
    OpenWindowOn(*model);
    fake::OtherInstance other_instance(device->pty->SlavePath());
    ASSERT_TRUE(other_instance.Held());

    wxTEST_DIALOG(gui::Click(OpenButton()),
                  gui::ExpectMessageBox("Error to open serial port!", "Error!", wxICON_ERROR));
    EXPECT_EQ("Open", OpenButton()->GetLabel());
    EXPECT_EQ(UartDisconnected, EnabledStates());
    EXPECT_EQ(ResetTexts, StatusTexts());
    EXPECT_EQ("", Received());
}

TEST_F(ConnectionTest, TcpConnectionThatFailsIsReported)
{
    WriteSettings("[settings]\nMIRQ5_CONNECTION_TYPE=T\nMIRQ5_IP=127.0.0.1\nMIRQ5_IP_PORT="
                  + std::to_string(fake::ClosedLoopbackPort()) + "\n");
    OpenWindow();

    wxTEST_DIALOG(gui::Click(ConnectButton()),
                  gui::ExpectMessageBox("Error to connect with MIRQ5!", "Error!", wxICON_ERROR));
    EXPECT_EQ("Connect", ConnectButton()->GetLabel());
    EXPECT_EQ(TelnetDisconnected, EnabledStates());
    EXPECT_EQ(ResetTexts, StatusTexts());
}

TEST_F(ConnectionTest, PortTextMustBeADecimalNumberOfWhichTheLow16BitsCount)
{
    // The device listens on a port that is free on this machine (other
    // programs may hold any fixed one); the accepted texts name that port.
    AnswerChecks(table);
    fake::TcpDevice device(table);
    const long port = device.Port();
    const struct {
        std::string text;
        bool accepted;
    } cases[] = {
        // Refused first: until a link has opened the labels keep their texts
        // from construction, which shows that a refusal changes nothing.
        {std::to_string(port) + " ", false}, {"16a23", false}, {"", false},
        {"99999999999", false}, {"2147483648", false},
        {std::to_string(port), true}, {" " + std::to_string(port), true},
        {"+" + std::to_string(port), true},
        {std::to_string(port + 65536), true},  // only the low 16 bits count
        {std::to_string(port - 65536), true},  // also of a negative number
    };
    WriteSettings("[settings]\nMIRQ5_CONNECTION_TYPE=T\nMIRQ5_IP=127.0.0.1\n");
    OpenWindow();

    int connections = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("port text '" + c.text + "'");
        gui::SetText(PortField(), c.text);
        if (!c.accepted) {
            wxTEST_DIALOG(gui::Click(ConnectButton()),
                          gui::ExpectMessageBox("Port must be a number", "Error!", wxICON_ERROR));
            EXPECT_EQ(BuiltTexts, StatusTexts());
            EXPECT_EQ("Connect", ConnectButton()->GetLabel());
            continue;
        }
        gui::Click(ConnectButton());
        EXPECT_EQ(++connections, device.Connections());
        EXPECT_EQ("Disconnect", ConnectButton()->GetLabel());
        gui::Click(ConnectButton());
        EXPECT_EQ("Connect", ConnectButton()->GetLabel());
    }
}

// --- status labels ---

TEST_F(ConnectionTest, StatusLabelsShowEachValueAfterItsCaption)
{
    const struct {
        const char* name;
        fake::Reply version;
        fake::Reply status;
        LabelTexts shown;
    } cases[] = {
        {"a value missing, a tab and a blank before another",
         fake::Steps({fake::Line("FW 1.0"), fake::Send("MIRQ5>")}),
         fake::Steps({fake::Line("MIRQ status: Idle"), fake::Line("SD space available:\t 12 MB"),
                      fake::Line("Streaming remote: TRUE"), fake::Send("MIRQ5>")}),
         {"MIRQ status: Idle", "SD space available:  12 MB", "Streaming uart: ",
          "Streaming remote:  TRUE", "FW 1.0"}},
        {"texts that do not convert leave the bare caption",
         fake::Steps({fake::Line("\xff\xfe"), fake::Send("MIRQ5>")}),
         fake::Steps({fake::Line("MIRQ status: \xff"), fake::Line("SD space available: 1 MB"),
                      fake::Line("Streaming uart: FALSE"), fake::Line("Streaming remote:\xfe"),
                      fake::Send("MIRQ5>")}),
         {"MIRQ status:", "SD space available:  1 MB", "Streaming uart:  FALSE",
          "Streaming remote:", ""}},
    };
    AnswerChecks(table);
    OpenWindowOn(table);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        table.On("SHOW_VER", c.version).On("SHOW_STATUS", c.status);
        gui::Click(ConnectButton());
        EXPECT_EQ(c.shown, StatusTexts());
        gui::Click(ConnectButton());
    }
}

TEST_F(ConnectionTest, StatusLabelsFollowTheLastSuccessfulRead)
{
    AnswerChecks(table).On(
        "SHOW_STATUS",
        fake::Steps({fake::Line("MIRQ status: Idle"), fake::Line("SD space available: 12 MB"),
                     fake::Line("Streaming uart: FALSE"), fake::Line("Streaming remote: TRUE"),
                     fake::Send("MIRQ5>")}));
    OpenWindowOn(table, "DataDir=/tmp\n");
    gui::Click(ConnectButton());
    const LabelTexts connected = {"MIRQ status: Idle", "SD space available:  12 MB",
                                  "Streaming uart:  FALSE", "Streaming remote:  TRUE",
                                  "MIRQ5 firmware 2.4.1"};
    ASSERT_EQ(connected, StatusTexts());
    // Each press of Start reads the status again; a date that is no date
    // then ends the press.
    gui::Select(DataMode(), 1);
    gui::SetText(Control<wxTextCtrl>("ID_TEXTCTRL2"), "no date");
    auto press_start = [this] {
        device->ClearReceived();
        wxTEST_DIALOG(gui::Click(Control<wxButton>("ID_BUTTON2")),
                      gui::ExpectMessageBox("Wrong date(s)", "Error!", wxICON_ERROR));
        EXPECT_EQ("SHOW_STATUS\r\n", Received());
    };

    // A read that fails (no prompt after the lines) changes no label.
    table.On("SHOW_STATUS", fake::Steps({fake::Line("MIRQ status: Measure running"),
                                         fake::Line("SD space available: 11 MB")}));
    press_start();
    EXPECT_EQ(connected, StatusTexts());

    // A value that the next reply leaves out no longer shows.
    table.On("SHOW_STATUS",
             fake::Steps({fake::Line("MIRQ status: Measure running"), fake::Send("MIRQ5>")}));
    press_start();
    EXPECT_EQ((LabelTexts{"MIRQ status: Measure running", "SD space available: ",
                          "Streaming uart: ", "Streaming remote: ", "MIRQ5 firmware 2.4.1"}),
              StatusTexts());
}

// --- data mode ---

TEST_F(ConnectionTest, DataModeShowsTheDateFieldsItNeeds)
{
    auto start_label = [this] { return Control<wxStaticText>("ID_STATICTEXT7"); };
    auto pair = [this](const char* label, const char* field) {
        wxWindow* l = Control<wxWindow>(label);
        wxWindow* f = Control<wxWindow>(field);
        EXPECT_EQ(l->IsShown(), f->IsShown()) << label;
        EXPECT_EQ(l->IsEnabled(), f->IsEnabled()) << label;
        return std::make_pair(l->IsShown(), l->IsEnabled());
    };
    auto first = [&] { return pair("ID_STATICTEXT7", "ID_TEXTCTRL2"); };
    auto second = [&] { return pair("ID_STATICTEXT11", "ID_TEXTCTRL5"); };
    using State = std::pair<bool, bool>;  // shown, enabled

    OpenWindowOn(*model);
    gui::Click(ConnectButton());
    EXPECT_EQ(State(false, false), first());
    EXPECT_EQ(State(false, false), second());

    gui::Select(DataMode(), 2);
    EXPECT_EQ(State(true, true), first());
    EXPECT_EQ(State(true, true), second());
    EXPECT_EQ("Start date (DD/MM/YYYY)", start_label()->GetLabel());
    gui::SetText(Control<wxTextCtrl>("ID_TEXTCTRL2"), "01/02/2020");

    gui::Select(DataMode(), 1);
    EXPECT_EQ(State(true, true), first());
    EXPECT_EQ(State(false, true), second());  // hidden, still enabled
    EXPECT_EQ("Measure Date (DD/MM/YYYY)", start_label()->GetLabel());
    EXPECT_EQ("01/02/2020", Control<wxTextCtrl>("ID_TEXTCTRL2")->GetValue());

    gui::Select(DataMode(), 2);
    gui::Select(DataMode(), 0);
    EXPECT_EQ(State(false, false), first());
    EXPECT_EQ(State(false, true), second());  // only the first pair is disabled
    gui::Select(DataMode(), 2);
    EXPECT_EQ(State(true, true), first());
    EXPECT_EQ(State(true, true), second());
    EXPECT_EQ("End date (DD/MM/YYYY)", Control<wxStaticText>("ID_STATICTEXT11")->GetLabel());

    // Closing the link disables the fields of the mode and leaves them shown;
    // the next link gives the chosen mode's fields back.
    gui::Select(DataMode(), 1);
    gui::Click(ConnectButton());
    EXPECT_EQ(State(true, false), first());
    EXPECT_EQ(State(false, false), second());
    gui::Click(ConnectButton());
    EXPECT_EQ(State(true, true), first());
    EXPECT_EQ(State(false, false), second());
    EXPECT_EQ("Measure Date (DD/MM/YYYY)", start_label()->GetLabel());
}

// --- serial-port probe and the state at start-up ---

TEST_F(ConnectionTest, ProbeListsThePortsThatOpenAndSelectsTheSavedOne)
{
    fake::PtyDevice com3(table);
    fake::PtyDevice com12(table);
    MapPort(3, com3.SlavePath());
    MapPort(12, com12.SlavePath());
    fake::OtherInstance other_instance(com12.SlavePath());
    ASSERT_TRUE(other_instance.Held());
    WriteSettings("[settings]\nMIRQ5_SERIAL_PORT=com3\n");

    const wxString day_before = Today();
    OpenWindow();
    ASSERT_EQ(1u, SerialPorts()->GetCount());
    EXPECT_EQ("COM3", SerialPorts()->GetString(0));
    EXPECT_EQ(0, SerialPorts()->GetSelection());
    EXPECT_EQ(UartDisconnected, EnabledStates());
    // The probe opened and closed COM3 and sent nothing.
    EXPECT_EQ("", com3.Received());
    EXPECT_TRUE(fake::OtherInstance(com3.SlavePath()).Held());

    const wxString today = Control<wxTextCtrl>("ID_TEXTCTRL2")->GetValue();
    EXPECT_TRUE(today == day_before || today == Today()) << today;
    EXPECT_EQ(today, Control<wxTextCtrl>("ID_TEXTCTRL5")->GetValue());
    CloseWindow();
    EXPECT_EQ(wxString("com3"), SavedValue("MIRQ5_SERIAL_PORT"));
    EXPECT_EQ(wxString("U"), SavedValue("MIRQ5_CONNECTION_TYPE"));

    // Telnet: the selected port and Open stay disabled.
    WriteSettings("[settings]\nMIRQ5_SERIAL_PORT=COM3\nMIRQ5_CONNECTION_TYPE=T\n"
                  "MIRQ5_IP=10.0.0.1\n");
    OpenWindow();
    EXPECT_EQ(0, SerialPorts()->GetSelection());
    EXPECT_EQ(TelnetDisconnected, EnabledStates());
}

TEST_F(ConnectionTest, ProbeLeavesOutAndLeavesAloneThePortsThatOtherProgramsHold)
{
    using Hold = fake::OtherProgram::Hold;
    fake::PtyDevice com3(table);
    fake::PtyDevice com5(table);
    fake::PtyDevice com6(table);
    fake::PtyDevice com7(table);
    MapPort(3, com3.SlavePath());
    MapPort(5, com5.SlavePath());
    MapPort(6, com6.SlavePath());
    MapPort(7, com7.SlavePath());
    const std::string com7_lock = fake::LockFilePath(com7.SlavePath());
    {
        // A terminal program with the port open, and a login session on a
        // port, each with its own line settings and no lock; and a serial
        // tool that holds a port by its lock file alone, written as many
        // tools write it: the process id in ten columns, the tool's name and
        // its user.
        fake::OtherProgram terminal_program(com5.SlavePath(), Hold::Descriptor);
        fake::OtherProgram login_session(com6.SlavePath(), Hold::ControllingTerminal);
        fake::OtherProgram lock_owner("", Hold::Nothing);
        ASSERT_TRUE(terminal_program.Holding());
        ASSERT_TRUE(login_session.Holding());
        const std::string lock_text =
            wxString::Format("%10d termtool alice\n", static_cast<int>(lock_owner.Pid()))
                .ToStdString();
        {
            std::ofstream lock(com7_lock, std::ios::binary | std::ios::trunc);
            lock << lock_text;
            ASSERT_TRUE(lock.good()) << com7_lock;
        }
        const termios com5_before = fake::TerminalSettings(com5.SlavePath());
        const termios com6_before = fake::TerminalSettings(com6.SlavePath());
        fake::OpenWatch com5_watch(com5.SlavePath());
        fake::OpenWatch com6_watch(com6.SlavePath());
        fake::OpenWatch com7_watch(com7.SlavePath());

        OpenWindow();
        ASSERT_EQ(1u, SerialPorts()->GetCount());
        EXPECT_EQ("COM3", SerialPorts()->GetString(0));
        EXPECT_FALSE(com5_watch.Opened());
        EXPECT_FALSE(com6_watch.Opened());
        EXPECT_FALSE(com7_watch.Opened());
        EXPECT_EQ(fake::Describe(com5_before),
                  fake::Describe(fake::TerminalSettings(com5.SlavePath())));
        EXPECT_EQ(fake::Describe(com6_before),
                  fake::Describe(fake::TerminalSettings(com6.SlavePath())));
        CloseWindow();
        EXPECT_EQ(lock_text, ReadFile(com7_lock)) << "the other tool's lock file was touched";
    }
    // Once they have ended, their ports are listed; the lock file of the
    // ended tool was stale, replaced while the probe held the port and
    // removed with it.
    OpenWindow();
    ASSERT_EQ(4u, SerialPorts()->GetCount());
    EXPECT_EQ("COM5", SerialPorts()->GetString(1));
    EXPECT_EQ("COM6", SerialPorts()->GetString(2));
    EXPECT_EQ("COM7", SerialPorts()->GetString(3));
    EXPECT_NE(0, ::access(com7_lock.c_str(), F_OK)) << com7_lock << " is still there";
    ::unlink(com7_lock.c_str());
}

TEST_F(ConnectionTest, WithoutAPortNothingIsListedAndOpenStaysDisabled)
{
    WriteSettings("[settings]\nMIRQ5_SERIAL_PORT=COM3\n");
    OpenWindow();
    EXPECT_EQ(0u, SerialPorts()->GetCount());
    EXPECT_FALSE(OpenButton()->IsEnabled());
}

TEST_F(ConnectionTest, ConnectionTypeSwitchesTheConnectionControls)
{
    fake::PtyDevice com3(table);
    MapPort(3, com3.SlavePath());
    WriteSettings("[settings]\nMIRQ5_IP=10.0.0.1\n");
    OpenWindow();
    auto* type = Control<wxRadioBox>("ID_RADIOBOX2");
    // No port selected: Open stays disabled.
    EXPECT_EQ("11000000100000", EnabledStates());

    gui::Select(type, 1);
    EXPECT_EQ(TelnetDisconnected, EnabledStates());
    gui::Select(type, 0);
    EXPECT_EQ("11000000100000", EnabledStates());
    gui::Select(SerialPorts(), 0);
    gui::Select(type, 1);
    gui::Select(type, 0);
    EXPECT_EQ(UartDisconnected, EnabledStates());
    gui::Select(type, 1);
    CloseWindow();
    EXPECT_EQ(wxString("T"), SavedValue("MIRQ5_CONNECTION_TYPE"));
}

}  // namespace
