#include "device_window.h"

#include <wx/eventfilter.h>

#include <dlfcn.h>
#include <pthread.h>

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
    OpenWindow();
    device = std::make_unique<fake::TcpDevice>(*model);
    Select(Control<wxRadioBox>("ID_RADIOBOX2"), 1);
    SetText(Control<wxTextCtrl>("ID_TEXTCTRL3"), "127.0.0.1");
    SetText(Control<wxTextCtrl>("ID_TEXTCTRL4"), wxString::Format("%u", device->Port()));
    ClickConnect();
    ASSERT_EQ("Disconnect", Control<wxButton>("ID_BUTTON3")->GetLabel());
    device->ClearReceived();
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

wxString DayFromToday(int days)
{
    return (wxDateTime::Today() + wxDateSpan::Days(days)).Format("%d/%m/%Y");
}

}  // namespace gui
