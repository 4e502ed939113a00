// The main window's admin mode and downloads: measures by date, the recorded
// stream and the logs, all written through OutputFile (measure and log files
// staged under a temporary name, see Staged_Output.h; the streaming file held
// by the recording, see Recording_Output.h).
#include "MIRQ5_Measure_DownloadFrame.h"
#include "Frame_Cursor.h"
#include "Frame_Text.h"
#include "Recording_Output.h"
#include "Staged_Output.h"

#include "link/Listing_Workers.h"
#include "platform/threads.h"

#include <wx/colour.h>
#include <wx/gdicmn.h>
#include <wx/intl.h>
#include <wx/utils.h>

#include <fstream>
#include <stdexcept>
#include <vector>

namespace {

using frame_text::ShowDone;
using frame_text::ShowError;
using frame_text::ToLibc;

const char StreamingFileName[] = "MIRQ5_streaming.txt";
const char GeneralLogFileName[] = "MIRQ5_general.log";
const char SystemLogFileName[] = "MIRQ5_sys.log";

bool LabelHolds(const wxStaticText* label, const char* text)
{
    return ToLibc(label->GetLabel()).find(text) != std::string::npos;
}

// Overwrites text in a way that the compiler does not drop as a dead store.
void Wipe(std::string& text)
{
    volatile char* bytes = &text[0];
    for (size_t i = 0; i < text.size(); ++i)
        bytes[i] = '\0';
}

// Overwrites a text when it goes out of scope, also when an exception passes.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& text) : text(text) {}
    ~WipeOnExit() { Wipe(text); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::string& text;
};

// Takes the password out of the dialog as 8-bit text into `password` (left
// empty when the text does not convert) and clears the dialog's text. The
// string gets room for the "\r" that EnterAdmin appends to it, so that it is
// never reallocated: the caller wipes the one buffer that holds it.
void TakePassword(wxPasswordEntryDialog* dialog, std::string& password)
{
    const wxString text = dialog->GetValue();
    dialog->SetValue(wxEmptyString);
    // Sizes count the terminating NUL.
    const size_t size = wxConvLibc.FromWChar(nullptr, 0, text.wc_str());
    if (size == wxCONV_FAILED || size == 0)
        return;
    password.resize(size);
    if (wxConvLibc.FromWChar(&password[0], size, text.wc_str()) == wxCONV_FAILED) {
        Wipe(password);
        password.clear();
        return;
    }
    password.pop_back();
}

// Reads a date part as std::stoi does; false where std::stoi throws (no
// number, or a value outside the range of int).
bool ReadNumber(const std::string& text, int& number)
{
    try {
        number = std::stoi(text);
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    } catch (const std::out_of_range&) {
        return false;
    }
}

// The last year whose days wxDateTime can count: its milliseconds since 1970
// are a signed 64-bit number, which runs out in August 292278994.
constexpr int LastYear = 292278993;

// The day at 00:00:00.000 local time, or the invalid date for an impossible
// day (0, or beyond the month's length) and for a year that wxDateTime cannot
// hold: a negative one (it reads -32768 as "this year" and refuses years
// before its calendar's start) or one beyond LastYear (its count of
// milliseconds would overflow). Checked before wxDateTime::Set, which asserts
// on an impossible day and takes the day as a 16-bit number. A year past 9999
// makes a valid date, one later than the present.
wxDateTime MakeDate(int day, wxDateTime::Month month, int year)
{
    if (year < 0 || year > LastYear || day < 1
        || day > wxDateTime::GetNumberOfDays(month, year))
        return wxDateTime();
    return wxDateTime(static_cast<wxDateTime::wxDateTime_t>(day), month, year);
}

// The date typed in `field`; false when it is no date.
bool ReadDate(const wxTextCtrl* field, wxDateTime& date)
{
    int day = 0;
    wxDateTime::Month month = wxDateTime::Jan;
    int year = 0;
    int month_number = 0;
    if (!ParseDate(ToLibc(field->GetValue()), day, month, year, month_number))
        return false;
    date = MakeDate(day, month, year);
    return date.IsValid();
}

// Runs a listing worker on a thread of its own and waits for its end. False
// when the thread could not be started: the worker did not run.
bool RunListing(unsigned (*worker)(void*), void* args)
{
    const auto thread =
        static_cast<plat::HANDLE>(plat::_beginthreadex(nullptr, 0, worker, args, 0, nullptr));
    if (thread == 0)
        return false;
    plat::WaitForSingleObject(thread, plat::INFINITE);
    plat::CloseHandle(thread);
    return true;
}

}  // namespace

