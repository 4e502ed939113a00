#include "fake_device.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace fake {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 10;  // how often the loops look at `stop`

bool Sleep(int ms, const std::atomic<bool>& stop)
{
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (stop)
            return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(kPollMs)));
    }
    return !stop;
}

// Waits up to `ms` for `fd` to be readable; POLLHUP counts as readable so the
// caller sees the end of the stream.
bool Readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, ms);
    return n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace

Step Send(std::string bytes) { Step s; s.kind = Step::Kind::Send; s.bytes = std::move(bytes); return s; }
Step Line(const std::string& text) { return Send(text + "\r\n"); }
Step Pause(int ms) { Step s; s.kind = Step::Kind::Pause; s.ms = ms; return s; }
Step Hangup() { Step s; s.kind = Step::Kind::Hangup; return s; }
Reply Steps(std::initializer_list<Step> steps) { return Reply(steps); }

// ---------------------------------------------------------------- TableScript

TableScript& TableScript::On(const std::string& line, Reply reply)
{
    std::lock_guard<std::mutex> lock(mutex_);
    table_[line] = std::move(reply);
    return *this;
}

TableScript& TableScript::Otherwise(Reply reply)
{
    std::lock_guard<std::mutex> lock(mutex_);
    fallback_ = std::move(reply);
    return *this;
}

TableScript& TableScript::NoEcho()
{
    std::lock_guard<std::mutex> lock(mutex_);
    echo_ = false;
    return *this;
}

TableScript& TableScript::Stream(Reply reply, int period_ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    stream_ = std::move(reply);
    period_ms_ = period_ms;
    return *this;
}

bool TableScript::Echo()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return echo_;
}

Reply TableScript::Answer(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = table_.find(line);
    return it != table_.end() ? it->second : fallback_;
}

Reply TableScript::Idle()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stream_;
}

int TableScript::IdlePeriodMs()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return period_ms_;
}

// --------------------------------------------------------------------- Device

Device::Device(Script& script) : script_(script) {}

std::string Device::Received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

void Device::ClearReceived()
{
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
}

void Device::Push(const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    pushed_ += bytes;
}

void Device::HangUp()
{
    hang_up_ = true;
}

bool Device::HangUpAsked()
{
    return hang_up_.exchange(false);
}

bool Device::WriteAll(int fd, const std::string& bytes, const std::atomic<bool>& stop)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK)
            n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            // Nobody reads the other side for now: wait, unless stopped.
            if (stop)
                return false;
            // A pseudo-terminal that nobody has open reports POLLHUP at once.
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, kPollMs) > 0 && (p.revents & POLLOUT) == 0)
                Sleep(kPollMs, stop);
            continue;
        }
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool Device::Flush(int fd, std::string& out, const std::atomic<bool>& stop)
{
    const bool written = WriteAll(fd, out, stop);
    out.clear();
    return written;
}

bool Device::Play(int fd, const Reply& reply, std::string& out, const std::atomic<bool>& stop)
{
    for (const Step& step : reply) {
        if (HangUpAsked() || step.kind == Step::Kind::Hangup) {
            Flush(fd, out, stop);  // what went before still goes out
            return false;
        }
        if (step.kind == Step::Kind::Send) {
            out += step.bytes;
            continue;
        }
        if (!Flush(fd, out, stop) || !Sleep(step.ms, stop))
            return false;
    }
    return true;
}

