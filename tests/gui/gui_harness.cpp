/*
 * Implements the GUI test harness and its own main(). Dialog hooks answer modal dialogs and turn
 * any mismatch into a gtest failure. The event helpers build wx command events and process them at
 * once on the control. MainWindowTest gives each test a settings-free start and a fresh temporary
 * directory exported as MIRQ5_COM_DIR, and closes the window through the library's delayed
 * destruction. main() starts wxWidgets with a TestApp whose OnInit builds nothing, turns wx
 * assertions into test failures, and keeps a catch-all dialog hook alive around RUN_ALL_TESTS.
 */
#include "gui_harness.h"

#include "MIRQ5_Measure_DownloadApp.h"

#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/stdpaths.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <sstream>

#include <unistd.h>

namespace gui {

// --- dialog hooks and expectations ---

TestHook::TestHook(const char* file, int line, const char* function)
    : wxTestingModalHook(file, line, function), file(file ? file : __FILE__), line(line)
{
}

int TestHook::Enter(wxDialog* dialog)
{
    // The base hook answers with the matching expectation or reports the dialog as unexpected; any
    // wxID_NONE result is mapped to a cancel so that no test ever blocks.
    const int answer = wxTestingModalHook::Enter(dialog);
    // wxID_NONE would show the dialog for real and wait for a user.
    return answer == wxID_NONE ? wxID_CANCEL : answer;
}

void TestHook::ReportFailure(const wxString& message)
{
    // Failures point at the file and line where the hook was built (the wxTEST_DIALOG site, or
    // main), falling back to this file when no file name was given.
    ADD_FAILURE_AT(file.c_str(), line) << message;
}

ExpectMessageBox::ExpectMessageBox(const wxString& message, const wxString& caption, long style,
                                   int answer, Check while_shown)
    : message(message), caption(caption), style(style), answer(answer),
      while_shown(std::move(while_shown))
{
}

int ExpectMessageBox::OnInvoked(wxMessageDialog* dialog) const
{
    EXPECT_EQ(message, dialog->GetMessage());
    EXPECT_EQ(caption, dialog->GetTitle());
    const long actual = dialog->GetMessageDialogStyle();
    // The icon bits must match exactly, while the next check only requires every expected flag to
    // be set: expecting wxYES_NO|wxICON_ERROR passes for wxYES_NO|wxICON_ERROR|wxCENTRE but fails
    // for wxICON_WARNING.
    EXPECT_EQ(style & wxICON_MASK, actual & wxICON_MASK) << "icon of \"" << message << "\"";
    EXPECT_EQ(style, actual & style) << "style of \"" << message << "\"";
    // Runs after the checks and before the answer is returned, so the test sees the window's state
    // while the box is still up.
    if (while_shown)
        while_shown(dialog);
    return answer;
}

wxString ExpectMessageBox::GetDefaultDescription() const
{
    return "message box \"" + message + "\"";
}

ExpectPassword::ExpectPassword(const wxString& password, int answer, SeenDialog* seen)
    : password(password), answer(answer), seen(seen)
{
}

namespace {

// The texts of a window's static-text children (a dialog's prompt), joined.
wxString StaticTexts(wxWindow* window)
{
    wxString texts;
    // Only direct children are searched, and their labels are joined with no separator.
    for (wxWindow* child : window->GetChildren())
        if (auto* text = dynamic_cast<wxStaticText*>(child))
            texts += text->GetLabel();
    return texts;
}

}  // namespace

int ExpectPassword::OnInvoked(wxPasswordEntryDialog* dialog) const
{
    // Recorded before SetValue, so `value` holds the text the dialog opened with, not the password
    // entered below.
    if (seen != nullptr)
        *seen = SeenDialog{dialog->GetTitle(), StaticTexts(dialog), dialog->GetValue(), dialog};
    dialog->SetValue(password);
    return answer;
}

ExpectDirectory::ExpectDirectory(const wxString& path, int answer, SeenDialog* seen)
    : path(path), answer(answer), seen(seen)
{
}

int ExpectDirectory::OnInvoked(wxDirDialog* dialog) const
{
    if (seen != nullptr)
        *seen = SeenDialog{dialog->GetTitle(), dialog->GetMessage(), dialog->GetPath(), dialog};
    // The GTK dialog's own SetPath only takes effect in a dialog really shown.
    if (answer == wxID_OK)
        dialog->wxDirDialogBase::SetPath(path);
    return answer;
}

// --- events ---

namespace {

void Raise(wxWindow* control, wxCommandEvent& event)
{
    event.SetEventObject(control);
    // Handlers run synchronously, so their effects are visible as soon as the helper returns.
    control->ProcessWindowEvent(event);
}

int MenuItemId(wxFrame* frame, const wxString& menu, const wxString& item)
{
    const int id = frame->GetMenuBar()->FindMenuItem(menu, item);
    // Throwing turns a mistyped label into a failed test instead of an event carrying wxNOT_FOUND
    // as its id.
    if (id == wxNOT_FOUND)
        throw std::runtime_error("no menu item " + menu.ToStdString() + "/" + item.ToStdString());
    return id;
}

}  // namespace

void Click(wxButton* button)
{
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    Raise(button, event);
}

void Toggle(wxToggleButton* toggle, bool pressed)
{
    // The control's state is set first, as a real click would, so handlers that read GetValue()
    // see the new state.
    toggle->SetValue(pressed);
    wxCommandEvent event(wxEVT_TOGGLEBUTTON, toggle->GetId());
    event.SetInt(pressed);
    Raise(toggle, event);
}

void Select(wxRadioBox* radio_box, int item)
{
    radio_box->SetSelection(item);
    wxCommandEvent event(wxEVT_RADIOBOX, radio_box->GetId());
    event.SetInt(item);
    event.SetString(radio_box->GetString(item));
    Raise(radio_box, event);
}

void Select(wxChoice* choice, int item)
{
    choice->SetSelection(item);
    wxCommandEvent event(wxEVT_CHOICE, choice->GetId());
    event.SetInt(item);
    event.SetString(choice->GetString(item));
    Raise(choice, event);
}

void Type(wxTextCtrl* field, const wxString& text)
{
    // Each step sets the whole text: typing "ab" into "x" raises one event with "xa", then one
    // with "xab".
    for (const wxUniChar character : text)
        SetText(field, field->GetValue() + character);
}

void SetText(wxTextCtrl* field, const wxString& text)
{
    // ChangeValue raises no wxEVT_TEXT itself, so exactly one event comes from the line below.
    field->ChangeValue(text);
    wxCommandEvent event(wxEVT_TEXT, field->GetId());
    event.SetString(text);
    Raise(field, event);
}

void ChooseMenu(wxFrame* frame, const wxString& menu, const wxString& item)
{
    wxCommandEvent event(wxEVT_MENU, MenuItemId(frame, menu, item));
    Raise(frame, event);
}

void HighlightMenu(wxFrame* frame, const wxString& menu, const wxString& item)
{
    wxMenuEvent event(wxEVT_MENU_HIGHLIGHT, MenuItemId(frame, menu, item));
    event.SetEventObject(frame);
    frame->ProcessWindowEvent(event);
}

void ProcessEvents()
{
    // Ten rounds of yield plus a 10 ms sleep, about 100 ms in all, give queued sizing, painting
    // and idle work time to run.
    for (int round = 0; round < 10; ++round) {
        wxYield();
        wxMilliSleep(10);
    }
}

// --- fixture ---

void MainWindowTest::SetUp()
{
    if (wxFileExists(SettingsPath())) {
        // A failure here aborts SetUp, so no test runs with a stale settings file.
        ASSERT_TRUE(wxRemoveFile(SettingsPath()));
    }
    char com_dir_template[] = "/tmp/mirq5-com-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so the array must be writable and afterwards holds the
    // directory's path.
    ASSERT_NE(nullptr, mkdtemp(com_dir_template));
    com_dir = com_dir_template;
    ASSERT_EQ(0, setenv("MIRQ5_COM_DIR", com_dir.c_str(), 1));
}

void MainWindowTest::TearDown()
{
    if (window != nullptr)
        CloseWindow();
    if (!com_dir.empty()) {
        unsetenv("MIRQ5_COM_DIR");
        std::error_code ignored;
        // Uses the error_code overload so that a cleanup failure cannot throw out of TearDown.
        std::filesystem::remove_all(com_dir, ignored);
    }
}

void MainWindowTest::MapPort(int number, const std::string& target)
{
    const std::string entry = com_dir + "/COM" + std::to_string(number);
    // symlink fails on an existing path, so any old entry is removed first; remove's own failure
    // when nothing is there is ignored.
    std::remove(entry.c_str());
    ASSERT_EQ(0, ::symlink(target.c_str(), entry.c_str())) << entry;
}

MIRQ5_Measure_DownloadFrame* MainWindowTest::OpenWindow()
{
    // The window is not shown; keeping it in `window` lets TearDown close it when the test does
    // not.
    window = new MIRQ5_Measure_DownloadFrame(nullptr, -1);
    return window;
}

void MainWindowTest::CloseWindow()
{
    // Close(false) sends a close event the frame may veto, as the close box does; FinishClosing
    // then expects the frame to have scheduled its own destruction.
    window->Close(false);
    FinishClosing();
}

void MainWindowTest::FinishClosing()
{
    EXPECT_TRUE(wxTheApp->IsScheduledForDestruction(window)) << "the window did not close";
    // Top-level windows are destroyed lazily; ProcessIdle runs the pending deletion so the checks
    // below see its outcome.
    wxTheApp->ProcessIdle();
    EXPECT_FALSE(wxTheApp->IsScheduledForDestruction(window));
    // The window takes its dialogs with it.
    EXPECT_TRUE(wxTopLevelWindows.empty()) << "top-level windows left after closing";
    EXPECT_EQ(nullptr, wxTheApp->GetTopWindow());
    window = nullptr;
}

wxString MainWindowTest::SettingsPath()
{
    // The path carries a trailing separator, so the file name can be appended directly.
    return wxFileName(wxStandardPaths::Get().GetExecutablePath()).GetPath(wxPATH_GET_SEPARATOR)
           + "MIRQ5.ini";
}

void MainWindowTest::WriteSettings(const std::string& content)
{
    std::ofstream file(SettingsPath().ToStdString(), std::ios::binary | std::ios::trunc);
    file << content;
    ASSERT_TRUE(file.good()) << "cannot write " << SettingsPath();
}

std::string MainWindowTest::ReadSettingsFile()
{
    std::ifstream file(SettingsPath().ToStdString(), std::ios::binary);
    // A missing file leaves the stream failed, and the iterators then yield an empty string.
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::optional<wxString> MainWindowTest::SavedValue(const wxString& key)
{
    if (!wxFileExists(SettingsPath()))
        return std::nullopt;
    wxFileConfig file(wxEmptyString, wxEmptyString, SettingsPath(), wxEmptyString,
                      wxCONFIG_USE_LOCAL_FILE);
    // Without this, a "$NAME" in a stored value would be expanded on reading and no longer match
    // the file.
    file.SetExpandEnvVars(false);
    wxString value;
    if (!file.Read("/settings/" + key, &value))
        return std::nullopt;
    return value;
}

bool DescriptorPath(int fd, char (&path)[PATH_MAX])
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink neither terminates nor reports truncation; reading at most PATH_MAX-1 bytes leaves
    // room for the terminator written below.
    const ssize_t length = ::readlink(link, path, sizeof path - 1);
    if (length < 0)
        return false;
    path[length] = '\0';
    return true;
}

}  // namespace gui