bool ParseDate(std::string text, int& day, wxDateTime::Month& month, int& year,
               int& month_number)
{
    size_t slash = text.find('/');
    if (slash == std::string::npos || !ReadNumber(text.substr(0, slash), day))
        return false;
    text.erase(0, slash + 1);
    slash = text.find('/');
    if (slash == std::string::npos || !ReadNumber(text.substr(0, slash), month_number))
        return false;
    text.erase(0, slash + 1);
    if (!ReadNumber(text, year))
        return false;
    if (month_number < 1 || month_number > 12)
        return false;
    month = static_cast<wxDateTime::Month>(month_number - 1);
    return true;
}

// --- admin mode ---

void MIRQ5_Measure_DownloadFrame::OnToggleButtonAdminToggle(wxCommandEvent&)
{
    // The click has already changed the toggle: released asks for a logout.
    if (!ToggleButtonAdmin->GetValue()) {
        ToggleButtonAdmin->SetValue(Console->ExitAdmin());
        ToggleButtonAdmin->SetForegroundColour(*wxBLACK);
        return;
    }

    PasswordDialogAdmin->SetValue(wxEmptyString);
    if (PasswordDialogAdmin->ShowModal() != wxID_OK) {
        ToggleButtonAdmin->SetValue(false);
        return;
    }
    // The device alone judges the password; none is kept here.
    bool admin = false;
    {
        std::string password;
        const WipeOnExit wipe(password);
        TakePassword(PasswordDialogAdmin, password);
        admin = Console->EnterAdmin(password);
    }
    if (admin) {
        ToggleButtonAdmin->SetForegroundColour(*wxRED);
        return;
    }
    ToggleButtonAdmin->SetValue(false);
    ShowError("Wrong Password!");
}

// --- Start/Stop: measure download by date and stream recording ---

void MIRQ5_Measure_DownloadFrame::OnButtonStartClick(wxCommandEvent&)
{
    const std::string data_dir = ToLibc(TextCtrlDataDir->GetValue());
    if (data_dir.empty()) {
        ShowError("Data directory is empty! Choise data path");
        return;
    }
    RefreshStatus();
    switch (RBDataMode->GetSelection()) {
    case 0:  // Streaming
        if (Streaming)
            StopRecording();
        else
            StartRecording(data_dir);
        break;
    case 1:  // Get single date: the start field is also the end
        DownloadDates(data_dir, TextCtrlStartDate);
        break;
    default:  // Get date range
        DownloadDates(data_dir, TextCtrlEndDate);
        break;
    }
}

void MIRQ5_Measure_DownloadFrame::ShowWrongDateError()
{
    ShowError("Wrong date(s)");
}

void MIRQ5_Measure_DownloadFrame::ShowStartAfterEndError()
{
    ShowError("Start day is greater than end day");
}

bool MIRQ5_Measure_DownloadFrame::ReadDateRange(wxTextCtrl* end_field, wxDateTime& start,
                                                wxDateTime& end)
{
    if (!ReadDate(TextCtrlStartDate, start) || !ReadDate(end_field, end)) {
        ShowWrongDateError();
        return false;
    }
    if (end.IsEarlierThan(start)) {
        ShowStartAfterEndError();
        return false;
    }
    const wxDateTime now = wxDateTime::Now();
    if (start.IsLaterThan(now) || end.IsLaterThan(now)) {
        ShowError("The date is greater than the current date");
        return false;
    }
    return true;
}

