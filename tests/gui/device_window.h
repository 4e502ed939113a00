// A main window set up to reach the fake device, over loopback TCP or over a
// pseudo-terminal as its serial port, and connected to the model device with
// a data directory of its own for the tests of the downloads.
#pragma once

#include "gui_harness.h"

#include "fake_device.h"
#include "model_script.h"

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace gui {

// The link between the window and the fake device.
enum class Link { Tcp, Serial };

// "Tcp" or "Serial".
std::string NameOf(Link link);

void PrintTo(Link link, std::ostream* out);

// Names for INSTANTIATE_TEST_SUITE_P: over the links alone "Tcp" and
// "Serial"; over a link and a case that has a `name`, "Tcp_<name>".
std::string LinkName(const testing::TestParamInfo<Link>& info);

template <class Case>
std::string LinkAndCaseName(const testing::TestParamInfo<std::tuple<Link, Case>>& info)
{
    return NameOf(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
}

// The fake device on either link, playing a script.
class LinkedDevice {
public:
    LinkedDevice(Link link, fake::Script& script);

    // Every byte the device has received from the window.
    std::string Received() const;
    void ClearReceived();
    // Makes the device send `bytes` unasked.
    void Push(const std::string& bytes);
    // Ends the link from the device's side (TCP: closes the connection;
    // serial: pulls the adapter), soon after the call.
    void HangUp();
    // True when the window no longer holds the link: over TCP the device,
    // which serves one connection at a time, takes a new client within
    // `wait_ms` (some tens of milliseconds once the window has let go); over
    // the serial line another instance of the tool can take the port.
    bool Released(int wait_ms = 2000) const;

    // The device on the link in use; the other one is null.
    std::unique_ptr<fake::TcpDevice> tcp;
    std::unique_ptr<fake::PtyDevice> pty;
};

// Message box styles of errors and of finished work.
inline constexpr long ErrorStyle = wxICON_ERROR;
inline constexpr long DoneStyle = wxOK | wxCENTRE | wxICON_INFORMATION;
// The first line of a measure file: the model device's measure header.
inline constexpr char MeasureHeader[] = "Date Time;Temperature;Humidity;Pressure";

class DeviceWindowTest : public MainWindowTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Replaces the device's script before connecting: a plausible device with
    // no measures and no logs whose stream, once started, sends nothing by
    // itself (tests Push the lines they want), so replies stay clean.
    fake::ModelScript& UseModel(std::unique_ptr<fake::ModelScript> model);

    // Starts the fake device playing `script` on `link` (ending one started
    // before) and opens a window whose settings name it, without connecting:
    // over TCP, Telnet with 127.0.0.1 and the device's port; over the serial
    // line, UART with the device's pseudo-terminal as the saved port COM7.
    // `more_settings` are further lines of the settings file.
    void OpenWindowOn(fake::Script& script, const std::string& more_settings = "");
    // Opens the link with its button, expects it open and forgets what the
    // device received so far.
    void OpenLink();
    // The window on the model device with `data_dir` as its data directory
    // (none when empty), its link open.
    void OpenConnected(const std::string& data_dir);
    void OpenConnected() { OpenConnected(data_dir); }
    // Presses Connect/Disconnect.
    void ClickConnect();

    // The button that opens and closes `link` (Connect over TCP, Open over
    // the serial line), and its labels while the link is closed and open.
    wxButton* LinkButton();
    wxString ClosedLabel() const;
    wxString OpenLabel() const;

    // The device's streaming flag that the status shows for `link` (the
    // remote one over TCP, the UART one over the serial line); the window
    // reads the label of the link in use before a listing.
    static fake::ModelScript::Link ShownOn(Link link);

    void SelectDataMode(int mode);
    // The texts of the two date fields.
    void SetDates(const wxString& start, const wxString& end = wxString());
    void ClickStart();

    // The window's stream timer, caught at its first tick (which the test
    // lets happen by processing events until it comes).
    wxTimer& StreamTimer();
    // One tick of the stream timer, handled at once.
    void Tick() { StreamTimer().Notify(); }
    // Ticks until the file at `path` holds `lines` CR LF lines (at most 5 s),
    // failing the test when a tick adds more than one line.
    void TickUntilLines(const std::string& path, size_t lines);

    std::string Received() const { return device->Received(); }
    std::string InDataDir(const std::string& name) const { return data_dir + "/" + name; }

    // Every entry of the data directory, hidden ones included, by name, with
    // its bytes.
    std::map<std::string, std::string> DataDirFiles() const;
    static std::string ReadFile(const std::string& path);
    static void WriteFile(const std::string& path, const std::string& bytes);
    static bool Exists(const std::string& path);
    static size_t CountOf(const std::string& text, const std::string& part);
    // The lines, each ended by CR LF.
    static std::string Lines(const std::vector<std::string>& lines);
    // A measure file's bytes: the header, then the lines, each ended by CR LF.
    static std::string MeasureFile(const std::vector<std::string>& lines);

    // The link that OpenWindowOn and OpenConnected use; a test sets it before.
    Link link = Link::Tcp;
    std::unique_ptr<fake::ModelScript> model;
    std::unique_ptr<LinkedDevice> device;
    // A new empty directory for each test, removed afterwards.
    std::string data_dir;

private:
    wxTimer* stream_timer = nullptr;
};

// The link of a test's parameter: the parameter itself, or the first member
// of a tuple.
inline Link LinkOf(Link link)
{
    return link;
}

template <class... Rest>
Link LinkOf(const std::tuple<Link, Rest...>& param)
{
    return std::get<0>(param);
}

// A fixture `Base` (a DeviceWindowTest) whose tests run over the link that
// their parameter names, for tables over both links.
template <class Base, class Param = Link>
class OnEachLink : public Base, public testing::WithParamInterface<Param> {
protected:
    void SetUp() override
    {
        this->link = LinkOf(this->GetParam());
        Base::SetUp();
    }
};

// While an object lives, no new thread starts in this process: the test
// executable's pthread_create fails with EAGAIN, as when the system has no
// resources left for a thread.
class NoNewThreads {
public:
    NoNewThreads();
    ~NoNewThreads();
    NoNewThreads(const NoNewThreads&) = delete;
    NoNewThreads& operator=(const NoNewThreads&) = delete;
};

// wxWidgets' "%d/%m/%Y" text of the day `days` from today.
wxString DayFromToday(int days);

}  // namespace gui
