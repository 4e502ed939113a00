#include "device_window.h"

#include <wx/eventfilter.h>

#include <dlfcn.h>
#include <pthread.h>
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

std::atomic<bool> refuse_threads{false};

// A fake device of the given kind (fake::TcpDevice, fake::PtyDevice).
template <class Device>
class DeviceOn : public gui::LinkedDevice {
public:
    explicit DeviceOn(fake::Script& script) : device(script) {}
    std::string Received() const override { return device.Received(); }
    void ClearReceived() override { device.ClearReceived(); }
    void Push(const std::string& bytes) override { device.Push(bytes); }
    void HangUp() override { device.HangUp(); }

    Device device;
};

}  // namespace

// Takes the place of the C library's pthread_create in the test executable
// (which the thread layer linked into it calls), so that tests can make
// thread starts fail; otherwise passes the call on.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) noexcept
{
    if (refuse_threads)
        return EAGAIN;
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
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

namespace {

// Remembers the timer of the last timer event that the application handles.
class TimerSpy : public wxEventFilter {
public:
    TimerSpy() { wxEvtHandler::AddFilter(this); }
    ~TimerSpy() override { wxEvtHandler::RemoveFilter(this); }
    TimerSpy(const TimerSpy&) = delete;
    TimerSpy& operator=(const TimerSpy&) = delete;

    int FilterEvent(wxEvent& event) override
    {
        if (event.GetEventType() == wxEVT_TIMER)
            timer = &static_cast<wxTimerEvent&>(event).GetTimer();
        return Event_Skip;
    }

    wxTimer* timer = nullptr;
};

}  // namespace

void DeviceWindowTest::SetUp()
{
    MainWindowTest::SetUp();
    char directory[] = "/tmp/mirq5-data-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(directory));
    data_dir = directory;
    UseModel(std::make_unique<fake::ModelScript>());
}

void DeviceWindowTest::TearDown()
{
    MainWindowTest::TearDown();
    device.reset();
    model.reset();
    std::error_code ignored;
    std::filesystem::remove_all(data_dir, ignored);
}

fake::ModelScript& DeviceWindowTest::UseModel(std::unique_ptr<fake::ModelScript> replacement)
{
    model = std::move(replacement);
    model->stream_period_ms = 24 * 3600 * 1000;
    return *model;
}

void DeviceWindowTest::OpenConnected(const std::string& directory)
{
    if (!directory.empty())
        WriteSettings("[settings]\nDataDir=" + directory + "\n");
    if (link == Link::Tcp) {
        auto tcp = std::make_unique<DeviceOn<fake::TcpDevice>>(*model);
        const unsigned port = tcp->device.Port();
        device = std::move(tcp);
        OpenWindow();
        Select(Control<wxRadioBox>("ID_RADIOBOX2"), 1);
        SetText(Control<wxTextCtrl>("ID_TEXTCTRL3"), "127.0.0.1");
        SetText(Control<wxTextCtrl>("ID_TEXTCTRL4"), wxString::Format("%u", port));
        ClickConnect();
        ASSERT_EQ("Disconnect", Control<wxButton>("ID_BUTTON3")->GetLabel());
    } else {
        auto pty = std::make_unique<DeviceOn<fake::PtyDevice>>(*model);
        // The window's port probe at start-up lists COM3.
        const std::string com3 = ComDir() + "/COM3";
        ASSERT_EQ(0, ::symlink(pty->device.SlavePath().c_str(), com3.c_str())) << com3;
        device = std::move(pty);
        OpenWindow();
        Select(Control<wxRadioBox>("ID_RADIOBOX2"), 0);
        auto* ports = Control<wxChoice>("ID_CHOICE1");
        const int listed = ports->FindString("COM3");
        ASSERT_NE(wxNOT_FOUND, listed);
        Select(ports, listed);
        Click(Control<wxButton>("ID_BUTTON1"));
        ASSERT_EQ("Close", Control<wxButton>("ID_BUTTON1")->GetLabel());
    }
    device->ClearReceived();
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
        while ((spy.timer == nullptr || spy.timer->GetOwner() != window)
               && std::chrono::steady_clock::now() < deadline) {
            wxYield();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (spy.timer == nullptr || spy.timer->GetOwner() != window)
            throw std::runtime_error("the window's stream timer did not tick");
        stream_timer = spy.timer;
    }
    return *stream_timer;
}

void DeviceWindowTest::TickUntilLines(const std::string& path, size_t lines)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    size_t written = CountOf(ReadFile(path), "\r\n");
    while (written < lines && std::chrono::steady_clock::now() < deadline) {
        Tick();
        const size_t now_written = CountOf(ReadFile(path), "\r\n");
        EXPECT_LE(now_written, written + 1) << "one tick wrote more than one line";
        written = now_written;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(lines, written) << "lines in " << path;
}

std::string DeviceWindowTest::ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void DeviceWindowTest::WriteFile(const std::string& path, const std::string& bytes)
{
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
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

std::string NameOf(Link link)
{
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
    return (wxDateTime::Today() + wxDateSpan::Days(days)).Format("%d/%m/%Y");
}

}  // namespace gui
