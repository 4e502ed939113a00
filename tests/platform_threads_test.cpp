// The thread layer: start, join, exit codes, and closing a handle early.
#include "platform/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace {

// Shared between a test and the started thread: the test sets open to let the thread go on, and
// the thread sets done just before it returns.
struct Gate {
    std::atomic<bool> open{false};
    std::atomic<bool> done{false};
};

// Polls open every millisecond, then sets done and ends with exit code 7, which the tests read
// back through GetExitCodeThread.
unsigned WaitAtGate(void* arg)
{
    auto* gate = static_cast<Gate*>(arg);
    while (!gate->open)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    gate->done = true;
    return 7;
}

// Returns all 32 bits set, so the exit code 0xFFFFFFFF shows that no bit is lost on the way.
unsigned Fail(void*) { return static_cast<unsigned>(-1); }

// Starts the thread with no flags and without asking for its id; a 0 result is reported as a
// failure but still returned as a handle.
plat::HANDLE Start(unsigned (*start)(void*), void* arg, unsigned stack_size = 0)
{
    std::uintptr_t handle = plat::_beginthreadex(nullptr, stack_size, start, arg, 0, nullptr);
    EXPECT_NE(handle, 0u);
    return static_cast<plat::HANDLE>(handle);
}

TEST(Threads, AJoinedThreadGivesItsExitCode)
{
    Gate gate;
    unsigned id = 0;
    auto handle = static_cast<plat::HANDLE>(
        plat::_beginthreadex(nullptr, 0, WaitAtGate, &gate, 0, &id));
    ASSERT_NE(handle, 0);
    EXPECT_NE(id, 0u);

    plat::DWORD code = 0;
    // The gate is still closed, so a 20 ms wait times out and the thread still counts as running.
    EXPECT_EQ(plat::WaitForSingleObject(handle, 20), plat::WAIT_TIMEOUT);
    EXPECT_NE(plat::GetExitCodeThread(handle, &code), 0);
    EXPECT_EQ(code, plat::STILL_ACTIVE);

    gate.open = true;
    EXPECT_EQ(plat::WaitForSingleObject(handle, plat::INFINITE), plat::WAIT_OBJECT_0);
    EXPECT_TRUE(gate.done);
    EXPECT_EQ(plat::WaitForSingleObject(handle, 0), plat::WAIT_OBJECT_0);  // stays signalled
    EXPECT_NE(plat::GetExitCodeThread(handle, &code), 0);
    EXPECT_EQ(code, 7u);
    EXPECT_NE(plat::CloseHandle(handle), 0);

    // All 32 bits of an exit code survive; a stack size of its own is taken.
    handle = Start(Fail, nullptr, 1);
    EXPECT_EQ(plat::WaitForSingleObject(handle, plat::INFINITE), plat::WAIT_OBJECT_0);
    EXPECT_NE(plat::GetExitCodeThread(handle, &code), 0);
    EXPECT_EQ(code, 0xFFFFFFFFu);
    EXPECT_NE(plat::CloseHandle(handle), 0);
}

TEST(Threads, ClosingTheHandleOfARunningThreadLetsItRunOn)
{
    Gate gate;
    plat::HANDLE handle = Start(WaitAtGate, &gate);
    EXPECT_NE(plat::CloseHandle(handle), 0);
    gate.open = true;
    // Gives the thread up to 500 × 2 ms, about a second, to get past the gate after its handle is
    // gone.
    for (int i = 0; i < 500 && !gate.done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(gate.done);
}

TEST(Threads, WhatCannotBeStartedOrWaitedFor)
{
    // errno is cleared first so that the EINVAL checked below can only come from this call.
    errno = 0;
    EXPECT_EQ(plat::_beginthreadex(nullptr, 0, nullptr, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(errno, EINVAL);
    Gate gate;
    errno = 0;
    EXPECT_EQ(plat::_beginthreadex(nullptr, 0, WaitAtGate, &gate, 0x4, nullptr), 0u);
    EXPECT_EQ(errno, EINVAL);

    // Handles that are no thread handles: none, standard output, a closed one.
    plat::HANDLE closed = Start(Fail, nullptr);
    EXPECT_NE(plat::CloseHandle(closed), 0);
    for (plat::HANDLE handle : {0, 1, closed}) {
        plat::DWORD code = 0;
        // The wait is INFINITE, so it must fail at once rather than block, or the test hangs.
        EXPECT_EQ(plat::WaitForSingleObject(handle, plat::INFINITE), plat::WAIT_FAILED);
        EXPECT_EQ(plat::GetExitCodeThread(handle, &code), 0);
        EXPECT_EQ(plat::CloseHandle(handle), 0);
    }
}

}  // namespace
