// A script that behaves like a plausible MIRQ5: a prompt after every reply,
// an admin mode behind a password, status and version lines, a measure header,
// dated measures per day, both logs, and a live stream of dated lines while
// streaming is on.
#pragma once

#include "fake_device.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fake {

class ModelScript : public Script {
public:
    enum class Link { Uart, Remote };  // which streaming flag the link shows

    explicit ModelScript(Link link = Link::Remote);

    // --- what the device holds; set before or while it runs ---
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

    // Fills measures and logs with a few days before and including today
    // (one day in between left empty).
    void FillSampleData();

    // --- state of the device ---
    bool Admin() const;
    bool Streaming() const;
    void SetStreaming(bool on);
    void SetAdmin(bool on);

    Reply Answer(const std::string& line) override;
    Reply Idle() override;
    int IdlePeriodMs() override;

private:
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
