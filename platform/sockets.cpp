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

// What WSAGetLastError reports: kept per thread, as each thread asks about
// its own calls.
thread_local int last_error = 0;

// Records `wsa_error` for WSAGetLastError; returns SOCKET_ERROR for the
// failing call to return.
int Fail(int wsa_error)
{
    last_error = wsa_error;
    return SOCKET_ERROR;
}

// The socket API's name for the POSIX error of a failed call.
int FromErrno(int error)
{
    switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        // The sockets here are blocking, so this is a time-out that ran out
        // (SO_RCVTIMEO or SO_SNDTIMEO).
    case ETIMEDOUT:
        return WSAETIMEDOUT;
    case ECONNRESET:
    case EPIPE:  // a send on a connection that is already gone
        return WSAECONNRESET;
    case ECONNABORTED:
        return WSAECONNABORTED;
    case ENOTCONN:
        return WSAENOTCONN;
    case ECONNREFUSED:
        return WSAECONNREFUSED;
    case EBADF:
    case ENOTSOCK:
        return WSAENOTSOCK;
    case EFAULT:
        return WSAEFAULT;
    case EINVAL:
        return WSAEINVAL;
    default:
        return WSAENETDOWN;
    }
}

// As FromErrno, for recv and send. ETIMEDOUT there is no time-out of the
// call: the system gave the connection up (its retransmissions or keep-alive
// probes went unanswered), which the socket API reports as a broken
// connection. Only the caller's own time-out reads as WSAETIMEDOUT.
int FromTransferErrno(int error)
{
    return error == ETIMEDOUT ? WSAECONNABORTED : FromErrno(error);
}

}  // namespace

int WSAGetLastError()
{
    return last_error;
}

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
    return Fail(WSANOTINITIALISED);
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
    if (fd < 0) {
        Fail(FromErrno(errno));
        return INVALID_SOCKET;
    }
    return fd;
}

int connect(SOCKET s, const sockaddr* address, int length)
{
    if (s <= 0)
        return Fail(WSAENOTSOCK);
    if (::connect(s, address, static_cast<socklen_t>(length)) == 0)
        return 0;
    if (errno != EINTR)
        return Fail(FromErrno(errno));
    // An interrupted connect goes on in the background: wait for its outcome.
    // poll takes any descriptor number (an fd_set holds only those below
    // FD_SETSIZE).
    for (;;) {
        pollfd writable{s, POLLOUT, 0};
        int ready = ::poll(&writable, 1, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return Fail(FromErrno(errno));
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            return Fail(FromErrno(errno));
        if (error != 0)
            return Fail(FromErrno(error));
        return 0;
    }
}

int ioctlsocket(SOCKET s, long command, std::uint32_t* argument)
{
    if (s <= 0)
        return Fail(WSAENOTSOCK);
    if (command != FIONREAD)
        return Fail(WSAEINVAL);
    if (argument == nullptr)
        return Fail(WSAEFAULT);
    int count = 0;
    if (::ioctl(s, FIONREAD, &count) != 0)
        return Fail(FromErrno(errno));
    if (count < 0)
        return Fail(WSAENETDOWN);
    *argument = static_cast<std::uint32_t>(count);
    return 0;
}

int setsockopt(SOCKET s, int level, int name, const char* value, int length)
{
    if (s <= 0)
        return Fail(WSAENOTSOCK);
    if (level == SOL_SOCKET && name == SO_RCVTIMEO) {
        if (value == nullptr || length != static_cast<int>(sizeof(std::uint32_t)))
            return Fail(WSAEFAULT);
        std::uint32_t ms = 0;
        for (int i = 0; i < 4; ++i)  // host byte order, as the caller stored it
            reinterpret_cast<unsigned char*>(&ms)[i] = static_cast<unsigned char>(value[i]);
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(ms / 1000);
        tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
        if (::setsockopt(s, level, name, &tv, sizeof tv) != 0)
            return Fail(FromErrno(errno));
        return 0;
    }
    if (::setsockopt(s, level, name, value, static_cast<socklen_t>(length)) != 0)
        return Fail(FromErrno(errno));
    return 0;
}

int recv(SOCKET s, char* buffer, int length, int flags)
{
    if (s <= 0)
        return Fail(WSAENOTSOCK);
    for (;;) {
        ssize_t n = ::recv(s, buffer, static_cast<size_t>(length), flags);
        if (n >= 0)
            return static_cast<int>(n);
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && (flags & MSG_DONTWAIT) != 0)
            return Fail(WSAEWOULDBLOCK);
        if (errno != EINTR)
            return Fail(FromTransferErrno(errno));
    }
}

int send(SOCKET s, const char* buffer, int length, int flags)
{
    if (s <= 0)
        return Fail(WSAENOTSOCK);
    for (;;) {
        ssize_t n = ::send(s, buffer, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno != EINTR)
            return Fail(FromTransferErrno(errno));
    }
}

int closesocket(SOCKET s)
{
    if (s <= 0)
        return Fail(WSAENOTSOCK);
    if (::close(s) != 0)
        return Fail(FromErrno(errno));
    return 0;
}

}  // namespace plat
