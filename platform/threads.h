// Threads with the calling conventions of the Windows C runtime and kernel
// handles, over POSIX threads. The application starts the listing workers with
// _beginthreadex and joins them with WaitForSingleObject + CloseHandle, so
// that code reads the same on both platforms.
//
//  - _beginthreadex returns the thread's handle as an integer (convert it with
//    static_cast<HANDLE>), or 0 when the thread cannot be started (errno then
//    tells why).
//  - HANDLE is an int, as in the serial layer, so both headers can be used
//    together. Thread handles are taken from a range that file descriptors do
//    not reach (from 0x10000000 on), so they never coincide with a serial
//    port's handle.
//  - A handle stays valid after its thread has ended, until CloseHandle:
//    WaitForSingleObject and GetExitCodeThread may be called on it as often as
//    needed, from any thread.
//  - CloseHandle frees the handle. A thread that is still running is detached
//    and runs on; one that has ended is joined.
//  - An exception that escapes the thread's start routine ends the process
//    (std::terminate), as it does on Windows.
#pragma once

#include <cstdint>

namespace plat {

using HANDLE = int;
using BOOL = int;  // 0 = failure, non-zero = success
using DWORD = std::uint32_t;

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 0x102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD STILL_ACTIVE = 259;

// Starts `start_address(arglist)` on a new thread. `security` is ignored;
// `stack_size` 0 means the default stack, any other value is raised to the
// system's minimum when smaller. Only `initflag` 0 is supported (threads
// cannot be created suspended): any other value fails with EINVAL, as does a
// null `start_address`. `thrdaddr`, when not null, receives a thread id
// (non-zero, unique within the process).
std::uintptr_t _beginthreadex(void* security, unsigned stack_size,
                              unsigned (*start_address)(void*), void* arglist,
                              unsigned initflag, unsigned* thrdaddr);

// WAIT_OBJECT_0 once the thread has ended, WAIT_TIMEOUT when `milliseconds`
// passed first (INFINITE: no limit), WAIT_FAILED for a handle that is no
// thread handle (closed, or never given out).
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// The thread's exit code, or STILL_ACTIVE while it runs. 0 (failure) for a
// handle that is no thread handle or a null `exit_code`.
BOOL GetExitCodeThread(HANDLE handle, DWORD* exit_code);

// Frees a thread handle (see above). 0 (failure) for a handle that is no
// thread handle.
BOOL CloseHandle(HANDLE handle);

}  // namespace plat
