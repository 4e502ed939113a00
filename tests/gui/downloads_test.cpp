// Admin mode and the measure download by date, through the real main window
// connected to the model fake device over loopback TCP or, for the main paths,
// over either link.
#include "device_window.h"

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using gui::DeviceWindowTest;
using gui::DoneStyle;
using gui::ErrorStyle;
using gui::ExpectMessageBox;
using gui::ExpectPassword;
using gui::Link;

// --- date texts ---

struct AcceptedDate {
    const char* text;
    int day, month_number, year;
};

const AcceptedDate AcceptedDates[] = {
    {"5/3/2024", 5, 3, 2024},
    {"05/03/2024", 5, 3, 2024},
    {" 5/ 3/2024", 5, 3, 2024},
    {"05/03/ 2024", 5, 3, 2024},
    {"+5/3/2024", 5, 3, 2024},
    {"05/03/2024/10", 5, 3, 2024},
    {"05/03/2024xyz", 5, 3, 2024},
    {"5x/3y/2024", 5, 3, 2024},
    // The day is checked against the month later, when the date is made.
    {"00/03/2024", 0, 3, 2024},
    {"31/04/2024", 31, 4, 2024},
    {"-1/03/2024", -1, 3, 2024},
};

const char* const RefusedDates[] = {
    "05-03-2024", "05/03", "aa/03/2024", "/03/2024", "05//2024", "05/03/", "05/03/x2024",
    "15/13/2024", "15/0/2024", "15/-1/2024",
    // Beyond the range of int.
    "2147483648/03/2024", "05/03/99999999999",
    "",
};

TEST(ParseDate, ReadsDayMonthAndYearAsStoiDoes)
{
    for (const AcceptedDate& date : AcceptedDates) {
        SCOPED_TRACE(date.text);
        int day = -99, year = -99, month_number = -99;
        wxDateTime::Month month = wxDateTime::Inv_Month;
        ASSERT_TRUE(ParseDate(date.text, day, month, year, month_number));
        EXPECT_EQ(date.day, day);
        EXPECT_EQ(date.month_number, month_number);
        EXPECT_EQ(static_cast<wxDateTime::Month>(date.month_number - 1), month);
        EXPECT_EQ(date.year, year);
    }
    for (const char* text : RefusedDates) {
        SCOPED_TRACE(text);
        int day = 0, year = 0, month_number = 0;
        wxDateTime::Month month = wxDateTime::Inv_Month;
        EXPECT_FALSE(ParseDate(text, day, month, year, month_number));
    }
}

// The dated measure line of `day` ("YYYY-MM-DD") at `time`.
std::string Measure(const std::string& day, const std::string& time, const std::string& values)
{
    return day + " " + time + ";" + values;
}

// Makes the system's multibyte conversion ASCII only (LC_CTYPE "C") for the
// life of the object.
class AsciiOnly {
public:
    AsciiOnly() : previous(std::setlocale(LC_CTYPE, nullptr)) { std::setlocale(LC_CTYPE, "C"); }
    ~AsciiOnly() { std::setlocale(LC_CTYPE, previous.c_str()); }
    AsciiOnly(const AsciiOnly&) = delete;
    AsciiOnly& operator=(const AsciiOnly&) = delete;

private:
    std::string previous;
};

class MeasureDownloadTest : public DeviceWindowTest {
protected:
    // Clicks Start and expects one message box.
    void StartExpecting(const wxString& message, const wxString& caption, long style)
    {
        wxTEST_DIALOG(ClickStart(), ExpectMessageBox(message, caption, style));
    }
};

