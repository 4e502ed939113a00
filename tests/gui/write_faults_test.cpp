// What the writers of output files do when the disk fills up or the link
// ends in the middle of a reply or at the header request: the date range,
// both logs and the recording, over either link, through the real main window
// and the model fake device, with and without an earlier file of the same
// name; for the recording also when another writer appends to its file or
// the file is moved away before the disk fills up. A full disk is a
// file-size limit for this process, which holds for root as well. And the
// settings file at shut-down: on a full disk, where it cannot be replaced,
// and where it is another user's link in a sticky directory.
#include "device_window.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

const char StreamingFile[] = "MIRQ5_streaming.txt";

// While set, a seek on a descriptor of a file named StreamingFile fails, as
// on a network or FUSE file system that cannot tell the file's size.
std::atomic<bool> streaming_seek_fails{false};

bool DescriptorOfStreamingFile(int fd)
{
    char path[PATH_MAX];
    if (!gui::DescriptorPath(fd, path))
        return false;
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr && std::strcmp(slash + 1, StreamingFile) == 0;
}

}  // namespace

// Takes the place of the C library's lseek64 (which the C++ library's file
// streams call) in the test executable, so that a test can make the size of
// the streaming file unknown to the window. Otherwise passes the call on.
extern "C" off64_t lseek64(int fd, off64_t offset, int whence) noexcept
{
    using Seek = off64_t (*)(int, off64_t, int);
    static const Seek next = reinterpret_cast<Seek>(dlsym(RTLD_NEXT, "lseek64"));
    if (streaming_seek_fails && DescriptorOfStreamingFile(fd)) {
        errno = EIO;
        return -1;
    }
    return next(fd, offset, whence);
}

namespace {

// While set, a rename onto a file named "MIRQ5.ini" is refused, as it is
// where the settings file is another user's in a sticky directory.
std::atomic<bool> settings_renames_refused{false};

bool NamesSettingsFile(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return std::strcmp(slash == nullptr ? path : slash + 1, "MIRQ5.ini") == 0;
}

}  // namespace

// Takes the place of the C library's renameat in the test executable, so
// that a test can make the settings file one that cannot be replaced.
// Otherwise passes the call on.
extern "C" int renameat(int from_directory, const char* from, int to_directory, const char* to) noexcept
{
    using Call = int (*)(int, const char*, int, const char*);
    static const Call next = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "renameat"));
    if (settings_renames_refused && NamesSettingsFile(to)) {
        errno = EPERM;
        return -1;
    }
    return next(from_directory, from, to_directory, to);
}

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

