// A main window connected over loopback TCP to the model fake device, with a
// data directory of its own, for the tests of the downloads.
#pragma once

#include "gui_harness.h"

#include "fake_device.h"
#include "model_script.h"

#include <memory>
#include <string>

namespace gui {

class DeviceWindowTest : public MainWindowTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Replaces the device's script before connecting: a plausible device with
    // no measures and no logs whose stream, once started, sends nothing by
    // itself (tests Push the lines they want), so replies stay clean.
    fake::ModelScript& UseModel(std::unique_ptr<fake::ModelScript> model);

    // Opens the window with `data_dir` as its data directory (none when
    // empty), starts the device and connects to it with the Connect button,
    // Telnet selected; then forgets what the device received so far.
    void OpenConnected(const std::string& data_dir);
    void OpenConnected() { OpenConnected(data_dir); }
    // Presses Connect/Disconnect.
    void ClickConnect();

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

    static std::string ReadFile(const std::string& path);
    static void WriteFile(const std::string& path, const std::string& bytes);
    static bool Exists(const std::string& path);
    static size_t CountOf(const std::string& text, const std::string& part);

    std::unique_ptr<fake::ModelScript> model;
    std::unique_ptr<fake::TcpDevice> device;
    // A new empty directory for each test, removed afterwards.
    std::string data_dir;

private:
    wxTimer* stream_timer = nullptr;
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
