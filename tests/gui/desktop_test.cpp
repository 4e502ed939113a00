// The program on a Linux desktop, through the real main window: texts that
// are not ASCII in a UTF-8 locale, the cursor that the X server shows while
// blocking work runs and after it, and errors that leave an event handler.
#include "device_window.h"
#include "screen_cursor.h"

#include <wx/evtloop.h>

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// While set, the next close of a descriptor of this device fails.
std::atomic<bool> close_fails{false};
char failing_device[PATH_MAX];

bool DescriptorOf(int fd, const char* device)
{
    char path[PATH_MAX];
    return gui::DescriptorPath(fd, path) && std::strcmp(path, device) == 0;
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

// While set, the reply to a command that the arming thread sends fails: the
// next read on the descriptor that carried the command throws.
std::atomic<bool> reply_fails{false};
pthread_t failing_thread;
char failing_command[64];
std::atomic<int> failing_socket{-1};

bool ArmingThread()
{
    return reply_fails && pthread_equal(pthread_self(), failing_thread);
}

}  // namespace

// Takes the place of the C library's send in the test executable: notes the
// descriptor that carries the command whose reply is to fail. Otherwise (and
// then too) passes the call on.
extern "C" ssize_t send(int fd, const void* buffer, size_t length, int flags)
{
    using Send = ssize_t (*)(int, const void*, size_t, int);
    static const Send next = reinterpret_cast<Send>(dlsym(RTLD_NEXT, "send"));
    if (ArmingThread()
        && std::string(static_cast<const char*>(buffer), length).find(failing_command)
               != std::string::npos)
        failing_socket = fd;
    return next(fd, buffer, length, flags);
}

// Takes the place of the C library's recv in the test executable: the first
// read of the reply to the failing command throws std::runtime_error, which
// nothing in the program catches before the application does. Otherwise
// passes the call on.
extern "C" ssize_t recv(int fd, void* buffer, size_t length, int flags)
{
    using Recv = ssize_t (*)(int, void*, size_t, int);
    static const Recv next = reinterpret_cast<Recv>(dlsym(RTLD_NEXT, "recv"));
    if (ArmingThread() && fd == failing_socket) {
        reply_fails = false;
        failing_socket = -1;
        throw std::runtime_error(std::string("no reply to ") + failing_command);
    }
    return next(fd, buffer, length, flags);
}

namespace {

using gui::CursorLook;
using gui::DeviceWindowTest;
using gui::DoneStyle;
using gui::ErrorStyle;
using gui::ExpectMessageBox;
using gui::ScreenCursor;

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

// Makes the reply to the next `command` that this thread sends fail.
void FailReplyTo(const char* command)
{
    std::snprintf(failing_command, sizeof failing_command, "%s", command);
    failing_thread = pthread_self();
    failing_socket = -1;
    reply_fails = true;
}

using Clock = std::chrono::steady_clock;

// The stock hourglass of the cursor theme (Adwaita's "watch") is animated, and
// the X server gives the name "watch" to its first frame alone: the others
// read back as unnamed cursors. The animation is turned off for this
// executable, before wxWidgets opens the display, so that the hourglass reads
// as "watch" for as long as it shows.
const bool StillCursors = ::setenv("XCURSOR_ANIM", "false", 1) == 0;

// From when to when the window was blocked in a handler.
struct Span {
    Clock::time_point from, to;
};

// A loopback listener whose queue of connections is full: a connection
// attempt waits, its SYN dropped and sent again after a second, until the
// listener closes, which refuses it.
class StalledListener {
public:
    StalledListener()
    {
        // A backlog of 0 leaves room for one connection: the queued one.
        sockaddr_in address{};
        listener = fake::ListenOnLoopback(0, 0, address);
        if (listener < 0 || queued < 0
            || ::connect(queued, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("no stalled loopback listener");
        port = ntohs(address.sin_port);
    }
    ~StalledListener()
    {
        if (closer.joinable())
            closer.join();
        Close();
        ::close(queued);
    }
    StalledListener(const StalledListener&) = delete;
    StalledListener& operator=(const StalledListener&) = delete;

    std::uint16_t Port() const { return port; }

    // Closes the listener after `delay`, on a thread of its own.
    void CloseAfter(std::chrono::milliseconds delay)
    {
        closer = std::thread([this, delay] {
            std::this_thread::sleep_for(delay);
            Close();
        });
    }

    // When the listener closed; waits for it.
    Clock::time_point ClosedAt()
    {
        if (closer.joinable())
            closer.join();
        return closed_at;
    }

private:
    void Close()
    {
        if (listener >= 0) {
            ::close(listener);
            listener = -1;
            closed_at = Clock::now();
        }
    }

    int listener = -1;
    int queued = ::socket(AF_INET, SOCK_STREAM, 0);  // fills the queue
    std::uint16_t port = 0;
    std::thread closer;
    Clock::time_point closed_at;
};

// The model device, slow to list: before each step of its reply to a measure
// or log listing it is silent for PauseMs (well within the listings'
// time-outs), and it notes from when to when it was listing.
class SlowListings : public fake::ModelScript {
public:
    static constexpr int PauseMs = 250;

    fake::Reply Answer(const std::string& line) override
    {
        fake::Reply reply = ModelScript::Answer(line);
        if (line.rfind("GET_DATE_MEASURES ", 0) != 0 && line.rfind("SHOW_LOG_", 0) != 0)
            return reply;
        fake::Reply slow;
        for (const fake::Step& step : reply) {
            slow.push_back(fake::Pause(PauseMs));
            slow.push_back(step);
        }
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex);
        if (!listed)
            listing.from = now;
        listing.to = now + std::chrono::milliseconds(PauseMs * reply.size());
        listed = true;
        return slow;
    }

    // From the first listing asked for since the last call to the end of the
    // last one's reply.
    Span TakeListingSpan()
    {
        std::lock_guard<std::mutex> lock(mutex);
        listed = false;
        return listing;
    }

private:
    std::mutex mutex;
    bool listed = false;
    Span listing;
};

class DesktopTest : public DeviceWindowTest {
protected:
    wxTextCtrl* DataDirField() { return Control<wxTextCtrl>("ID_TEXTCTRL1"); }
    wxButton* GeneralLogs() { return Control<wxButton>("ID_BUTTON4"); }

