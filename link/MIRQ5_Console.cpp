#include "MIRQ5_Console.h"

#include "Reply_Patterns.h"

#include <algorithm>

namespace zav {

// Built in this order at static initialisation, destroyed in reverse at exit.
const std::regex date_line_regex("[[:digit:]]{4}-[[:digit:]]{2}-[[:digit:]]{2}.+",
                                 std::regex_constants::ECMAScript);
const std::regex prompt_regex("MIRQ.*", std::regex_constants::ECMAScript);

namespace {

bool Holds(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

// The value of a status line: the line without its first `label_position` +
// `erase_count` characters (nothing when it is shorter) and without TABs.
// Blanks are kept.
std::string StatusValue(const std::string& line, size_t label_position, size_t erase_count)
{
    std::string value = line;
    value.erase(0, label_position + erase_count);
    value.erase(std::remove(value.begin(), value.end(), '\t'), value.end());
    return value;
}

// Reads and drops reply lines until 100 ms pass without a byte (or the link
// fails).
void Drain(MIRQ5_Console& console)
{
    std::string line;
    while (console.ReadUntil(line, kMaxReplyLine, 100, '\0')) {
    }
}

}  // namespace

bool MIRQ5_Console::SendCommand(const std::string& command)
{
    // Drop what is waiting (up to its first line end), so the echo read below
    // starts at this command's echo; the flush's own result does not matter.
    size_t waiting = BytesAvailable();
    if (waiting != 0) {
        std::string scratch;
        ReadUntil(scratch, waiting, 500, '\0');
    }
    if (!Write(command))
        return false;
    // The device echoes every command; take it back by length, unexamined.
    std::string echo;
    return Read(echo, command.size(), 1000);
}

bool MIRQ5_Console::CheckAdminPrompt()
{
    if (!SendCommand("\r"))
        return false;
    // The prompt has no line end: it is found in the text that the silence
    // after it leaves, in the first read or, after an empty line, the second.
    std::string line;
    ReadUntil(line, kMaxReplyLine, 100, '\0');
    if (Holds(line, "ADMIN>"))
        return true;
    ReadUntil(line, kMaxReplyLine, 100, '\0');
    return Holds(line, "ADMIN>");
}

bool MIRQ5_Console::ExitAdmin()
{
    if (!SendCommand("EXIT\r"))
        return false;
    return CheckAdminPrompt();
}

bool MIRQ5_Console::EnterAdmin(std::string& password)
{
    if (!SendCommand("ADMIN\r"))
        return false;
    std::string request;  // the device's request for the password
    ReadUntil(request, kMaxReplyLine, 1000, '\0');
    password += "\r";
    if (!SendCommand(password))
        return false;
    // The device alone judges the password: admin mode shows in its prompt.
    return CheckAdminPrompt();
}

bool MIRQ5_Console::StopCalibration()
{
    if (!SendCommand("STOP_CALIBRATION\r\n"))
        return false;
    std::string line;
    ReadUntil(line, kMaxReplyLine, 250, '\0');
    ReadUntil(line, kMaxReplyLine, 250, '\0');
    return true;
}

bool MIRQ5_Console::ShowVersion(std::string& version)
{
    if (!SendCommand("SHOW_VER\r\n"))
        return false;
    std::string line;
    if (!ReadUntil(line, kMaxReplyLine, 500, '\0'))
        return false;
    version = line;
    return true;
}

bool MIRQ5_Console::ShowStatus(std::string& status, std::string& sd_space,
                               std::string& streaming_uart, std::string& streaming_remote)
{
    if (!SendCommand("SHOW_STATUS\r\n"))
        return false;
    struct Field {
        const char* label;
        size_t erase_count;  // the label's length; one more for the status
        std::string& value;
    };
    Field fields[] = {
        {"MIRQ status:", 13, status},
        {"SD space available:", 19, sd_space},
        {"Streaming uart:", 15, streaming_uart},
        {"Streaming remote:", 17, streaming_remote},
    };
    std::string line;
    while (ReadUntil(line, kMaxReplyLine, 500, '\0')) {
        for (Field& field : fields) {
            size_t position = line.find(field.label);
            if (position != std::string::npos) {
                field.value = StatusValue(line, position, field.erase_count);
                break;
            }
        }
    }
    // The reply ends with the prompt, which no line end follows: it is the
    // text that the final silence leaves.
    return Holds(line, ">");
}

bool MIRQ5_Console::StartStreaming()
{
    if (!SendCommand("START_STREAMING\r\n"))
        return false;
    Drain(*this);
    return true;
}

bool MIRQ5_Console::StopStreaming()
{
    if (!SendCommand("STOP_STREAMING\r\n"))
        return false;
    Drain(*this);
    return true;
}

std::string MIRQ5_Console::GetHeaderMeasure()
{
    if (!SendCommand("GET_HEADER_MEASURE\r\n"))
        return std::string();
    std::string header;
    ReadUntil(header, kMaxReplyLine, 100, '\0');  // a partial header counts as well
    return header;
}

bool MIRQ5_Console::ReadStreamLine(std::string& line)
{
    if (BytesAvailable() == 0)
        return false;
    std::string text;
    while (ReadUntil(text, kMaxReplyLine, 500, '\0')) {
        std::smatch dated;
        if (std::regex_search(text, dated, date_line_regex)) {
            line = dated.str();
            return true;
        }
    }
    return false;
}

bool MIRQ5_Console::DownloadImage()
{
    if (!SendCommand("DOWNLOAD_IMG\r"))
        return false;
    Drain(*this);
    return true;
}

}  // namespace zav
