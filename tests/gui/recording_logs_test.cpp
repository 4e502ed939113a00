// Recording the device's stream and downloading its logs, through the real
// main window connected to the model fake device over loopback TCP or, for
// the main paths, over either link.
#include "device_window.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using gui::DeviceWindowTest;
using gui::DoneStyle;
using gui::ErrorStyle;
using gui::ExpectMessageBox;
using gui::Link;

const char StreamingFile[] = "MIRQ5_streaming.txt";

// Dated stream lines as the device sends them, and as the file keeps them.
const std::string Stream1 = "2024-03-05 10:00:00;20.1;45;1012";
const std::string Stream2 = "2024-03-05 10:00:01;20.2;46;1012";
const std::string Stream3 = "2024-03-05 10:00:02;20.3;47;1012";

class RecordingTest : public DeviceWindowTest {
protected:
    wxButton* Start() { return Control<wxButton>("ID_BUTTON2"); }
    std::string StreamingPath() const { return InDataDir(StreamingFile); }

    // The controls that a recording disables, in their expected state.
    void ExpectRecordingControls(bool recording)
    {
        EXPECT_EQ(recording ? "Stop" : "Start", Start()->GetLabel());
        EXPECT_EQ(!recording, Control<wxRadioBox>("ID_RBDATAMODE")->IsEnabled());
        EXPECT_EQ(!recording, Control<wxBitmapButton>("ID_BITMAPBUTTON1")->IsEnabled());
        // The serial Open button, the Close button of an open serial link, is
        // disabled while a recording runs; in Telnet mode it stays disabled.
        EXPECT_EQ(link == Link::Serial && !recording,
                  Control<wxButton>("ID_BUTTON1")->IsEnabled());
    }

    // Starts a recording that the device allows.
    void StartRecording()
    {
        ClickStart();
        ASSERT_EQ("Stop", Start()->GetLabel());
    }
};

TEST_F(RecordingTest, RecordingNeedsAMeasuringDevice)
{
    model->status = "Idle";
    OpenConnected();
    for (int press = 0; press < 2; ++press) {
        wxTEST_DIALOG(ClickStart(),
                      ExpectMessageBox("The MIRQ5 must be in measure to be able to download the "
                                       "streaming data.",
                                       "Error!", ErrorStyle));
    }
    EXPECT_EQ("SHOW_STATUS\r\nSHOW_STATUS\r\n", Received());
    EXPECT_FALSE(Exists(StreamingPath()));
    ExpectRecordingControls(false);
}

struct StartCase {
    const char* name;
    fake::ModelScript::Link link;
    bool streaming;
    bool start_sent;
};

void PrintTo(const StartCase& c, std::ostream* out)
{
    *out << c.name;
}

using LinkAndStart = std::tuple<Link, StartCase>;

// The main paths, over either link.
using RecordingOnEachLink = gui::OnEachLink<RecordingTest>;
using StartCommandTest = gui::OnEachLink<RecordingTest, LinkAndStart>;

TEST_P(StartCommandTest, FollowsTheUartStreamingLabel)
{
    const StartCase& c = std::get<1>(GetParam());
    UseModel(std::make_unique<fake::ModelScript>(c.link));
    model->SetStreaming(c.streaming);
    OpenConnected();
    wxTimer& timer = StreamTimer();

    StartRecording();

    if (c.start_sent) {
        EXPECT_EQ("SHOW_STATUS\r\nSTART_STREAMING\r\nSHOW_STATUS\r\n", Received());
        EXPECT_TRUE(model->Streaming());
    } else {
        EXPECT_EQ("SHOW_STATUS\r\n", Received());
    }
    ExpectRecordingControls(true);
    EXPECT_TRUE(timer.IsRunning());
    EXPECT_EQ(1000, timer.GetInterval());
    EXPECT_TRUE(Exists(StreamingPath()));
    EXPECT_EQ("", ReadFile(StreamingPath()));
}

INSTANTIATE_TEST_SUITE_P(
    Labels, StartCommandTest,
    testing::Combine(
        testing::Values(Link::Tcp, Link::Serial),
        testing::Values(
            // "Streaming uart: FALSE", "Streaming remote: FALSE".
            StartCase{"Idle", fake::ModelScript::Link::Remote, false, true},
            // "Streaming uart: FALSE", "Streaming remote: TRUE": the UART label
            // decides, also over TCP.
            StartCase{"StreamingRemote", fake::ModelScript::Link::Remote, true, true},
            // "Streaming uart: TRUE".
            StartCase{"StreamingUart", fake::ModelScript::Link::Uart, true, false})),
    gui::LinkAndCaseName<StartCase>);

