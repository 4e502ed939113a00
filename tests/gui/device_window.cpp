/*
 * Implements the fixture's helpers: a process-wide flag that makes the test executable's
 * pthread_create fail, a wrapper over whichever fake device the link uses, and the
 * DeviceWindowTest steps that write settings, open the window, press its controls and drive its
 * stream timer. OpenWindowOn must run before OpenLink, LinkButton's use of the device or Received,
 * since they go through the device it builds. StreamTimer finds the timer at its first tick and
 * keeps it, so later Tick calls notify it directly. Data files are read and written as raw bytes,
 * and a line is counted by its CR LF.
 */
#include "device_window.h"

#include "other_program.h"

#include <wx/eventfilter.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

// Set and cleared by NoNewThreads and read by pthread_create on whatever thread calls it, so it is
// atomic rather than guarded by a lock.
std::atomic<bool> refuse_threads{false};

// True when the TCP device takes a new client within `wait_ms`: it serves one
// connection at a time, so it accepts the next one only once the previous
// client has closed its connection.
bool TakesANewClient(const fake::TcpDevice& device, int wait_ms)
{
    // Taken before connecting, so any rise in Connections afterwards is this client being
    // accepted.
    const int before = device.Connections();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(device.Port());
    bool taken = false;
    // When connect fails, taken stays false and the link counts as still held.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // Checks every 10 ms and stops at the first rise, so the default 2000 ms allows up to 200
        // checks.
        for (int waited = 0; waited < wait_ms && !taken; waited += 10) {
            taken = device.Connections() > before;
            wxMilliSleep(10);
        }
    }
    ::close(fd);
    return taken;
}

}  // namespace

// Takes the place of the C library's pthread_create in the test executable
// (which the thread layer linked into it calls), so that tests can make
// thread starts fail; otherwise passes the call on.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) noexcept
{
    // A refused call returns EAGAIN without reaching the C library, so no thread is made and
    // *thread is left as it was.
    if (refuse_threads)
        return EAGAIN;
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    // RTLD_NEXT finds the next pthread_create after this executable in lookup order. Being static,
    // the lookup runs once, on the first call that is let through.
    static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    return next(thread, attributes, start, argument);
}

namespace gui {

NoNewThreads::NoNewThreads()
{
    refuse_threads = true;
}

NoNewThreads::~NoNewThreads()
{
    refuse_threads = false;
}

LinkedDevice::LinkedDevice(Link link, fake::Script& script)
{
    // Only one of tcp and pty is built. The members below branch on whether tcp is set, so the
    // other pointer must stay null.
    if (link == Link::Tcp)
        tcp = std::make_unique<fake::TcpDevice>(script);
    else
        pty = std::make_unique<fake::PtyDevice>(script);
}

std::string LinkedDevice::Received() const
{
    return tcp ? tcp->Received() : pty->Received();
}

void LinkedDevice::ClearReceived()
{
    if (tcp)
        tcp->ClearReceived();
    else
        pty->ClearReceived();
}

void LinkedDevice::Push(const std::string& bytes)
{
    if (tcp)
        tcp->Push(bytes);
    else
        pty->Push(bytes);
}

void LinkedDevice::HangUp()
{
    if (tcp)
        tcp->HangUp();
    else
        pty->HangUp();
}

bool LinkedDevice::Released(int wait_ms) const
{
    // Over TCP the check connects as a new client. Over the serial line it asks whether another
    // instance can hold the pseudo-terminal's slave path.
    return tcp ? TakesANewClient(*tcp, wait_ms) : fake::OtherInstance(pty->SlavePath()).Held();
}

namespace {

// Remembers the timer of the last timer event that the application handles.
class TimerSpy : public wxEventFilter {
public:
    // Registration lives exactly as long as the object. Copying is deleted so the same filter is
    // never removed twice.
    TimerSpy() { wxEvtHandler::AddFilter(this); }
    ~TimerSpy() override { wxEvtHandler::RemoveFilter(this); }
    TimerSpy(const TimerSpy&) = delete;
    TimerSpy& operator=(const TimerSpy&) = delete;

