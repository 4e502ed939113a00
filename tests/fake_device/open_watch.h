// Whether anything opened a file, a device node for instance, since the watch
// began (inotify's IN_OPEN, reported by the time the open returns): a test
// sees with it that a port was refused without being opened at all.
#pragma once

#include <stdexcept>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>

namespace fake {

class OpenWatch {
public:
    explicit OpenWatch(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (fd_ < 0 || ::inotify_add_watch(fd_, path.c_str(), IN_OPEN) < 0) {
            if (fd_ >= 0)
                ::close(fd_);
            throw std::runtime_error("cannot watch " + path);
        }
    }
    ~OpenWatch() { ::close(fd_); }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    // An open happened since the watch began, or since this last said so.
    bool Opened()
    {
        char events[4096];
        return ::read(fd_, events, sizeof events) > 0;
    }

private:
    int fd_;
};

}  // namespace fake
