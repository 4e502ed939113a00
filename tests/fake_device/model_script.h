// A script that behaves like a plausible MIRQ5: a prompt after every reply,
// an admin mode behind a password, status and version lines, a measure header,
// dated measures per day, both logs, and a live stream of dated lines while
// streaming is on.
//
// As on the device, the stream goes on while commands are answered: a stream
// line can land right behind a reply's prompt (spoiling a status read's final
// silence) or inside a log listing (which ends only after 1 s of silence).
// Tests that need clean replies while streaming set stream_period_ms long.
#pragma once

#include "fake_device.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fake {

class ModelScript : public Script {
public:
    enum class Link { Uart, Remote };  // which streaming flag the link shows

    explicit ModelScript(Link link = Link::Remote);

    // --- what the device holds: set these before the device runs, or
    //     through Edit while it runs ---
    std::string password = "mirq5admin";
    std::string prompt = "MIRQ5>";
    std::string admin_prompt = "MIRQ5 ADMIN>";
    std::string version = "MIRQ5 firmware 2.4.1";
    std::string status = "Measure running";
    std::string sd_space = "1843 MB";
    std::string header = "Date Time;Temperature;Humidity;Pressure";
    // Measures by day, keyed "DD/MM/YYYY": the dated lines as the device sends
    // them (without line end).
    std::map<std::string, std::vector<std::string>> measures;
    std::vector<std::string> general_log;
    std::vector<std::string> system_log;
    int stream_period_ms = 1000;
    // The reply to the command line `cut_command` (empty: none) ends the link
    // after its first `cut_after` lines: a pause of 300 ms, so that the tool
    // reads those lines before a pseudo-terminal's hang-up discards them,
    // then a Hangup step. With `cut_after` 0 the link ends at once, when the
    // command comes. The first `cut_skips` times the command comes, its reply
    // is whole.
    std::string cut_command;
    size_t cut_after = 0;
    int cut_skips = 0;

    // Fills measures and logs with a few days before and including today
    // (one day in between left empty).
    void FillSampleData();

    // Runs `change` on the device's data while no reply is being made, so a
    // running device can be changed safely (for example its status). `change`
    // must not call the state members below, which take the same lock.
    void Edit(const std::function<void(ModelScript&)>& change);

    // --- state of the device ---
    bool Admin() const;
    bool Streaming() const;
    void SetStreaming(bool on);
    void SetAdmin(bool on);

    Reply Answer(const std::string& line) override;
    Reply Idle() override;
    int IdlePeriodMs() override;

private:
    // The whole reply to `line`; called with the lock held.
    Reply Respond(const std::string& line);
    Step Prompt() const;
    std::string NowDated() const;

    Link link_;
    mutable std::mutex mutex_;
    bool admin_ = false;
    bool streaming_ = false;
    bool awaiting_password_ = false;
    int stream_count_ = 0;
};

}  // namespace fake
