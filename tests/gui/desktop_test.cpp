// The program on a Linux desktop, through the real main window: texts that
// are not ASCII in a UTF-8 locale, the cursor that the X server shows after
// blocking work, and an error that leaves an event handler.
#include "device_window.h"

#include <wx/evtloop.h>

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

// Last: Xlib defines macros with common names.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace {

// While set, the next close of a descriptor of this device fails.
std::atomic<bool> close_fails{false};
char failing_device[PATH_MAX];

bool DescriptorOf(int fd, const char* device)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    if (length < 0)
        return false;
    target[length] = '\0';
    return std::strcmp(target, device) == 0;
}

}  // namespace

// Takes the place of the C library's close in the test executable, so that a
// test can make the system refuse to close the serial port: the descriptor is
// released, as after a failed close on Linux, and EIO is reported. Otherwise
// passes the call on.
extern "C" int close(int fd)
{
    using Close = int (*)(int);
    static const Close next = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "close"));
    if (close_fails && DescriptorOf(fd, failing_device) && close_fails.exchange(false)) {
        next(fd);
        errno = EIO;
        return -1;
    }
    return next(fd);
}

namespace {

using gui::DeviceWindowTest;
using gui::ExpectMessageBox;

const long ErrorStyle = wxICON_ERROR;
const long DoneStyle = wxOK | wxCENTRE | wxICON_INFORMATION;
const char Header[] = "Date Time;Temperature;Humidity;Pressure";

// Makes the next close of a descriptor of `device` fail with EIO.
void FailNextCloseOf(const std::string& device)
{
    std::snprintf(failing_device, sizeof failing_device, "%s", device.c_str());
    close_fails = true;
}

// True when the environment names a UTF-8 locale for the character type.
bool EnvironmentIsUtf8()
{
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') {
            const wxString name = wxString(value).Lower();
            return name.Contains("utf-8") || name.Contains("utf8");
        }
    }
    return false;
}

// A loopback TCP port on which nothing listens: connecting is refused at once.
std::uint16_t ClosedPort()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("no free loopback port");
    ::close(listener);
    return ntohs(address.sin_port);
}

// A cursor as the X server shows it.
struct CursorLook {
    int width = 0, height = 0, x_hot = 0, y_hot = 0;
    std::vector<unsigned long> pixels;
    std::string name;

    bool operator==(const CursorLook& other) const
    {
        return width == other.width && height == other.height && x_hot == other.x_hot
               && y_hot == other.y_hot && pixels == other.pixels;
    }
    bool operator!=(const CursorLook& other) const { return !(*this == other); }
};

void PrintTo(const CursorLook& cursor, std::ostream* out)
{
    *out << "cursor \"" << cursor.name << "\" " << cursor.width << "x" << cursor.height
         << " hot spot " << cursor.x_hot << "," << cursor.y_hot;
}

// Reads the X server's current cursor (the XFixes extension) over its own
// connection to the display that the window uses.
class ScreenCursor {
public:
    ScreenCursor() : display(XOpenDisplay(nullptr))
    {
        int event_base = 0, error_base = 0, major = 2, minor = 0;
        usable = display != nullptr && XFixesQueryExtension(display, &event_base, &error_base)
                 && XFixesQueryVersion(display, &major, &minor);
    }
    ~ScreenCursor()
    {
        if (display != nullptr)
            XCloseDisplay(display);
    }
    ScreenCursor(const ScreenCursor&) = delete;
    ScreenCursor& operator=(const ScreenCursor&) = delete;

    bool Usable() const { return usable; }

    // Moves the pointer over the middle of `control`.
    void PointAt(wxWindow* control)
    {
        const wxPoint middle = control->ClientToScreen(wxPoint(control->GetClientSize().x / 2,
                                                               control->GetClientSize().y / 2));
        XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, middle.x, middle.y);
        XSync(display, False);
        gui::ProcessEvents();
    }

    // The cursor shown now, once the window has sent its pending changes.
    CursorLook Current()
    {
        gui::ProcessEvents();
        XSync(display, False);
        CursorLook shape;
        XFixesCursorImage* image = XFixesGetCursorImage(display);
        if (image == nullptr)
            return shape;
        shape.width = image->width;
        shape.height = image->height;
        shape.x_hot = image->xhot;
        shape.y_hot = image->yhot;
        shape.pixels.assign(image->pixels, image->pixels + image->width * image->height);
        shape.name = image->name != nullptr ? image->name : "";
        XFree(image);
        return shape;
    }

private:
    Display* display;
    bool usable = false;
};

class DesktopTest : public DeviceWindowTest {
protected:
    wxTextCtrl* DataDirField() { return Control<wxTextCtrl>("ID_TEXTCTRL1"); }
    wxButton* GeneralLogs() { return Control<wxButton>("ID_BUTTON4"); }
};

