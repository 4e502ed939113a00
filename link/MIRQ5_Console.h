// The MIRQ5's command console, seen as an abstract byte link.
//
// A transport (serial line or TCP) implements the seven virtual operations;
// the non-virtual members speak the console protocol on top of them. Texts are
// raw 8-bit bytes; time-outs are milliseconds.
//
// Besides the bytes, the console keeps one fact for its owner: whether the
// link has ended (LinkEnded). A read that fails looks the same to the
// protocol whether the device fell silent or the link is gone; the owner asks
// LinkEnded afterwards to tell the two apart.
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

    // --- the end of the link ---
    // True once the transport has seen its open link end: the peer closed it
    // or it failed (a TCP connection closed or reset by the device, a serial
    // port whose device is gone), as met by Read, ReadUntil, Write or
    // BytesAvailable, directly or through any command or listing worker. A
    // time-out never sets it, nor does any call on a link that is not open.
    // It stays true (every later read then fails at once) until the next
    // successful Open or any Close. A listing worker's caller reads it after
    // joining the worker: true means the listing was cut, false that it ended
    // by its prompt or its silence.
    bool LinkEnded() const { return link_ended; }

protected:
    // For the transports: the open link has ended. Ignored while the link is
    // not open, so that a call on a closed transport (which fails as well)
    // records nothing.
    void NoteLinkEnded()
    {
        if (IsOpen())
            link_ended = true;
    }
    // For the transports: a new link (successful Open), or none (Close).
    void ForgetLinkEnded() { link_ended = false; }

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

private:
    bool link_ended = false;  // see LinkEnded
};

}  // namespace zav