    // Clicks `button` as the library delivers a click on GTK, inside a
    // running event loop, once `arm` has run there, and answers the message
    // box that the click brings with `expected`. True when the loop went on
    // after the handler.
    bool ClickInRunningLoop(wxButton* button, const std::function<void()>& arm,
                            const ExpectMessageBox& expected)
    {
        wxGUIEventLoop loop;
        bool went_on = false;
        wxTheApp->CallAfter([&] {
            arm();
            wxCommandEvent click(wxEVT_BUTTON, button->GetId());
            click.SetEventObject(button);
            button->HandleWindowEvent(click);
        });
        wxTheApp->CallAfter([&] {
            went_on = true;
            loop.Exit();
        });
        wxTEST_DIALOG(loop.Run(), expected);
        return went_on;
    }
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
    EXPECT_EQ(0u, ReadFile(measures).find(std::string(gui::MeasureHeader) + "\r\n")) << measures;

    wxTEST_DIALOG(gui::Click(GeneralLogs()),
                  ExpectMessageBox("Logs file created", "Done!", DoneStyle));
    const std::string log = directory + "/MIRQ5_general.log";
    EXPECT_EQ(model->general_log.size(), CountOf(ReadFile(log), "\r\n")) << log;
}

TEST_F(DesktopTest, TheHourglassShowsWhileTheWindowIsBlockedAndTheFieldsGetTheirCursorBack)
{
    auto& device = static_cast<SlowListings&>(UseModel(std::make_unique<SlowListings>()));
    device.FillSampleData();
    OpenConnected();
    window->Show();
    ScreenCursor screen;
    ASSERT_TRUE(screen.Usable()) << "no X display with the XFixes extension";
    wxWindow* const field = DataDirField();
    wxWindow* const label = Control<wxStaticText>("ID_STATICTEXT2");  // the status
    screen.PointAt(field);
    // A cursor set for the whole application shows the arrow over the field;
    // without one the field shows its own.
    wxSetCursor(*wxSTANDARD_CURSOR);
    const CursorLook arrow = screen.Current();
    wxSetCursor(wxNullCursor);
    const CursorLook own = screen.Current();
    ASSERT_NE(arrow, own) << "the field shows no cursor of its own";
    // The samples can tell the hourglass: it reads as "watch" all along.
    ASSERT_TRUE(StillCursors);
    wxSetCursor(*wxHOURGLASS_CURSOR);
    const CursorLook hourglass = screen.Current();
    gui::ProcessEvents();
    const CursorLook hourglass_later = screen.Current();
    wxSetCursor(wxNullCursor);
    ASSERT_EQ("watch", hourglass.name);
    ASSERT_EQ("watch", hourglass_later.name) << "an animated hourglass names its first frame alone";

    // Each work returns a span in which the window was blocked for sure.
    const struct {
        const char* work;
        wxWindow* rests_on;  // where the pointer rests when the work starts
        std::function<Span()> run;
    } works[] = {
        {"range download", label,
         [&] {
             SelectDataMode(2);
             SetDates(gui::DayFromToday(-1), gui::DayFromToday(0));
             wxTEST_DIALOG(ClickStart(), ExpectMessageBox("Date(s) measure file created",
                                                          "Done!", DoneStyle));
             return device.TakeListingSpan();
         }},
        {"log download", field,
         [&] {
             wxTEST_DIALOG(gui::Click(GeneralLogs()),
                           ExpectMessageBox("Logs file created", "Done!", DoneStyle));
             return device.TakeListingSpan();
         }},
        {"refused connection attempt", label,
         [&] {
             ClickConnect();  // disconnects
             StalledListener listener;
             gui::SetText(Control<wxTextCtrl>("ID_TEXTCTRL4"),
                          wxString::Format("%u", listener.Port()));
             // Refused at the first repeated SYN, a second after the start.
             listener.CloseAfter(std::chrono::milliseconds(800));
             const Clock::time_point clicked = Clock::now();
             wxTEST_DIALOG(ClickConnect(), ExpectMessageBox("Error to connect with MIRQ5!",
                                                            "Error!", ErrorStyle));
             return Span{clicked + std::chrono::milliseconds(100), listener.ClosedAt()};
         }},
    };
    for (const auto& work : works) {
        SCOPED_TRACE(work.work);
        screen.PointAt(work.rests_on);
        // Then over the text field and the status label in turn.
        gui::CursorSampler sampler({gui::MiddleOf(work.rests_on),
                                    gui::MiddleOf(work.rests_on == field ? label : field)});
        const Span blocked = work.run();
        const gui::CursorShare share =
            gui::ShareOf(sampler.Finish(), "watch", blocked.from, blocked.to);
        ASSERT_GE(share.taken, 30u) << "too few samples while the window was blocked";
        EXPECT_GE(share.named * 10, share.taken * 9)
            << "the hourglass showed in " << share.named << " of " << share.taken
            << " samples while the window was blocked: " << share.seen;

        screen.PointAt(field);
        EXPECT_EQ(own, screen.Current());
    }
}

TEST_F(DesktopTest, AnErrorThatLeavesAHandlerIsShownAndTheWindowGoesOn)
{
    // The serial port is the device's pseudo-terminal.
    link = gui::Link::Serial;
    OpenConnected();
    ASSERT_FALSE(HasFatalFailure());
    wxButton* open = LinkButton();
    const std::string port = device->pty->SlavePath();

    // The system refuses to close the port: the error leaves the Close
    // handler. A click reaches the handler as the library delivers it on GTK,
    // inside a running event loop, which must go on.
    const std::string error =
        boost::system::system_error(
            boost::system::error_code(EIO, boost::system::system_category()), "close")
            .what();
    const bool went_on = ClickInRunningLoop(open, [&] { FailNextCloseOf(port); },
                                            ExpectMessageBox(error, "Error!", ErrorStyle));
    EXPECT_FALSE(close_fails) << "the port was not closed";
    EXPECT_TRUE(went_on);

    // The port counts as closed: the next press opens it again.
    device->ClearReceived();
    gui::Click(open);
    EXPECT_EQ("Close", open->GetLabel());
    EXPECT_NE(std::string::npos, Received().find("SHOW_STATUS")) << Received();
    CloseWindow();
}

TEST_F(DesktopTest, AnErrorThatLeavesADateDownloadLeavesNeitherTheHourglassNorTheFileOpen)
{
    model->FillSampleData();
    OpenConnected();
    window->Show();
    ScreenCursor screen;
    ASSERT_TRUE(screen.Usable()) << "no X display with the XFixes extension";
    screen.PointAt(DataDirField());
    const CursorLook own = screen.Current();
    SelectDataMode(1);  // today, which has measures
    const std::string name = "MIRQ5_" + wxDateTime::Today().Format("%Y%m%d").ToStdString() + ".txt";
    const std::string measures = InDataDir(name);
    // An earlier download of the day.
    WriteFile(measures, "earlier\r\n");

    // Reading the reply to the header request throws: the error leaves the
    // handler with the day's new file open and the hourglass up. The click
    // reaches the handler inside a running event loop, which must go on.
    const bool went_on = ClickInRunningLoop(
        Control<wxButton>("ID_BUTTON2"), [] { FailReplyTo("GET_HEADER_MEASURE"); },
        ExpectMessageBox("no reply to GET_HEADER_MEASURE", "Error!", ErrorStyle));
    EXPECT_FALSE(reply_fails) << "the header was not asked for";
    EXPECT_TRUE(went_on);
    EXPECT_EQ(own, screen.Current()) << "the hourglass stayed";
    // The new file went with the error; the earlier one stays as it was.
    const std::map<std::string, std::string> earlier = {{name, "earlier\r\n"}};
    EXPECT_EQ(earlier, DataDirFiles());

    // The file was closed: the next download opens one again and writes the
    // day's header and measures alone.
    wxTEST_DIALOG(ClickStart(),
                  ExpectMessageBox("Date(s) measure file created", "Done!", DoneStyle));
    EXPECT_EQ(MeasureFile(model->measures[gui::DayFromToday(0).ToStdString()]),
              ReadFile(measures));
    EXPECT_EQ(own, screen.Current());
}

}  // namespace
