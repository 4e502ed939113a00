// The MIRQ5's command console, seen as an abstract byte link.
//
// A transport (serial line or TCP) implements the seven virtual operations;
// the non-virtual members speak the console protocol on top of them. Texts are
// raw 8-bit bytes; time-outs are milliseconds.
#pragma once

#include <cstddef>
#include <string>

namespace zav {

class MIRQ5_Console {
public:
    // --- byte link, implemented by each transport (order matters: it is the
    //     order of the virtual table that the transports share) ---
    virtual void Close() = 0;
    // Received bytes waiting to be read; 0 when none, closed, or on failure.
    virtual size_t BytesAvailable() = 0;
    virtual bool IsOpen() = 0;
    virtual bool Open() = 0;
    // Exactly `count` bytes into `out`; false (out unchanged) on time-out,
    // link error or end of stream.
    virtual bool Read(std::string& out, size_t count, size_t timeout_ms) = 0;
    // One line, by the rule of ReadLine below.
    // On failure `out` keeps the text received so far (prompts carry no line
    // end, so callers look for them in that partial text).
    virtual bool ReadUntil(std::string& out, size_t max_bytes, size_t timeout_ms,
                           char terminator) = 0;
    virtual bool Write(const std::string& data) = 0;
    virtual ~MIRQ5_Console() {}

    // --- console protocol ---
    // Sends one complete command line (line end included) and takes back its
    // echo by length. False when the write fails or the echo does not arrive.
    bool SendCommand(const std::string& command);

    bool CheckAdminPrompt();
    bool ExitAdmin();
    bool EnterAdmin(std::string& password);
    bool StopCalibration();
    bool ShowVersion(std::string& version);
    bool ShowStatus(std::string& status, std::string& sd_space,
                    std::string& streaming_uart, std::string& streaming_remote);
    bool StartStreaming();
    bool StopStreaming();
    std::string GetHeaderMeasure();
    bool ReadStreamLine(std::string& line);
    bool DownloadImage();

protected:
    // The line rule that both transports' ReadUntil share. `next_byte(char&)`
    // waits for one byte (false on silence, link error or end of stream; a NUL
    // byte that the transport drops is passed as '\0').
    //  - "\n" ends the line and is not stored; a "\r" right before it is
    //    removed, any other last byte is kept (a line ended by "\n" alone
    //    stays whole);
    //  - NUL is not stored but counts toward `max_bytes`;
    //  - the terminator (0 = none) is stored and ends the line;
    //  - after `max_bytes` bytes the line ends; the rest stays in the link.
    // On failure `out` keeps what was stored so far.
    template <typename NextByte>
    static bool ReadLine(std::string& out, size_t max_bytes, char terminator,
                         NextByte next_byte)
    {
        out.clear();
        for (size_t received = 0; received < max_bytes; ++received) {
            char byte = 0;
            if (!next_byte(byte))
                return false;
            if (byte == '\n') {
                if (!out.empty() && out.back() == '\r')
                    out.pop_back();
                return true;
            }
            if (byte == '\0')
                continue;
            out.push_back(byte);
            if (terminator != '\0' && byte == terminator)
                return true;
        }
        return true;
    }
};

}  // namespace zav
