#include "Listing_Workers.h"

#include "Reply_Patterns.h"

#include <regex>

namespace zav {

namespace {

constexpr unsigned kSent = 0;
constexpr unsigned kNotSent = static_cast<unsigned>(-1);

// Appends the dated part of `line` to `lines`; false when `line` holds no date.
bool KeepDated(const std::string& line, std::vector<std::string>& lines)
{
    std::smatch dated;
    if (!std::regex_search(line, dated, date_line_regex))
        return false;
    lines.push_back(dated.str());
    return true;
}

}  // namespace

unsigned DateMeasuresProc(void* args)
{
    auto& block = *static_cast<Date_Measures_Args*>(args);
    if (!block.console->SendCommand("GET_DATE_MEASURES " + block.date + "\r\n")) {
        *block.has_lines = false;
        return kNotSent;
    }
    // The prompt has no line end: ">" ends a read so that the prompt line comes
    // as a line of its own. A dated line is kept even when it holds "MIRQ".
    std::string line;
    while (block.console->ReadUntil(line, kMaxReplyLine, 10000, '>')) {
        if (KeepDated(line, *block.lines))
            continue;
        if (std::regex_search(line, prompt_regex))
            break;
    }
    *block.has_lines = !block.lines->empty();
    return kSent;
}

unsigned LogProc(void* args)
{
    auto& block = *static_cast<Log_Args*>(args);
    const char* command = *block.system_log ? "SHOW_LOG_SYS\r\n" : "SHOW_LOG_GEN\r\n";
    if (!block.console->SendCommand(command)) {
        *block.has_lines = false;
        return kNotSent;
    }
    // No prompt test: the listing ends when the device has been silent for
    // 1 s; the closing prompt is the partial text of that last read.
    std::string line;
    while (block.console->ReadUntil(line, kMaxReplyLine, 1000, '\0'))
        KeepDated(line, *block.lines);
    *block.has_lines = !block.lines->empty();
    return kSent;
}

}  // namespace zav