// While an object lives, the process's umask is `mask`.
class Umask {
public:
    explicit Umask(mode_t mask) : previous(::umask(mask)) {}
    ~Umask() { ::umask(previous); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t previous;
};

enum class Writer { DateRange, GeneralLog, SystemLog, Recording };
enum class Fault {
    None,
    DiskFullMidFile,
    DiskFullAtStart,
    LinkClosedMidReply,
    // The listing of the second day is whole; the link ends when the window
    // asks for the header (date range only: a log has no header).
    LinkClosedAtHeader,
    // The size of the streaming file cannot be read when the recording
    // starts; then the disk fills up in the middle of a line (recording only).
    SizeUnknownThenDiskFullMidFile,
    // After the recording's first whole line another writer appends a line
    // to the streaming file; then the disk fills up in the middle of the
    // recording's next line (recording only).
    OtherWriterThenDiskFullMidFile,
    // After the recording's first whole line the streaming file is moved to
    // another name and a new file takes its name; then the disk fills up in
    // the middle of the recording's next line (recording only).
    MovedAwayThenDiskFullMidFile,
};

struct Row {
    std::string name;
    Writer writer;
    Fault fault;
    // A whole earlier file of each name that the download writes is there
    // (the recording always appends to earlier recordings).
    bool earlier;
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

std::vector<Row> MakeRows()
{
    const std::pair<Writer, const char*> downloads[] = {
        {Writer::DateRange, "DateRange"}, {Writer::GeneralLog, "GeneralLog"}, {Writer::SystemLog, "SystemLog"}};
    const std::pair<Fault, const char*> faults[] = {
        {Fault::None, "NoFault"},
        {Fault::DiskFullMidFile, "DiskFullMidFile"},
        {Fault::DiskFullAtStart, "DiskFullAtStart"},
        {Fault::LinkClosedMidReply, "LinkClosedMidReply"},
        {Fault::LinkClosedAtHeader, "LinkClosedAtHeader"},
    };
    std::vector<Row> rows;
    for (const auto& writer : downloads)
        for (const auto& fault : faults)
            for (const bool earlier : {false, true}) {
                if (fault.first == Fault::LinkClosedAtHeader && writer.first != Writer::DateRange)
                    continue;
                rows.push_back({std::string(writer.second) + "_" + fault.second
                                    + (earlier ? "_OverEarlierFile" : ""),
                                writer.first, fault.first, earlier});
            }
    for (const auto& fault : faults)
        if (fault.first != Fault::LinkClosedAtHeader)
            rows.push_back({std::string("Recording_") + fault.second, Writer::Recording, fault.first, true});
    const std::pair<Fault, const char*> recording_faults[] = {
        {Fault::SizeUnknownThenDiskFullMidFile, "SizeUnknownThenDiskFullMidFile"},
        {Fault::OtherWriterThenDiskFullMidFile, "OtherWriterThenDiskFullMidFile"},
        {Fault::MovedAwayThenDiskFullMidFile, "MovedAwayThenDiskFullMidFile"},
    };
    for (const auto& fault : recording_faults)
        rows.push_back({std::string("Recording_") + fault.second, Writer::Recording, fault.first, true});
    return rows;
}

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

const std::vector<std::string> Log = {
    "2024-03-04 07:59:58 INFO measure started", "2024-03-04 09:12:03 INFO SD card 80% full",
    "2024-03-05 07:59:58 INFO measure started", "2024-03-05 18:00:00 INFO measure stopped"};
const std::string Earlier = "earlier line\r\n";
const std::string Stream1 = "2024-03-05 10:00:00;20.1;45;1012";
const std::string Stream2 = "2024-03-05 10:00:01;20.2;46;1012";
// A line that another writer appends to the streaming file during a
// recording.
const std::string OtherLine = "other writer line\r\n";
// The name that the streaming file is moved to during a recording, and the
// new file of 10,200 bytes that takes its name.
const char MovedStreamingFile[] = "MIRQ5_streaming.txt.1";
std::string NewStreamingFile()
{
    std::string bytes;
    for (int line = 0; line < 680; ++line)
        bytes += "new file line\r\n";
    return bytes;
}

// The umask of the downloads, and the permissions of the earlier files, which
// differ from those of a new file.
constexpr mode_t DownloadUmask = 027;
constexpr mode_t NewFileMode = 0640;
constexpr mode_t EarlierMode = 0600;

// An earlier download of `name`: longer than any new file, so that a new
// file written over it without cutting it would show.
std::string EarlierFile(const std::string& name)
{
    std::string bytes;
    for (int line = 1; line <= 10; ++line)
        bytes += name + " earlier line " + std::to_string(line) + "\r\n";
    return bytes;
}

class WriteFaultTest : public gui::OnEachLink<DeviceWindowTest, std::tuple<Link, Row>> {
protected:
    const Row& RowOf() const { return std::get<1>(GetParam()); }
    Fault FaultOfRow() const { return RowOf().fault; }
    bool LinkLost() const
    {
        return FaultOfRow() == Fault::LinkClosedMidReply || FaultOfRow() == Fault::LinkClosedAtHeader;
    }

    wxButton* LinkButton() { return Control<wxButton>(link == Link::Tcp ? "ID_BUTTON3" : "ID_BUTTON1"); }
    wxString LinkButtonLabel(bool open) const
    {
        if (link == Link::Tcp)
            return open ? "Disconnect" : "Connect";
        return open ? "Close" : "Open";
    }

    // Writes the earlier files of `names` when the row has them, into
    // `expected` too.
    void WriteEarlierFiles(const std::vector<std::string>& names)
    {
        if (!RowOf().earlier)
            return;
        for (const std::string& name : names) {
            expected[name] = EarlierFile(name);
            WriteFile(InDataDir(name), expected[name]);
            ::chmod(InDataDir(name).c_str(), EarlierMode);
        }
    }

