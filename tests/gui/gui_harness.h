// Test harness for the real main window under a virtual X server.
//
// How to write a GUI test
//  - Register the executable in tests/gui/CMakeLists.txt with
//    mirq5_add_gui_test(<name> <sources>...). It links this harness, whose
//    main() starts wxWidgets, and gets an output directory of its own: the
//    settings file "MIRQ5.ini" sits next to the executable. The tests of one
//    executable never run at the same time; different executables may.
//  - Include this header before any other wxWidgets testing header.
//  - Use the fixture gui::MainWindowTest (or derive from it). Every test
//    starts without a settings file; write one with WriteSettings() before
//    OpenWindow(), which builds a fresh main window as start-up does (not
//    shown; Show() it and call ProcessEvents() when sizes or painting
//    matter). CloseWindow() closes it the user's way and lets the library
//    destroy it, which writes the settings file; read it back with
//    ReadSettingsFile() or SavedValue(). TearDown closes a window left open.
//  - Serial ports: every test runs with MIRQ5_COM_DIR naming an empty
//    directory of its own (ComDir()), so the window's port probe finds no
//    port unless the test puts a "COMn" symbolic link there.
//  - Find controls by their window names (the identifier texts):
//    Control<wxButton>("ID_BUTTON1"). A missing name throws, failing the test.
//  - Raise the events a user would: Click, Toggle, Select, Type, SetText,
//    ChooseMenu. The handlers bound by the window run at once.
//  - Answer modal dialogs with wxTEST_DIALOG(code, expectations...), using
//    ExpectMessageBox, ExpectPassword, ExpectDirectory or wx's own
//    wxExpectModal<>. A dialog that nothing expects fails the test and is
//    cancelled, also outside wxTEST_DIALOG; a wxWidgets assertion fails the
//    test as well.
#pragma once

#define wxTEST_DIALOG_HOOK_CLASS gui::TestHook

#include <wx/wx.h>
#include <wx/dirdlg.h>
#include <wx/testing.h>
#include <wx/textdlg.h>
#include <wx/tglbtn.h>

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "MIRQ5_Measure_DownloadFrame.h"

// Failure messages show wxString values as texts.
inline void PrintTo(const wxString& text, std::ostream* out)
{
    *out << '"' << text.utf8_str() << '"';
}

namespace gui {

// The modal-dialog hook of wxTEST_DIALOG: a failed expectation fails the
// test, and a dialog that no expectation answers is cancelled.
class TestHook : public wxTestingModalHook {
public:
    TestHook(const char* file, int line, const char* function);

protected:
    int Enter(wxDialog* dialog) override;
    void ReportFailure(const wxString& message) override;

private:
    std::string file;
    int line;
};

// What a dialog showed when it opened.
struct SeenDialog {
    wxString title;
    wxString message;
    wxString value;  // the entry's text (password dialog) or path (directory)
    // The dialog itself: the window creates its dialogs once and keeps them.
    wxDialog* dialog = nullptr;
};

// A message box with this message and caption, answered with `answer`.
// `style` names the flags the box must have; its icon must be exactly the
// one given there. `while_shown`, when given, runs while the box is up, before
// it is answered: a test checks there what the window did before the message.
class ExpectMessageBox : public wxExpectModalBase<wxMessageDialog, ExpectMessageBox> {
public:
    using Check = std::function<void(wxMessageDialog*)>;
    ExpectMessageBox(const wxString& message, const wxString& caption, long style,
                     int answer = wxID_OK, Check while_shown = Check());

protected:
    int OnInvoked(wxMessageDialog* dialog) const override;
    wxString GetDefaultDescription() const override;

private:
    wxString message;
    wxString caption;
    long style;
    int answer;
    Check while_shown;
};

// A password entry dialog: records what it showed in `seen` (if given), enters
// `password` and answers with `answer`.
class ExpectPassword : public wxExpectModalBase<wxPasswordEntryDialog, ExpectPassword> {
public:
    explicit ExpectPassword(const wxString& password, int answer = wxID_OK,
                            SeenDialog* seen = nullptr);

protected:
    int OnInvoked(wxPasswordEntryDialog* dialog) const override;

private:
    wxString password;
    int answer;
    SeenDialog* seen;
};

// A directory dialog: records what it showed in `seen` (if given), chooses
// `path` when `answer` is wxID_OK and answers with `answer`.
class ExpectDirectory : public wxExpectModalBase<wxDirDialog, ExpectDirectory> {
public:
    explicit ExpectDirectory(const wxString& path, int answer = wxID_OK,
                             SeenDialog* seen = nullptr);

protected:
    int OnInvoked(wxDirDialog* dialog) const override;

private:
    wxString path;
    int answer;
    SeenDialog* seen;
};

// The window named `name` below `parent` (everywhere when null), as a T.
template <class T>
T* Find(const wxString& name, wxWindow* parent = nullptr)
{
    T* window = dynamic_cast<T*>(wxWindow::FindWindowByName(name, parent));
    if (window == nullptr)
        throw std::runtime_error("no window of the expected type named " + name.ToStdString());
    return window;
}

// --- events as the user raises them ---
void Click(wxButton* button);
void Toggle(wxToggleButton* toggle, bool pressed);
void Select(wxRadioBox* radio_box, int item);
void Select(wxChoice* choice, int item);
// Appends `text` one character at a time, one text event per character.
void Type(wxTextCtrl* field, const wxString& text);
// Replaces the whole text with one text event, as a paste does.
void SetText(wxTextCtrl* field, const wxString& text);
// Chooses the menu item by its menu title and item text (no mnemonics or
// accelerators); throws when there is none.
void ChooseMenu(wxFrame* frame, const wxString& menu, const wxString& item);
// Highlights the menu item as the mouse does; the frame shows its help.
void HighlightMenu(wxFrame* frame, const wxString& menu, const wxString& item);

// Lets the library handle pending events (sizes, painting, idle work).
void ProcessEvents();

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A fresh main window, built as start-up builds it.
    MIRQ5_Measure_DownloadFrame* OpenWindow();
    // Closes the window as its close box does and lets the library destroy
    // it; the settings file is written then.
    void CloseWindow();
    // Deletes the window once the library has destroyed it (the Quit item, or
    // CloseWindow) and forgets it.
    void FinishClosing();

    template <class T>
    T* Control(const wxString& name)
    {
        return Find<T>(name, window);
    }

    // The settings file next to the test executable.
    static wxString SettingsPath();
    static void WriteSettings(const std::string& content);
    // The file's bytes; empty when there is no file.
    static std::string ReadSettingsFile();
    // The value stored under "/settings/<key>" as the library reads it back
    // (no expansion); nothing when the file or the key is missing.
    static std::optional<wxString> SavedValue(const wxString& key);

    // The test's own directory of serial-port names (MIRQ5_COM_DIR).
    const std::string& ComDir() const { return com_dir; }
    // Puts a symbolic link "COM<number>" to `target` into that directory, in
    // place of one that is there already.
    void MapPort(int number, const std::string& target);

    MIRQ5_Measure_DownloadFrame* window = nullptr;

private:
    std::string com_dir;
};

// The path of the file that this process's descriptor `fd` has open, into
// `path`; false when it has none. Allocates nothing, so that a stand-in for
// a C library call (close, lseek64) can ask it.
bool DescriptorPath(int fd, char (&path)[PATH_MAX]);

}  // namespace gui
