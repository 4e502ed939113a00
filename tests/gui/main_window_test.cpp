// The main window as start-up builds it: its controls, menu, About box,
// start-up through the application object and shut-down through Quit.
#include "gui_harness.h"

#include "MIRQ5_Measure_DownloadApp.h"

#include <wx/accel.h>

#include <fontconfig/fontconfig.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using gui::MainWindowTest;

struct ControlState {
    const char* name;
    std::optional<wxString> text;  // label, or a text field's value
    bool enabled;
    bool shown;
};

// Serial connection type, no settings file, no serial port found.
const ControlState InitialControls[] = {
    {"ID_RADIOBOX2", "Connection type", true, true},
    {"ID_TOGGLEBUTTON1", "Admin", false, true},
    {"ID_STATICTEXT8", "Data directory:", true, true},
    {"ID_TEXTCTRL1", "", true, true},
    {"ID_BITMAPBUTTON1", std::nullopt, true, true},
    {"ID_STATICTEXT1", "Select COM", true, true},
    {"ID_CHOICE1", std::nullopt, true, true},
    {"ID_BUTTON1", "Open", false, true},
    {"ID_STATICTEXT9", "IP Address", false, true},
    {"ID_TEXTCTRL3", "", false, true},
    {"ID_STATICTEXT10", "Port", false, true},
    {"ID_TEXTCTRL4", "16023", false, true},
    {"ID_BUTTON3", "Connect", false, true},
    {"ID_STATICTEXT2", "MIRQ5 Status:", true, true},
    {"ID_STATICTEXT3", "SD space available:", true, true},
    {"ID_STATICTEXT5", "Streaming uart:", true, true},
    {"ID_STATICTEXT6", "Streaming remote:", true, true},
    {"ID_STATICTEXT4", "Software version: ", true, true},
    {"ID_RBDATAMODE", "Data mode", false, true},
    {"ID_STATICTEXT7", "Measure Date (DD/MM/YYYY)", false, false},
    {"ID_TEXTCTRL2", std::nullopt, false, false},  // holds today's date
    {"ID_STATICTEXT11", "End date (DD/MM/YYYY)", false, false},
    {"ID_TEXTCTRL5", std::nullopt, false, false},
    {"ID_BUTTON2", "Start", false, true},
    {"ID_BUTTON4", "Download general logs", false, true},
    {"ID_BUTT_SYS_LOG", "Download system logs", false, true},
    {"ID_BUTTON5", "Download screen", false, false},
};

wxString TextOf(wxWindow* control)
{
    if (auto* field = dynamic_cast<wxTextCtrl*>(control))
        return field->GetValue();
    return control->GetLabel();
}

// The rows of controls that the window shows side by side, left to right.
const std::vector<std::vector<const char*>> ControlRows = {
    {"ID_RADIOBOX2", "ID_TOGGLEBUTTON1", "ID_STATICTEXT8", "ID_TEXTCTRL1", "ID_BITMAPBUTTON1"},
    {"ID_STATICTEXT1", "ID_CHOICE1", "ID_BUTTON1", "ID_STATICTEXT9", "ID_TEXTCTRL3",
     "ID_STATICTEXT10", "ID_TEXTCTRL4", "ID_BUTTON3"},
    {"ID_STATICTEXT2", "ID_STATICTEXT3"},
    {"ID_STATICTEXT5", "ID_STATICTEXT6"},
    {"ID_BUTTON2", "ID_BUTTON4", "ID_BUTT_SYS_LOG"},
};

// The face that fontconfig really picks for `font` (the text widgets draw
// with its pick), and the face asked for: a missing font shows at once.
std::string FontInUse(const wxFont& font)
{
    const std::string asked = font.GetFaceName().ToStdString();
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(asked.c_str()));
    FcPatternAddInteger(pattern, FC_WEIGHT,
                        font.GetWeight() >= wxFONTWEIGHT_BOLD ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddDouble(pattern, FC_SIZE, font.GetFractionalPointSize());
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    std::string picked = "no font";
    FcChar8* family = nullptr;
    FcChar8* style = nullptr;
    if (match != nullptr && FcPatternGetString(match, FC_FAMILY, 0, &family) == FcResultMatch) {
        picked = reinterpret_cast<const char*>(family);
        if (FcPatternGetString(match, FC_STYLE, 0, &style) == FcResultMatch)
            picked += std::string(" ") + reinterpret_cast<const char*>(style);
    }
    if (match != nullptr)
        FcPatternDestroy(match);
    FcPatternDestroy(pattern);
    return "font in use: " + picked + " (asked for " + asked + ")";
}

// Destroys a top-level window the library's way: it is deleted at the next
// idle time, at the latest when the test's main window is closed.
struct DestroyWindow {
    void operator()(wxWindow* top_level) const { top_level->Destroy(); }
};

