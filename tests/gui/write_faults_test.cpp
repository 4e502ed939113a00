// What the writers of output files do when the disk fills up or the link
// ends in the middle of a reply: the date range, the general log and the
// recording, over either link, through the real main window and the model
// fake device. A full disk is a file-size limit for this process, which
// holds for root as well.
#include "device_window.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using gui::DeviceWindowTest;
using gui::ExpectMessageBox;
using gui::Link;

using gui::DoneStyle;
using gui::ErrorStyle;
const char NotRespond[] = "MIRQ5 not respond!";
const char WriteProblem[] = "Problem to write file!";

// While an object lives, no file of this process grows beyond `bytes` (no
// limit when not given): a write there fails with EFBIG (SIGXFSZ, which
// would end the process, is ignored meanwhile), as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::optional<rlim_t> bytes) : active(bytes.has_value())
    {
        if (!active)
            return;
        if (getrlimit(RLIMIT_FSIZE, &previous) != 0)
            throw std::runtime_error("getrlimit failed");
        previous_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = previous;
        lowered.rlim_cur = *bytes;
        if (setrlimit(RLIMIT_FSIZE, &lowered) != 0)
            throw std::runtime_error("setrlimit failed");
    }
    ~FileSizeLimit()
    {
        if (!active)
            return;
        setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previous_handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    bool active;
    rlimit previous{};
    void (*previous_handler)(int) = SIG_DFL;
};

enum class Writer { DateRange, GeneralLog, Recording };
enum class Fault { None, DiskFullMidFile, DiskFullAtStart, LinkClosedMidReply };

struct Row {
    const char* name;
    Writer writer;
    Fault fault;
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

const Row Rows[] = {
    {"DateRange_NoFault", Writer::DateRange, Fault::None},
    {"DateRange_DiskFullMidFile", Writer::DateRange, Fault::DiskFullMidFile},
    {"DateRange_DiskFullAtStart", Writer::DateRange, Fault::DiskFullAtStart},
    {"DateRange_LinkClosedMidReply", Writer::DateRange, Fault::LinkClosedMidReply},
    {"GeneralLog_NoFault", Writer::GeneralLog, Fault::None},
    {"GeneralLog_DiskFullMidFile", Writer::GeneralLog, Fault::DiskFullMidFile},
    {"GeneralLog_DiskFullAtStart", Writer::GeneralLog, Fault::DiskFullAtStart},
    {"GeneralLog_LinkClosedMidReply", Writer::GeneralLog, Fault::LinkClosedMidReply},
    {"Recording_NoFault", Writer::Recording, Fault::None},
    {"Recording_DiskFullMidFile", Writer::Recording, Fault::DiskFullMidFile},
    {"Recording_DiskFullAtStart", Writer::Recording, Fault::DiskFullAtStart},
    {"Recording_LinkClosedMidReply", Writer::Recording, Fault::LinkClosedMidReply},
};

// The measures of three days; the second day's file is the longest.
std::string Measure(int day, int hour)
{
    char line[64];
    std::snprintf(line, sizeof line, "2024-03-%02d %02d:00:00;19.5;41;1010", day, hour);
    return line;
}
const std::vector<std::string> Day1 = {Measure(1, 8)};
const std::vector<std::string> Day2 = {Measure(2, 8), Measure(2, 9), Measure(2, 10),
                                       Measure(2, 11), Measure(2, 12)};
const std::vector<std::string> Day3 = {Measure(3, 8)};
const char File1[] = "MIRQ5_20240301.txt";
const char File2[] = "MIRQ5_20240302.txt";
const char File3[] = "MIRQ5_20240303.txt";

const std::vector<std::string> GeneralLog = {
    "2024-03-04 07:59:58 INFO measure started", "2024-03-04 09:12:03 INFO SD card 80% full",
    "2024-03-05 07:59:58 INFO measure started", "2024-03-05 18:00:00 INFO measure stopped"};
const char LogFile[] = "MIRQ5_general.log";
const char StreamingFile[] = "MIRQ5_streaming.txt";
const std::string Earlier = "earlier line\r\n";
const std::string Stream1 = "2024-03-05 10:00:00;20.1;45;1012";
const std::string Stream2 = "2024-03-05 10:00:01;20.2;46;1012";

class WriteFaultTest : public gui::OnEachLink<DeviceWindowTest, std::tuple<Link, Row>> {
protected:
    Fault FaultOfRow() const { return std::get<1>(GetParam()).fault; }