TEST_F(MeasureDownloadTest, ImpossibleDatesAreWrongDatesAndAskTheDeviceNothing)
{
    OpenConnected();
    SelectDataMode(1);
    const char* const wrong[] = {
        "15/13/2024", "00/03/2024", "31/04/2024", "29/02/2023", "05-03-2024", "aa/03/2024",
        // A day beyond the 16 bits of wxWidgets' day type is no day 5.
        "65541/03/2024",
        // wxWidgets reads the year -32768 as "this year" and counts no day
        // after August 292278994 (later years overflow into the past): such
        // years make no date.
        "05/03/-32768", "05/03/-1", "01/01/292278994", "05/03/1000000000", "05/03/2147483647",
    };
    for (const char* text : wrong) {
        SCOPED_TRACE(text);
        SetDates(text);
        device->ClearReceived();
        StartExpecting("Wrong date(s)", "Error!", ErrorStyle);
        EXPECT_EQ("SHOW_STATUS\r\n", Received());
    }

    // A leap day is a date; the device has no measures for it.
    SetDates("29/02/2024");
    device->ClearReceived();
    StartExpecting("No measure present", "Error!", ErrorStyle);
    EXPECT_EQ("SHOW_STATUS\r\nGET_DATE_MEASURES 29/02/2024\r\n", Received());
}

TEST_F(MeasureDownloadTest, ChecksComeInTheirOrder)
{
    const std::string today = gui::DayFromToday(0).ToStdString();
    model->measures[today] = {
        Measure(wxDateTime::Today().Format("%Y-%m-%d").ToStdString(), "08:00:00", "20.1")};
    OpenConnected();

    struct Case {
        int mode;
        wxString start, end;
        const char* message;
    };
    const char* const Future = "The date is greater than the current date";
    const Case cases[] = {
        // An end before the start is reported first, even in the future.
        {2, gui::DayFromToday(2), gui::DayFromToday(1), "Start day is greater than end day"},
        {2, "01/03/2024", "end?", "Wrong date(s)"},
        {2, "start?", "end?", "Wrong date(s)"},
        {2, gui::DayFromToday(-1), gui::DayFromToday(1), Future},
        {1, gui::DayFromToday(1), "", Future},
        // The single date ignores the end field.
        {1, "01/03/2024", "end?", "No measure present"},
        // Years past 9999 are dates, up to the last that wxWidgets counts.
        {2, "01/01/10001", "31/12/10000", "Start day is greater than end day"},
        {1, "05/03/10000", "", Future},
        {1, "31/12/292278993", "", Future},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start + " - " + c.end);
        SelectDataMode(c.mode);
        SetDates(c.start, c.end);
        StartExpecting(c.message, "Error!", ErrorStyle);
    }

    // Today is not later than the present.
    SelectDataMode(1);
    SetDates(today, "end?");
    StartExpecting("Date(s) measure file created", "Done!", DoneStyle);
    EXPECT_TRUE(Exists(InDataDir("MIRQ5_" + wxDateTime::Today().Format("%Y%m%d").ToStdString()
                                 + ".txt")));
}

// The main paths, over either link.
using MeasureDownloadOnEachLink = gui::OnEachLink<MeasureDownloadTest>;

TEST_P(MeasureDownloadOnEachLink, RangeWritesOneFileForEachDayWithMeasures)
{
    const std::vector<std::string> first = {
        Measure("2024-03-01", "08:00:00", "19.5;41;1010"),
        // Bytes go to the file as received, without conversion.
        Measure("2024-03-01", "09:00:00", "19.8;42;1011 \xB0" "C"),
    };
    const std::vector<std::string> third = {Measure("2024-03-03", "08:00:00", "18.9;44;1012")};
    model->measures["01/03/2024"] = first;
    model->measures["03/03/2024"] = {"noise 2024-03-03 08:00:00;18.9;44;1012", "no date here"};
    model->measures["04/03/2024"] = {Measure("2024-03-04", "08:00:00", "18.0;40;1009")};
    OpenConnected();
    // An earlier download of the first day, longer than the new one.
    WriteFile(InDataDir("MIRQ5_20240301.txt"), "old header\r\nold 1\r\nold 2\r\nold 3\r\n");
    SelectDataMode(2);
    SetDates("01/03/2024", "03/03/2024");

    StartExpecting("Date(s) measure file created", "Done!", DoneStyle);

    EXPECT_EQ(MeasureFile(first), ReadFile(InDataDir("MIRQ5_20240301.txt")));
    EXPECT_FALSE(Exists(InDataDir("MIRQ5_20240302.txt")));
    EXPECT_EQ(MeasureFile(third), ReadFile(InDataDir("MIRQ5_20240303.txt")));
    EXPECT_FALSE(Exists(InDataDir("MIRQ5_20240304.txt")));
    // Each day listed once, in order; no stop command, as the device does not
    // stream.
    EXPECT_EQ("SHOW_STATUS\r\n"
              "GET_DATE_MEASURES 01/03/2024\r\nGET_HEADER_MEASURE\r\n"
              "GET_DATE_MEASURES 02/03/2024\r\n"
              "GET_DATE_MEASURES 03/03/2024\r\nGET_HEADER_MEASURE\r\n",
              Received());
}

