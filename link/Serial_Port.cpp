#include "Serial_Port.h"

#include "platform/serial.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <algorithm>
#include <limits>
#include <utility>
#include <unistd.h>

namespace zav {

namespace {

// Reads and writes go to the driver in pieces of at most this many bytes.
constexpr size_t kPieceBytes = 65536;

// The longest deadline a timed read sets (about 24 days); a longer time-out
// is cut to it rather than overflowing the timer's clock.
constexpr size_t kLongestTimeoutMs = std::numeric_limits<std::int32_t>::max();

}  // namespace

Serial_Port::Serial_Port(const std::string& port_name, std::int32_t baud_rate)
    : port_name(port_name), baud_rate(baud_rate), io(), serial(io), timer(io)
{
}

Serial_Port::~Serial_Port()
{
    try {
        Close();
    } catch (...) {
        // The port counts as closed all the same; a destructor reports nothing.
    }
}

void Serial_Port::Close()
{
    ForgetLinkEnded();
    if (!IsOpen())
        return;
    // The lock file goes when this scope ends: after the close, also one
    // that throws.
    plat::PortLock closing_lock = std::move(lock_file);
    plat::ReleaseSerialDevice(serial.native_handle());
    // The throwing form: location "close"; Boost forgets the descriptor
    // whatever the result, so the port counts as closed either way.
    serial.close();
}

void Serial_Port::CloseQuietly() noexcept
{
    if (!IsOpen())
        return;
    plat::ReleaseSerialDevice(serial.native_handle());
    boost::system::error_code ignored;
    serial.close(ignored);
    lock_file.Remove();
}

size_t Serial_Port::BytesAvailable()
{
    plat::COMSTAT status{};
    if (plat::ClearCommError(serial.native_handle(), nullptr, &status) == 0) {
        // An open port refuses the question only when its device is gone (a
        // hung-up terminal: EIO).
        NoteLinkEnded();
        return 0;
    }
    return status.cbInQue;
}

bool Serial_Port::IsOpen()
{
    return serial.native_handle() != plat::INVALID_HANDLE_VALUE;
}

bool Serial_Port::Open()
{
    // 1. The port, held exclusively, with the fixed line settings.
    if (IsOpen())
        return false;  // the open port stays as it is
    std::string path = plat::SerialDevicePath(port_name);
    if (path.empty())
        return false;
    // Opened and locked here rather than by serial_port::open, which would
    // put a port that another program holds into raw mode before anything
    // could refuse it.
    int open_error = 0;
    plat::HANDLE handle = plat::OpenSerialDevice(path, open_error, lock_file);
    if (handle == plat::INVALID_HANDLE_VALUE)
        return false;
    boost::system::error_code error;
    serial.assign(handle, error);
    if (error) {
        plat::ReleaseSerialDevice(handle);
        ::close(handle);
        lock_file.Remove();
        return false;
    }

    using base = boost::asio::serial_port_base;
    if (plat::SetRawLineSettings(handle) != 0
        || serial.set_option(base::character_size(8), error)
        || serial.set_option(base::parity(base::parity::none), error)
        || serial.set_option(base::stop_bits(base::stop_bits::one), error)
        || serial.set_option(base::flow_control(base::flow_control::none), error)) {
        CloseQuietly();
        return false;
    }
    // A pseudo-terminal has no modem lines and refuses (ENOTTY): not an error.
    plat::ClearModemLines(handle);

    // 2. The line speed; a rate the driver refuses closes the port again.
    // (A negative rate becomes a huge unsigned one, which is refused.)
    if (serial.set_option(base::baud_rate(static_cast<unsigned int>(baud_rate)), error)) {
        CloseQuietly();
        return false;
    }
    ForgetLinkEnded();
    return true;
}

bool Serial_Port::Read(std::string& out, size_t count, size_t timeout_ms)
{
    std::vector<char> buffer(count, '\0');
    if (!ReadExact(buffer.data(), count, timeout_ms))
        return false;
    out.assign(buffer.data(), count);
    return true;
}

bool Serial_Port::ReadBytes(std::vector<char>& out, size_t count, size_t timeout_ms)
{
    std::vector<char> buffer(count, '\0');
    if (!ReadExact(buffer.data(), count, timeout_ms))
        return false;
    out.swap(buffer);
    return true;
}

bool Serial_Port::ReadUntil(std::string& out, size_t max_bytes, size_t timeout_ms,
                            char terminator)
{
    char byte_buffer = '\0';  // one byte, reused by every step
    return ReadLine(out, max_bytes, terminator, [&](char& byte) {
        if (!ReadExact(&byte_buffer, 1, timeout_ms))
            return false;
        byte = byte_buffer;
        return true;
    });
}

bool Serial_Port::Write(const std::string& data)
{
    std::vector<char> bytes(data.begin(), data.end());
    return WriteAll(bytes);
}

bool Serial_Port::WriteAll(const std::vector<char>& bytes)
{
    if (bytes.empty())
        return true;
    for (size_t done = 0; done < bytes.size();) {
        size_t piece = std::min(kPieceBytes, bytes.size() - done);
        boost::system::error_code error;
        size_t written = boost::asio::write(serial, boost::asio::buffer(bytes.data() + done, piece),
                                            error);
        if (error || written != piece) {
            NoteReadOrWriteError(error);
            return false;  // what went before stays written
        }
        done += piece;
    }
    return true;
}

bool Serial_Port::ReadExact(char* buffer, size_t count, size_t timeout_ms)
{
    if (count == 0)
        return true;  // nothing asked: no I/O, like an empty Write

    if (timeout_ms == 0) {
        // No limit: a synchronous read (in pieces of at most 65536 bytes).
        boost::system::error_code error;
        size_t got = boost::asio::read(serial, boost::asio::buffer(buffer, count), error);
        NoteReadOrWriteError(error);
        return !error && got == count;
    }

    read_failed = true;
    // async_read with its default completion condition asks the driver for
    // at most 65536 bytes at a time; it completes with all `count` bytes or
    // with the first error (a cancellation or a closed port included).
    boost::asio::async_read(serial, boost::asio::buffer(buffer, count),
                            [this](const boost::system::error_code& error, size_t n) {
                                OnReadComplete(error, n);
                            });
    timer.expires_from_now(boost::posix_time::milliseconds(
        static_cast<std::int64_t>(std::min(timeout_ms, kLongestTimeoutMs))));
    timer.async_wait([this](const boost::system::error_code& error) { OnReadTimeout(error); });
    try {
        io.run();  // returns when both handlers have run
    } catch (...) {
        AbandonTimedRead();
        throw;
    }
    io.restart();
    return !read_failed;
}

void Serial_Port::OnReadComplete(const boost::system::error_code& error, size_t bytes_transferred)
{
    read_failed = error || bytes_transferred == 0;
    NoteReadOrWriteError(error);
    timer.cancel();  // its handler then sees a cancellation
}

void Serial_Port::NoteReadOrWriteError(const boost::system::error_code& error)
{
    // operation_aborted is the transport's own cancellation (the deadline
    // passed, or an abandoned read): the port is as it was. Any other error,
    // end of file included (a hung-up terminal reads as end of file), means
    // the device is gone.
    if (error && error != boost::asio::error::operation_aborted)
        NoteLinkEnded();
}

void Serial_Port::OnReadTimeout(const boost::system::error_code& error)
{
    if (error)
        return;  // cancelled: the read ended first, or the deadline moved
    // The deadline has passed: the read completes with a cancellation. On a
    // closed port this throws (location "cancel").
    serial.cancel();
}

void Serial_Port::AbandonTimedRead() noexcept
{
    // Nothing of the abandoned read may stay behind: its buffer belongs to
    // the caller, and the next read starts from a clean context.
    auto drain = [this] {
        for (int attempt = 0; attempt < 8; ++attempt) {
            try {
                io.restart();
                io.poll();  // the cancelled handlers; never waits
                return;
            } catch (...) {
                // A handler threw again: go on with the others.
            }
        }
    };
    boost::system::error_code ignored;
    serial.cancel(ignored);
    timer.cancel(ignored);
    drain();
    if (!io.stopped()) {
        // Something is still pending that cancelling did not end: closing
        // the port ends every operation on it.
        CloseQuietly();
        timer.cancel(ignored);
        drain();
    }
    io.restart();
}

}  // namespace zav