namespace {

// The tests build their windows themselves; the program's own OnInit runs
// only where a test calls it.
class TestApp : public MIRQ5_Measure_DownloadApp {
public:
    // Returning true lets CallOnInit succeed without building any window.
    bool OnInit() override { return true; }
};

// A wxWidgets assertion fails the running test instead of opening a dialog.
void FailOnAssert(const wxString& file, int line, const wxString& function,
                  const wxString& condition, const wxString& message)
{
    const std::string where = file.ToStdString();
    // The converted name is held in `where` so its c_str() stays valid while the macro uses it.
    ADD_FAILURE_AT(where.c_str(), line)
        << "wxWidgets assertion \"" << condition << "\" failed in " << function << ": " << message;
}

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests (as the build does to register them) needs no display.
    if (testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();

    // Installed before wxEntryStart so that assertions raised during start-up also fail the run.
    wxSetAssertHandler(FailOnAssert);
    wxApp::SetInstance(new TestApp);
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "wxWidgets cannot start: is there a display (xvfb-run)?\n");
        return 1;
    }
    int result = 1;
    // When OnInit fails no test runs and the exit code stays 1.
    if (wxTheApp->CallOnInit()) {
        // Catches the dialogs shown outside wxTEST_DIALOG; the hooks that
        // wxTEST_DIALOG registers later are asked first.
        gui::TestHook unexpected_dialogs(__FILE__, __LINE__, "main");
        // The catch-all hook lives exactly as long as the test run and is gone before OnExit.
        result = RUN_ALL_TESTS();
    }
    // No main loop runs, so OnExit and wxEntryCleanup are called here to pair with CallOnInit and
    // wxEntryStart.
    wxTheApp->OnExit();
    wxEntryCleanup();
    return result;
}