bool Device::Serve(int fd, const std::atomic<bool>& stop, bool channel_can_close)
{
    std::string line;
    auto next_idle = Clock::now() + std::chrono::milliseconds(script_.IdlePeriodMs());
    // The last byte taken was a "\r" that ended a line: a "\n" right after it,
    // also at the start of the next read, completes that line end.
    bool after_cr = false;

    while (!stop) {
        if (HangUpAsked())
            return true;
        std::string out;  // bytes for the channel, written together
        {
            std::lock_guard<std::mutex> lock(mutex_);
            out.swap(pushed_);
        }
        if (!Flush(fd, out, stop))
            return true;

        if (Clock::now() >= next_idle) {
            if (!Play(fd, script_.Idle(), out, stop) || !Flush(fd, out, stop))
                return true;
            next_idle = Clock::now() + std::chrono::milliseconds(script_.IdlePeriodMs());
        }

        if (!Readable(fd, kPollMs))
            continue;
        char buffer[512];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            if (channel_can_close)
                return true;
            // A pseudo-terminal that nobody has open on the slave side for
            // now (EIO): wait and read again.
            Sleep(kPollMs, stop);
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.append(buffer, static_cast<size_t>(n));
        }
        // Each byte is echoed; a line end answers the line at once, its reply
        // right behind the echo, as a device's line sends them, without a gap.
        for (ssize_t i = 0; i < n; ++i) {
            const char byte = buffer[i];
            const bool ends_crlf = after_cr && byte == '\n';
            after_cr = false;
            if (script_.Echo())
                out.push_back(byte);
            if (ends_crlf)
                continue;  // the "\r" before it has answered the line
            if (byte != '\r' && byte != '\n') {
                line.push_back(byte);
                continue;
            }
            if (byte == '\r') {
                // The "\n" of a "\r\n" read with it is echoed before the reply.
                if (i + 1 < n && buffer[i + 1] == '\n') {
                    if (script_.Echo())
                        out.push_back('\n');
                    ++i;
                } else {
                    after_cr = true;
                }
            }
            std::string command;
            command.swap(line);
            if (!Play(fd, script_.Answer(command), out, stop))
                return true;
        }
        if (!Flush(fd, out, stop))
            return true;
    }
    return true;
}

// ------------------------------------------------------------------ loopback

int ListenOnLoopback(std::uint16_t port, int backlog, sockaddr_in& address)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return -1;
    int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t size = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0
        || ::listen(listener, backlog) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(listener);
        return -1;
    }
    return listener;
}

std::uint16_t ClosedLoopbackPort()
{
    sockaddr_in address{};
    const int listener = ListenOnLoopback(0, 1, address);
    if (listener < 0)
        throw std::runtime_error("no free loopback port");
    ::close(listener);
    return ntohs(address.sin_port);
}

// ------------------------------------------------------------------ TcpDevice

TcpDevice::TcpDevice(Script& script, std::uint16_t port) : device_(script)
{
    sockaddr_in address{};
    listener_ = ListenOnLoopback(port, 4, address);
    if (listener_ < 0)
        throw std::runtime_error("fake device: cannot listen on the port");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
}

TcpDevice::~TcpDevice()
{
    stop_ = true;
    thread_.join();
    ::close(listener_);
}

void TcpDevice::Run()
{
    while (!stop_) {
        if (!Readable(listener_, kPollMs))
            continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            continue;
        ++connections_;
        device_.Serve(fd, stop_, true);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
}

// ------------------------------------------------------------------ PtyDevice

PtyDevice::PtyDevice(Script& script) : device_(script)
{
    char name[256] = {};
    termios raw{};
    cfmakeraw(&raw);
    cfsetispeed(&raw, B57600);
    cfsetospeed(&raw, B57600);
    int slave = -1;
    if (::openpty(&master_, &slave, name, &raw, nullptr) != 0)
        throw std::runtime_error("fake device: no pseudo-terminal");
    // The settings stay with the pair; the slave is left to the tool.
    ::close(slave);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    slave_path_ = name;
    thread_ = std::thread([this] { Run(); });
}

PtyDevice::~PtyDevice()
{
    stop_ = true;
    thread_.join();
    if (master_ >= 0)
        ::close(master_);
}

void PtyDevice::Run()
{
    device_.Serve(master_, stop_, false);
    if (stop_)
        return;
    // The device hung up (or its channel broke): pull the adapter. Closing
    // the master hangs the slave up and ends the pseudo-terminal.
    ::close(master_);
    master_ = -1;
}

}  // namespace fake