INSTANTIATE_TEST_SUITE_P(Links, MeasureDownloadOnEachLink,
                         testing::Values(Link::Tcp, Link::Serial), gui::LinkName);

// A device that does not echo the header request, which therefore counts as
// not sent.
class HeaderRequestNotEchoed : public fake::ModelScript {
public:
    bool Echo() override { return echo; }
    fake::Reply Answer(const std::string& line) override
    {
        // The header request is the command after a day's listing.
        if (line.rfind("GET_DATE_MEASURES ", 0) == 0)
            echo = false;
        if (line == "GET_HEADER_MEASURE") {
            echo = true;
            return {};
        }
        return ModelScript::Answer(line);
    }

private:
    std::atomic<bool> echo{true};
};

TEST_F(MeasureDownloadTest, HeaderRequestNotSentLeavesTheFirstLineEmpty)
{
    UseModel(std::make_unique<HeaderRequestNotEchoed>());
    const std::vector<std::string> lines = {Measure("2024-03-05", "08:00:00", "19.5"),
                                            Measure("2024-03-05", "09:00:00", "19.8")};
    model->measures["05/03/2024"] = lines;
    OpenConnected();
    SelectDataMode(1);
    SetDates("05/03/2024");

    StartExpecting("Date(s) measure file created", "Done!", DoneStyle);

    EXPECT_EQ("\r\n" + Lines(lines), ReadFile(InDataDir("MIRQ5_20240305.txt")));
    EXPECT_EQ(1u, CountOf(Received(), "GET_HEADER_MEASURE\r\n"));
}

TEST_F(MeasureDownloadTest, FileThatCannotBeCreatedEndsTheRangeAndKeepsEarlierDays)
{
    const std::vector<std::string> first = {Measure("2024-03-01", "08:00:00", "19.5")};
    model->measures["01/03/2024"] = first;
    model->measures["02/03/2024"] = {Measure("2024-03-02", "08:00:00", "19.6")};
    model->measures["03/03/2024"] = {Measure("2024-03-03", "08:00:00", "19.7")};
    OpenConnected();
    // Even root cannot open a directory as the second day's file.
    std::filesystem::create_directory(InDataDir("MIRQ5_20240302.txt"));
    SelectDataMode(2);
    SetDates("01/03/2024", "03/03/2024");

    StartExpecting("Problem to create file!", "Error!", ErrorStyle);

    EXPECT_EQ(MeasureFile(first), ReadFile(InDataDir("MIRQ5_20240301.txt")));
    EXPECT_FALSE(Exists(InDataDir("MIRQ5_20240303.txt")));
    EXPECT_EQ(std::string::npos, Received().find("03/03/2024"));
}

TEST_F(MeasureDownloadTest, EmptyDataDirectoryAsksTheDeviceNothing)
{
    OpenConnected("");
    SelectDataMode(1);
    SetDates("01/03/2024");
    StartExpecting("Data directory is empty! Choise data path", "Error!", ErrorStyle);
    for (const char* button : {"ID_BUTTON4", "ID_BUTT_SYS_LOG"}) {
        wxTEST_DIALOG(gui::Click(Control<wxButton>(button)),
                      ExpectMessageBox("Data directory is empty! Choise data path", "Error!",
                                       ErrorStyle));
    }
    EXPECT_EQ("", Received());

    // A directory that the system's multibyte conversion cannot write counts
    // as empty.
    {
        const AsciiOnly ascii;
        const wxString accented = wxString::FromUTF8("/tmp/donn\xC3\xA9" "es");
        Control<wxTextCtrl>("ID_TEXTCTRL1")->ChangeValue(accented);
        StartExpecting("Data directory is empty! Choise data path", "Error!", ErrorStyle);
        wxTEST_DIALOG(gui::Click(Control<wxButton>("ID_BUTTON4")),
                      ExpectMessageBox("Data directory is empty! Choise data path", "Error!",
                                       ErrorStyle));
    }
    EXPECT_EQ("", Received());
}

