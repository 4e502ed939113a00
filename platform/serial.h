// Serial ports on Linux, in the terms of the Win32 serial calls that the
// serial transport is written against (a handle, INVALID_HANDLE_VALUE,
// ClearCommError with a COMSTAT), plus the few POSIX steps that have no
// Boost.Asio counterpart: naming the device, holding it exclusively, the
// terminal settings Boost has no option for, and the modem-control lines.
//
// Holding a port exclusively. A Windows port opens exclusively: no other
// program can open it while this one holds it, and a port that another
// program holds does not open. Linux has no such open, so OpenSerialDevice
// stands in for it:
//  - Before the port is opened at all (an open raises DTR on a real port), it
//    refuses a port that another process holds by a descriptor or as its
//    controlling terminal (other_processes.h), or whose UUCP lock file is held
//    (lock_files.h).
//  - After opening, it refuses a port in exclusive mode (TIOCGEXCL) or locked
//    with flock, also by this process (a second transport on the same port).
//  - While a port is held, its UUCP lock file is held too (PortLock), in the
//    first of /run/lock and /var/lock where one can be made; where neither
//    is writable the port is held without one.
//
//  - A handle is a file descriptor; INVALID_HANDLE_VALUE (-1) means "none".
//  - Port names (SerialDevicePath): a name that begins with "/" is a device
//    path used as it is; "COMn" (n from 1 to 99, written without leading
//    zeros, "COM" in any letter case) maps by the customary default:
//        COM1..COM32  -> /dev/ttyS0..   /dev/ttyS31
//        COM33..COM64 -> /dev/ttyUSB0.. /dev/ttyUSB31
//        COM65..COM96 -> /dev/ttyACM0.. /dev/ttyACM31
//    (COM97..COM99 map to nothing). When the environment variable
//    MIRQ5_COM_DIR names a directory, "COMn" (1 to 99) maps only to the entry
//    "COMn" (upper case) of that directory, typically a symbolic link to the
//    real device, and to nothing else. Any other name maps to nothing.
#pragma once

#include "lock_files.h"
#include "other_processes.h"

#include <cstdint>
#include <string>

namespace plat {

using HANDLE = int;
using BOOL = int;
using DWORD = std::uint32_t;
constexpr HANDLE INVALID_HANDLE_VALUE = -1;
// BOOL results: non-zero for success, 0 for failure (no TRUE/FALSE names
// here: GLib and others define them as macros).

// The status part of ClearCommError. Linux keeps no hold or end-of-file
// flags for a terminal: the flag bits are always 0; the two counts are real.
struct COMSTAT {
    DWORD fCtsHold : 1;
    DWORD fDsrHold : 1;
    DWORD fRlsdHold : 1;
    DWORD fXoffHold : 1;
    DWORD fXoffSent : 1;
    DWORD fEof : 1;
    DWORD fTxim : 1;
    DWORD fReserved : 25;
    DWORD cbInQue;   // bytes received and not yet read (TIOCINQ)
    DWORD cbOutQue;  // bytes written and not yet sent (TIOCOUTQ)
};

// The counts of the terminal's queues into `status` (when not null).
// `errors` (when not null) gets 0: Linux reports no pending line errors for
// a terminal through a query of this kind. 0 when the handle is no open
// terminal (INVALID_HANDLE_VALUE included); `status` is then left alone.
BOOL ClearCommError(HANDLE handle, DWORD* errors, COMSTAT* status);

// The device path for a port name by the rules above; empty when the name
// names no port. Reads MIRQ5_COM_DIR at each call.
std::string SerialDevicePath(const std::string& port_name);

// Opens a device path for reading and writing (non-blocking, not as the
// controlling terminal, closed on exec) with the exclusive hold described at
// the top of this file, before touching anything else on it:
//  - refused before opening: the path is no character device (ENOTTY), or
//    another process holds it (EBUSY);
//  - refused after opening: no terminal (ENOTTY), exclusive mode (EBUSY), or
//    the advisory lock flock(LOCK_EX | LOCK_NB) that every instance of this
//    tool takes (EWOULDBLOCK); the new descriptor is closed again;
//  - then the terminal's exclusive mode (TIOCEXCL), which keeps other
//    programs that are not root from opening it at all (a refusal is
//    ignored), and the port's lock file, into `lock`.
// Returns the handle, or INVALID_HANDLE_VALUE with the reason in `error`
// (an errno value); `lock` then holds none.
HANDLE OpenSerialDevice(const std::string& path, int& error, PortLock& lock);

// The terminal settings of the fixed line setup that Boost.Asio has no
// option for: raw bytes (no echo, no signals, no line editing, no end-of-file
// character, no translation of CR or LF, no output processing, no stripping
// to 7 bits), NUL and break bytes delivered like any other byte (no parity
// marking), bytes with line errors dropped without aborting anything, the
// receiver on, the modem status lines ignored, a read that completes as soon
// as one byte is there, and 9600 baud until the caller applies its rate.
// 0 on success, otherwise an errno value.
int SetRawLineSettings(HANDLE handle);

// Drops DTR and RTS (TIOCMBIC). 0 on success, otherwise an errno value: a
// pseudo-terminal refuses modem-control requests with ENOTTY, which callers
// are expected to ignore.
int ClearModemLines(HANDLE handle);

// Gives the terminal's exclusive mode back (TIOCNXCL) before the descriptor
// is closed, so that the port does not stay exclusive while another
// descriptor keeps it alive. The advisory lock ends with the descriptor's
// close; the caller removes the PortLock after closing. Errors are ignored.
void ReleaseSerialDevice(HANDLE handle);

}  // namespace plat