    int FilterEvent(wxEvent& event) override
    {
        // Records a timer from any timer event, whatever its owner. StreamTimer checks the owner
        // itself.
        if (event.GetEventType() == wxEVT_TIMER)
            timer = &static_cast<wxTimerEvent&>(event).GetTimer();
        // Event_Skip passes the event on to its handlers unchanged; the filter only watches.
        return Event_Skip;
    }

    wxTimer* timer = nullptr;
};

}  // namespace

void DeviceWindowTest::SetUp()
{
    MainWindowTest::SetUp();
    // mkdtemp replaces the six X's in place, so the array must be writable. A null return fails
    // the test before data_dir is set.
    char directory[] = "/tmp/mirq5-data-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(directory));
    data_dir = directory;
    UseModel(std::make_unique<fake::ModelScript>());
}

void DeviceWindowTest::TearDown()
{
    // The base's teardown runs first. The device, which plays the model's script, is then freed
    // before the model it refers to.
    MainWindowTest::TearDown();
    device.reset();
    model.reset();
    // Removal errors land in `ignored` instead of throwing, so a leftover directory does not fail
    // the teardown.
    std::error_code ignored;
    std::filesystem::remove_all(data_dir, ignored);
}

fake::ModelScript& DeviceWindowTest::UseModel(std::unique_ptr<fake::ModelScript> replacement)
{
    model = std::move(replacement);
    // 24 × 3600 × 1000 = 86,400,000 ms, one day, so within a test the stream never sends by
    // itself.
    model->stream_period_ms = 24 * 3600 * 1000;
    return *model;
}

void DeviceWindowTest::OpenWindowOn(fake::Script& script, const std::string& more_settings)
{
    // Destroys the old device before building the new one, so two never exist at once.
    device.reset();
    device = std::make_unique<LinkedDevice>(link, script);
    if (link == Link::Tcp) {
        WriteSettings("[settings]\nMIRQ5_CONNECTION_TYPE=T\nMIRQ5_IP=127.0.0.1\n"
                      "MIRQ5_IP_PORT=" + std::to_string(device->tcp->Port()) + "\n"
                      + more_settings);
    } else {
        // The serial settings can only name a COM port, so the pseudo-terminal is mapped to COM7
        // first.
        MapPort(7, device->pty->SlavePath());
        WriteSettings("[settings]\nMIRQ5_CONNECTION_TYPE=U\nMIRQ5_SERIAL_PORT=COM7\n"
                      + more_settings);
    }
    OpenWindow();
    if (link == Link::Serial) {
        // A failed ASSERT here returns only from this helper. Callers check HasFatalFailure, as
        // OpenConnected does.
        ASSERT_NE(wxNOT_FOUND, Control<wxChoice>("ID_CHOICE1")->FindString("COM7"))
            << "the port probe at start-up does not list the device";
    }
}

void DeviceWindowTest::OpenLink()
{
    Click(LinkButton());
    ASSERT_EQ(OpenLabel(), LinkButton()->GetLabel());
    device->ClearReceived();
}

void DeviceWindowTest::OpenConnected(const std::string& directory)
{
    // An empty directory writes no DataDir line at all.
    OpenWindowOn(*model, directory.empty() ? "" : "DataDir=" + directory + "\n");
    if (!HasFatalFailure())
        OpenLink();
}

wxButton* DeviceWindowTest::LinkButton()
{
    return Control<wxButton>(link == Link::Tcp ? "ID_BUTTON3" : "ID_BUTTON1");
}

wxString DeviceWindowTest::ClosedLabel() const
{
    return link == Link::Tcp ? "Connect" : "Open";
}

wxString DeviceWindowTest::OpenLabel() const
{
    return link == Link::Tcp ? "Disconnect" : "Close";
}

fake::ModelScript::Link DeviceWindowTest::ShownOn(Link on)
{
    return on == Link::Tcp ? fake::ModelScript::Link::Remote : fake::ModelScript::Link::Uart;
}

void DeviceWindowTest::ClickConnect()
{
    Click(Control<wxButton>("ID_BUTTON3"));
}

void DeviceWindowTest::SelectDataMode(int mode)
{
    Select(Control<wxRadioBox>("ID_RBDATAMODE"), mode);
}

void DeviceWindowTest::SetDates(const wxString& start, const wxString& end)
{
    SetText(Control<wxTextCtrl>("ID_TEXTCTRL2"), start);
    SetText(Control<wxTextCtrl>("ID_TEXTCTRL5"), end);
}

void DeviceWindowTest::ClickStart()
{
    Click(Control<wxButton>("ID_BUTTON2"));
}

wxTimer& DeviceWindowTest::StreamTimer()
{
    if (stream_timer == nullptr) {
        TimerSpy spy;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Waits for a tick from a timer owned by the window, for at most 5 s. wxYield runs pending
        // events so the timer's event can reach the filter.
        while ((spy.timer == nullptr || spy.timer->GetOwner() != window)
               && std::chrono::steady_clock::now() < deadline) {
            wxYield();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Throws rather than ASSERTs, since the function has to return a reference.
        if (spy.timer == nullptr || spy.timer->GetOwner() != window)
            throw std::runtime_error("the window's stream timer did not tick");
        stream_timer = spy.timer;
    }
    return *stream_timer;
}

void DeviceWindowTest::TickUntilLines(const std::string& path, size_t lines)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The count includes the header line, since every line ends with CR LF.
    size_t written = CountOf(ReadFile(path), "\r\n");
    while (written < lines && std::chrono::steady_clock::now() < deadline) {
        Tick();
        const size_t now_written = CountOf(ReadFile(path), "\r\n");
        // Nonfatal, so the loop keeps ticking after reporting an oversized tick.
        EXPECT_LE(now_written, written + 1) << "one tick wrote more than one line";
        written = now_written;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // When the deadline passes first, this reports how many lines are missing.
    EXPECT_EQ(lines, written) << "lines in " << path;
}

std::map<std::string, std::string> DeviceWindowTest::DataDirFiles() const
{
    std::map<std::string, std::string> files;
    // The iterator lists hidden entries but not "." or "..", and it throws if data_dir does not
    // exist.
    for (const auto& entry : std::filesystem::directory_iterator(data_dir))
        files[entry.path().filename().string()] = ReadFile(entry.path().string());
    return files;
}

std::string DeviceWindowTest::ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void DeviceWindowTest::WriteFile(const std::string& path, const std::string& bytes)
{
    // trunc drops earlier content, so a longer old file leaves no tail behind.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
    ASSERT_TRUE(file.good()) << "cannot write " << path;
}

bool DeviceWindowTest::Exists(const std::string& path)
{
    return std::filesystem::exists(path);
}

size_t DeviceWindowTest::CountOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    // Searching again from at + 1 counts overlapping matches: "aaa" holds "aa" twice. An empty
    // part matches at every position, giving text.size() + 1.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

std::string DeviceWindowTest::Lines(const std::vector<std::string>& lines)
{
    std::string bytes;
    for (const std::string& line : lines)
        bytes += line + "\r\n";
    return bytes;
}

std::string DeviceWindowTest::MeasureFile(const std::vector<std::string>& lines)
{
    // For example, {"a"} gives the header, then "\r\na\r\n".
    return std::string(MeasureHeader) + "\r\n" + Lines(lines);
}

std::string NameOf(Link link)
{
    // Any link other than Tcp is named Serial.
    return link == Link::Tcp ? "Tcp" : "Serial";
}

void PrintTo(Link link, std::ostream* out)
{
    *out << NameOf(link);
}

std::string LinkName(const testing::TestParamInfo<Link>& info)
{
    return NameOf(info.param);
}

wxString DayFromToday(int days)
{
    // Days are added to today's date as calendar days, so -1 is yesterday.
    return (wxDateTime::Today() + wxDateSpan::Days(days)).Format("%d/%m/%Y");
}

}  // namespace gui