void MIRQ5_Measure_DownloadFrame::StopStreamingOnLinkInUse()
{
    // Stream lines would mix into the listings, and a log listing, which ends
    // only after a second without a byte, would never end. A label that shows
    // no value also leads to the command.
    const wxStaticText* label =
        RadioBoxConnectionType->GetSelection() == 0 ? StaticTextStreamUart : StaticTextStreamRemote;
    if (LabelHolds(label, "FALSE"))
        return;
    Console->StopStreaming();
    wxMilliSleep(100);
    RefreshStatus();
}

void MIRQ5_Measure_DownloadFrame::DownloadDates(const std::string& data_dir,
                                                wxTextCtrl* end_field)
{
    wxDateTime start, end;
    if (!ReadDateRange(end_field, start, end) || !OutputFileFree())
        return;
    StopStreamingOnLinkInUse();

    frame_cursor::BusyCursor busy;
    bool created = false;
    // Steps by calendar date, so that each day from start to end is listed
    // once, also across a change of daylight-saving time (a day of 23 or 25
    // hours).
    for (wxDateTime day = start; day.IsEarlierThan(end) || day.IsSameDate(end);
         day += wxDateSpan::Day()) {
        std::vector<std::string> lines;
        bool has_lines = false;  // stays false when the worker cannot start
        zav::Date_Measures_Args args{Console, ToLibc(day.Format("%d/%m/%Y")), &lines, &has_lines};
        const bool listed = RunListing(zav::DateMeasuresProc, &args);
        // A listing cut by the end of the link is no day's listing: no file
        // is made for it.
        if (Console->LinkEnded()) {
            busy.End();
            DropUnresponsiveLink();
            return;
        }
        if (!listed || !has_lines)
            continue;

        const std::string admin = ToggleButtonAdmin->GetValue() ? ToLibc(_("_admin")) : "";
        const std::string path =
            data_dir + PathSeparator + "MIRQ5_" + ToLibc(day.Format("%Y%m%d")) + admin + ".txt";
        StagedOutput file(OutputFile);
        if (!file.Open(path)) {
            busy.End();
            ShowError("Problem to create file!");
            return;
        }
        created = true;
        lines.insert(lines.begin(), Console->GetHeaderMeasure());
        // A link that ended at the header request leaves no file either.
        if (Console->LinkEnded()) {
            file.Discard();
            busy.End();
            DropUnresponsiveLink();
            return;
        }
        if (!WriteDownloadFile(file, lines)) {
            busy.End();
            ShowWriteError();
            return;
        }
        wxMilliSleep(500);
    }
    busy.End();
    if (created)
        ShowDone("Date(s) measure file created");
    else
        ShowError("No measure present");
}

void MIRQ5_Measure_DownloadFrame::StartRecording(const std::string& data_dir)
{
    if (!LabelHolds(StaticTextStatus, "Measure running")) {
        ShowError("The MIRQ5 must be in measure to be able to download the streaming data.");
        return;
    }
    // The UART label decides, whatever the link in use.
    if (!LabelHolds(StaticTextStreamUart, "TRUE")) {
        Console->StartStreaming();
        wxMilliSleep(100);
        RefreshStatus();
    }
    const std::string path = data_dir + PathSeparator + StreamingFileName;
    if (!Recording.Open(path)) {
        ShowError("Error to create data file");
        return;
    }
    ButtonStart->SetLabel("Stop");
    Streaming = true;
    RBDataMode->Disable();
    ButtonOpen->Disable();
    BitmapButtonDataDir->Disable();
    TimerStream.Start(-1, wxTIMER_CONTINUOUS);  // its previous period
}

