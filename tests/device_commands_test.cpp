// The device commands and the listing workers against the scripted fake
// device, over every transport of link_harness.h. Each case of a table gets a
// fresh device and link, so nothing a case leaves in the link reaches the next.
#include "Listing_Workers.h"
#include "link_harness.h"
#include "test_clock.h"
#include "model_script.h"
#include "platform/threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>
#include <utility>

using fake::Line;
using fake::Pause;
using fake::Send;
using fake::Steps;

namespace {

using test_clock::Clock;
using test_clock::ElapsedMs;

// Command lines (without line end) and the device's replies to them.
using Table = std::vector<std::pair<std::string, fake::Reply>>;

constexpr unsigned kNotSent = static_cast<unsigned>(-1);

// Runs a worker the way the application does: on a thread of its own, joined
// at once with an infinite wait. Returns the thread's exit code.
unsigned RunWorker(unsigned (*worker)(void*), void* args)
{
    std::uintptr_t started = plat::_beginthreadex(nullptr, 0, worker, args, 0, nullptr);
    EXPECT_NE(started, 0u);
    if (started == 0)
        return 0xDEAD;
    auto thread = static_cast<plat::HANDLE>(started);
    EXPECT_EQ(plat::WaitForSingleObject(thread, plat::INFINITE), plat::WAIT_OBJECT_0);
    plat::DWORD exit_code = 0;
    EXPECT_NE(plat::GetExitCodeThread(thread, &exit_code), 0);
    EXPECT_NE(plat::CloseHandle(thread), 0);
    return exit_code;
}

struct Listing {
    unsigned exit_code = 0;
    std::vector<std::string> lines;
    bool has_lines = false;
};

Listing ListDay(zav::MIRQ5_Console& console, const std::string& day,
                std::vector<std::string> before = {}, bool has_lines_before = true)
{
    Listing result;
    result.lines = std::move(before);
    result.has_lines = has_lines_before;
    zav::Date_Measures_Args args{&console, day, &result.lines, &result.has_lines};
    result.exit_code = RunWorker(zav::DateMeasuresProc, &args);
    return result;
}

Listing ListLog(zav::MIRQ5_Console& console, bool system, std::vector<std::string> before = {},
                bool has_lines_before = true)
{
    Listing result;
    result.lines = std::move(before);
    result.has_lines = has_lines_before;
    zav::Log_Args args{&console, &result.lines, &result.has_lines, &system};
    result.exit_code = RunWorker(zav::LogProc, &args);
    return result;
}

class DeviceCommands : public ::testing::TestWithParam<harness::Transport> {
protected:
    // A fresh device playing `table` (or `script`), with the link open to it;
    // null (and a test failure) when the link does not open.
    std::unique_ptr<harness::LinkHarness> Connected(const Table& table,
                                                    fake::Script* script = nullptr)
    {
        auto link = GetParam().make(script);
        for (const auto& entry : table)
            link->Table().On(entry.first, entry.second);
        if (!link->Connect()) {
            ADD_FAILURE() << "the link does not open";
            return nullptr;
        }
        return link;
    }
};

TEST_P(DeviceCommands, ReadUntilEndsLinesByTheLineRule)
{
    struct Case {
        const char* name;
        std::string bytes;
        char terminator;
        size_t max_bytes;
        std::string first;
        std::string second;  // what the next ReadUntil yields
    };
    const Case cases[] = {
        {"CR LF", "abc\r\nnext\r\n", 0, 512, "abc", "next"},
        {"LF alone keeps the last character", "abc\nnext\r\n", 0, 512, "abc", "next"},
        {"lone LF", "\nnext\r\n", 0, 512, "", "next"},
        {"NUL not stored", std::string("a\0b\r\nnext\r\n", 11), 0, 512, "ab", "next"},
        {"terminator kept, rest left", "ab>cd\r\n", '>', 512, "ab>", "cd"},
        {"LF tested before terminator", "ab\ncd\r\n", '\n', 512, "ab", "cd"},
        {"max_bytes leaves the rest", "abcd\r\n", 0, 3, "abc", "d"},
        {"NUL counts toward max_bytes", std::string("a\0bcd\r\n", 7), 0, 3, "ab", "cd"},
        {"a long line comes in pieces", std::string(600, 'x') + "\r\n", 0, 512,
         std::string(512, 'x'), std::string(88, 'x')},
    };
    auto link = Connected({});
    ASSERT_TRUE(link);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link->Push(c.bytes);
        std::string line;
        EXPECT_TRUE(link->Console().ReadUntil(line, c.max_bytes, 1000, c.terminator));
        EXPECT_EQ(line, c.first);
        EXPECT_TRUE(link->Console().ReadUntil(line, 512, 1000, 0));
        EXPECT_EQ(line, c.second);
    }
}

