#include "MIRQ5_Console.h"

namespace zav {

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

}  // namespace zav