TEST_P(RecordingOnEachLink, RecordingsAppendDatedLinesOneATickAndStopTellsTheDeviceNothing)
{
    OpenConnected();
    wxTimer& timer = StreamTimer();
    WriteFile(StreamingPath(), "earlier line\r\n");

    StartRecording();
    device->Push("Streaming started\r\n" + Stream1 + "\r\nno date\r\n" + Stream2 + "\r\n");
    TickUntilLines(StreamingPath(), 3);
    device->ClearReceived();
    ClickStart();

    EXPECT_EQ("SHOW_STATUS\r\n", Received()) << "Stop sends only the status request";
    EXPECT_TRUE(model->Streaming());
    EXPECT_FALSE(timer.IsRunning());
    ExpectRecordingControls(false);
    EXPECT_EQ("earlier line\r\n" + Lines({Stream1, Stream2}), ReadFile(StreamingPath()));

    StartRecording();
    EXPECT_TRUE(timer.IsRunning());
    device->Push(Stream3 + "\r\n");
    TickUntilLines(StreamingPath(), 4);
    ClickStart();

    EXPECT_EQ("earlier line\r\n" + Lines({Stream1, Stream2, Stream3}), ReadFile(StreamingPath()));
}

INSTANTIATE_TEST_SUITE_P(Links, RecordingOnEachLink, testing::Values(Link::Tcp, Link::Serial),
                         gui::LinkName);

// A device whose stream lands right behind the prompt that ends a day's
// listing. The listing stops at the prompt, so these bytes are left waiting
// in the window's link.
class StreamBehindListing : public fake::ModelScript {
public:
    fake::Reply Answer(const std::string& line) override
    {
        if (line.rfind("GET_DATE_MEASURES ", 0) == 0)
            return fake::Steps({fake::Send(prompt + behind)});
        return ModelScript::Answer(line);
    }

    std::string behind;
};

TEST_F(RecordingTest, TickBeforeTheFirstRecordingTakesALineAndLosesIt)
{
    const std::string entry = "2024-03-04 07:59:58 INFO measure started";
    auto streaming = std::make_unique<StreamBehindListing>();
    // What a tick leaves in the link shows in the log listing below: its
    // command first takes back one waiting line, then, as its echo, the first
    // bytes of the next. The date of the second line lies beyond those bytes,
    // so that line would be listed.
    streaming->behind = Stream1 + "\r\n" + "stream, line two: " + Stream2 + "\r\n";
    streaming->general_log = {entry};
    UseModel(std::move(streaming));
    OpenConnected();
    StreamTimer();
    SelectDataMode(1);
    SetDates("05/03/2024");
    wxTEST_DIALOG(ClickStart(), ExpectMessageBox("No measure present", "Error!", ErrorStyle));

    Tick();  // takes the first line; no file is open

    wxTEST_DIALOG(gui::Click(Control<wxButton>("ID_BUTTON4")),
                  ExpectMessageBox("Logs file created", "Done!", DoneStyle));
    EXPECT_EQ(Lines({entry}), ReadFile(InDataDir("MIRQ5_general.log")));
    EXPECT_FALSE(Exists(StreamingPath()));
}

TEST_F(RecordingTest, StreamingFileThatCannotBeOpenedLeavesTheWindowIdle)
{
    // Even root cannot create a file below a regular file.
    WriteFile(InDataDir("plain"), "");
    OpenConnected(InDataDir("plain") + "/data");

    for (int press = 0; press < 2; ++press) {
        wxTEST_DIALOG(ClickStart(),
                      ExpectMessageBox("Error to create data file", "Error!", ErrorStyle));
        ExpectRecordingControls(false);
    }
    // The start command, sent at each press as the UART label shows "FALSE",
    // is not taken back.
    EXPECT_EQ(2u, CountOf(Received(), "START_STREAMING\r\n"));
    EXPECT_EQ(0u, CountOf(Received(), "STOP_STREAMING\r\n"));
    EXPECT_TRUE(model->Streaming());
}