TEST_P(DeviceCommands, ShowStatusTakesEachValueAfterItsLabel)
{
    struct Case {
        const char* name;
        fake::Reply reply;
        bool result;
        std::string status, sd_space, uart, remote;  // "old": not assigned
    };
    const Case cases[] = {
        {"values after a blank",
         Steps({Line("MIRQ status: Measure running"), Line("SD space available: 1843 MB"),
                Line("Streaming uart: TRUE"), Line("Streaming remote: FALSE"), Send("MIRQ5>")}),
         true, "Measure running", " 1843 MB", " TRUE", " FALSE"},
        {"values after a TAB, TABs removed",
         Steps({Line("MIRQ status:\tIdle"), Line("SD space available:\t12\tMB\t"),
                Line("Streaming uart:\tTRUE"), Line("Streaming remote:\t\tFALSE"),
                Send("MIRQ5 ADMIN>")}),
         true, "Idle", "12MB", "TRUE", "FALSE"},
        {"text before the label is erased with it",
         Steps({Line("01 MIRQ status: Calibrating"), Line("> SD space available: 5 MB"),
                Send("MIRQ5>")}),
         true, "Calibrating", " 5 MB", "old", "old"},
        {"both streaming labels on one line: uart only",
         Steps({Line("Streaming uart: TRUE Streaming remote: FALSE"), Send("MIRQ5>")}), true, "old",
         "old", " TRUE Streaming remote: FALSE", "old"},
        {"both streaming labels, remote first: still uart only",
         Steps({Line("Streaming remote: TRUE Streaming uart: FALSE"), Send("MIRQ5>")}), true, "old",
         "old", " FALSE", "old"},
        {"bare labels give empty values",
         Steps({Line("MIRQ status:"), Line("SD space available:"), Line("Streaming uart:"),
                Line("Streaming remote:"), Send("MIRQ5>")}),
         true, "", "", "", ""},
        {"the status label takes one character more",
         Steps({Line("MIRQ status:Idle"), Send("MIRQ5>")}), true, "dle", "old", "old", "old"},
        {"a later line replaces an earlier one",
         Steps({Line("MIRQ status: Idle"), Line("Unrelated line"), Line("MIRQ status: Measure running"),
                Send("MIRQ5>")}),
         true, "Measure running", "old", "old", "old"},
        {"silence without a prompt: values kept, false",
         Steps({Line("MIRQ status: Measure running"), Line("Streaming uart: FALSE")}), false,
         "Measure running", "old", " FALSE", "old"},
        {"a prompt with a line end is not the final text",
         Steps({Line("MIRQ status: Idle"), Line("MIRQ5>")}), false, "Idle", "old", "old", "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto link = Connected({{"SHOW_STATUS", c.reply}});
        ASSERT_TRUE(link);
        std::string status = "old", sd_space = "old", uart = "old", remote = "old";
        EXPECT_EQ(link->Console().ShowStatus(status, sd_space, uart, remote), c.result);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(sd_space, c.sd_space);
        EXPECT_EQ(uart, c.uart);
        EXPECT_EQ(remote, c.remote);
        EXPECT_EQ(link->Received(), "SHOW_STATUS\r\n");
    }
}

TEST_P(DeviceCommands, CheckAdminPromptLooksInTheFirstTwoReads)
{
    struct Case {
        const char* name;
        fake::Reply reply;
        bool admin;
    };
    const Case cases[] = {
        {"first read, line end", Steps({Line("MIRQ5 ADMIN>")}), true},
        {"first read, no line end", Steps({Send("MIRQ5 ADMIN>")}), true},
        {"second read, line end", Steps({Line(""), Line("MIRQ5 ADMIN>")}), true},
        {"second read, no line end", Steps({Line(""), Send("MIRQ5 ADMIN>")}), true},
        {"after the second line end", Steps({Line(""), Line("Ready"), Send("MIRQ5 ADMIN>")}), false},
        {"user prompt", Steps({Line(""), Send("MIRQ5>")}), false},
        {"silence", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto link = Connected({{"", c.reply}});
        ASSERT_TRUE(link);
        EXPECT_EQ(link->Console().CheckAdminPrompt(), c.admin);
        EXPECT_EQ(link->Received(), "\r");
    }
}

TEST_P(DeviceCommands, AdminModeIsJudgedByThePromptAfterwards)
{
    const fake::Reply admin = Steps({Line(""), Send("MIRQ5 ADMIN>")});
    const fake::Reply user = Steps({Line(""), Send("MIRQ5>")});
    const fake::Reply ask = Steps({Line("Password:")});
    struct Case {
        const char* name;
        Table table;
        bool enter;            // EnterAdmin with `password`, else ExitAdmin
        std::string password;  // what the caller passes
        bool result;
        std::string password_after;
        std::string sent;
    };
    const Case cases[] = {
        {"exit, device stays in admin mode", {{"EXIT", admin}, {"", admin}}, false, "", true, "",
         "EXIT\r\r"},
        {"exit, device leaves admin mode", {{"EXIT", user}, {"", user}}, false, "", false, "",
         "EXIT\r\r"},
        {"enter, password accepted", {{"ADMIN", ask}, {"secret", admin}, {"", admin}}, true,
         "secret", true, "secret\r", "ADMIN\rsecret\r\r"},
        {"enter, password refused",
         {{"ADMIN", ask}, {"guess", Steps({Line(""), Line("Wrong password"), Send("MIRQ5>")})},
          {"", user}},
         true, "guess", false, "guess\r", "ADMIN\rguess\r\r"},
        {"enter, empty password sent as a lone CR", {{"ADMIN", ask}, {"", user}}, true, "", false,
         "\r", "ADMIN\r\r\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto link = Connected(c.table);
        ASSERT_TRUE(link);
        std::string password = c.password;
        bool result = c.enter ? link->Console().EnterAdmin(password) : link->Console().ExitAdmin();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(password, c.password_after);
        EXPECT_EQ(link->Received(), c.sent);
    }
}

TEST_P(DeviceCommands, ShowVersionNeedsACompleteLine)
{
    struct Case {
        const char* name;
        fake::Reply reply;
        bool result;
        std::string version;
    };
    const Case cases[] = {
        {"version line", Steps({Line("MIRQ5 firmware 2.4.1"), Send("MIRQ5>")}), true,
         "MIRQ5 firmware 2.4.1"},
        {"no line end", Steps({Send("MIRQ5 firmware 2.4.1")}), false, "old"},
        {"silence", {}, false, "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto link = Connected({{"SHOW_VER", c.reply}});
        ASSERT_TRUE(link);
        std::string version = "old";
        EXPECT_EQ(link->Console().ShowVersion(version), c.result);
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(link->Received(), "SHOW_VER\r\n");
    }
}

TEST_P(DeviceCommands, GetHeaderMeasureReturnsWhatArrives)
{
    struct Case {
        const char* name;
        fake::Reply reply;
        std::string header;
    };
    const Case cases[] = {
        {"header line", Steps({Line("Date Time;Temperature;Humidity"), Send("MIRQ5>")}),
         "Date Time;Temperature;Humidity"},
        {"partial header", Steps({Send("Date Time;Temp")}), "Date Time;Temp"},
        {"silence", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto link = Connected({{"GET_HEADER_MEASURE", c.reply}});
        ASSERT_TRUE(link);
        EXPECT_EQ(link->Console().GetHeaderMeasure(), c.header);
        EXPECT_EQ(link->Received(), "GET_HEADER_MEASURE\r\n");
    }
}

TEST_P(DeviceCommands, CommandsWithoutResultReadTheirWholeReply)
{
    // A pause shorter than a drain's 100 ms does not end it.
    const fake::Reply reply = Steps({Line("OK"), Line("more"), Pause(40), Line("late"), Send("MIRQ5>")});
    struct Case {
        const char* name;
        std::string command;  // as the device sees it, without line end
        bool (zav::MIRQ5_Console::*member)();
        std::string sent;
    };
    const Case cases[] = {
        {"StartStreaming", "START_STREAMING", &zav::MIRQ5_Console::StartStreaming,
         "START_STREAMING\r\n"},
        {"StopStreaming", "STOP_STREAMING", &zav::MIRQ5_Console::StopStreaming,
         "STOP_STREAMING\r\n"},
        {"DownloadImage", "DOWNLOAD_IMG", &zav::MIRQ5_Console::DownloadImage, "DOWNLOAD_IMG\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto link = Connected({{c.command, reply}});
        ASSERT_TRUE(link);
        EXPECT_TRUE((link->Console().*c.member)());
        EXPECT_EQ(link->Received(), c.sent);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(link->Console().BytesAvailable(), 0u);
    }

    // Calibration: two reply lines read, whatever they hold.
    auto link = Connected({{"STOP_CALIBRATION", Steps({Line("Calibration stopped"), Send("MIRQ5>")})}});
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->Console().StopCalibration());
    EXPECT_EQ(link->Received(), "STOP_CALIBRATION\r\n");
    EXPECT_EQ(link->Console().BytesAvailable(), 0u);
}

TEST_P(DeviceCommands, ReadStreamLineTakesOneDatedLinePerCall)
{
    auto link = Connected({});
    ASSERT_TRUE(link);
    zav::MIRQ5_Console& console = link->Console();

    // Nothing waiting: false at once, nothing read.
    std::string line = "old";
    auto start = Clock::now();
    EXPECT_FALSE(console.ReadStreamLine(line));
    EXPECT_LT(ElapsedMs(start), 400);  // no 500 ms line read
    EXPECT_EQ(line, "old");

    // Two dated lines waiting: one per call, the first first.
    const std::string two = "2024-03-05 10:00:00;20.1;45\r\n2024-03-05 10:00:01;20.2;46\r\n";
    link->Push(two);
    ASSERT_TRUE(link->WaitForBytes(two.size()));
    EXPECT_TRUE(console.ReadStreamLine(line));
    EXPECT_EQ(line, "2024-03-05 10:00:00;20.1;45");
    EXPECT_TRUE(console.ReadStreamLine(line));
    EXPECT_EQ(line, "2024-03-05 10:00:01;20.2;46");
    EXPECT_FALSE(console.ReadStreamLine(line));

    // Undated lines are skipped; the kept text starts at the date.
    const std::string mixed = "Streaming started\r\nT 2024-03-05 10:00:02;20.3;47\r\n";
    link->Push(mixed);
    ASSERT_TRUE(link->WaitForBytes(mixed.size()));
    EXPECT_TRUE(console.ReadStreamLine(line));
    EXPECT_EQ(line, "2024-03-05 10:00:02;20.3;47");

    // Only undated lines: false once the device falls silent, line unchanged.
    const std::string undated = "Streaming started\r\n2024-03-05\r\nMIRQ5>";
    link->Push(undated);
    ASSERT_TRUE(link->WaitForBytes(undated.size()));
    line = "old";
    start = Clock::now();
    EXPECT_FALSE(console.ReadStreamLine(line));
    EXPECT_GE(ElapsedMs(start), 400);
    EXPECT_EQ(line, "old");
    EXPECT_EQ(console.BytesAvailable(), 0u);

    EXPECT_EQ(link->Received(), "");  // it sends nothing
}

TEST_P(DeviceCommands, DateListingKeepsDatedLinesUpToThePrompt)
{
    const std::string long_line = "2024-03-05 08:00:00;" + std::string(600, 'x');
    struct Case {
        const char* name;
        fake::Reply reply;
        std::vector<std::string> before;  // what the vector holds already
        std::vector<std::string> lines;
        bool has_lines;
    };
    const Case cases[] = {
        {"dated lines up to the prompt",
         Steps({Line("2024-03-05 08:00:00;19.5;40"), Line("2024-03-05 09:00:00;19.8;41"),
                Send("MIRQ5>")}),
         {}, {"2024-03-05 08:00:00;19.5;40", "2024-03-05 09:00:00;19.8;41"}, true},
        {"text before the date is dropped",
         Steps({Line("#12 2024-03-05 08:00:00;19.5"), Send("MIRQ5>")}), {},
         {"2024-03-05 08:00:00;19.5"}, true},
        {"a dated line holding MIRQ is listed",
         Steps({Line("2024-03-05 08:00:00 MIRQ5 restarted"), Line("2024-03-05 09:00:00;19.8"),
                Send("MIRQ5>")}),
         {}, {"2024-03-05 08:00:00 MIRQ5 restarted", "2024-03-05 09:00:00;19.8"}, true},
        {"a '>' splits a dated line",
         Steps({Line("2024-03-05 08:00:00 T>20;19.5"), Line("2024-03-05 09:00:00;19.8"),
                Send("MIRQ5>")}),
         {}, {"2024-03-05 08:00:00 T>", "2024-03-05 09:00:00;19.8"}, true},
        {"an undated remainder holding MIRQ ends the listing",
         Steps({Line("2024-03-05 08:00:00 x>MIRQ5 reset"), Line("2024-03-05 09:00:00;19.8"),
                Send("MIRQ5>")}),
         {}, {"2024-03-05 08:00:00 x>"}, true},
        {"a line ending right after its date is skipped",
         Steps({Line("2024-03-05"), Send("MIRQ5>")}), {}, {}, false},
        {"a one-digit month is no date", Steps({Line("2024-3-05 08:00:00;19.5"), Send("MIRQ5>")}),
         {}, {}, false},
        {"no dated line", Steps({Line("No measures for this day"), Send("MIRQ5>")}), {}, {}, false},
        {"the admin prompt ends it too",
         Steps({Line("2024-03-05 08:00:00;19.5"), Send("MIRQ5 ADMIN>")}), {},
         {"2024-03-05 08:00:00;19.5"}, true},
        {"a long line comes in pieces of 512 bytes", Steps({Line(long_line), Send("MIRQ5>")}), {},
         {long_line.substr(0, 512)}, true},
        {"lines are appended to what the vector holds", Steps({Send("MIRQ5>")}), {"kept"},
         {"kept"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto link = Connected({{"GET_DATE_MEASURES 05/03/2024", c.reply}});
        ASSERT_TRUE(link);
        Listing result = ListDay(link->Console(), "05/03/2024", c.before, !c.has_lines);
        EXPECT_EQ(result.exit_code, 0u);
        EXPECT_EQ(result.lines, c.lines);
        EXPECT_EQ(result.has_lines, c.has_lines);
        EXPECT_EQ(link->Received(), "GET_DATE_MEASURES 05/03/2024\r\n");
    }
}

// Slow: waits the listing's full 10 s of silence.
TEST_P(DeviceCommands, DateListingWithoutMirqPromptEndsAfterTenSecondsOfSilence)
{
    auto link = Connected({{"GET_DATE_MEASURES 05/03/2024",
                            Steps({Line("No measures for this day"), Send("ADMIN>")})}});
    ASSERT_TRUE(link);
    auto start = Clock::now();
    Listing result = ListDay(link->Console(), "05/03/2024");
    const long elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, 9500);
    EXPECT_LT(elapsed, 15000);  // not twice the 10 s
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_TRUE(result.lines.empty());
    EXPECT_FALSE(result.has_lines);
    EXPECT_FALSE(link->Console().LinkEnded());  // silence is no end of the link
}

TEST_P(DeviceCommands, LogListingKeepsDatedLinesUntilSilence)
{
    struct Case {
        const char* name;
        bool system;
        fake::Reply reply;  // to the command that `system` selects
        std::vector<std::string> lines;
        bool has_lines;
    };
    const Case cases[] = {
        {"general log", false,
         Steps({Line("General log:"), Line("2024-03-05 07:59:58 INFO measure started"),
                Line("2024-03-04 07:59:58 WARN SD > 90%"), Send("MIRQ5>")}),
         {"2024-03-05 07:59:58 INFO measure started", "2024-03-04 07:59:58 WARN SD > 90%"}, true},
        {"system log", true,
         Steps({Line("System log:"), Line("2024-03-05 07:59:50 SYS boot ok"), Send("MIRQ5>")}),
         {"2024-03-05 07:59:50 SYS boot ok"}, true},
        {"only undated lines", false, Steps({Line("General log:"), Line("empty"), Send("MIRQ5>")}),
         {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto link = Connected({{c.system ? "SHOW_LOG_SYS" : "SHOW_LOG_GEN", c.reply}});
        ASSERT_TRUE(link);
        Listing result = ListLog(link->Console(), c.system, {}, !c.has_lines);
        EXPECT_EQ(result.exit_code, 0u);
        EXPECT_EQ(result.lines, c.lines);
        EXPECT_EQ(result.has_lines, c.has_lines);
        EXPECT_EQ(link->Received(), c.system ? "SHOW_LOG_SYS\r\n" : "SHOW_LOG_GEN\r\n");
    }
}

// The transport in use, seen through a thin layer that the time-out table
// below puts between the commands and the real transport: every call goes on
// to the real one, and the layer keeps the text of each line read.
//
// It can also count more waiting bytes than the transport holds, as a driver
// does that counts bytes still on their way: SendCommand's flush then waits
// for bytes that come after a pause. Neither real transport counts that way
// (what they count can be read at once), so without this the flush's own
// time-out could never show.
class WatchedConsole : public zav::MIRQ5_Console {
public:
    explicit WatchedConsole(zav::MIRQ5_Console& link) : link(link) {}

    void Close() override { link.Close(); }
    size_t BytesAvailable() override
    {
        size_t waiting = link.BytesAvailable();
        return waiting == 0 ? 0 : waiting + overcount;
    }
    bool IsOpen() override { return link.IsOpen(); }
    bool Open() override { return link.Open(); }
    bool Read(std::string& out, size_t count, size_t timeout_ms) override
    {
        return link.Read(out, count, timeout_ms);
    }
    bool ReadUntil(std::string& out, size_t max_bytes, size_t timeout_ms,
                   char terminator) override
    {
        bool ended = link.ReadUntil(out, max_bytes, timeout_ms, terminator);
        lines.push_back(out);
        return ended;
    }
    bool Write(const std::string& data) override { return link.Write(data); }

    // Whether a line read took `text` (a whole line or the partial text that a
    // silence left).
    bool LineRead(const std::string& text) const
    {
        for (const std::string& line : lines)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    // Added to a non-zero count of waiting bytes.
    size_t overcount = 0;

private:
    zav::MIRQ5_Console& link;
    std::vector<std::string> lines;
};

// Each time-out of the console protocol, from both sides: the device pauses
// in its reply just under the time-out, and the text after the pause must
// still be read; or just over it, and the command must have let it go. The
// pauses are far from the time-outs on purpose (a loaded machine must pass):
// the table tells 100 ms from 1000 ms, it does not measure milliseconds.
TEST_P(DeviceCommands, EachTimeOutWaitsForASlowReplyAndNoLonger)
{
    using Run = std::function<void(harness::LinkHarness&, WatchedConsole&)>;
    struct Case {
        const char* name;
        int under, over;   // pauses (ms) just under and just over the time-out
        int tail;          // silence (ms) that ends the command after its reply
        std::string late;  // the text that follows the pause
        std::function<Table(int pause)> device;
        Run run;
    };
    auto command = [](bool (zav::MIRQ5_Console::*member)()) -> Run {
        return [member](harness::LinkHarness&, WatchedConsole& console) { (console.*member)(); };
    };
    auto drain = [](const char* line) {
        return [line](int pause) {
            return Table{{line, Steps({Line("OK"), Pause(pause), Line("late"), Send("MIRQ5>")})}};
        };
    };
    const std::string dated = "2024-03-05 10:00:00;20.1;45";
    const Case cases[] = {
        {"SendCommand's flush: 500 ms", 250, 1200, 0, "rest",
         [](int pause) { return Table{{"GO", Steps({Send("stale"), Pause(pause), Line("rest")})}}; },
         [](harness::LinkHarness& link, WatchedConsole& console) {
             ASSERT_TRUE(console.SendCommand("GO\r\n"));
             ASSERT_TRUE(link.WaitForBytes(5));
             console.overcount = 64;
             console.SendCommand("NEXT\r\n");
         }},
        {"CheckAdminPrompt: 100 ms", 30, 300, 100, "MIRQ5 ADMIN>",
         [](int pause) { return Table{{"", Steps({Line(""), Pause(pause), Send("MIRQ5 ADMIN>")})}}; },
         command(&zav::MIRQ5_Console::CheckAdminPrompt)},
        {"EnterAdmin's password request: 1000 ms", 500, 1500, 100, "Password:",
         [](int pause) {
             const fake::Reply admin = Steps({Line(""), Send("MIRQ5 ADMIN>")});
             return Table{{"ADMIN", Steps({Pause(pause), Line("Password:")})},
                          {"secret", admin}, {"", admin}};
         },
         [](harness::LinkHarness&, WatchedConsole& console) {
             std::string password = "secret";
             console.EnterAdmin(password);
         }},
        {"StopCalibration: 250 ms, twice", 120, 600, 250, "MIRQ5>",
         [](int pause) {
             return Table{{"STOP_CALIBRATION", Steps({Pause(pause), Line("Calibration stopped"),
                                                      Pause(pause), Send("MIRQ5>")})}};
         },
         command(&zav::MIRQ5_Console::StopCalibration)},
        {"ShowVersion: 500 ms", 250, 1200, 0, "MIRQ5 firmware 2.4.1",
         [](int pause) {
             return Table{{"SHOW_VER", Steps({Pause(pause), Line("MIRQ5 firmware 2.4.1"),
                                              Send("MIRQ5>")})}};
         },
         [](harness::LinkHarness&, WatchedConsole& console) {
             std::string version;
             console.ShowVersion(version);
         }},
        {"ShowStatus: 500 ms", 250, 1200, 500, "Streaming uart: TRUE",
         [](int pause) {
             return Table{{"SHOW_STATUS", Steps({Line("MIRQ status: Idle"), Pause(pause),
                                                 Line("Streaming uart: TRUE"), Send("MIRQ5>")})}};
         },
         [](harness::LinkHarness&, WatchedConsole& console) {
             std::string status, sd_space, uart, remote;
             console.ShowStatus(status, sd_space, uart, remote);
         }},
        {"GetHeaderMeasure: 100 ms", 30, 400, 0, "Date Time;Temperature",
         [](int pause) {
             return Table{{"GET_HEADER_MEASURE",
                           Steps({Pause(pause), Line("Date Time;Temperature"), Send("MIRQ5>")})}};
         },
         [](harness::LinkHarness&, WatchedConsole& console) { console.GetHeaderMeasure(); }},
        {"StartStreaming: 100 ms", 30, 300, 100, "late", drain("START_STREAMING"),
         command(&zav::MIRQ5_Console::StartStreaming)},
        {"StopStreaming: 100 ms", 30, 300, 100, "late", drain("STOP_STREAMING"),
         command(&zav::MIRQ5_Console::StopStreaming)},
        {"DownloadImage: 100 ms", 30, 300, 100, "late", drain("DOWNLOAD_IMG"),
         command(&zav::MIRQ5_Console::DownloadImage)},
        {"ReadStreamLine: 500 ms", 250, 1200, 0, dated,
         [dated](int pause) {
             return Table{{"GO", Steps({Line("Streaming started"), Pause(pause), Line(dated)})}};
         },
         [](harness::LinkHarness& link, WatchedConsole& console) {
             ASSERT_TRUE(console.SendCommand("GO\r\n"));
             ASSERT_TRUE(link.WaitForBytes(1));
             std::string line;
             console.ReadStreamLine(line);
         }},
        {"log listing: 1000 ms", 500, 2000, 1000, "2024-03-05 08:00:00 b",
         [](int pause) {
             return Table{{"SHOW_LOG_GEN", Steps({Line("2024-03-05 07:00:00 a"), Pause(pause),
                                                  Line("2024-03-05 08:00:00 b"), Send("MIRQ5>")})}};
         },
         [](harness::LinkHarness&, WatchedConsole& console) { ListLog(console, false); }},
    };
    for (const Case& c : cases) {
        for (const bool in_time : {true, false}) {
            const int pause = in_time ? c.under : c.over;
            SCOPED_TRACE(std::string(c.name) + ", a pause of " + std::to_string(pause) + " ms");
            auto link = Connected(c.device(pause));
            ASSERT_TRUE(link);
            WatchedConsole console(link->Console());
            auto start = Clock::now();
            c.run(*link, console);
            EXPECT_EQ(console.LineRead(c.late), in_time) << c.late;
            // The silence that ends a command is bounded from above too.
            if (in_time) {
                EXPECT_LT(ElapsedMs(start), pause + 2 * c.tail + 500);
            }
            EXPECT_FALSE(link->Console().LinkEnded());  // a time-out is no end
        }
    }
}

TEST_P(DeviceCommands, NothingIsReadWhenNoLinkIsOpen)
{
    auto link = Connected({});
    ASSERT_TRUE(link);
    link->CloseLink();
    zav::MIRQ5_Console& console = link->Console();
    auto start = Clock::now();

    Listing day = ListDay(console, "05/03/2024", {"kept"}, true);
    EXPECT_EQ(day.exit_code, kNotSent);
    EXPECT_EQ(day.lines, std::vector<std::string>{"kept"});
    EXPECT_FALSE(day.has_lines);
    for (bool system : {false, true}) {
        Listing log = ListLog(console, system, {"kept"}, true);
        EXPECT_EQ(log.exit_code, kNotSent);
        EXPECT_EQ(log.lines, std::vector<std::string>{"kept"});
        EXPECT_FALSE(log.has_lines);
    }

    std::string a = "old", b = "old", c = "old", d = "old";
    EXPECT_FALSE(console.CheckAdminPrompt());
    EXPECT_FALSE(console.ExitAdmin());
    std::string password = "secret";
    EXPECT_FALSE(console.EnterAdmin(password));
    EXPECT_EQ(password, "secret");  // the ADMIN command failed before it
    EXPECT_FALSE(console.StopCalibration());
    EXPECT_FALSE(console.ShowVersion(a));
    EXPECT_FALSE(console.ShowStatus(a, b, c, d));
    EXPECT_EQ(a + b + c + d, "oldoldoldold");
    EXPECT_FALSE(console.StartStreaming());
    EXPECT_FALSE(console.StopStreaming());
    EXPECT_EQ(console.GetHeaderMeasure(), "");
    EXPECT_FALSE(console.ReadStreamLine(a));
    EXPECT_FALSE(console.DownloadImage());

    EXPECT_LT(ElapsedMs(start), 1000);
    EXPECT_EQ(link->Received(), "");
    EXPECT_FALSE(console.LinkEnded());  // a link that is not open cannot end
}

// The order of the bytes the shared fake device sends back: each line's echo,
// then at once its reply, before anything of the next line. The tool sends its
// next "\r" line as soon as the echo of the last one is back (EnterAdmin,
// ExitAdmin), and every echo read by length relies on this order.
TEST_P(DeviceCommands, TheDeviceAnswersALineBeforeItEchoesTheNext)
{
    const Table table = {{"A", Steps({Line("a"), Send("P>")})},
                         {"B", Steps({Line("b"), Send("P>")})},
                         {"", Steps({Line("empty line")})}};
    struct Case {
        const char* name;
        std::vector<std::string> writes;  // each sent once as many bytes came back
        std::string back;                 // all that comes back
    };
    const Case cases[] = {
        {"lone CR lines, one right after the other", {"A\r", "B\r"}, "A\ra\r\nP>B\rb\r\nP>"},
        {"CR LF: the LF's echo before the reply", {"A\r\n", "B\r\n"},
         "A\r\na\r\nP>B\r\nb\r\nP>"},
        {"two lines in one write", {"A\rB\n"}, "A\ra\r\nP>B\nb\r\nP>"},
        {"a LF apart from its CR starts no line", {"A\r", "\nB\r"}, "A\ra\r\nP>\nB\rb\r\nP>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto link = Connected(table);
        ASSERT_TRUE(link);
        zav::MIRQ5_Console& console = link->Console();
        std::string back, sent, part;
        for (const std::string& write : c.writes) {
            ASSERT_TRUE(console.Write(write));
            sent += write;
            ASSERT_TRUE(console.Read(part, write.size(), 2000));
            back += part;
        }
        ASSERT_GE(c.back.size(), back.size());
        ASSERT_TRUE(console.Read(part, c.back.size() - back.size(), 2000)) << back;
        EXPECT_EQ(back + part, c.back);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(console.BytesAvailable(), 0u);
        EXPECT_EQ(link->Received(), sent);
    }
}

// The fake device's model of the MIRQ5, driven by the device commands as the
// application drives it.
TEST_P(DeviceCommands, ModelDeviceAnswersLikeTheDevice)
{
    fake::ModelScript model(fake::ModelScript::Link::Remote);
    model.FillSampleData();
    model.stream_period_ms = 200;
    auto link = Connected({}, &model);
    ASSERT_TRUE(link);
    zav::MIRQ5_Console& console = link->Console();

    // Connecting: admin prompt, calibration, version, status.
    EXPECT_FALSE(console.CheckAdminPrompt());
    EXPECT_TRUE(console.StopCalibration());
    std::string version, status, sd_space, uart, remote;
    EXPECT_TRUE(console.ShowVersion(version));
    EXPECT_EQ(version, model.version);
    EXPECT_TRUE(console.ShowStatus(status, sd_space, uart, remote));
    EXPECT_EQ(status, "Measure running");
    EXPECT_EQ(sd_space, " " + model.sd_space);
    EXPECT_EQ(uart, " FALSE");
    EXPECT_EQ(remote, " FALSE");

    // Admin mode: only the right password opens it.
    std::string wrong = "guess";
    EXPECT_FALSE(console.EnterAdmin(wrong));
    EXPECT_FALSE(model.Admin());
    std::string right = model.password;
    EXPECT_TRUE(console.EnterAdmin(right));
    EXPECT_TRUE(model.Admin());
    EXPECT_TRUE(console.CheckAdminPrompt());
    EXPECT_FALSE(console.ExitAdmin());
    EXPECT_FALSE(model.Admin());

    // Measures: the header, a day with measures, a day without.
    EXPECT_EQ(console.GetHeaderMeasure(), model.header);
    ASSERT_EQ(model.measures.size(), 3u);
    const auto& day = *model.measures.begin();
    Listing listed = ListDay(console, day.first);
    EXPECT_EQ(listed.exit_code, 0u);
    EXPECT_EQ(listed.lines, day.second);
    EXPECT_TRUE(listed.has_lines);
    Listing empty = ListDay(console, "01/01/2000");
    EXPECT_EQ(empty.exit_code, 0u);
    EXPECT_TRUE(empty.lines.empty());
    EXPECT_FALSE(empty.has_lines);

    // Logs.
    EXPECT_EQ(ListLog(console, false).lines, model.general_log);
    EXPECT_EQ(ListLog(console, true).lines, model.system_log);

    // The stream: dated lines after the start command, none after the stop.
    EXPECT_TRUE(console.StartStreaming());
    EXPECT_TRUE(model.Streaming());
    ASSERT_TRUE(link->WaitForBytes(1));
    std::string line;
    EXPECT_TRUE(console.ReadStreamLine(line));
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2};.+)")))
        << line;
    EXPECT_TRUE(console.StopStreaming());
    EXPECT_FALSE(model.Streaming());
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * model.stream_period_ms));
    EXPECT_EQ(console.BytesAvailable(), 0u);
    EXPECT_FALSE(console.LinkEnded());  // after all of that, the link stands
}

// How long a device that hangs up in the middle of a listing waits first, so
// that the tool has read what came before: on the serial line the bytes not
// yet read go with the pulled adapter. The tool reads a few lines in well
// under a millisecond.
constexpr int kReadBeforeTheCutMs = 300;

TEST_P(DeviceCommands, ListingCutByTheDeviceIsToldFromOneThatEnds)
{
    const std::string first = "2024-03-05 08:00:00;19.5;40";
    const std::string second = "2024-03-05 09:00:00;19.8;41";
    const fake::Reply cut =
        Steps({Line(first), Line(second), Pause(kReadBeforeTheCutMs), fake::Hangup()});
    const fake::Reply whole = Steps({Line(first), Line(second), Send("MIRQ5>")});
    struct Case {
        const char* name;
        bool date;  // the date listing, else the general log
        fake::Reply reply;
        bool link_ended;
    };
    const Case cases[] = {
        {"date listing ended by its prompt", true, whole, false},
        {"date listing cut by the device", true, cut, true},
        {"log listing ended by silence", false, whole, false},
        {"log listing cut by the device", false, cut, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto link = Connected({{c.date ? "GET_DATE_MEASURES 05/03/2024" : "SHOW_LOG_GEN", c.reply}});
        ASSERT_TRUE(link);
        auto start = Clock::now();
        Listing result = c.date ? ListDay(link->Console(), "05/03/2024") : ListLog(link->Console(), false);
        // The worker's results are as for any listing: the lines before the cut.
        EXPECT_EQ(result.exit_code, 0u);
        EXPECT_EQ(result.lines, (std::vector<std::string>{first, second}));
        EXPECT_TRUE(result.has_lines);
        EXPECT_EQ(link->Console().LinkEnded(), c.link_ended);
        if (c.link_ended) {
            // The cut ends the listing at once, not after the 10 s that a
            // silent date listing waits.
            EXPECT_LT(ElapsedMs(start), 5000);
            // Closing forgets the end.
            link->CloseLink();
            EXPECT_FALSE(link->Console().LinkEnded());
        }
    }
}

// Each call that meets a link that the device ended records the end, also
// with nothing waiting to be read.
TEST_P(DeviceCommands, EveryCallMeetsTheEndOfTheLink)
{
    using Meet = std::function<void(zav::MIRQ5_Console&)>;
    // Repeats `call` until the end is recorded (or 5 s pass).
    auto until_ended = [](std::function<void(zav::MIRQ5_Console&)> call) -> Meet {
        return [call](zav::MIRQ5_Console& console) {
            auto start = Clock::now();
            while (!console.LinkEnded() && ElapsedMs(start) < 5000) {
                call(console);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        };
    };
    struct Case {
        const char* name;
        Meet meet;
    };
    const Case cases[] = {
        {"BytesAvailable on an idle link",
         until_ended([](zav::MIRQ5_Console& console) { EXPECT_EQ(console.BytesAvailable(), 0u); })},
        {"Write", until_ended([](zav::MIRQ5_Console& console) { console.Write("SHOW_VER\r\n"); })},
        {"ReadUntil",
         [](zav::MIRQ5_Console& console) {
             std::string line;
             auto start = Clock::now();
             EXPECT_FALSE(console.ReadUntil(line, 512, 10000, 0));
             EXPECT_LT(ElapsedMs(start), 5000);  // the end, not the time-out
         }},
        {"Read without a time limit",
         [](zav::MIRQ5_Console& console) {
             std::string out = "kept";
             EXPECT_FALSE(console.Read(out, 1, 0));
             EXPECT_EQ(out, "kept");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto link = Connected({});
        ASSERT_TRUE(link);
        zav::MIRQ5_Console& console = link->Console();
        EXPECT_EQ(console.BytesAvailable(), 0u);
        EXPECT_FALSE(console.LinkEnded());
        link->HangUp();
        c.meet(console);
        EXPECT_TRUE(console.LinkEnded());
        // It stays: the calls after it fail at once.
        std::string line;
        EXPECT_FALSE(console.ShowVersion(line));
        EXPECT_TRUE(console.LinkEnded());
        link->CloseLink();
        EXPECT_FALSE(console.LinkEnded());
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, DeviceCommands,
                         ::testing::ValuesIn(harness::LinkTransports()), harness::TransportName());

}  // namespace