    wxButton* LinkButton() { return Control<wxButton>(link == Link::Tcp ? "ID_BUTTON3" : "ID_BUTTON1"); }
    wxString LinkButtonLabel(bool open) const
    {
        if (link == Link::Tcp)
            return open ? "Disconnect" : "Connect";
        return open ? "Close" : "Open";
    }

    // The message of the row's outcome: `done` after no fault, "Problem to
    // write file!" after a full disk, "MIRQ5 not respond!" after a lost link,
    // which comes before the link's button is relabelled.
    ExpectMessageBox Outcome(const char* done)
    {
        switch (FaultOfRow()) {
        case Fault::None:
            return ExpectMessageBox(done, "Done!", DoneStyle);
        case Fault::LinkClosedMidReply:
            return ExpectMessageBox(NotRespond, "Error!", ErrorStyle, wxID_OK,
                                    [this](wxMessageDialog*) {
                                        EXPECT_EQ(LinkButtonLabel(true), LinkButton()->GetLabel())
                                            << "the message comes first";
                                    });
        default:
            return ExpectMessageBox(WriteProblem, "Error!", ErrorStyle);
        }
    }

    // The controls of an open link, or of a link that the window closed
    // after it was lost (then the status labels show their bare captions).
    void ExpectLinkState(bool open)
    {
        EXPECT_EQ(LinkButtonLabel(open), LinkButton()->GetLabel());
        EXPECT_TRUE(LinkButton()->IsEnabled());
        for (const char* name :
             {"ID_BUTTON2", "ID_BUTTON4", "ID_BUTT_SYS_LOG", "ID_RBDATAMODE", "ID_TOGGLEBUTTON1"})
            EXPECT_EQ(open, Control<wxWindow>(name)->IsEnabled()) << name;
        EXPECT_EQ(!open, Control<wxWindow>("ID_RADIOBOX2")->IsEnabled());
        for (const char* name : link == Link::Tcp ? std::vector<const char*>{"ID_TEXTCTRL3", "ID_TEXTCTRL4"}
                                                  : std::vector<const char*>{"ID_CHOICE1"})
            EXPECT_EQ(!open, Control<wxWindow>(name)->IsEnabled()) << name;
        if (open) {
            EXPECT_EQ("MIRQ status: Measure running", Control<wxStaticText>("ID_STATICTEXT2")->GetLabel());
            return;
        }
        const std::pair<const char*, const char*> captions[] = {
            {"ID_STATICTEXT2", "MIRQ status:"},
            {"ID_STATICTEXT3", "SD space available:"},
            {"ID_STATICTEXT5", "Streaming uart:"},
            {"ID_STATICTEXT6", "Streaming remote:"},
            {"ID_STATICTEXT4", "Software version:"},
        };
        for (const auto& caption : captions)
            EXPECT_EQ(caption.second, Control<wxStaticText>(caption.first)->GetLabel());
    }

    // After a lost link: over TCP the user connects again at once (a pulled
    // serial adapter leaves no port to open).
    void ExpectReconnection()
    {
        if (link != Link::Tcp)
            return;
        ClickConnect();
        EXPECT_EQ("Disconnect", LinkButton()->GetLabel());
        EXPECT_TRUE(Control<wxButton>("ID_BUTTON2")->IsEnabled());
    }

