// One table of device-command cases, several transports: a link harness pairs
// a scripted fake device with a transport of the tool connected to it, so that
// the same tests run over every transport.
//
// A harness owns the fake device and the transport. The device plays the
// harness's own TableScript unless the harness was made with another script
// (for example a fake::ModelScript), which the caller then keeps alive for
// the harness's lifetime.
//
// Adding a transport (for example the serial line over a pseudo-terminal):
//   1. derive a class from LinkHarness that starts its device in its
//      constructor (fake::PtyDevice on Script()), and implements Connect
//      (opens the transport on the device), Console, CloseLink, Received,
//      ClearReceived, Push and HangUp; put it in a header of its own next to
//      this one;
//   2. include that header below and add one entry to LinkTransports() at the
//      marked place.
// Every suite instantiated over LinkTransports() then runs on it too.
//
// Tests in the shared tables must not rely on what differs between
// transports: a Read of `count` bytes counts its time-out per byte on TCP but
// for the whole read on the serial line; and after a device hang-up a TCP
// device takes a new connection while a pseudo-terminal is gone for good, and
// the bytes the tool had not read yet arrive on TCP but are lost on the
// serial line.
#pragma once

#include "Tcp_Client.h"
#include "fake_device.h"

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace harness {

class LinkHarness {
public:
    explicit LinkHarness(fake::Script* script) : script_(script ? *script : table_) {}
    virtual ~LinkHarness() = default;
    LinkHarness(const LinkHarness&) = delete;
    LinkHarness& operator=(const LinkHarness&) = delete;

    // The harness's own table (what the device plays unless another script
    // was given). Safe to change while the device runs.
    fake::TableScript& Table() { return table_; }

    // Opens the tool's transport on the device; true when the link stands.
    virtual bool Connect() = 0;
    // The transport, as the device commands and the workers see it.
    virtual zav::MIRQ5_Console& Console() = 0;
    // Closes the tool's side of the link (the transport's Close).
    virtual void CloseLink() = 0;
    // Every byte the device has received from the tool.
    virtual std::string Received() const = 0;
    virtual void ClearReceived() = 0;
    // Makes the device send `bytes` unasked.
    virtual void Push(const std::string& bytes) = 0;
    // Makes the device end the link now, between the steps of a reply (a
    // Hangup step does it at a scripted point).
    virtual void HangUp() = 0;

    // Waits (up to `ms`) until the transport has at least `count` received
    // bytes waiting; true when it has.
    bool WaitForBytes(size_t count, int ms = 2000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (Console().BytesAvailable() < count) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

protected:
    fake::Script& Script() { return script_; }

private:
    fake::TableScript table_;
    fake::Script& script_;
};

// The device on a loopback TCP port, the tool's zav::Tcp_Client on it.
class TcpHarness : public LinkHarness {
public:
    explicit TcpHarness(fake::Script* script) : LinkHarness(script), device_(Script()) {}

    bool Connect() override
    {
        client_.host = "127.0.0.1";
        client_.port = device_.Port();
        return client_.Open() && client_.IsOpen();
    }
    zav::MIRQ5_Console& Console() override { return client_; }
    void CloseLink() override { client_.Close(); }
    std::string Received() const override { return device_.Received(); }
    void ClearReceived() override { device_.ClearReceived(); }
    void Push(const std::string& bytes) override { device_.Push(bytes); }
    void HangUp() override { device_.HangUp(); }

private:
    fake::TcpDevice device_;
    zav::Tcp_Client client_;  // after the device: closed before it stops
};

}  // namespace harness

// Further transports' harnesses, each in a header of its own.
#include "serial_harness.h"

namespace harness {

struct Transport {
    std::string name;  // a test-name part: letters, digits and '_' only
    // Makes a harness whose device plays `script`, or the harness's own table
    // when `script` is null; not connected yet.
    std::function<std::unique_ptr<LinkHarness>(fake::Script* script)> make;
};

inline std::vector<Transport> LinkTransports()
{
    return {
        {"Tcp", [](fake::Script* script) { return std::make_unique<TcpHarness>(script); }},
        {"Serial", [](fake::Script* script) { return std::make_unique<SerialHarness>(script); }},
        // ---- further transports: one entry each, here ----
    };
}

// GoogleTest prints a parameter by its transport's name.
inline void PrintTo(const Transport& transport, std::ostream* out) { *out << transport.name; }

// For INSTANTIATE_TEST_SUITE_P: names the instances after their transport.
struct TransportName {
    template <typename ParamInfo>
    std::string operator()(const ParamInfo& info) const { return info.param.name; }
};

}  // namespace harness
