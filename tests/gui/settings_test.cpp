// The settings file "MIRQ5.ini": what start-up loads from it, what the
// handlers store, and what the file holds after the window is closed.
#include "gui_harness.h"

#include <wx/filename.h>

#include <wx/log.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <vector>

namespace {

using gui::MainWindowTest;

// While it lives, takes what the library logs in place of the log target that
// would show it to the user in a box later on.
class LogCatcher : public wxLog {
public:
    LogCatcher() : previous(wxLog::SetActiveTarget(this)) {}
    ~LogCatcher() override { wxLog::SetActiveTarget(previous); }
    LogCatcher(const LogCatcher&) = delete;
    LogCatcher& operator=(const LogCatcher&) = delete;

    std::vector<wxString> messages;

protected:
    void DoLogTextAtLevel(wxLogLevel, const wxString& text) override { messages.push_back(text); }

private:
    wxLog* previous;
};

// The folder that a directory dialog opens at: the path it was given. On GTK
// the library hands that path to GTK's file chooser alone, which takes it in
// once events have been handled; it is read back from there through the
// library's own GTK (the build has no GTK headers).
wxString StartFolder(wxDirDialog* dialog)
{
    gui::ProcessEvents();
    wxString folder = dialog->GetPath();
#ifdef __WXGTK__
    using GetFolder = char* (*)(void* chooser);
    using FreeText = void (*)(void* text);
    const auto get_folder = reinterpret_cast<GetFolder>(
        dlsym(RTLD_DEFAULT, "gtk_file_chooser_get_current_folder"));
    const auto free_text = reinterpret_cast<FreeText>(dlsym(RTLD_DEFAULT, "g_free"));
    if (get_folder == nullptr || free_text == nullptr) {
        ADD_FAILURE() << "GTK's file chooser functions are not there";
        return folder;
    }
    if (char* chooser_folder = get_folder(dialog->GetHandle())) {
        folder += wxString::FromUTF8(chooser_folder);
        free_text(chooser_folder);
    }
#endif
    return folder;
}

class SettingsTest : public MainWindowTest {
protected:
    wxTextCtrl* DataDir() { return Control<wxTextCtrl>("ID_TEXTCTRL1"); }
    wxTextCtrl* Ip() { return Control<wxTextCtrl>("ID_TEXTCTRL3"); }
    wxTextCtrl* Port() { return Control<wxTextCtrl>("ID_TEXTCTRL4"); }
    wxRadioBox* ConnectionType() { return Control<wxRadioBox>("ID_RADIOBOX2"); }
    wxChoice* SerialPorts() { return Control<wxChoice>("ID_CHOICE1"); }
};

TEST_F(SettingsTest, FirstRunWithoutAFileUsesTheDefaultsAndCreatesTheFile)
{
    OpenWindow();
    EXPECT_EQ("", DataDir()->GetValue());
    EXPECT_EQ(0, ConnectionType()->GetSelection());
    EXPECT_EQ("", Ip()->GetValue());
    EXPECT_EQ("16023", Port()->GetValue());
    EXPECT_EQ(wxNOT_FOUND, SerialPorts()->GetSelection());

    CloseWindow();
    EXPECT_EQ(wxString(""), SavedValue("MIRQ5_IP"));
    EXPECT_EQ(std::nullopt, SavedValue("MIRQ5_IP_PORT"));
    EXPECT_EQ(std::nullopt, SavedValue("DataDir"));
    EXPECT_EQ(wxString("U"), SavedValue("MIRQ5_CONNECTION_TYPE"));
}

TEST_F(SettingsTest, ConnectionTypeIsTelnetWhenTheSavedValueHoldsACapitalT)
{
    const struct {
        const char* line;
        int selection;
    } cases[] = {
        {"MIRQ5_CONNECTION_TYPE=T\n", 1},
        {"MIRQ5_CONNECTION_TYPE=U\n", 0},
        {"MIRQ5_CONNECTION_TYPE=\n", 0},
        {"", 0},
        {"MIRQ5_CONNECTION_TYPE=t\n", 0},
        {"MIRQ5_CONNECTION_TYPE=UART\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        WriteSettings(std::string("[settings]\n") + c.line);
        OpenWindow();
        EXPECT_EQ(c.selection, ConnectionType()->GetSelection());
        CloseWindow();
    }
}

TEST_F(SettingsTest, SavedPortReplacesTheDefaultOnlyWhenNotEmpty)
{
    const struct {
        const char* saved;
        const char* shown;
    } cases[] = {
        {"", "16023"},
        {"8080", "8080"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved);
        WriteSettings(std::string("[settings]\nMIRQ5_IP_PORT=") + c.saved + "\n");
        OpenWindow();
        EXPECT_EQ(c.shown, Port()->GetValue());
        CloseWindow();
        EXPECT_EQ(wxString(c.saved), SavedValue("MIRQ5_IP_PORT"));
    }
}

TEST_F(SettingsTest, SavedValuesExpandEnvironmentVariables)
{
    ASSERT_EQ(0, setenv("MIRQ5_TEST_DIR", "/srv/mirq5", 1));
    unsetenv("MIRQ5_TEST_UNSET");
    const struct {
        const char* saved;
        const char* shown;
    } cases[] = {
        {"%MIRQ5_TEST_DIR%/data", "/srv/mirq5/data"},
        {"${MIRQ5_TEST_DIR}/data", "/srv/mirq5/data"},
        {"$MIRQ5_TEST_DIR/data", "/srv/mirq5/data"},
        {"%MIRQ5_TEST_UNSET%/data", "%MIRQ5_TEST_UNSET%/data"},
        {"/plain/100%/data", "/plain/100%/data"},
        // A reference without its closing bracket is expanded when its
        // variable is set and stays as written when it is not.
        {"${MIRQ5_TEST_DIR/x", "/srv/mirq5/x"},
        {"$(MIRQ5_TEST_DIR/x", "/srv/mirq5/x"},
        {"${MIRQ5_TEST_UNSET/x", "${MIRQ5_TEST_UNSET/x"},
        {"$(MIRQ5_TEST_UNSET/x", "$(MIRQ5_TEST_UNSET/x"},
        {"/srv/${data", "/srv/${data"},
        {"${MIRQ5_TEST_DIR}/$(MIRQ5_TEST_DIR", "/srv/mirq5//srv/mirq5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved);
        WriteSettings(std::string("[settings]\nDataDir=") + c.saved + "\nMIRQ5_IP=" + c.saved
                      + "\n");
        LogCatcher log;
        OpenWindow();
        EXPECT_EQ(c.shown, DataDir()->GetValue());
        EXPECT_EQ(c.shown, Ip()->GetValue());
        CloseWindow();
        // Nothing is logged, so no warning box shows at start-up.
        EXPECT_EQ(std::vector<wxString>(), log.messages);
    }
}

TEST_F(SettingsTest, ClosingRewritesTheFileAndKeepsWhatTheProgramDoesNotUse)
{
    WriteSettings("# kept comment\n"
                  "[settings]\n"
                  "DataDir=/srv/data\n"
                  "MIRQ5_IP=10.0.0.2\n"
                  "Unknown=kept value\n"
                  "[other]\n"
                  "Note=also kept\n");
    // Not what a new file gets under the usual umasks (022, 002, 027, 077).
    constexpr mode_t earlier_mode = 0604;
    ASSERT_EQ(0, ::chmod(SettingsPath().fn_str(), earlier_mode));
    const wxDateTime long_ago(1, wxDateTime::Jan, 2001);
    ASSERT_TRUE(wxFileName(SettingsPath()).SetTimes(&long_ago, &long_ago, nullptr));

    OpenWindow();
    EXPECT_EQ("/srv/data", DataDir()->GetValue());
    EXPECT_EQ("10.0.0.2", Ip()->GetValue());
    CloseWindow();

    EXPECT_GT(wxFileName(SettingsPath()).GetModificationTime(), long_ago);
    const std::string file = ReadSettingsFile();
    for (const char* line : {"# kept comment", "DataDir=/srv/data", "MIRQ5_IP=10.0.0.2",
                             "Unknown=kept value", "[other]", "Note=also kept"})
        EXPECT_NE(std::string::npos, file.find(line)) << line << " missing from:\n" << file;
    EXPECT_EQ(wxString("/srv/data"), SavedValue("DataDir"));
    EXPECT_EQ(wxString("kept value"), SavedValue("Unknown"));
    struct stat status {};
    ASSERT_EQ(0, ::stat(SettingsPath().fn_str(), &status));
    EXPECT_EQ(earlier_mode, status.st_mode & 07777);
}

TEST_F(SettingsTest, TypedAddressAndPortAreStoredAsTheyStand)
{
    OpenWindow();
    gui::Type(Ip(), "192.168.7.20 ");
    gui::SetText(Port(), "");
    gui::Type(Port(), "99x");
    CloseWindow();
    EXPECT_EQ(wxString("192.168.7.20 "), SavedValue("MIRQ5_IP"));
    EXPECT_EQ(wxString("99x"), SavedValue("MIRQ5_IP_PORT"));
}

TEST_F(SettingsTest, ConnectButtonNeedsBothAddressAndPort)
{
    const struct {
        const char* ip;
        const char* port;
        bool enabled;
    } cases[] = {
        {"10.0.0.1", "", false},
        {"", "16023", false},
        {"", "", false},
        {" ", " ", true},
        {"10.0.0.1", "16023", true},
    };
    OpenWindow();
    auto* connect = Control<wxButton>("ID_BUTTON3");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("ip '") + c.ip + "' port '" + c.port + "'");
        gui::SetText(Ip(), c.ip);
        gui::SetText(Port(), c.port);
        EXPECT_EQ(c.enabled, connect->IsEnabled());
        // The rule holds whichever field changes last.
        gui::SetText(Ip(), c.ip);
        EXPECT_EQ(c.enabled, connect->IsEnabled());
    }
}

TEST_F(SettingsTest, ChoosingASerialPortStoresItAndEnablesOpen)
{
    OpenWindow();
    SerialPorts()->Append("COM3");
    SerialPorts()->Append("COM12");
    gui::Select(SerialPorts(), 1);
    EXPECT_TRUE(Control<wxButton>("ID_BUTTON1")->IsEnabled());
    CloseWindow();
    EXPECT_EQ(wxString("COM12"), SavedValue("MIRQ5_SERIAL_PORT"));
}

TEST_F(SettingsTest, DirectoryDialogSetsTheDataDirectoryOnlyWhenConfirmed)
{
    // A directory that exists: the dialog could open there.
    const std::string saved = ComDir();
    WriteSettings("[settings]\nDataDir=" + saved + "\n");
    OpenWindow();
    auto* button = Control<wxBitmapButton>("ID_BITMAPBUTTON1");

    gui::SeenDialog seen;
    wxTEST_DIALOG(gui::Click(button), gui::ExpectDirectory("/srv/new", wxID_CANCEL, &seen));
    EXPECT_EQ("Select directory", seen.message);
    // Not preset with the saved directory: it opens at the platform's default.
    ASSERT_NE(nullptr, seen.dialog);
    EXPECT_EQ("", StartFolder(static_cast<wxDirDialog*>(seen.dialog)));
    EXPECT_EQ(saved, DataDir()->GetValue());

    // Longer than the field's width in characters: the whole path counts.
    const wxString chosen = "/srv/measures/of/the/device/in/a/rather/deep/directory/tree";
    wxTEST_DIALOG(gui::Click(button), gui::ExpectDirectory(chosen));
    EXPECT_EQ(chosen, DataDir()->GetValue());
    CloseWindow();
    EXPECT_EQ(chosen, SavedValue("DataDir"));
}

TEST_F(SettingsTest, CancelledDirectoryDialogStoresNothing)
{
    OpenWindow();
    wxTEST_DIALOG(gui::Click(Control<wxBitmapButton>("ID_BITMAPBUTTON1")),
                  gui::ExpectDirectory("/srv/new", wxID_CANCEL));
    CloseWindow();
    EXPECT_EQ(std::nullopt, SavedValue("DataDir"));
}

}  // namespace
