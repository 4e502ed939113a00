// The device console over one plain TCP connection (no Telnet negotiation).
// Entirely blocking; keeps no buffer of its own.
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
    plat::SOCKET socket = 0;  // 0: no socket held
    bool connected = false;
};

}  // namespace zav