    // The message of the row's outcome: `done` after no fault, "Problem to
    // write file!" after a full disk, "MIRQ5 not respond!" after a lost link,
    // which comes before the link's button is relabelled. While it shows,
    // the data directory already holds what it holds at the end.
    ExpectMessageBox Outcome(const char* done)
    {
        const auto files_now = [this] {
            EXPECT_EQ(expected, DataDirFiles()) << "while the message shows";
        };
        if (FaultOfRow() == Fault::None)
            return ExpectMessageBox(done, "Done!", DoneStyle, wxID_OK, [=](wxMessageDialog*) { files_now(); });
        if (LinkLost())
            return ExpectMessageBox(NotRespond, "Error!", ErrorStyle, wxID_OK,
                                    [=](wxMessageDialog*) {
                                        EXPECT_EQ(LinkButtonLabel(true), LinkButton()->GetLabel())
                                            << "the message comes first";
                                        files_now();
                                    });
        return ExpectMessageBox(WriteProblem, "Error!", ErrorStyle, wxID_OK,
                                [=](wxMessageDialog*) { files_now(); });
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

    // A file that a download wrote anew has the permissions of a new file;
    // one that replaced an earlier file keeps the earlier one's.
    void ExpectModes(const std::vector<std::string>& written)
    {
        for (const std::string& name : written) {
            struct stat status {};
            ASSERT_EQ(0, ::stat(InDataDir(name).c_str(), &status)) << name;
            EXPECT_EQ(RowOf().earlier ? EarlierMode : NewFileMode, status.st_mode & 07777) << name;
        }
    }

    void RunDateRange();
    void RunLog();
    void RunRecording();

    // What the data directory holds after the row's work, and nothing else
    // (no temporary file).
    std::map<std::string, std::string> expected;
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
    if (FaultOfRow() == Fault::LinkClosedAtHeader) {
        model->cut_command = "GET_HEADER_MEASURE";
        model->cut_skips = 1;  // the first day's header comes whole
    }
    OpenConnected();
    WriteEarlierFiles({File1, File2, File3});
    // The first day's file is whole and stays after a fault on the second
    // day; the second day's cut or missing file takes no name, and the third
    // day is not asked for.
    if (FaultOfRow() != Fault::DiskFullAtStart)
        expected[File1] = MeasureFile(Day1);
    if (FaultOfRow() == Fault::None) {
        expected[File2] = MeasureFile(Day2);
        expected[File3] = MeasureFile(Day3);
    }
    SelectDataMode(2);
    SetDates("01/03/2024", "03/03/2024");

    {
        const Umask mask(DownloadUmask);
        const FileSizeLimit full(limit);
        wxTEST_DIALOG(ClickStart(), Outcome("Date(s) measure file created"));
    }

    const std::string day1 = "GET_DATE_MEASURES 01/03/2024\r\nGET_HEADER_MEASURE\r\n";
    const std::string day2 = "GET_DATE_MEASURES 02/03/2024\r\n";
    switch (FaultOfRow()) {
    case Fault::None:
        EXPECT_EQ("SHOW_STATUS\r\n" + day1 + day2
                      + "GET_HEADER_MEASURE\r\nGET_DATE_MEASURES 03/03/2024\r\nGET_HEADER_MEASURE\r\n",
                  Received());
        ExpectModes({File1, File2, File3});
        break;
    case Fault::DiskFullMidFile:
    case Fault::LinkClosedAtHeader:
        EXPECT_EQ("SHOW_STATUS\r\n" + day1 + day2 + "GET_HEADER_MEASURE\r\n", Received());
        break;
    case Fault::DiskFullAtStart:
        EXPECT_EQ("SHOW_STATUS\r\n" + day1, Received());
        break;
    default:
        EXPECT_EQ("SHOW_STATUS\r\n" + day1 + day2, Received());
        break;
    }
    EXPECT_EQ(expected, DataDirFiles());
    ExpectLinkState(!LinkLost());
    if (LinkLost())
        ExpectReconnection();
}

void WriteFaultTest::RunLog()
{
    const bool system = RowOf().writer == Writer::SystemLog;
    const std::string command = system ? "SHOW_LOG_SYS" : "SHOW_LOG_GEN";
    const std::string file = system ? "MIRQ5_sys.log" : "MIRQ5_general.log";
    (system ? model->system_log : model->general_log) = Log;
    std::optional<rlim_t> limit;
    if (FaultOfRow() == Fault::DiskFullMidFile)  // ten bytes into the second line
        limit = Lines({Log[0]}).size() + 10;
    if (FaultOfRow() == Fault::DiskFullAtStart)
        limit = 0;
    if (FaultOfRow() == Fault::LinkClosedMidReply) {
        model->cut_command = command;
        model->cut_after = 3;  // the title and two entries
    }
    OpenConnected();
    WriteEarlierFiles({file});
    if (FaultOfRow() == Fault::None)
        expected[file] = Lines(Log);

    {
        const Umask mask(DownloadUmask);
        const FileSizeLimit full(limit);
        wxTEST_DIALOG(gui::Click(Control<wxButton>(system ? "ID_BUTT_SYS_LOG" : "ID_BUTTON4")),
                      Outcome("Logs file created"));
    }

    EXPECT_EQ(command + "\r\n", Received());
    if (FaultOfRow() == Fault::None)
        ExpectModes({file});
    EXPECT_EQ(expected, DataDirFiles());
    ExpectLinkState(!LinkLost());
    if (LinkLost())
        ExpectReconnection();
}

void WriteFaultTest::RunRecording()
{
    OpenConnected();
    StreamTimer();
    const std::string path = InDataDir(StreamingFile);
    WriteFile(path, Earlier);
    wxButton* start = Control<wxButton>("ID_BUTTON2");
    const bool size_unknown = FaultOfRow() == Fault::SizeUnknownThenDiskFullMidFile;
    const bool other_writer = FaultOfRow() == Fault::OtherWriterThenDiskFullMidFile;
    const bool moved_away = FaultOfRow() == Fault::MovedAwayThenDiskFullMidFile;
    streaming_seek_fails = size_unknown;
    ClickStart();
    streaming_seek_fails = false;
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
        if (other_writer) {
            // As a second window of the tool would, through a descriptor of
            // its own.
            const int other = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            ASSERT_LE(0, other);
            ASSERT_EQ(static_cast<ssize_t>(OtherLine.size()),
                      ::write(other, OtherLine.data(), OtherLine.size()));
            ::close(other);
            kept += OtherLine;
        }
        if (moved_away) {
            // As a log rotation does.
            ASSERT_EQ(0, ::rename(path.c_str(), InDataDir(MovedStreamingFile).c_str()));
            WriteFile(path, NewStreamingFile());
        }
        if (FaultOfRow() == Fault::DiskFullMidFile || size_unknown || other_writer || moved_away)
            limit = kept.size() + 10;
    }