TEST_F(MeasureDownloadTest, ListingThatCannotStartCountsAsAListingWithoutLines)
{
    model->measures["05/03/2024"] = {Measure("2024-03-05", "08:00:00", "19.5")};
    model->general_log = {"2024-03-05 07:59:58 INFO measure started"};
    OpenConnected();
    SelectDataMode(1);
    SetDates("05/03/2024");
    {
        const gui::NoNewThreads no_threads;
        StartExpecting("No measure present", "Error!", ErrorStyle);
        gui::Click(Control<wxButton>("ID_BUTTON4"));  // no file, no message
    }
    EXPECT_EQ("SHOW_STATUS\r\n", Received());
    EXPECT_FALSE(Exists(InDataDir("MIRQ5_20240305.txt")));
    EXPECT_FALSE(Exists(InDataDir("MIRQ5_general.log")));
}

// --- the device's stream and the link in use ---

// A device whose status reply names no streaming state: both streaming
// labels then show their captions without a value.
class NoStreamingState : public fake::ModelScript {
public:
    fake::Reply Answer(const std::string& line) override
    {
        fake::Reply reply = ModelScript::Answer(line);
        if (line == "SHOW_STATUS") {
            reply.erase(std::remove_if(reply.begin(), reply.end(),
                                       [](const fake::Step& step) {
                                           return step.bytes.rfind("Streaming ", 0) == 0;
                                       }),
                        reply.end());
        }
        return reply;
    }
};

// What the device's status shows, seen from the link in use.
enum class Shown { StreamingOnLinkInUse, StreamingOnOtherLink, Idle, NoStreamingState };

struct StreamingCase {
    const char* name;
    Shown shown;
    bool stop_sent;
};

const StreamingCase StreamingCases[] = {
    {"StreamingOnLinkInUse", Shown::StreamingOnLinkInUse, true},
    {"Idle", Shown::Idle, false},
    // Over TCP "Streaming uart: TRUE" does not matter, over the serial line
    // "Streaming remote: TRUE".
    {"StreamingOnOtherLink", Shown::StreamingOnOtherLink, false},
    // A label that shows only its caption.
    {"NoStreamingState", Shown::NoStreamingState, true},
};

void PrintTo(const StreamingCase& c, std::ostream* out)
{
    *out << c.name;
}

using LinkAndStreaming = std::tuple<Link, StreamingCase>;

using StopStreamingTest = gui::OnEachLink<MeasureDownloadTest, LinkAndStreaming>;

TEST_P(StopStreamingTest, FollowsTheStreamingLabelOfTheLinkInUse)
{
    const StreamingCase& c = std::get<1>(GetParam());
    const Link other = link == Link::Tcp ? Link::Serial : Link::Tcp;
    if (c.shown == Shown::NoStreamingState)
        UseModel(std::make_unique<NoStreamingState>());
    else
        UseModel(std::make_unique<fake::ModelScript>(
            ShownOn(c.shown == Shown::StreamingOnOtherLink ? other : link)));
    model->SetStreaming(c.shown == Shown::StreamingOnLinkInUse
                        || c.shown == Shown::StreamingOnOtherLink);
    model->measures["01/03/2024"] = {Measure("2024-03-01", "08:00:00", "19.5")};
    OpenConnected();
    SelectDataMode(1);
    SetDates("01/03/2024");

    StartExpecting("Date(s) measure file created", "Done!", DoneStyle);

    const std::string listing = "GET_DATE_MEASURES 01/03/2024\r\nGET_HEADER_MEASURE\r\n";
    if (c.stop_sent) {
        // The status is read again before the first day.
        EXPECT_EQ("SHOW_STATUS\r\nSTOP_STREAMING\r\nSHOW_STATUS\r\n" + listing, Received());
        EXPECT_FALSE(model->Streaming());
    } else {
        EXPECT_EQ("SHOW_STATUS\r\n" + listing, Received());
    }
}

