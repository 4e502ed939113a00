// The device console over one plain TCP connection (no Telnet negotiation).
// Entirely blocking; keeps no buffer of its own. The link ends (LinkEnded)
// when the device closes or resets the connection: recv gives 0 or fails
// with anything but the receive time-out, a send fails, or BytesAvailable,
// finding nothing counted, looks at the head of the stream and meets its end
// or a failure.
#pragma once

#include "MIRQ5_Console.h"
#include "platform/sockets.h"

#include <cstdint>
#include <string>

namespace zav {

class Tcp_Client : public MIRQ5_Console {
public:
    Tcp_Client();
    ~Tcp_Client() override;

    void Close() override;
    size_t BytesAvailable() override;
    bool IsOpen() override;
    bool Open() override;
    bool Read(std::string& out, size_t count, size_t timeout_ms) override;
    bool ReadUntil(std::string& out, size_t max_bytes, size_t timeout_ms,
                   char terminator) override;
    bool Write(const std::string& data) override;

    // Written by the owner before every Open: the console's port (host byte
    // order) and the device's dotted IPv4 address (no name look-up).
    std::uint16_t port = 0;
    std::string host;

private:
    // BytesAvailable with nothing counted on a connected socket: the bytes
    // that can be read at once all the same (up to a small number), or 0,
    // having recorded the link's end when the peer has closed or reset the
    // connection.
    std::uint32_t NoticePeerClose();
    // After a recv or send that returned SOCKET_ERROR: records the link's
    // end unless the call only ran out of time or had nothing to take.
    void NoteFailedTransfer();

    plat::SOCKET socket = 0;  // 0: no socket held
    bool connected = false;
};

}  // namespace zav