std::vector<wxString> ItemsOf(wxRadioBox* radio_box)
{
    std::vector<wxString> items;
    for (unsigned item = 0; item < radio_box->GetCount(); ++item)
        items.push_back(radio_box->GetString(item));
    return items;
}

TEST_F(MainWindowTest, ControlsStartInTheirInitialState)
{
    OpenWindow();

    for (const ControlState& expected : InitialControls) {
        SCOPED_TRACE(expected.name);
        wxWindow* control = Control<wxWindow>(expected.name);
        if (expected.text) {
            EXPECT_EQ(*expected.text, TextOf(control));
        }
        EXPECT_EQ(expected.enabled, control->IsEnabled());
        EXPECT_EQ(expected.shown, control->IsShown());
    }

    auto* connection_type = Control<wxRadioBox>("ID_RADIOBOX2");
    EXPECT_EQ(std::vector<wxString>({"UART", "Telnet"}), ItemsOf(connection_type));
    EXPECT_EQ(0, connection_type->GetSelection());
    auto* data_mode = Control<wxRadioBox>("ID_RBDATAMODE");
    EXPECT_EQ(std::vector<wxString>({"Streaming", "Get single date", "Get date range"}), ItemsOf(data_mode));
    EXPECT_EQ(0, data_mode->GetSelection());

    EXPECT_FALSE(Control<wxToggleButton>("ID_TOGGLEBUTTON1")->GetValue());
    EXPECT_EQ(0u, Control<wxChoice>("ID_CHOICE1")->GetCount());
    auto* data_dir = Control<wxTextCtrl>("ID_TEXTCTRL1");
    EXPECT_FALSE(data_dir->IsEditable());
    EXPECT_EQ("Use button to select data directory", data_dir->GetToolTipText());

    // Every control shows the panel's bold 10-point font.
    const wxFont font = Control<wxButton>("ID_BUTTON2")->GetFont();
    EXPECT_EQ(10, font.GetPointSize());
    EXPECT_EQ(wxFONTWEIGHT_BOLD, font.GetWeight());
}

TEST_F(MainWindowTest, DirectoryButtonShowsAnOpenFolderOnATransparentBackground)
{
    OpenWindow();

    const wxImage image = Control<wxBitmapButton>("ID_BITMAPBUTTON1")->GetBitmap().ConvertToImage();
    ASSERT_EQ(wxSize(16, 16), image.GetSize());
    bool outlined = false;
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            if (y == 0 || y >= 14) {
                EXPECT_TRUE(image.IsTransparent(x, y)) << x << "," << y;
            } else if (!image.IsTransparent(x, y)) {
                outlined |= image.GetRed(x, y) == 0x00 && image.GetGreen(x, y) == 0x4A
                            && image.GetBlue(x, y) == 0x73;
            }
        }
    }
    EXPECT_TRUE(outlined) << "no dark blue outline";
}

TEST_F(MainWindowTest, StartUpShowsAFixedSizeMainWindow)
{
    auto& application = static_cast<MIRQ5_Measure_DownloadApp&>(*wxTheApp);
    ASSERT_TRUE(application.MIRQ5_Measure_DownloadApp::OnInit());
    window = dynamic_cast<MIRQ5_Measure_DownloadFrame*>(application.GetTopWindow());
    ASSERT_NE(nullptr, window);
    gui::ProcessEvents();

    EXPECT_TRUE(window->IsShown());
    EXPECT_EQ("MIRQ5 Download Measure", window->GetTitle());
    EXPECT_EQ(wxSize(800, 480), window->GetClientSize());
    EXPECT_FALSE(window->HasFlag(wxRESIZE_BORDER));
    EXPECT_FALSE(window->HasFlag(wxMAXIMIZE_BOX));
    EXPECT_EQ(wxRect(0, 0, 800, 480), Control<wxPanel>("ID_PANEL_MAIN")->GetRect());

    // Every control that is shown lies inside the client area, and the
    // controls of a row do not cover each other. Both depend on the width of
    // the panel's font.
    const std::string font = FontInUse(Control<wxPanel>("ID_PANEL_MAIN")->GetFont());
    for (const ControlState& control : InitialControls) {
        wxWindow* shown = Control<wxWindow>(control.name);
        if (shown->IsShown()) {
            EXPECT_TRUE(wxRect(0, 0, 800, 480).Contains(shown->GetRect()))
                << control.name << " at " << shown->GetRect().x << ".."
                << shown->GetRect().GetRight() << "; " << font;
        }
    }
    for (const auto& row : ControlRows) {
        for (size_t i = 1; i < row.size(); ++i) {
            const wxRect left = Control<wxWindow>(row[i - 1])->GetRect();
            const wxRect right = Control<wxWindow>(row[i])->GetRect();
            EXPECT_LT(left.GetRight(), right.GetLeft())
                << row[i - 1] << " (" << left.x << ".." << left.GetRight() << ") overlaps "
                << row[i] << " (" << right.x << ".." << right.GetRight() << "); " << font;
        }
    }
}