    // The earlier recordings and the whole lines of this one stay, nothing
    // of a cut line; but where the size at the start was not known, or
    // another writer's line follows the recording's last whole line, nothing
    // is cut, and the part of the line that went to the file stays. A file
    // moved away is still the recording's own and is cut; the new file of
    // its name is left alone.
    if (FaultOfRow() == Fault::None)
        expected[StreamingFile] = kept + Stream2 + "\r\n";
    else if (size_unknown || other_writer)
        expected[StreamingFile] = kept + Stream2.substr(0, 10);
    else
        expected[moved_away ? MovedStreamingFile : StreamingFile] = kept;
    if (moved_away)
        expected[StreamingFile] = NewStreamingFile();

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
        ClickStart();  // Stop
    } else {
        const FileSizeLimit full(limit);
        wxTEST_DIALOG(tick_until_stopped(), Outcome(""));
    }

    EXPECT_EQ(expected, DataDirFiles());
    EXPECT_EQ("Start", start->GetLabel());
    EXPECT_FALSE(StreamTimer().IsRunning());
    EXPECT_TRUE(Control<wxWindow>("ID_BITMAPBUTTON1")->IsEnabled());
    // Nothing is sent while recording, nor when it ends; Stop reads the status.
    EXPECT_EQ(std::string("SHOW_STATUS\r\nSTART_STREAMING\r\nSHOW_STATUS\r\n")
                  + (FaultOfRow() == Fault::None ? "SHOW_STATUS\r\n" : ""),
              Received());
    ExpectLinkState(!LinkLost());
    if (LinkLost())
        ExpectReconnection();
}

TEST_P(WriteFaultTest, NoCutFileLooksCompleteNoEarlierFileIsLostAndTheFaultIsShownOnce)
{
    switch (RowOf().writer) {
    case Writer::DateRange:
        RunDateRange();
        break;
    case Writer::GeneralLog:
    case Writer::SystemLog:
        RunLog();
        break;
    case Writer::Recording:
        RunRecording();
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, WriteFaultTest,
                         testing::Combine(testing::Values(Link::Tcp, Link::Serial),
                                          testing::ValuesIn(MakeRows())),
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

// An ordinary user ("nobody").
constexpr uid_t OtherUser = 65534;

// While an object lives, the directory of the settings file `at` is sticky
// and writable by everybody, as /tmp is, and in place of the file stands a
// symbolic link of OtherUser's that leads to a name in a private directory
// of this process's. Afterwards the link and the private directory are gone
// and the directory has its mode back, also after a failed check. Needs root.
class OtherUsersLink {
public:
    explicit OtherUsersLink(const std::string& at) : at(at), directory(at.substr(0, at.rfind('/')))
    {
        struct stat status {};
        char private_template[] = "/tmp/mirq5-private-XXXXXX";
        if (::stat(directory.c_str(), &status) != 0 || ::mkdtemp(private_template) == nullptr)
            return;
        directory_mode = status.st_mode & 07777;
        private_directory = private_template;
        target = private_directory + "/MIRQ5.ini";
        ::unlink(at.c_str());
        made = ::chmod(directory.c_str(), 01777) == 0 && ::symlink(target.c_str(), at.c_str()) == 0
               && ::lchown(at.c_str(), OtherUser, OtherUser) == 0;
    }
    ~OtherUsersLink()
    {
        if (private_directory.empty())
            return;
        ::unlink(at.c_str());
        ::chmod(directory.c_str(), directory_mode);
        std::error_code ignored;
        std::filesystem::remove_all(private_directory, ignored);
    }
    OtherUsersLink(const OtherUsersLink&) = delete;
    OtherUsersLink& operator=(const OtherUsersLink&) = delete;

    bool Made() const { return made; }

    // The link is there as it was made, and nothing is where it leads.
    void ExpectUntouched() const
    {
        struct stat status {};
        ASSERT_EQ(0, ::lstat(at.c_str(), &status)) << "the link is gone";
        EXPECT_TRUE(S_ISLNK(status.st_mode)) << "the link is replaced";
        EXPECT_EQ(OtherUser, status.st_uid);
        std::error_code error;
        EXPECT_EQ(target, std::filesystem::read_symlink(at, error).string());
        EXPECT_TRUE(std::filesystem::is_empty(private_directory, error))
            << "something is made where the link leads";
    }

private:
    std::string at;
    std::string directory;
    mode_t directory_mode = 0;
    std::string private_directory;
    std::string target;
    bool made = false;
};

class SettingsFileTest : public gui::MainWindowTest {
protected:
    // The hidden files ".MIRQ5.ini.*" beside the settings file.
    static std::vector<std::string> HiddenSettingsFiles()
    {
        std::vector<std::string> names;
        const std::filesystem::path settings = SettingsPath().ToStdString();
        for (const auto& entry : std::filesystem::directory_iterator(settings.parent_path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(".MIRQ5.ini.", 0) == 0)
                names.push_back(name);
        }
        return names;
    }
};

enum class SettingsFault { None, DiskFull, RenameRefused, OtherUsersLink };

TEST_F(SettingsFileTest, ASettingsFileThatCannotBeWrittenIsToldOnStandardErrorAndTheProgramEnds)
{
    const struct {
        const char* what;
        SettingsFault fault;
    } cases[] = {
        {"room", SettingsFault::None},
        {"disk full", SettingsFault::DiskFull},
        {"a settings file that cannot be replaced", SettingsFault::RenameRefused},
        {"another user's link at the settings file in a sticky directory",
         SettingsFault::OtherUsersLink},
    };
    const std::string before = "[settings]\nMIRQ5_IP_PORT=16023\n";
    const std::string cannot = "Cannot write the settings file " + SettingsPath().ToStdString() + "\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<OtherUsersLink> link;
        if (c.fault == SettingsFault::OtherUsersLink) {
            if (::geteuid() != 0) {
                std::cout << "Case left out: " << c.what
                          << ": only root can give a link to another user\n";
                continue;
            }
            link.emplace(SettingsPath().ToStdString());
            ASSERT_TRUE(link->Made()) << "cannot put the link in place";
        } else {
            WriteSettings(before);
        }
        OpenWindow();
        std::string said;
        {
            StandardErrorCapture capture;
            {
                const FileSizeLimit full(c.fault == SettingsFault::DiskFull ? std::optional<rlim_t>(0)
                                                                            : std::nullopt);
                settings_renames_refused = c.fault == SettingsFault::RenameRefused;
                CloseWindow();
                settings_renames_refused = false;
            }
            said = capture.Text();
        }
        // A message the library had kept for later would show in a box now.
        wxLog::FlushActive();
        gui::ProcessEvents();

        EXPECT_EQ(nullptr, window);
        EXPECT_EQ(std::vector<std::string>(), HiddenSettingsFiles());
        switch (c.fault) {
        case SettingsFault::None:
            EXPECT_EQ("", said);
            EXPECT_EQ("16023", SavedValue("MIRQ5_IP_PORT").value_or(""));
            EXPECT_NE(before, ReadSettingsFile()) << "start-up stores values, so the file is rewritten";
            break;
        case SettingsFault::OtherUsersLink:
            EXPECT_EQ(cannot, said);
            link->ExpectUntouched();
            break;
        case SettingsFault::DiskFull:
        case SettingsFault::RenameRefused:
            EXPECT_EQ(cannot, said);
            EXPECT_EQ(before, ReadSettingsFile()) << "the old file stays whole";
            break;
        }
    }
}

}  // namespace