void MIRQ5_Measure_DownloadFrame::StopRecording()
{
    // The device is not told: it goes on streaming.
    TimerStream.Stop();
    Streaming = false;
    const bool written = CloseOutputFile();
    // The recording's own file loses the part of a failed line that a write
    // left at its end, and only that (see Recording_Output.h).
    Recording.Close();
    ButtonStart->SetLabel("Start");
    RBDataMode->Enable();
    // In Telnet mode the serial Open button stays disabled: one link at a time.
    if (RadioBoxConnectionType->GetSelection() == 0)
        ButtonOpen->Enable();
    BitmapButtonDataDir->Enable();
    if (written)
        return;
    ShowWriteError();
}

void MIRQ5_Measure_DownloadFrame::OnTimerStreamTrigger(wxTimerEvent&)
{
    // At most one line a tick. Without a recording the line is lost, and the
    // link is left as it is.
    std::string line;
    const bool read = Console->ReadStreamLine(line);
    if (!Streaming)
        return;
    if (read) {
        if (!WriteOutputLine(line)) {
            Recording.LineFailed(line);
            StopRecording();
            return;
        }
        Recording.LineWritten();
    }
    // The read also notices a device that went away while nothing waited.
    if (Console->LinkEnded()) {
        StopRecording();
        DropUnresponsiveLink();
    }
}

// --- log download ---

void MIRQ5_Measure_DownloadFrame::OnButtonLogsClick(wxCommandEvent& event)
{
    const std::string data_dir = ToLibc(TextCtrlDataDir->GetValue());
    if (data_dir.empty()) {
        ShowError("Data directory is empty! Choise data path");
        return;
    }
    if (!OutputFileFree())
        return;
    const wxWindow* sender = wxDynamicCast(event.GetEventObject(), wxWindow);
    bool system_log = sender != nullptr && sender->GetId() == ID_BUTT_SYS_LOG;
    StopStreamingOnLinkInUse();

    frame_cursor::BusyCursor busy;
    std::vector<std::string> lines;
    bool has_lines = false;  // stays false when the worker cannot start
    zav::Log_Args args{Console, &lines, &has_lines, &system_log};
    const bool listed = RunListing(zav::LogProc, &args);
    busy.End();
    // A listing cut by the end of the link is no log: no file is touched.
    if (Console->LinkEnded()) {
        DropUnresponsiveLink();
        return;
    }
    if (!listed || !has_lines)
        return;

    const std::string path =
        data_dir + PathSeparator + (system_log ? SystemLogFileName : GeneralLogFileName);
    StagedOutput file(OutputFile);
    if (!file.Open(path)) {
        ShowError("Problem to create file!");
        return;
    }
    if (!WriteDownloadFile(file, lines)) {
        ShowWriteError();
        return;
    }
    ShowDone("Logs file created");
}

// --- the output file ---

bool MIRQ5_Measure_DownloadFrame::OutputFileFree()
{
    // A recording that holds OutputFile keeps it: no measure or log file can
    // be opened. The device is not asked, so its stream is neither stopped
    // nor taken by a listing, and the recording loses no line.
    if (!OutputFile.is_open())
        return true;
    ShowError("Problem to create file!");
    return false;
}

bool MIRQ5_Measure_DownloadFrame::WriteOutputLine(const std::string& line)
{
    // OutputFile is opened in binary mode, so the line end is written as
    // these two bytes on every platform.
    OutputFile << line << "\r\n";
    OutputFile.flush();
    return !OutputFile.fail();
}

bool MIRQ5_Measure_DownloadFrame::CloseOutputFile()
{
    // A stream that failed once stays failed, and a failed close fails it.
    OutputFile.close();
    return !OutputFile.fail();
}

bool MIRQ5_Measure_DownloadFrame::WriteDownloadFile(StagedOutput& file,
                                                    const std::vector<std::string>& lines)
{
    for (const std::string& line : lines) {
        if (!WriteOutputLine(line)) {
            file.Discard();
            return false;
        }
    }
    return file.Commit();
}

void MIRQ5_Measure_DownloadFrame::ShowWriteError()
{
    ShowError("Problem to write file!");
}