TEST_F(RecordingTest, RecordingOutlivesAClosedLinkAndHoldsTheOutputFile)
{
    model->measures["05/03/2024"] = {"2024-03-05 08:00:00;19.5"};
    OpenConnected();
    StreamTimer();
    StartRecording();
    device->Push(Stream1 + "\r\n");
    TickUntilLines(StreamingPath(), 1);

    ClickConnect();  // Disconnect
    EXPECT_FALSE(Start()->IsEnabled());
    EXPECT_EQ("Stop", Start()->GetLabel());
    Tick();  // no link: nothing to read

    ClickConnect();
    ASSERT_EQ("Disconnect", Control<wxButton>("ID_BUTTON3")->GetLabel());
    EXPECT_TRUE(Start()->IsEnabled());
    EXPECT_EQ("Stop", Start()->GetLabel());

    // The data mode can change now; a measure file cannot be opened while the
    // recording holds the output file, so the device is not asked for the
    // day (nor told to stop its stream), and the recording goes on.
    SelectDataMode(1);
    SetDates("05/03/2024");
    device->ClearReceived();
    wxTEST_DIALOG(ClickStart(), ExpectMessageBox("Problem to create file!", "Error!", ErrorStyle));
    EXPECT_EQ("SHOW_STATUS\r\n", Received());
    EXPECT_FALSE(Exists(InDataDir("MIRQ5_20240305.txt")));
    SelectDataMode(0);
    device->Push(Stream2 + "\r\n");
    TickUntilLines(StreamingPath(), 2);

    ClickStart();
    EXPECT_EQ("Start", Start()->GetLabel());
    EXPECT_EQ(Lines({Stream1, Stream2}), ReadFile(StreamingPath()));
}

// --- logs ---

struct LogCase {
    const char* button;
    const char* command;
    const char* file;
};

void PrintTo(const LogCase& c, std::ostream* out)
{
    *out << c.button;
}

class LogDownloadTest : public RecordingTest, public testing::WithParamInterface<LogCase> {};

TEST_P(LogDownloadTest, WritesTheDatedLinesOfTheLog)
{
    const std::vector<std::string> entries = {"2024-03-04 07:59:58 INFO measure started",
                                              "2024-03-05 07:59:50 SYS boot ok \xB0"};
    model->general_log = {"#" + entries[0], entries[1]};
    model->system_log = model->general_log;
    OpenConnected();
    // An earlier download, longer than the new one.
    WriteFile(InDataDir(GetParam().file), "old 1\r\nold 2\r\nold 3\r\nold 4\r\n");

    wxTEST_DIALOG(gui::Click(Control<wxButton>(GetParam().button)),
                  ExpectMessageBox("Logs file created", "Done!", DoneStyle));

    EXPECT_EQ(std::string(GetParam().command) + "\r\n", Received());
    EXPECT_EQ(Lines(entries), ReadFile(InDataDir(GetParam().file)));
}

INSTANTIATE_TEST_SUITE_P(Buttons, LogDownloadTest,
                         testing::Values(LogCase{"ID_BUTTON4", "SHOW_LOG_GEN", "MIRQ5_general.log"},
                                         LogCase{"ID_BUTT_SYS_LOG", "SHOW_LOG_SYS",
                                                 "MIRQ5_sys.log"}));

TEST_F(RecordingTest, LogWithoutDatedLinesLeavesTheLogFileAlone)
{
    model->general_log = {"no date in this entry"};
    OpenConnected();
    WriteFile(InDataDir("MIRQ5_general.log"), "kept\r\n");

    gui::Click(Control<wxButton>("ID_BUTTON4"));  // no message expected

    EXPECT_EQ("SHOW_LOG_GEN\r\n", Received());
    EXPECT_EQ("kept\r\n", ReadFile(InDataDir("MIRQ5_general.log")));
}

TEST_F(RecordingTest, LogFileInAMissingDirectoryIsAProblemAfterTheListing)
{
    model->system_log = {"2024-03-05 07:59:50 SYS boot ok"};
    WriteFile(InDataDir("plain"), "");
    OpenConnected(InDataDir("plain") + "/data");

    wxTEST_DIALOG(gui::Click(Control<wxButton>("ID_BUTT_SYS_LOG")),
                  ExpectMessageBox("Problem to create file!", "Error!", ErrorStyle));

    EXPECT_EQ("SHOW_LOG_SYS\r\n", Received());
}

TEST_F(RecordingTest, LogDownloadDuringARecordingIsRefusedBeforeTheDeviceIsAsked)
{
    model->general_log = {"2024-03-04 07:59:58 INFO measure started"};
    OpenConnected();
    StreamTimer();
    StartRecording();
    device->Push(Stream1 + "\r\n");
    TickUntilLines(StreamingPath(), 1);
    device->ClearReceived();
    // A line of the stream arrives, for the recording's next tick.
    device->Push(Stream2 + "\r\n");

    wxTEST_DIALOG(gui::Click(Control<wxButton>("ID_BUTTON4")),
                  ExpectMessageBox("Problem to create file!", "Error!", ErrorStyle));
    EXPECT_EQ("", Received());
    EXPECT_FALSE(Exists(InDataDir("MIRQ5_general.log")));

    TickUntilLines(StreamingPath(), 2);
    ClickStart();
    EXPECT_EQ(Lines({Stream1, Stream2}), ReadFile(StreamingPath()));
}