INSTANTIATE_TEST_SUITE_P(Labels, StopStreamingTest,
                         testing::Combine(testing::Values(Link::Tcp, Link::Serial),
                                          testing::ValuesIn(StreamingCases)),
                         gui::LinkAndCaseName<StreamingCase>);

// --- daylight-saving time ---

// Sets the process's time zone for the life of the object.
class TimeZone {
public:
    explicit TimeZone(const char* zone)
    {
        if (const char* old = std::getenv("TZ"))
            previous = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZone()
    {
        if (previous)
            setenv("TZ", previous->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

private:
    std::optional<std::string> previous;
};

struct ClockChange {
    const char* name;
    const char* start;  // the day before the change
    const char* change;
    const char* end;    // the day after
    const char* start_file;
    const char* end_file;
};

void PrintTo(const ClockChange& c, std::ostream* out)
{
    *out << c.name;
}

class DaylightSavingTest : public MeasureDownloadTest,
                           public testing::WithParamInterface<ClockChange> {};

TEST_P(DaylightSavingTest, RangeListsEachDayOnce)
{
    const TimeZone berlin("Europe/Berlin");
    const ClockChange& range = GetParam();
    model->measures[range.start] = {Measure("2024-01-01", "08:00:00", "first day")};
    model->measures[range.end] = {Measure("2024-01-01", "08:00:00", "last day")};
    OpenConnected();
    SelectDataMode(2);
    SetDates(range.start, range.end);

    StartExpecting("Date(s) measure file created", "Done!", DoneStyle);

    for (const char* day : {range.start, range.change, range.end}) {
        EXPECT_EQ(1u, CountOf(Received(), std::string("GET_DATE_MEASURES ") + day + "\r\n"))
            << day;
    }
    EXPECT_EQ(3u, CountOf(Received(), "GET_DATE_MEASURES "));
    EXPECT_TRUE(Exists(InDataDir(range.start_file)));
    EXPECT_TRUE(Exists(InDataDir(range.end_file)));
}

INSTANTIATE_TEST_SUITE_P(
    Berlin, DaylightSavingTest,
    testing::Values(ClockChange{"summer time", "30/03/2024", "31/03/2024", "01/04/2024",
                                "MIRQ5_20240330.txt", "MIRQ5_20240401.txt"},
                    ClockChange{"winter time", "26/10/2024", "27/10/2024", "28/10/2024",
                                "MIRQ5_20241026.txt", "MIRQ5_20241028.txt"}));

// --- admin mode ---

class AdminTest : public MeasureDownloadTest {
protected:
    wxToggleButton* Admin() { return Control<wxToggleButton>("ID_TOGGLEBUTTON1"); }

    // The window's password dialog, which it builds once and reuses.
    wxPasswordEntryDialog* PasswordDialog()
    {
        for (wxWindow* top : wxTopLevelWindows)
            if (auto* dialog = dynamic_cast<wxPasswordEntryDialog*>(top))
                return dialog;
        throw std::runtime_error("the window has no password dialog");
    }
};

TEST_F(AdminTest, ConfirmedLoginTurnsRedAndNamesMeasureFilesAdmin)
{
    model->measures["05/03/2024"] = {Measure("2024-03-05", "08:00:00", "19.5")};
    OpenConnected();
    PasswordDialog()->SetValue("left over");
    gui::SeenDialog seen;

    wxTEST_DIALOG(gui::Toggle(Admin(), true), ExpectPassword("mirq5admin", wxID_OK, &seen));

    EXPECT_EQ("", seen.value) << "the dialog opens empty";
    EXPECT_EQ("", PasswordDialog()->GetValue()) << "the dialog keeps no password";
    EXPECT_EQ("ADMIN\rmirq5admin\r\r", Received());
    EXPECT_TRUE(model->Admin());
    EXPECT_TRUE(Admin()->GetValue());
    EXPECT_EQ(*wxRED, Admin()->GetForegroundColour());

    SelectDataMode(1);
    SetDates("05/03/2024");
    StartExpecting("Date(s) measure file created", "Done!", DoneStyle);
    EXPECT_TRUE(Exists(InDataDir("MIRQ5_20240305_admin.txt")));
    EXPECT_FALSE(Exists(InDataDir("MIRQ5_20240305.txt")));

    device->ClearReceived();
    gui::Toggle(Admin(), false);
    EXPECT_EQ("EXIT\r\r", Received());
    EXPECT_FALSE(model->Admin());
    EXPECT_FALSE(Admin()->GetValue());
    EXPECT_EQ(*wxBLACK, Admin()->GetForegroundColour());
}

TEST_F(AdminTest, RefusedOrCancelledLoginReleasesTheToggleAndKeepsItsColour)
{
    OpenConnected();
    Admin()->SetForegroundColour(*wxBLUE);
    gui::SeenDialog seen;

    wxTEST_DIALOG(gui::Toggle(Admin(), true), ExpectPassword("wrong", wxID_OK, &seen),
                  ExpectMessageBox("Wrong Password!", "Error!", ErrorStyle, wxID_OK,
                                   [this](wxMessageDialog*) {
                                       EXPECT_FALSE(Admin()->GetValue())
                                           << "the toggle is released before the message";
                                   }));
    EXPECT_EQ("ADMIN\rwrong\r\r", Received());
    EXPECT_FALSE(Admin()->GetValue());
    EXPECT_EQ(*wxBLUE, Admin()->GetForegroundColour());

    // An empty entry is sent as an empty line; the device refuses it too.
    device->ClearReceived();
    wxTEST_DIALOG(gui::Toggle(Admin(), true), ExpectPassword("", wxID_OK, &seen),
                  ExpectMessageBox("Wrong Password!", "Error!", ErrorStyle));
    EXPECT_EQ("", seen.value) << "the dialog opens empty after a failed login";
    EXPECT_EQ("ADMIN\r\r\r", Received());

    device->ClearReceived();
    wxTEST_DIALOG(gui::Toggle(Admin(), true), ExpectPassword("mirq5admin", wxID_CANCEL));
    EXPECT_EQ("", Received());
    EXPECT_FALSE(Admin()->GetValue());
    EXPECT_EQ(*wxBLUE, Admin()->GetForegroundColour());
    EXPECT_FALSE(model->Admin());
}

TEST_F(AdminTest, PasswordThatDoesNotConvertIsSentEmpty)
{
    OpenConnected();
    {
        const AsciiOnly ascii;
        wxTEST_DIALOG(gui::Toggle(Admin(), true),
                      ExpectPassword(wxString::FromUTF8("mirq5\xC3\xA9"), wxID_OK),
                      ExpectMessageBox("Wrong Password!", "Error!", ErrorStyle));
    }
    EXPECT_EQ("ADMIN\r\r\r", Received());
}

// A device that stays in admin mode when asked to leave it.
class StubbornAdmin : public fake::ModelScript {
public:
    fake::Reply Answer(const std::string& line) override
    {
        if (line == "EXIT")
            return fake::Steps({fake::Line(""), fake::Send(admin_prompt)});
        return ModelScript::Answer(line);
    }
};

TEST_F(AdminTest, RefusedLogoutLeavesTheTogglePressedAndBlack)
{
    UseModel(std::make_unique<StubbornAdmin>());
    model->SetAdmin(true);
    OpenConnected();
    ASSERT_TRUE(Admin()->GetValue());
    ASSERT_EQ(*wxRED, Admin()->GetForegroundColour());

    gui::Toggle(Admin(), false);

    EXPECT_EQ("EXIT\r\r", Received());
    EXPECT_TRUE(Admin()->GetValue());
    EXPECT_EQ(*wxBLACK, Admin()->GetForegroundColour());
}

}  // namespace
