// A scriptable stand-in for the MIRQ5 console, for tests and for trying the
// tool without a device.
//
// The byte channel (a loopback TCP connection or the master side of a
// pseudo-terminal) is kept apart from the script: the same Script answers on
// either. The device echoes every byte it receives, gathers command lines
// (ended by "\r", "\r\n" or "\n"), and plays the Script's Reply for each one.
// A line is answered as soon as its line end arrives; its echo and the reply
// reach the channel in one write (a Pause step splits it), so the tool never
// finds the echo without the reply behind it, as on a real device's line.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fake {

// A TCP listener on the loopback address with room for `backlog` pending
// connections: on `port`, or on a free port when it is 0; `address` gets the
// address it listens on. -1 when none can be made.
int ListenOnLoopback(std::uint16_t port, int backlog, sockaddr_in& address);

// A loopback port on which nothing listens: a connection is refused at once.
std::uint16_t ClosedLoopbackPort();

// One step of a reply.
struct Step {
    enum class Kind { Send, Pause, Hangup };
    Kind kind = Kind::Send;
    std::string bytes;  // Send: the bytes, sent as they stand (NUL included)
    int ms = 0;         // Pause: how long to stay silent
};
using Reply = std::vector<Step>;

Step Send(std::string bytes);
Step Line(const std::string& text);  // text + "\r\n"
Step Pause(int ms);
// The device ends the link. TCP: it closes the connection (the bytes sent
// before still arrive; the device takes the next connection). Pseudo-terminal:
// the adapter is pulled: the device closes the master side, so the tool's
// port is hung up (its reads end, its writes and its count of waiting bytes
// fail) and the pseudo-terminal is gone for good. Bytes that the tool had not
// read yet are lost with it, as on a real line: a test that needs them read
// pauses before the hang-up.
Step Hangup();

// Builds a Reply from steps: Steps{Line("a"), Send("MIRQ5>")}.
Reply Steps(std::initializer_list<Step> steps);

class Script {
public:
    virtual ~Script() = default;
    // A real device echoes every byte; a test may turn it off.
    virtual bool Echo() { return true; }
    // The reply to one command line, its line end removed.
    virtual Reply Answer(const std::string& line) = 0;
    // Bytes sent unasked (a live measure stream), asked for once per period.
    virtual Reply Idle() { return {}; }
    virtual int IdlePeriodMs() { return 1000; }
};

// A fixed table: command line -> reply. Lines not in the table get the
// fallback (nothing by default). Safe to change while the device runs.
class TableScript : public Script {
public:
    TableScript& On(const std::string& line, Reply reply);
    TableScript& Otherwise(Reply reply);
    TableScript& NoEcho();
    // Bytes sent unasked every `period_ms` (empty: none).
    TableScript& Stream(Reply reply, int period_ms);

    bool Echo() override;
    Reply Answer(const std::string& line) override;
    Reply Idle() override;
    int IdlePeriodMs() override;

private:
    std::mutex mutex_;
    std::map<std::string, Reply> table_;
    Reply fallback_;
    Reply stream_;
    int period_ms_ = 1000;
    bool echo_ = true;
};

// Runs a Script on one byte channel and records everything it received.
class Device {
public:
    explicit Device(Script& script);
    // Serves `fd` until the peer closes it, a Hangup step, or `stop`.
    // Returns true when the channel should be closed (TCP) rather than kept.
    bool Serve(int fd, const std::atomic<bool>& stop, bool channel_can_close);
    std::string Received() const;
    void ClearReceived();
    // Sends bytes unasked (for example a line of a stream) on the channel in
    // use; dropped when there is none.
    void Push(const std::string& bytes);
    // Ends the channel served now as a Hangup step would, at the next turn of
    // the device's loop (between the steps of a reply); with none served,
    // the next one is ended as soon as it is taken. For a test that cuts the
    // link at a moment of its own choosing, from any thread.
    void HangUp();

private:
    // Plays one reply behind the bytes in `out`: its sends are added to
    // `out`; a Pause writes `out` first. False when it hangs up (what `out`
    // holds is written first) or the channel broke.
    bool Play(int fd, const Reply& reply, std::string& out, const std::atomic<bool>& stop);
    // Writes `out` and empties it; false when the channel broke or `stop`.
    bool Flush(int fd, std::string& out, const std::atomic<bool>& stop);
    bool WriteAll(int fd, const std::string& bytes, const std::atomic<bool>& stop);
    // True once, after HangUp.
    bool HangUpAsked();

    Script& script_;
    std::atomic<bool> hang_up_{false};
    mutable std::mutex mutex_;
    std::string received_;
    std::string pushed_;
};

// The device on a loopback TCP port (ephemeral unless given). Accepts one
// connection at a time, any number in turn.
class TcpDevice {
public:
    explicit TcpDevice(Script& script, std::uint16_t port = 0);
    ~TcpDevice();
    TcpDevice(const TcpDevice&) = delete;
    TcpDevice& operator=(const TcpDevice&) = delete;

    std::uint16_t Port() const { return port_; }
    std::string Received() const { return device_.Received(); }
    void ClearReceived() { device_.ClearReceived(); }
    void Push(const std::string& bytes) { device_.Push(bytes); }
    // Closes the connection in use (see Device::HangUp).
    void HangUp() { device_.HangUp(); }
    int Connections() const { return connections_.load(); }

private:
    void Run();

    Device device_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// The device on the master side of a pseudo-terminal; the tool opens the
// slave path as its serial port. The pair stays as long as this object. The
// device keeps no descriptor of the slave: one would be another program
// holding the port. While nobody has the slave open, reads on the master
// fail (EIO) and the device waits; what it writes meanwhile waits for the
// next opener. After a hang-up (a Hangup step or HangUp) the pair is gone:
// the device serves nothing more, and the slave path names no device.
class PtyDevice {
public:
    explicit PtyDevice(Script& script);
    ~PtyDevice();
    PtyDevice(const PtyDevice&) = delete;
    PtyDevice& operator=(const PtyDevice&) = delete;

    const std::string& SlavePath() const { return slave_path_; }
    std::string Received() const { return device_.Received(); }
    void ClearReceived() { device_.ClearReceived(); }
    void Push(const std::string& bytes) { device_.Push(bytes); }
    // Pulls the adapter (see Device::HangUp).
    void HangUp() { device_.HangUp(); }

private:
    void Run();

    Device device_;
    int master_ = -1;  // -1 once the device has hung up
    std::string slave_path_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace fake
