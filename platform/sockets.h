// Blocking stream sockets with the calling conventions of the Windows socket
// API, over POSIX sockets. The TCP transport is written against these names,
// so it reads the same on both platforms.
//
// Results follow the Windows conventions the transport relies on:
//  - every call that fails returns SOCKET_ERROR (a receive time-out included);
//  - recv returns 0 when the peer has closed the connection; it takes the
//    flags MSG_PEEK and MSG_DONTWAIT (a look that never waits, whatever the
//    receive time-out: WSAEWOULDBLOCK when nothing can be taken);
//  - send never raises SIGPIPE: a closed peer is an ordinary SOCKET_ERROR;
//  - SO_RCVTIMEO takes a 32-bit count of milliseconds (0 = no time-out);
//  - WSAStartup reports version 2.2;
//  - descriptor 0 is never a socket (WSASocketA never returns it), so every
//    call given 0 fails instead of touching standard input;
//  - every call that fails records why, for WSAGetLastError on the same
//    thread; a call that succeeds leaves the record as it was.
#pragma once

#include <arpa/inet.h>   // htons, inet_addr, INADDR_NONE
#include <netinet/in.h>  // sockaddr_in, AF_INET
#include <sys/ioctl.h>   // FIONREAD
#include <sys/socket.h>  // SOCK_STREAM, SOL_SOCKET, SO_RCVTIMEO

#include <cstdint>

namespace plat {

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;
constexpr unsigned long WSA_FLAG_OVERLAPPED = 0x01;

// Why the last failed call of this thread failed (WSAGetLastError). The
// values are the socket API's own.
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEWOULDBLOCK = 10035;  // a call that may not wait had nothing
                                       // to take (recv with MSG_DONTWAIT)
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAENETDOWN = 10050;   // any failure that has no closer name
constexpr int WSAECONNABORTED = 10053;  // the connection broke (no answer to
                                        // retransmissions or keep-alives)
constexpr int WSAECONNRESET = 10054;    // the peer reset the connection, or
                                        // a send met a connection already gone
constexpr int WSAENOTCONN = 10057;
constexpr int WSAETIMEDOUT = 10060;  // a receive or send time-out ran out;
                                     // from connect: the attempt timed out
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSANOTINITIALISED = 10093;

struct WSADATA {
    std::uint16_t wVersion;
    std::uint16_t wHighVersion;
};

// Starts the socket layer: nothing to start on POSIX, so it only reports the
// version (the lower of the one asked for and 2.2) and counts the start.
int WSAStartup(std::uint16_t version_requested, WSADATA* data);
// Releases one start; SOCKET_ERROR when none is outstanding.
int WSACleanup();

// A new socket, never descriptor 0 (callers use 0 for "no socket").
// Protocol info, group and flags have no POSIX counterpart and are ignored.
SOCKET WSASocketA(int family, int type, int protocol, void* protocol_info,
                  unsigned group, unsigned long flags);

int connect(SOCKET s, const sockaddr* address, int length);
int ioctlsocket(SOCKET s, long command, std::uint32_t* argument);
int setsockopt(SOCKET s, int level, int name, const char* value, int length);
int recv(SOCKET s, char* buffer, int length, int flags);
int send(SOCKET s, const char* buffer, int length, int flags);
int closesocket(SOCKET s);

// The reason recorded by the last call of this thread that failed; 0 when
// none of this thread has failed yet.
int WSAGetLastError();

}  // namespace plat