// A device that really streams: once the test lets its stream run, it sends a
// dated line every `period_ms` while streaming is on, whatever the window
// does. Held until then, because a line right behind the prompt of the status
// reply would spoil the status read of the connection.
class StreamingDevice : public fake::ModelScript {
public:
    StreamingDevice(fake::ModelScript::Link shown_on, int period_ms)
        : ModelScript(shown_on), period(period_ms)
    {
    }

    // Lets the stream run; its first line goes out at once.
    void Run()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        running = true;
        next = Clock::now();
    }
    int LinesSent() const { return sent; }

    fake::Reply Idle() override
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (!running || Clock::now() < next)
                return {};
            next = Clock::now() + period;
        }
        fake::Reply line = ModelScript::Idle();  // nothing while streaming is off
        if (!line.empty())
            ++sent;
        return line;
    }
    // How often the device asks Idle for its stream.
    int IdlePeriodMs() override { return 10; }

private:
    using Clock = std::chrono::steady_clock;
    const std::chrono::milliseconds period;
    std::mutex mutex;
    bool running = false;
    Clock::time_point next;
    std::atomic<int> sent{0};
};

// Bounds a click that might never end: unless Stop comes within `limit`, it
// makes the device stop streaming (a log listing then ends a second later)
// and records that it had to.
class Watchdog {
public:
    Watchdog(fake::ModelScript& device, std::chrono::seconds limit)
        : thread([this, &device, limit] {
              std::unique_lock<std::mutex> lock(mutex);
              if (!stopped.wait_for(lock, limit, [this] { return over; })) {
                  fired = true;
                  device.SetStreaming(false);
              }
          })
    {
    }
    ~Watchdog() { Stop(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void Stop()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            over = true;
        }
        stopped.notify_one();
        if (thread.joinable())
            thread.join();
    }
    bool Fired() const { return fired; }

private:
    std::mutex mutex;
    std::condition_variable stopped;
    bool over = false;
    std::atomic<bool> fired{false};
    std::thread thread;  // last: starts once the members above exist
};

struct StreamPeriod {
    const char* name;
    int ms;
};

void PrintTo(const StreamPeriod& period, std::ostream* out)
{
    *out << period.name;
}

using LinkAndPeriod = std::tuple<Link, StreamPeriod>;

using StreamingDeviceLogTest = gui::OnEachLink<RecordingTest, LinkAndPeriod>;

TEST_P(StreamingDeviceLogTest, LogDownloadStopsTheStreamFirstAndEnds)
{
    const std::vector<std::string> entries = {"2024-03-04 07:59:58 INFO measure started",
                                              "2024-03-05 08:00:00 INFO measure stopped"};
    auto streaming = std::make_unique<StreamingDevice>(ShownOn(link), std::get<1>(GetParam()).ms);
    StreamingDevice& device_model = *streaming;
    UseModel(std::move(streaming));
    device_model.general_log = entries;
    // Left streaming, for example by a recording stopped before: the window
    // shows "TRUE" for the link in use.
    device_model.SetStreaming(true);
    OpenConnected();
    device_model.Run();
    // Let stream lines wait in the link.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (device_model.LinesSent() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(device_model.LinesSent(), 2);

    Watchdog watchdog(device_model, std::chrono::seconds(30));
    wxTEST_DIALOG(gui::Click(Control<wxButton>("ID_BUTTON4")),
                  ExpectMessageBox("Logs file created", "Done!", DoneStyle));
    watchdog.Stop();

    EXPECT_FALSE(watchdog.Fired()) << "the click ended only once the device stopped streaming";
    EXPECT_EQ(Lines(entries), ReadFile(InDataDir("MIRQ5_general.log")));
    EXPECT_EQ("STOP_STREAMING\r\nSHOW_STATUS\r\nSHOW_LOG_GEN\r\n", Received());
    EXPECT_FALSE(device_model.Streaming());
}

// A stream about once a second never leaves the second of silence that ends
// a log listing; a faster one neither leaves the half second that ends a
// status read.
INSTANTIATE_TEST_SUITE_P(Periods, StreamingDeviceLogTest,
                         testing::Combine(testing::Values(Link::Tcp, Link::Serial),
                                          testing::Values(StreamPeriod{"Every900ms", 900},
                                                          StreamPeriod{"Every200ms", 200})),
                         gui::LinkAndCaseName<StreamPeriod>);

}  // namespace
