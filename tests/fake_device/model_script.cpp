/*
 * Builds the replies of a MIRQ5-like console from public data and private mode flags, all guarded
 * by one mutex. Answer takes the lock, lets Respond compute the whole reply, and may then cut it
 * short and hang up as cut_command asks. Respond also switches modes: after ADMIN, the next line
 * is always taken as the password. Idle makes one dated stream line per call while streaming_ is
 * set, at the pace IdlePeriodMs reads. FillSampleData fills measures and logs without the lock, so
 * it runs before the device serves.
 */
#include "model_script.h"

#include <cstdio>
#include <ctime>

namespace fake {

namespace {

std::string Format(const std::tm& t, const char* format)
{
    char text[64];
    std::strftime(text, sizeof text, format, &t);
    return text;
}

}  // namespace

ModelScript::ModelScript(Link link) : link_(link) {}

void ModelScript::FillSampleData()
{
    std::time_t now = std::time(nullptr);
    std::tm today{};
    localtime_r(&now, &today);
    // Days 0, 1 and 3 back get measures; day 2 is skipped.
    for (int back = 0; back < 4; ++back) {
        if (back == 2)
            continue;  // a day without measures
        // Step back by calendar days (noon keeps clear of daylight-saving
        // shifts, which make some days 23 or 25 hours long).
        std::tm day{};
        day.tm_year = today.tm_year;
        day.tm_mon = today.tm_mon;
        // mday may drop to 0 or below. mktime normalises it, so 1 March minus 1 becomes the last
        // day of February, and tm_isdst -1 lets it choose daylight saving.
        day.tm_mday = today.tm_mday - back;
        day.tm_hour = 12;
        day.tm_isdst = -1;
        std::mktime(&day);
        std::string dashed = Format(day, "%Y-%m-%d");
        // The key uses the DD/MM/YYYY form that GET_DATE_MEASURES receives, while the lines
        // themselves use YYYY-MM-DD.
        std::vector<std::string>& lines = measures[Format(day, "%d/%m/%Y")];
        for (int hour = 8; hour < 12; ++hour) {
            char line[96];
            // At hour 9 this gives "<date> 09:00:00;22.2;49;1010", because 19.5+2.7 is 22.2 and
            // 9%3 is 0.
            std::snprintf(line, sizeof line, "%s %02d:00:00;%.1f;%d;%d", dashed.c_str(), hour,
                          19.5 + hour * 0.3, 40 + hour, 1010 + hour % 3);
            lines.push_back(line);
        }
        general_log.push_back(dashed + " 07:59:58 INFO measure started");
        system_log.push_back(dashed + " 07:59:50 SYS boot ok, SD mounted");
    }
}

void ModelScript::Edit(const std::function<void(ModelScript&)>& change)
{
    std::lock_guard<std::mutex> lock(mutex_);
    change(*this);
}

bool ModelScript::Admin() const { std::lock_guard<std::mutex> l(mutex_); return admin_; }
bool ModelScript::Streaming() const { std::lock_guard<std::mutex> l(mutex_); return streaming_; }
void ModelScript::SetStreaming(bool on) { std::lock_guard<std::mutex> l(mutex_); streaming_ = on; }
void ModelScript::SetAdmin(bool on) { std::lock_guard<std::mutex> l(mutex_); admin_ = on; }

// Reads admin_ unlocked; it is called only from Respond, under Answer's lock.
Step ModelScript::Prompt() const
{
    return Send(admin_ ? admin_prompt : prompt);
}

std::string ModelScript::NowDated() const
{
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    return Format(t, "%Y-%m-%d %H:%M:%S");
}

Reply ModelScript::Answer(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Reply reply = Respond(line);
    // cut_skips drops on each matching line. With 1, the first reply is whole and the second is
    // cut. cut_after counts steps, the prompt included: for SHOW_VER (version, prompt), a
    // cut_after of 1 keeps the version line, then pauses and hangs up.
    if (!cut_command.empty() && line == cut_command && cut_skips-- <= 0
        && reply.size() > cut_after) {
        reply.resize(cut_after);
        if (cut_after > 0)
            reply.push_back(Pause(300));
        reply.push_back(Hangup());
    }
    return reply;
}

Reply ModelScript::Respond(const std::string& line)
{
    // One try only; even a command name is taken as the password.
    if (awaiting_password_) {
        awaiting_password_ = false;
        if (line == password) {
            admin_ = true;
            return Steps({Line(""), Prompt()});
        }
        return Steps({Line(""), Line("Wrong password"), Prompt()});
    }
    if (line.empty())
        return Steps({Line(""), Prompt()});
    if (line == "ADMIN") {
        awaiting_password_ = true;
        return Steps({Line("Password:")});
    }
    if (line == "EXIT") {
        admin_ = false;
        return Steps({Line(""), Prompt()});
    }
    if (line == "STOP_CALIBRATION")
        return Steps({Line("Calibration stopped"), Prompt()});
    if (line == "SHOW_VER")
        return Steps({Line(version), Prompt()});
    if (line == "SHOW_STATUS") {
        bool uart = streaming_ && link_ == Link::Uart;
        bool remote = streaming_ && link_ == Link::Remote;
        return Steps({Line("MIRQ status: " + status), Line("SD space available: " + sd_space),
                      Line(std::string("Streaming uart: ") + (uart ? "TRUE" : "FALSE")),
                      Line(std::string("Streaming remote: ") + (remote ? "TRUE" : "FALSE")),
                      Prompt()});
    }
    if (line == "START_STREAMING") {
        streaming_ = true;
        return Steps({Line("Streaming started"), Prompt()});
    }
    if (line == "STOP_STREAMING") {
        streaming_ = false;
        return Steps({Line("Streaming stopped"), Prompt()});
    }
    if (line == "GET_HEADER_MEASURE")
        return Steps({Line(header), Prompt()});
    // This is a prefix test; substr(18) skips the 18-character prefix. A day not in measures gets
    // the prompt alone.
    if (line.rfind("GET_DATE_MEASURES ", 0) == 0) {
        Reply reply;
        auto day = measures.find(line.substr(18));
        if (day != measures.end())
            for (const std::string& measure : day->second)
                reply.push_back(Line(measure));
        reply.push_back(Prompt());
        return reply;
    }
    if (line == "SHOW_LOG_GEN" || line == "SHOW_LOG_SYS") {
        Reply reply{Line(line == "SHOW_LOG_GEN" ? "General log:" : "System log:")};
        for (const std::string& entry : line == "SHOW_LOG_GEN" ? general_log : system_log)
            reply.push_back(Line(entry));
        reply.push_back(Prompt());
        return reply;
    }
    if (line == "DOWNLOAD_IMG")
        return Steps({Line("Image sent"), Prompt()});
    return Steps({Line("Unknown command"), Prompt()});
}

Reply ModelScript::Idle()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!streaming_)
        return {};
    // Values cycle with the count: at 13 the line ends ";20.3;48;1012".
    ++stream_count_;
    char values[64];
    std::snprintf(values, sizeof values, ";%.1f;%d;%d", 20.0 + stream_count_ % 10 * 0.1,
                  45 + stream_count_ % 5, 1012);
    return Steps({Line(NowDated() + values)});
}

int ModelScript::IdlePeriodMs()
{
    // Read under the lock so that Edit can change the period while the device runs.
    std::lock_guard<std::mutex> lock(mutex_);
    return stream_period_ms;
}

}  // namespace fake
