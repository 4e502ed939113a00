#include "sockets.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

namespace plat {

namespace {
std::atomic<int> started{0};
constexpr std::uint16_t kVersion22 = 0x0202;
}  // namespace

int WSAStartup(std::uint16_t version_requested, WSADATA* data)
{
    if (data == nullptr)
        return EFAULT;
    data->wVersion = version_requested < kVersion22 ? version_requested : kVersion22;
    data->wHighVersion = kVersion22;
    ++started;
    return 0;
}

int WSACleanup()
{
    int count = started.load();
    while (count > 0) {
        if (started.compare_exchange_weak(count, count - 1))
            return 0;
    }
    return SOCKET_ERROR;
}

SOCKET WSASocketA(int family, int type, int protocol, void*, unsigned, unsigned long)
{
    int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd == 0) {
        // 0 means "no socket" to the callers: move it to a higher descriptor.
        int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
        ::close(fd);
        fd = moved;
    }
    return fd < 0 ? INVALID_SOCKET : fd;
}

int connect(SOCKET s, const sockaddr* address, int length)
{
    if (s <= 0)
        return SOCKET_ERROR;
    if (::connect(s, address, static_cast<socklen_t>(length)) == 0)
        return 0;
    if (errno != EINTR)
        return SOCKET_ERROR;
    // An interrupted connect goes on in the background: wait for its outcome.
    // poll takes any descriptor number (an fd_set holds only those below
    // FD_SETSIZE).
    for (;;) {
        pollfd writable{s, POLLOUT, 0};
        int ready = ::poll(&writable, 1, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return SOCKET_ERROR;
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
            return SOCKET_ERROR;
        return 0;
    }
}

int ioctlsocket(SOCKET s, long command, std::uint32_t* argument)
{
    if (s <= 0)
        return SOCKET_ERROR;
    if (command != FIONREAD || argument == nullptr)
        return SOCKET_ERROR;
    int count = 0;
    if (::ioctl(s, FIONREAD, &count) != 0 || count < 0)
        return SOCKET_ERROR;
    *argument = static_cast<std::uint32_t>(count);
    return 0;
}

int setsockopt(SOCKET s, int level, int name, const char* value, int length)
{
    if (s <= 0)
        return SOCKET_ERROR;
    if (level == SOL_SOCKET && name == SO_RCVTIMEO) {
        if (value == nullptr || length != static_cast<int>(sizeof(std::uint32_t)))
            return SOCKET_ERROR;
        std::uint32_t ms = 0;
        for (int i = 0; i < 4; ++i)  // host byte order, as the caller stored it
            reinterpret_cast<unsigned char*>(&ms)[i] = static_cast<unsigned char>(value[i]);
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(ms / 1000);
        tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
        return ::setsockopt(s, level, name, &tv, sizeof tv) == 0 ? 0 : SOCKET_ERROR;
    }
    return ::setsockopt(s, level, name, value, static_cast<socklen_t>(length)) == 0
               ? 0 : SOCKET_ERROR;
}

int recv(SOCKET s, char* buffer, int length, int flags)
{
    if (s <= 0)
        return SOCKET_ERROR;
    for (;;) {
        ssize_t n = ::recv(s, buffer, static_cast<size_t>(length), flags);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno != EINTR)
            return SOCKET_ERROR;
    }
}

int send(SOCKET s, const char* buffer, int length, int flags)
{
    if (s <= 0)
        return SOCKET_ERROR;
    for (;;) {
        ssize_t n = ::send(s, buffer, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno != EINTR)
            return SOCKET_ERROR;
    }
}

int closesocket(SOCKET s)
{
    if (s <= 0)
        return SOCKET_ERROR;
    return ::close(s) == 0 ? 0 : SOCKET_ERROR;
}

}  // namespace plat
