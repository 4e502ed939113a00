// The socket layer on real loopback sockets: connect when a signal
// interrupts it, and what a failed call reports.
#include "platform/sockets.h"
#include "fake_device.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// A descriptor number that an fd_set cannot hold (FD_SETSIZE is 1024).
constexpr int kHighDescriptor = 1500;

void Ignore(int) {}

// Raises the soft limit on descriptors so that kHighDescriptor can be used;
// false when the hard limit does not allow it.
bool AllowHighDescriptor()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur > static_cast<rlim_t>(kHighDescriptor))
        return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= static_cast<rlim_t>(kHighDescriptor))
        return false;
    limit.rlim_cur = kHighDescriptor + 1;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST(Sockets, InterruptedConnectOnAHighDescriptorWaitsForTheConnection)
{
    if (!AllowHighDescriptor())
        GTEST_SKIP() << "the descriptor limit stays below " << kHighDescriptor;

    // A listener whose queue is full (backlog 0, one client not accepted):
    // the system drops the next client's SYN and tries again a second later,
    // so that connect blocks until the listener makes room.
    sockaddr_in address{};
    const int listener = fake::ListenOnLoopback(0, 0, address);
    ASSERT_GE(listener, 0);
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    const plat::SOCKET first = plat::WSASocketA(AF_INET, SOCK_STREAM, 0, nullptr, 0, 0);
    ASSERT_NE(first, plat::INVALID_SOCKET);
    const plat::SOCKET s = ::fcntl(first, F_DUPFD_CLOEXEC, kHighDescriptor);
    ::close(first);
    ASSERT_GE(s, kHighDescriptor);

    // A signal handler without SA_RESTART: the signals below interrupt the
    // connect and then the wait for its outcome.
    struct sigaction ignore {}, before {};
    ignore.sa_handler = Ignore;
    ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &before), 0);
    const pthread_t connecting = ::pthread_self();
    std::atomic<bool> connected{false};
    std::thread interrupter([&] {
        const auto start = std::chrono::steady_clock::now();
        bool room = false;
        while (!connected) {
            ::pthread_kill(connecting, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!room && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300)) {
                const int taken = ::accept(listener, nullptr, nullptr);  // the filler
                if (taken >= 0)
                    ::close(taken);
                room = true;
            }
        }
    });

    const int result = plat::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    connected = true;
    interrupter.join();
    ::sigaction(SIGUSR1, &before, nullptr);
    EXPECT_EQ(result, 0);

    // The connection stands: a byte goes across.
    const int peer = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    timeval wait{2, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    EXPECT_EQ(plat::send(s, "x", 1, 0), 1);
    char byte = 0;
    EXPECT_EQ(::recv(peer, &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'x');

    ::close(peer);
    plat::closesocket(s);
    ::close(filler);
    ::close(listener);
}

// A connected pair on loopback: `client` made by the socket layer, `peer`
// the accepted end.
struct Connection {
    Connection()
    {
        sockaddr_in address{};
        const int listener = fake::ListenOnLoopback(0, 1, address);
        EXPECT_GE(listener, 0);
        client = plat::WSASocketA(AF_INET, SOCK_STREAM, 0, nullptr, 0, 0);
        EXPECT_EQ(plat::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        peer = ::accept(listener, nullptr, nullptr);
        EXPECT_GE(peer, 0);
        ::close(listener);
    }
    ~Connection()
    {
        plat::closesocket(client);
        if (peer >= 0)
            ::close(peer);
    }
    // The peer goes away: with a reset (unread data or SO_LINGER 0) or an
    // orderly close.
    void ClosePeer(bool reset)
    {
        if (reset) {
            linger now{1, 0};
            ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        }
        ::close(peer);
        peer = -1;
    }
    // Sets the client's receive time-out as the transport does.
    void ReceiveTimeout(std::uint32_t ms)
    {
        char option[sizeof ms];
        std::memcpy(option, &ms, sizeof ms);
        EXPECT_EQ(plat::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, option, sizeof option), 0);
    }
    // Whether the client is readable or gone, without waiting.
    short PollNow()
    {
        pollfd entry{client, POLLRDNORM, 0};
        EXPECT_NE(::poll(&entry, 1, 0), -1);
        return entry.revents;
    }

    plat::SOCKET client = plat::INVALID_SOCKET;
    int peer = -1;
};

TEST(Sockets, AFailedCallTellsATimeOutFromAConnectionThatIsGone)
{
    char byte = 0;
    {
        Connection link;
        link.ReceiveTimeout(100);
        EXPECT_EQ(link.PollNow(), 0);  // nothing to read, nothing gone
        EXPECT_EQ(plat::recv(link.client, &byte, 1, 0), plat::SOCKET_ERROR);
        EXPECT_EQ(plat::WSAGetLastError(), plat::WSAETIMEDOUT);
        // A look that may not wait has nothing to take.
        EXPECT_EQ(plat::recv(link.client, &byte, 1, MSG_PEEK | MSG_DONTWAIT), plat::SOCKET_ERROR);
        EXPECT_EQ(plat::WSAGetLastError(), plat::WSAEWOULDBLOCK);

        // The peer resets the connection: readable and failed, then the
        // receive fails with the reset.
        link.ClosePeer(true);
        for (int i = 0; i < 200 && (link.PollNow() & (POLLERR | POLLHUP)) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_NE(link.PollNow() & (POLLERR | POLLHUP), 0);
        EXPECT_EQ(plat::recv(link.client, &byte, 1, 0), plat::SOCKET_ERROR);
        EXPECT_EQ(plat::WSAGetLastError(), plat::WSAECONNRESET);
    }
    {
        // The peer closes in order: readable with nothing to read, recv gives
        // 0 and records nothing; a send then finds the connection gone.
        Connection link;
        link.ReceiveTimeout(2000);
        link.ClosePeer(false);
        for (int i = 0; i < 200 && (link.PollNow() & POLLRDNORM) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_NE(link.PollNow() & POLLRDNORM, 0);
        std::uint32_t waiting = 1;
        EXPECT_EQ(plat::ioctlsocket(link.client, FIONREAD, &waiting), 0);
        EXPECT_EQ(waiting, 0u);
        EXPECT_EQ(plat::recv(link.client, &byte, 1, 0), 0);
        EXPECT_EQ(plat::WSAGetLastError(), plat::WSAECONNRESET);  // still the earlier one
        int sent = 0;
        for (int i = 0; i < 200 && sent != plat::SOCKET_ERROR; ++i) {
            sent = plat::send(link.client, "x", 1, 0);  // the first may still go out
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(sent, plat::SOCKET_ERROR);
        EXPECT_EQ(plat::WSAGetLastError(), plat::WSAECONNRESET);
    }

    // No socket: the call fails without touching descriptor 0.
    EXPECT_EQ(plat::recv(0, &byte, 1, 0), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSAENOTSOCK);

    // Each thread has its own record.
    int other = -1;
    std::thread([&] { other = plat::WSAGetLastError(); }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSAENOTSOCK);
}

}  // namespace
