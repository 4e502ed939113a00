// Recording the device's stream and downloading its logs, through the real
// main window connected over loopback TCP to the model fake device.
#include "device_window.h"

#include <ostream>
#include <string>
#include <vector>

namespace {

using gui::DeviceWindowTest;
using gui::ExpectMessageBox;

const long ErrorStyle = wxICON_ERROR;
const long DoneStyle = wxOK | wxCENTRE | wxICON_INFORMATION;
const char StreamingFile[] = "MIRQ5_streaming.txt";

// Dated stream lines as the device sends them, and as the file keeps them.
const std::string Stream1 = "2024-03-05 10:00:00;20.1;45;1012";
const std::string Stream2 = "2024-03-05 10:00:01;20.2;46;1012";
const std::string Stream3 = "2024-03-05 10:00:02;20.3;47;1012";

std::string Lines(const std::vector<std::string>& lines)
{
    std::string bytes;
    for (const std::string& line : lines)
        bytes += line + "\r\n";
    return bytes;
}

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
        // Telnet: the serial Open button stays disabled in any case.
        EXPECT_FALSE(Control<wxButton>("ID_BUTTON1")->IsEnabled());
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
    fake::ModelScript::Link link;
    bool streaming;
    bool start_sent;
};

void PrintTo(const StartCase& c, std::ostream* out)
{
    *out << (c.link == fake::ModelScript::Link::Uart ? "uart" : "remote")
         << (c.streaming ? " streaming" : " idle");
}

class StartCommandTest : public RecordingTest, public testing::WithParamInterface<StartCase> {};

TEST_P(StartCommandTest, FollowsTheUartStreamingLabel)
{
    UseModel(std::make_unique<fake::ModelScript>(GetParam().link));
    model->SetStreaming(GetParam().streaming);
    OpenConnected();
    wxTimer& timer = StreamTimer();

    StartRecording();

    if (GetParam().start_sent) {
        EXPECT_EQ("SHOW_STATUS\r\nSTART_STREAMING\r\nSHOW_STATUS\r\n", Received());
        EXPECT_TRUE(model->Streaming());
    } else {
        EXPECT_EQ("SHOW_STATUS\r\n", Received());
    }
    ExpectRecordingControls(true);
    EXPECT_TRUE(timer.IsRunning());
    EXPECT_EQ(1000, timer.GetInterval());
    EXPECT_EQ("", ReadFile(StreamingPath()));
}

INSTANTIATE_TEST_SUITE_P(
    Labels, StartCommandTest,
    testing::Values(
        // "Streaming uart: FALSE", "Streaming remote: FALSE".
        StartCase{fake::ModelScript::Link::Remote, false, true},
        // "Streaming uart: FALSE", "Streaming remote: TRUE": the UART label
        // decides, also over TCP.
        StartCase{fake::ModelScript::Link::Remote, true, true},
        // "Streaming uart: TRUE".
        StartCase{fake::ModelScript::Link::Uart, true, false}));

TEST_F(RecordingTest, RecordingsAppendDatedLinesOneATickAndStopTellsTheDeviceNothing)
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
    // recording holds the output file, and the recording goes on.
    SelectDataMode(1);
    SetDates("05/03/2024");
    wxTEST_DIALOG(ClickStart(), ExpectMessageBox("Problem to create file!", "Error!", ErrorStyle));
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

TEST_F(RecordingTest, LogDownloadDuringARecordingLeavesTheRecordingWriting)
{
    model->general_log = {"2024-03-04 07:59:58 INFO measure started"};
    OpenConnected();
    StreamTimer();
    StartRecording();
    device->Push(Stream1 + "\r\n");
    TickUntilLines(StreamingPath(), 1);

    wxTEST_DIALOG(gui::Click(Control<wxButton>("ID_BUTTON4")),
                  ExpectMessageBox("Problem to create file!", "Error!", ErrorStyle));
    EXPECT_FALSE(Exists(InDataDir("MIRQ5_general.log")));

    device->Push(Stream2 + "\r\n");
    TickUntilLines(StreamingPath(), 2);
    ClickStart();
    EXPECT_EQ(Lines({Stream1, Stream2}), ReadFile(StreamingPath()));
}

}  // namespace
