// The device console over a serial line, through Boost.Asio's serial port.
//
// Every timed read runs the transport's own I/O context on the calling thread
// until the read and its deadline have both completed, so no code of the
// system runs on another thread. The count of waiting bytes comes from the
// platform layer (ClearCommError's cbInQue). Port names and the device paths
// they stand for on Linux: platform/serial.h.
//
// The link ends (LinkEnded) when the port's device goes away, as a pulled
// USB adapter or a pseudo-terminal whose other side closed: a read that
// fails with anything but the transport's own cancellation (end of file
// included), a failed write, or a refused count of waiting bytes.
#pragma once

#include "MIRQ5_Console.h"
#include "platform/serial.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zav {

class Serial_Port : public MIRQ5_Console {
public:
    // Copies both; opens nothing.
    Serial_Port(const std::string& port_name, std::int32_t baud_rate);
    // Closes the port if it is open; lets no error escape.
    ~Serial_Port() override;

    Serial_Port(const Serial_Port&) = delete;
    Serial_Port& operator=(const Serial_Port&) = delete;

    // Closes the port if it is open; the port counts as closed afterwards
    // even when the system refuses, which throws boost::system::system_error
    // (location "close"). Nothing happens on a closed port.
    void Close() override;
    // Bytes received and not yet read; 0 on failure or when closed.
    size_t BytesAvailable() override;
    // The native handle is not INVALID_HANDLE_VALUE.
    bool IsOpen() override;
    // Opens `port_name` exclusively with the fixed line settings (8 data bits,
    // no parity, one stop bit, no flow control, DTR and RTS off, raw bytes,
    // NUL bytes delivered), then applies `baud_rate`. A port that another
    // program holds is refused without being touched (platform/serial.h).
    // False, leaving the transport closed, when any of these fails; false,
    // leaving the open port as it is, on a transport already open.
    bool Open() override;
    // Exactly `count` bytes, all within one deadline of `timeout_ms` (0: no
    // limit); NUL bytes kept. On failure `out` is unchanged and the bytes
    // that did arrive are lost. A count of 0 succeeds without I/O.
    bool Read(std::string& out, size_t count, size_t timeout_ms) override;
    // The line rule of MIRQ5_Console::ReadLine, `timeout_ms` being the
    // silence allowed before each byte.
    bool ReadUntil(std::string& out, size_t max_bytes, size_t timeout_ms,
                   char terminator) override;
    // All bytes of `data`, without a time limit; true at once for no bytes.
    bool Write(const std::string& data) override;

    // As Read, into a byte vector (its content replaced on success).
    bool ReadBytes(std::vector<char>& out, size_t count, size_t timeout_ms);

    // Written by the owner while the port is closed; used by Open.
    std::string port_name;
    // Line speed in bits per second, applied by Open.
    std::int32_t baud_rate;

private:
    bool WriteAll(const std::vector<char>& bytes);
    bool ReadExact(char* buffer, size_t count, size_t timeout_ms);
    void OnReadComplete(const boost::system::error_code& error, size_t bytes_transferred);
    void OnReadTimeout(const boost::system::error_code& error);
    // Records the link's end after a read or write that failed with `error`,
    // unless `error` is none or the transport's own cancellation.
    void NoteReadOrWriteError(const boost::system::error_code& error);

    // After an exception has left a timed read: cancels the read and the
    // deadline, runs their handlers and restarts `io`, so that the transport
    // stays usable. Throws nothing.
    void AbandonTimedRead() noexcept;
    // Closes the port with no error reported (failed opens, last resorts).
    void CloseQuietly() noexcept;

    boost::asio::io_context io;
    boost::asio::serial_port serial;
    boost::asio::deadline_timer timer;
    bool read_failed = true;
    // The port's lock file while the port is open (none where no lock
    // directory is writable); removed after the port is closed.
    plat::PortLock lock_file;

    friend class Serial_Port_Test_Access;  // tests reach `io` to inject faults
};

}  // namespace zav