    void RunDateRange();
    void RunGeneralLog();
    void RunRecording();
};

void WriteFaultTest::RunDateRange()
{
    model->measures["01/03/2024"] = Day1;
    model->measures["02/03/2024"] = Day2;
    model->measures["03/03/2024"] = Day3;
    std::optional<rlim_t> limit;
    if (FaultOfRow() == Fault::DiskFullMidFile)  // ten bytes into the second day's second line
        limit = MeasureFile({Day2[0]}).size() + 10;
    if (FaultOfRow() == Fault::DiskFullAtStart)
        limit = 0;
    if (FaultOfRow() == Fault::LinkClosedMidReply) {
        model->cut_command = "GET_DATE_MEASURES 02/03/2024";
        model->cut_after = 2;
    }
    OpenConnected();
    // An earlier download of the second day.
    const std::string earlier = "earlier download\r\n";
    WriteFile(InDataDir(File2), earlier);
    SelectDataMode(2);
    SetDates("01/03/2024", "03/03/2024");

    {
        const FileSizeLimit full(limit);
        wxTEST_DIALOG(ClickStart(), Outcome("Date(s) measure file created"));
    }

    const std::string day1 = "GET_DATE_MEASURES 01/03/2024\r\nGET_HEADER_MEASURE\r\n";
    const std::string day2 = "GET_DATE_MEASURES 02/03/2024\r\n";
    switch (FaultOfRow()) {
    case Fault::None:
        EXPECT_EQ(MeasureFile(Day1), ReadFile(InDataDir(File1)));
        EXPECT_EQ(MeasureFile(Day2), ReadFile(InDataDir(File2)));
        EXPECT_EQ(MeasureFile(Day3), ReadFile(InDataDir(File3)));
        EXPECT_EQ("SHOW_STATUS\r\n" + day1 + day2
                      + "GET_HEADER_MEASURE\r\nGET_DATE_MEASURES 03/03/2024\r\nGET_HEADER_MEASURE\r\n",
                  Received());
        break;
    case Fault::DiskFullMidFile:
        // The first day's file is whole and stays; the cut second one goes
        // (the download had emptied the earlier one), and the third day is
        // not asked for.
        EXPECT_EQ(MeasureFile(Day1), ReadFile(InDataDir(File1)));
        EXPECT_FALSE(Exists(InDataDir(File2)));
        EXPECT_FALSE(Exists(InDataDir(File3)));
        EXPECT_EQ("SHOW_STATUS\r\n" + day1 + day2 + "GET_HEADER_MEASURE\r\n", Received());
        break;
    case Fault::DiskFullAtStart:
        EXPECT_FALSE(Exists(InDataDir(File1)));
        EXPECT_EQ(earlier, ReadFile(InDataDir(File2)));
        EXPECT_EQ("SHOW_STATUS\r\n" + day1, Received());
        break;
    case Fault::LinkClosedMidReply:
        // The day whose listing was cut leaves its earlier file alone.
        EXPECT_EQ(MeasureFile(Day1), ReadFile(InDataDir(File1)));
        EXPECT_EQ(earlier, ReadFile(InDataDir(File2)));
        EXPECT_FALSE(Exists(InDataDir(File3)));
        EXPECT_EQ("SHOW_STATUS\r\n" + day1 + day2, Received());
        break;
    }
    ExpectLinkState(FaultOfRow() != Fault::LinkClosedMidReply);
    if (FaultOfRow() == Fault::LinkClosedMidReply)
        ExpectReconnection();
}

void WriteFaultTest::RunGeneralLog()
{
    model->general_log = GeneralLog;
    std::optional<rlim_t> limit;
    if (FaultOfRow() == Fault::DiskFullMidFile)  // ten bytes into the second line
        limit = Lines({GeneralLog[0]}).size() + 10;
    if (FaultOfRow() == Fault::DiskFullAtStart)
        limit = 0;
    if (FaultOfRow() == Fault::LinkClosedMidReply) {
        model->cut_command = "SHOW_LOG_GEN";
        model->cut_after = 3;  // the title and two entries
    }
    OpenConnected();
    // An earlier download.
    WriteFile(InDataDir(LogFile), "kept\r\n");

    {
        const FileSizeLimit full(limit);
        wxTEST_DIALOG(gui::Click(Control<wxButton>("ID_BUTTON4")), Outcome("Logs file created"));
    }

    EXPECT_EQ("SHOW_LOG_GEN\r\n", Received());
    switch (FaultOfRow()) {
    case Fault::None:
        EXPECT_EQ(Lines(GeneralLog), ReadFile(InDataDir(LogFile)));
        break;
    case Fault::DiskFullMidFile:
    case Fault::DiskFullAtStart:
        // The download had emptied the earlier file: the cut one goes.
        EXPECT_FALSE(Exists(InDataDir(LogFile)));
        break;
    case Fault::LinkClosedMidReply:
        EXPECT_EQ("kept\r\n", ReadFile(InDataDir(LogFile)));
        break;
    }
    ExpectLinkState(FaultOfRow() != Fault::LinkClosedMidReply);
    if (FaultOfRow() == Fault::LinkClosedMidReply)
        ExpectReconnection();
}

void WriteFaultTest::RunRecording()
{
    OpenConnected();
    StreamTimer();
    const std::string path = InDataDir(StreamingFile);
    WriteFile(path, Earlier);
    wxButton* start = Control<wxButton>("ID_BUTTON2");
    ClickStart();
    ASSERT_EQ("Stop", start->GetLabel());
    std::string kept = Earlier;
    std::optional<rlim_t> limit;
    if (FaultOfRow() == Fault::DiskFullAtStart) {
        // No room for the recording's first line.
        limit = Earlier.size();
    } else {
        device->Push(Stream1 + "\r\n");
        TickUntilLines(path, 2);
        kept += Stream1 + "\r\n";
        if (FaultOfRow() == Fault::DiskFullMidFile)
            limit = kept.size() + 10;
    }

    // The next line, then ticks until the recording ends.
    if (FaultOfRow() == Fault::LinkClosedMidReply) {
        device->Push(Stream2.substr(0, 20));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        device->HangUp();
    } else {
        device->Push((FaultOfRow() == Fault::DiskFullAtStart ? Stream1 : Stream2) + "\r\n");
    }
    const auto tick_until_stopped = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (start->GetLabel() == "Stop" && std::chrono::steady_clock::now() < deadline) {
            Tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    if (FaultOfRow() == Fault::None) {
        TickUntilLines(path, 3);
        kept += Stream2 + "\r\n";
        ClickStart();  // Stop
    } else {
        const FileSizeLimit full(limit);
        wxTEST_DIALOG(tick_until_stopped(), Outcome(""));
    }

    // The earlier recordings and the whole lines of this one stay, nothing
    // of a cut line.
    EXPECT_EQ(kept, ReadFile(path));
    EXPECT_EQ("Start", start->GetLabel());
    EXPECT_FALSE(StreamTimer().IsRunning());
    EXPECT_TRUE(Control<wxWindow>("ID_BITMAPBUTTON1")->IsEnabled());
    // Nothing is sent while recording, nor when it ends; Stop reads the status.
    EXPECT_EQ(std::string("SHOW_STATUS\r\nSTART_STREAMING\r\nSHOW_STATUS\r\n")
                  + (FaultOfRow() == Fault::None ? "SHOW_STATUS\r\n" : ""),
              Received());
    ExpectLinkState(FaultOfRow() != Fault::LinkClosedMidReply);
    if (FaultOfRow() == Fault::LinkClosedMidReply)
        ExpectReconnection();
}

TEST_P(WriteFaultTest, NoCutFileLooksCompleteAndTheFaultIsShownOnce)
{
    switch (std::get<1>(GetParam()).writer) {
    case Writer::DateRange:
        RunDateRange();
        break;
    case Writer::GeneralLog:
        RunGeneralLog();
        break;
    case Writer::Recording:
        RunRecording();
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, WriteFaultTest,
                         testing::Combine(testing::Values(Link::Tcp, Link::Serial),
                                          testing::ValuesIn(Rows)),
                         gui::LinkAndCaseName<Row>);

// --- the settings file at the end ---

// Takes what the process writes to standard error while it lives (through a
// pipe, which a file-size limit does not touch).
class StandardErrorCapture {
public:
    StandardErrorCapture()
    {
        if (::pipe(pipe_ends) != 0)
            throw std::runtime_error("pipe failed");
        ::fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK);
        std::fflush(stderr);
        saved = ::dup(STDERR_FILENO);
        ::dup2(pipe_ends[1], STDERR_FILENO);
    }
    ~StandardErrorCapture()
    {
        Restore();
        ::close(pipe_ends[0]);
    }
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

    // Ends the capture and returns what came.
    std::string Text()
    {
        Restore();
        std::string text;
        char buffer[512];
        for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<size_t>(n));
        return text;
    }

private:
    void Restore()
    {
        if (saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        ::close(pipe_ends[1]);
        saved = -1;
    }

    int pipe_ends[2] = {-1, -1};
    int saved = -1;
};

using SettingsFileTest = gui::MainWindowTest;

TEST_F(SettingsFileTest, ASettingsFileThatCannotBeWrittenIsToldOnStandardErrorAndTheProgramEnds)
{
    for (const bool disk_full : {false, true}) {
        SCOPED_TRACE(disk_full ? "disk full" : "room");
        const std::string before = "[settings]\nMIRQ5_IP_PORT=16023\n";
        WriteSettings(before);
        OpenWindow();
        std::string said;
        {
            StandardErrorCapture capture;
            {
                const FileSizeLimit full(disk_full ? std::optional<rlim_t>(0) : std::nullopt);
                CloseWindow();
            }
            said = capture.Text();
        }
        // A message the library had kept for later would show in a box now.
        wxLog::FlushActive();
        gui::ProcessEvents();

        EXPECT_EQ(nullptr, window);
        if (disk_full) {
            EXPECT_EQ("Cannot write the settings file " + SettingsPath().ToStdString() + "\n", said);
            EXPECT_EQ(before, ReadSettingsFile()) << "the old file stays whole";
        } else {
            EXPECT_EQ("", said);
            EXPECT_EQ("16023", SavedValue("MIRQ5_IP_PORT").value_or(""));
            EXPECT_NE(before, ReadSettingsFile()) << "start-up stores values, so the file is rewritten";
        }
    }
}

}  // namespace