TEST_F(DesktopTest, MeasuresAndLogsGoIntoADataDirectoryThatIsNotAscii)
{
    ASSERT_TRUE(EnvironmentIsUtf8()) << "run with a UTF-8 locale (ctest sets LC_ALL=C.UTF-8)";
    model->FillSampleData();
    const std::string directory = data_dir + "/Messdaten-\xc3\xb6";  // UTF-8 "o" umlaut
    ASSERT_TRUE(std::filesystem::create_directory(directory));
    OpenConnected(directory);
    EXPECT_EQ(wxString::FromUTF8(directory), DataDirField()->GetValue());

    // Today's measures: today's date stands in the date field.
    SelectDataMode(1);
    wxTEST_DIALOG(ClickStart(),
                  ExpectMessageBox("Date(s) measure file created", "Done!", DoneStyle));
    const std::string measures =
        directory + "/MIRQ5_" + wxDateTime::Today().Format("%Y%m%d").ToStdString() + ".txt";
    EXPECT_EQ(0u, ReadFile(measures).find(std::string(Header) + "\r\n")) << measures;

    wxTEST_DIALOG(gui::Click(GeneralLogs()),
                  ExpectMessageBox("Logs file created", "Done!", DoneStyle));
    const std::string log = directory + "/MIRQ5_general.log";
    EXPECT_EQ(model->general_log.size(), CountOf(ReadFile(log), "\r\n")) << log;
}

TEST_F(DesktopTest, TextFieldsShowTheirOwnCursorAgainAfterBlockingWork)
{
    OpenConnected();
    window->Show();
    ScreenCursor screen;
    ASSERT_TRUE(screen.Usable()) << "no X display with the XFixes extension";
    screen.PointAt(DataDirField());
    // A cursor set for the whole application shows the arrow over the field;
    // without one the field shows its own.
    wxSetCursor(*wxSTANDARD_CURSOR);
    const CursorLook arrow = screen.Current();
    wxSetCursor(wxNullCursor);
    const CursorLook own = screen.Current();
    ASSERT_NE(arrow, own) << "the field shows no cursor of its own";

    const struct {
        const char* work;
        std::function<void()> run;
    } works[] = {
        {"date download",
         [&] {
             SelectDataMode(1);
             wxTEST_DIALOG(ClickStart(), ExpectMessageBox("No measure present", "Error!",
                                                          ErrorStyle));
         }},
        // The device has no log: no message.
        {"log download", [&] { gui::Click(GeneralLogs()); }},
        {"refused connection attempt",
         [&] {
             ClickConnect();  // disconnects
             gui::SetText(Control<wxTextCtrl>("ID_TEXTCTRL4"),
                          wxString::Format("%u", ClosedPort()));
             wxTEST_DIALOG(ClickConnect(), ExpectMessageBox("Error to connect with MIRQ5!",
                                                            "Error!", ErrorStyle));
         }},
    };
    for (const auto& work : works) {
        SCOPED_TRACE(work.work);
        wxSetCursor(wxNullCursor);
        work.run();
        EXPECT_EQ(own, screen.Current());
    }
}

TEST_F(DesktopTest, AnErrorThatLeavesAHandlerIsShownAndTheWindowGoesOn)
{
    // The serial port is the device's pseudo-terminal, COM7.
    fake::PtyDevice pty(*model);
    const std::string com7 = ComDir() + "/COM7";
    ASSERT_EQ(0, ::symlink(pty.SlavePath().c_str(), com7.c_str()));
    WriteSettings("[settings]\nMIRQ5_CONNECTION_TYPE=U\nMIRQ5_SERIAL_PORT=COM7\n");
    OpenWindow();
    wxButton* open = Control<wxButton>("ID_BUTTON1");
    gui::Click(open);
    ASSERT_EQ("Close", open->GetLabel());

    // The system refuses to close the port: the error leaves the Close
    // handler. A click reaches the handler as the library delivers it on GTK,
    // inside a running event loop, which must go on.
    const std::string error =
        boost::system::system_error(
            boost::system::error_code(EIO, boost::system::system_category()), "close")
            .what();
    wxGUIEventLoop loop;
    bool went_on = false;
    wxTheApp->CallAfter([&] {
        FailNextCloseOf(pty.SlavePath());
        wxCommandEvent click(wxEVT_BUTTON, open->GetId());
        click.SetEventObject(open);
        open->HandleWindowEvent(click);
    });
    wxTheApp->CallAfter([&] {
        went_on = true;
        loop.Exit();
    });
    wxTEST_DIALOG(loop.Run(), ExpectMessageBox(error, "Error!", ErrorStyle));
    EXPECT_FALSE(close_fails) << "the port was not closed";
    EXPECT_TRUE(went_on);

    // The port counts as closed: the next press opens it again.
    pty.ClearReceived();
    gui::Click(open);
    EXPECT_EQ("Close", open->GetLabel());
    EXPECT_NE(std::string::npos, pty.Received().find("SHOW_STATUS")) << pty.Received();
    CloseWindow();
}

}  // namespace
