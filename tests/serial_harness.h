// The serial line's link harness: the fake device on the master side of a
// pseudo-terminal, the tool's zav::Serial_Port opened on its slave path at
// 57600 baud.
//
// Part of link_harness.h, which includes it after LinkHarness: include that
// header, not this one.
#pragma once

#include "Serial_Port.h"
#include "fake_device.h"

#include <string>

namespace harness {

class SerialHarness : public LinkHarness {
public:
    explicit SerialHarness(fake::Script* script) : LinkHarness(script), device_(Script()) {}

    bool Connect() override
    {
        port_.port_name = device_.SlavePath();
        return port_.Open() && port_.IsOpen();
    }
    zav::MIRQ5_Console& Console() override { return port_; }
    void CloseLink() override { port_.Close(); }
    std::string Received() const override { return device_.Received(); }
    void ClearReceived() override { device_.ClearReceived(); }
    void Push(const std::string& bytes) override { device_.Push(bytes); }
    void HangUp() override { device_.HangUp(); }

private:
    fake::PtyDevice device_;
    zav::Serial_Port port_{"", 57600};  // after the device: closed before it stops
};

}  // namespace harness