TEST_F(MainWindowTest, MenuItemsShowTheirHelpInTheStatusBar)
{
    struct Item {
        const char* menu;
        const char* item;
        int flags;
        int key;
        const char* help;
    };
    const Item items[] = {
        {"File", "Quit", wxACCEL_ALT, WXK_F4, "Quit the application"},
        {"Help", "About", wxACCEL_NORMAL, WXK_F1, "Show info about this application"},
    };
    OpenWindow();
    wxStatusBar* status_bar = window->GetStatusBar();
    ASSERT_EQ(Control<wxStatusBar>("ID_STATUSBAR1"), status_bar);
    EXPECT_EQ(1, status_bar->GetFieldsCount());
    EXPECT_EQ("", status_bar->GetStatusText());

    for (const Item& expected : items) {
        SCOPED_TRACE(expected.item);
        const int id = window->GetMenuBar()->FindMenuItem(expected.menu, expected.item);
        ASSERT_NE(wxNOT_FOUND, id);
        wxMenuItem* item = window->GetMenuBar()->FindItem(id);
        EXPECT_EQ(expected.help, item->GetHelp());
        std::unique_ptr<wxAcceleratorEntry> accelerator(item->GetAccel());
        ASSERT_NE(nullptr, accelerator);
        EXPECT_EQ(expected.flags, accelerator->GetFlags());
        EXPECT_EQ(expected.key, accelerator->GetKeyCode());

        gui::HighlightMenu(window, expected.menu, expected.item);
        EXPECT_EQ(expected.help, status_bar->GetStatusText());
    }
}

TEST_F(MainWindowTest, AboutShowsTheProgramNameAndVersionInABoxWithoutParent)
{
    OpenWindow();
    // A message box takes the shown window that it is given as its parent;
    // given none, it takes the active window or else the application's top
    // window, when that is shown. Here the main window is shown but is
    // neither, so only a box that is given no parent stays without one.
    // Without a window manager the window under the pointer is the active
    // one: the main window is shown beside the pointer.
    window->Move(wxGetMousePosition() + wxPoint(10, 10));
    window->Show();
    const std::unique_ptr<wxFrame, DestroyWindow> hidden_top(
        new wxFrame(nullptr, wxID_ANY, "hidden top window"));
    wxTheApp->SetTopWindow(hidden_top.get());
    gui::ProcessEvents();
    const wxWindow* active = wxGetTopLevelParent(wxGetActiveWindow());
    ASSERT_TRUE(active == nullptr || !active->IsShownOnScreen()) << active->GetName();

    // The information icon is the library's default for a box without one.
    wxTEST_DIALOG(gui::ChooseMenu(window, "Help", "About"),
                  gui::ExpectMessageBox("MIRQ5 Download Measure 1.0.0", "About",
                                        wxOK | wxICON_INFORMATION, wxID_OK,
                                        [](wxMessageDialog* box) {
                                            EXPECT_EQ(nullptr, box->GetParent());
                                        }));
}

TEST_F(MainWindowTest, QuitClosesTheWindowAndWritesTheSettingsFile)
{
    OpenWindow();
    gui::ChooseMenu(window, "File", "Quit");
    FinishClosing();
    EXPECT_EQ(nullptr, wxWindow::FindWindowByName("ID_PANEL_MAIN"));
    EXPECT_TRUE(wxFileExists(SettingsPath()));
}

TEST_F(MainWindowTest, PasswordDialogAsksWithoutPromptInAMaskedField)
{
    OpenWindow();
    // The library gives a modal dialog no parent while its parent is hidden,
    // so the dialog is found among the top-level windows.
    wxPasswordEntryDialog* dialog = nullptr;
    for (wxWindow* top_level : wxTopLevelWindows) {
        if (auto* found = dynamic_cast<wxPasswordEntryDialog*>(top_level))
            dialog = found;
    }
    ASSERT_NE(nullptr, dialog);
    EXPECT_EQ("Enter Admin Password", dialog->GetTitle());
    EXPECT_NE(nullptr, dialog->FindWindow(wxID_OK));
    EXPECT_NE(nullptr, dialog->FindWindow(wxID_CANCEL));
    bool masked = false;
    for (wxWindow* child : dialog->GetChildren()) {
        if (auto* entry = dynamic_cast<wxTextCtrl*>(child))
            masked = entry->HasFlag(wxTE_PASSWORD);
    }
    EXPECT_TRUE(masked);
    EXPECT_FALSE(dialog->IsShown());

    gui::SeenDialog seen;
    wxTEST_DIALOG(dialog->ShowModal(), gui::ExpectPassword("", wxID_CANCEL, &seen));
    EXPECT_EQ("Enter Admin Password", seen.title);
    EXPECT_EQ("", seen.message);
    EXPECT_EQ("", seen.value);
}

}  // namespace
