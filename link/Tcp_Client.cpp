#include "Tcp_Client.h"

#include <cstring>
#include <limits>

namespace zav {

Tcp_Client::Tcp_Client() = default;

Tcp_Client::~Tcp_Client()
{
    Close();
}

void Tcp_Client::Close()
{
    ForgetLinkEnded();
    if (socket != 0) {
        plat::closesocket(socket);
        socket = 0;
    }
    plat::WSACleanup();
    connected = false;
}

size_t Tcp_Client::BytesAvailable()
{
    std::uint32_t n = 0;
    if (plat::ioctlsocket(socket, FIONREAD, &n) != 0)
        return 0;
    if (n == 0 && connected)
        n = NoticePeerClose();
    return n;
}

std::uint32_t Tcp_Client::NoticePeerClose()
{
    // A count of 0 does not tell the peer's close from bytes that cannot be
    // counted yet: while an urgent byte stands at the head of the queue, the
    // count is 0 although the bytes behind it can be read. Only the stream
    // itself tells: a look at its head that takes nothing and never waits
    // finds bytes, its end (0) or why it failed.
    char head[256];
    const int n = plat::recv(socket, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0)
        return static_cast<std::uint32_t>(n);
    if (n == 0)
        NoteLinkEnded();
    else
        NoteFailedTransfer();
    return 0;
}

bool Tcp_Client::IsOpen()
{
    return connected;
}

bool Tcp_Client::Open()
{
    plat::WSADATA wsa_data{};
    if (plat::WSAStartup(0x0202, &wsa_data) != 0)
        return false;
    if (wsa_data.wVersion != 0x0202) {
        plat::WSACleanup();
        return false;
    }

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Not checked: a text that is no dotted address gives INADDR_NONE, which
    // is tried as a destination like any other.
    address.sin_addr.s_addr = inet_addr(host.c_str());

    socket = plat::WSASocketA(AF_INET, SOCK_STREAM, 0, nullptr, 0, plat::WSA_FLAG_OVERLAPPED);
    if (socket == plat::INVALID_SOCKET) {
        socket = 0;
        return false;
    }
    if (plat::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address)
        == plat::SOCKET_ERROR) {
        // Give the attempt's socket back at once rather than leaking it.
        plat::closesocket(socket);
        socket = 0;
        return false;
    }
    connected = true;
    ForgetLinkEnded();
    return true;
}

bool Tcp_Client::Read(std::string& out, size_t count, size_t timeout_ms)
{
    std::uint32_t timeout = timeout_ms > std::numeric_limits<std::uint32_t>::max()
                                ? std::numeric_limits<std::uint32_t>::max()
                                : static_cast<std::uint32_t>(timeout_ms);
    char option[sizeof timeout];
    std::memcpy(option, &timeout, sizeof timeout);
    if (plat::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, option, sizeof option) != 0)
        return false;

    std::string received;
    for (size_t i = 0; i < count; ++i) {
        char byte = 0;
        // SOCKET_ERROR covers a time-out; 0 is the peer's close.
        int n = plat::recv(socket, &byte, 1, 0);
        if (n == 0)
            NoteLinkEnded();
        if (n == plat::SOCKET_ERROR)
            NoteFailedTransfer();
        if (n != 1)
            return false;
        if (byte != '\0')
            received.push_back(byte);
    }
    out = received;
    return true;
}

bool Tcp_Client::ReadUntil(std::string& out, size_t max_bytes, size_t timeout_ms,
                           char terminator)
{
    return ReadLine(out, max_bytes, terminator, [&](char& byte) {
        std::string piece;
        if (!Read(piece, 1, timeout_ms))
            return false;
        byte = piece.empty() ? '\0' : piece[0];  // Read drops a NUL byte
        return true;
    });
}

bool Tcp_Client::Write(const std::string& data)
{
    // A short send is continued until every byte has gone.
    size_t sent = 0;
    while (sent < data.size()) {
        size_t left = data.size() - sent;
        int chunk = left > static_cast<size_t>(std::numeric_limits<int>::max())
                        ? std::numeric_limits<int>::max()
                        : static_cast<int>(left);
        int n = plat::send(socket, data.data() + sent, chunk, 0);
        if (n == plat::SOCKET_ERROR)
            NoteFailedTransfer();
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

void Tcp_Client::NoteFailedTransfer()
{
    // A time-out, or nothing to take without waiting, leaves the connection
    // as it was; every other failure of an open connection (a reset, a broken
    // connection) ends it.
    const int error = plat::WSAGetLastError();
    if (error != plat::WSAETIMEDOUT && error != plat::WSAEWOULDBLOCK)
        NoteLinkEnded();
}

}  // namespace zav
