#include "threads.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

namespace plat {

namespace {

// Thread handles count up from here; file descriptors stay far below.
constexpr HANDLE kFirstThreadHandle = 0x10000000;

std::atomic<unsigned> next_thread_id{1};

// What a thread and its handle share; it lives as long as either of them.
struct ThreadState {
    unsigned (*start)(void*) = nullptr;
    void* arg = nullptr;
    std::mutex mutex;
    std::condition_variable ended_changed;
    bool ended = false;
    unsigned exit_code = 0;
};

class Thread {
public:
    Thread(pthread_t thread, std::shared_ptr<ThreadState> state)
        : thread_(thread), state_(std::move(state)) {}
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    ~Thread()
    {
        // An ended thread is only returning from its start function: join it
        // so nothing of it is left. A running one goes on by itself.
        if (Ended())
            pthread_join(thread_, nullptr);
        else
            pthread_detach(thread_);
    }

    DWORD Wait(DWORD milliseconds)
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        auto ended = [this] { return state_->ended; };
        if (milliseconds == INFINITE) {
            state_->ended_changed.wait(lock, ended);
            return WAIT_OBJECT_0;
        }
        return state_->ended_changed.wait_for(lock, std::chrono::milliseconds(milliseconds), ended)
                   ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }

    DWORD ExitCode()
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->ended ? state_->exit_code : STILL_ACTIVE;
    }

private:
    bool Ended()
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->ended;
    }

    pthread_t thread_;
    std::shared_ptr<ThreadState> state_;
};

// The open thread handles. A waiter holds its own reference, so closing a
// handle while another thread waits on it is safe.
class Registry {
public:
    HANDLE Add(std::shared_ptr<Thread> thread)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        HANDLE handle;
        do {
            handle = next_;
            next_ = next_ == INT_MAX ? kFirstThreadHandle : next_ + 1;
        } while (threads_.count(handle) != 0);
        threads_[handle] = std::move(thread);
        return handle;
    }

    std::shared_ptr<Thread> Find(HANDLE handle)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = threads_.find(handle);
        return it == threads_.end() ? nullptr : it->second;
    }

    std::shared_ptr<Thread> Remove(HANDLE handle)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = threads_.find(handle);
        if (it == threads_.end())
            return nullptr;
        std::shared_ptr<Thread> thread = std::move(it->second);
        threads_.erase(it);
        return thread;
    }

private:
    std::mutex mutex_;
    std::map<HANDLE, std::shared_ptr<Thread>> threads_;
    HANDLE next_ = kFirstThreadHandle;
};

Registry& Threads()
{
    static Registry registry;
    return registry;
}

// Runs the start routine; `raw` is a heap copy of the state's shared pointer.
// noexcept: an exception that escapes the start routine ends the process.
void* ThreadMain(void* raw) noexcept
{
    std::shared_ptr<ThreadState> state;
    {
        std::unique_ptr<std::shared_ptr<ThreadState>> holder(
            static_cast<std::shared_ptr<ThreadState>*>(raw));
        state = std::move(*holder);
    }
    unsigned exit_code = state->start(state->arg);
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->exit_code = exit_code;
        state->ended = true;
    }
    state->ended_changed.notify_all();
    return nullptr;
}

size_t StackSize(unsigned requested)
{
    size_t size = std::max<size_t>(requested, PTHREAD_STACK_MIN);
    long page = sysconf(_SC_PAGESIZE);
    if (page > 0)
        size = (size + static_cast<size_t>(page) - 1) / static_cast<size_t>(page)
               * static_cast<size_t>(page);
    return size;
}

}  // namespace

std::uintptr_t _beginthreadex(void*, unsigned stack_size, unsigned (*start_address)(void*),
                              void* arglist, unsigned initflag, unsigned* thrdaddr)
{
    if (start_address == nullptr || initflag != 0) {
        errno = EINVAL;
        return 0;
    }
    auto state = std::make_shared<ThreadState>();
    state->start = start_address;
    state->arg = arglist;

    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error != 0) {
        errno = error;
        return 0;
    }
    if (stack_size != 0)
        error = pthread_attr_setstacksize(&attributes, StackSize(stack_size));
    pthread_t thread{};
    auto* thread_arg = new std::shared_ptr<ThreadState>(state);
    if (error == 0)
        error = pthread_create(&thread, &attributes, ThreadMain, thread_arg);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        delete thread_arg;
        errno = error;
        return 0;
    }

    if (thrdaddr != nullptr)
        *thrdaddr = next_thread_id++;
    HANDLE handle = Threads().Add(std::make_shared<Thread>(thread, std::move(state)));
    return static_cast<std::uintptr_t>(handle);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    std::shared_ptr<Thread> thread = Threads().Find(handle);
    return thread ? thread->Wait(milliseconds) : WAIT_FAILED;
}

BOOL GetExitCodeThread(HANDLE handle, DWORD* exit_code)
{
    std::shared_ptr<Thread> thread = Threads().Find(handle);
    if (!thread || exit_code == nullptr)
        return 0;
    *exit_code = thread->ExitCode();
    return 1;
}

BOOL CloseHandle(HANDLE handle)
{
    // The thread is joined or detached when the last reference goes, which is
    // here unless another thread is still waiting on the handle.
    return Threads().Remove(handle) ? 1 : 0;
}

}  // namespace plat
