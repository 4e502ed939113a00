// The TCP transport and the command exchange, against the fake device on a
// real loopback socket.
#include "Tcp_Client.h"
#include "fake_device.h"
#include "test_clock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

using fake::Hangup;
using fake::Line;
using fake::Pause;
using fake::Send;
using fake::Steps;

namespace {

using test_clock::Clock;
using test_clock::ElapsedMs;

// A client connected to a fake device whose every command line ("GO") is
// answered by the reply the test puts in the table.
class TcpLink : public ::testing::Test {
protected:
    void Connect()
    {
        client.host = "127.0.0.1";
        client.port = device.Port();
        ASSERT_TRUE(client.Open());
        ASSERT_TRUE(client.IsOpen());
    }

    // Sends "GO\r\n" and takes its echo, so the scripted reply follows.
    void Trigger(fake::Reply reply)
    {
        script.On("GO", std::move(reply));
        ASSERT_TRUE(client.SendCommand("GO\r\n"));
    }

    fake::TableScript script;
    fake::TcpDevice device{script};
    zav::Tcp_Client client;
};

TEST_F(TcpLink, SilenceFailsWithThePartialText)
{
    Connect();
    Trigger(Steps({Send("ADMIN>")}));
    std::string line = "stale";
    auto start = Clock::now();
    EXPECT_FALSE(client.ReadUntil(line, 512, 200, 0));
    EXPECT_EQ(line, "ADMIN>");
    EXPECT_GE(ElapsedMs(start), 150);

    // Silence before the first byte: false with nothing stored.
    EXPECT_FALSE(client.ReadUntil(line, 512, 100, 0));
    EXPECT_EQ(line, "");
}

TEST_F(TcpLink, ZeroCountsReadNothing)
{
    Connect();
    std::string out = "kept";
    EXPECT_TRUE(client.Read(out, 0, 100));
    EXPECT_EQ(out, "");
    out = "kept";
    EXPECT_TRUE(client.ReadUntil(out, 0, 100, 0));
    EXPECT_EQ(out, "");
    EXPECT_TRUE(client.Write(""));
}

TEST_F(TcpLink, ReadDropsNulAndFailsWithOutUnchanged)
{
    Connect();
    Trigger(Steps({Send(std::string("a\0b", 3))}));
    std::string out;
    EXPECT_TRUE(client.Read(out, 3, 500));
    EXPECT_EQ(out, "ab");

    Trigger(Steps({Send("xyz")}));
    out = "kept";
    EXPECT_FALSE(client.Read(out, 5, 100));  // 3 of 5 arrive
    EXPECT_EQ(out, "kept");
}

TEST_F(TcpLink, PeerCloseMidLineEndsEveryRead)
{
    Connect();
    Trigger(Steps({Send("par"), Hangup()}));
    std::string line;
    auto start = Clock::now();
    EXPECT_FALSE(client.ReadUntil(line, 512, 5000, 0));
    EXPECT_EQ(line, "par");
    // The reads after it fail at once, not after their time-out.
    std::string out = "kept";
    EXPECT_FALSE(client.Read(out, 1, 5000));
    EXPECT_EQ(out, "kept");
    EXPECT_FALSE(client.ReadUntil(line, 512, 5000, 0));
    EXPECT_LT(ElapsedMs(start), 4000);
    EXPECT_EQ(client.BytesAvailable(), 0u);
    EXPECT_TRUE(client.IsOpen());  // until the owner closes it
    EXPECT_TRUE(client.LinkEnded());
    client.Close();
    EXPECT_FALSE(client.IsOpen());
    EXPECT_FALSE(client.LinkEnded());
}

TEST_F(TcpLink, ANewConnectionForgetsTheEndOfTheOldOne)
{
    Connect();
    Trigger(Steps({Hangup()}));
    std::string line;
    EXPECT_FALSE(client.ReadUntil(line, 512, 5000, 0));
    ASSERT_TRUE(client.LinkEnded());
    // Opened again without a Close (the transport allows it): the device
    // takes the new connection, and the end of the old one is forgotten.
    ASSERT_TRUE(client.Open());
    EXPECT_FALSE(client.LinkEnded());
    script.On("SHOW", Steps({Line("reply")}));
    EXPECT_TRUE(client.SendCommand("SHOW\r\n"));
    EXPECT_TRUE(client.ReadUntil(line, 512, 1000, 0));
    EXPECT_EQ(line, "reply");
    EXPECT_FALSE(client.LinkEnded());
}

TEST_F(TcpLink, SendCommandSendsTheLineAndTakesItsEcho)
{
    Connect();
    script.On("SHOW", Steps({Line("reply")}));
    EXPECT_TRUE(client.SendCommand("SHOW\r\n"));
    std::string line;
    EXPECT_TRUE(client.ReadUntil(line, 512, 500, 0));
    EXPECT_EQ(line, "reply");  // the echo did not reach the reply reads
    EXPECT_EQ(device.Received(), "SHOW\r\n");
}

TEST_F(TcpLink, SendCommandFlushesOnlyUpToTheFirstLineEnd)
{
    Connect();
    // Two complete lines wait when the next command goes out: the flush drops
    // the first; the second is taken as the echo, and the real echo stays
    // ahead of the reply.
    Trigger(Steps({Line("one"), Line("2two")}));  // as long as "NEXT\r\n"
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    script.On("NEXT", Steps({Line("reply")}));
    EXPECT_TRUE(client.SendCommand("NEXT\r\n"));
    std::string line;
    EXPECT_TRUE(client.ReadUntil(line, 512, 500, 0));
    EXPECT_EQ(line, "NEXT");
    EXPECT_TRUE(client.ReadUntil(line, 512, 500, 0));
    EXPECT_EQ(line, "reply");
}

TEST_F(TcpLink, SendCommandFailsWithoutEcho)
{
    script.NoEcho();
    Connect();
    auto start = Clock::now();
    EXPECT_FALSE(client.SendCommand("GO\r\n"));
    EXPECT_GE(ElapsedMs(start), 900);
    EXPECT_EQ(device.Received(), "GO\r\n");  // it did reach the device
}

TEST_F(TcpLink, WriteSendsEveryByteOfALargeText)
{
    script.NoEcho();
    Connect();
    std::string big(4 << 20, 'm');
    EXPECT_TRUE(client.Write(big));
    for (int i = 0; i < 500 && device.Received().size() < big.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(device.Received().size(), big.size());
}

// An urgent byte at the head of the stream leaves nothing counted, yet the
// line behind it can be read: it is no end of the link. The peer's close
// that follows still is.
TEST(TcpClient, AnUrgentByteIsNoEndOfTheLink)
{
    sockaddr_in address{};
    const int listener = fake::ListenOnLoopback(0, 1, address);
    ASSERT_GE(listener, 0);
    zav::Tcp_Client client;
    client.host = "127.0.0.1";
    client.port = ntohs(address.sin_port);
    ASSERT_TRUE(client.Open());
    const int peer = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    ASSERT_GE(peer, 0);

    const std::string line = "2026-12-13 10:00:00 7.25";
    ASSERT_EQ(::send(peer, "!", 1, MSG_OOB), 1);
    const std::string sent = line + "\r\n";
    ASSERT_EQ(::send(peer, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
    auto start = Clock::now();
    while (client.BytesAvailable() == 0 && !client.LinkEnded() && ElapsedMs(start) < 5000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(client.LinkEnded());
    std::string read;
    EXPECT_TRUE(client.ReadStreamLine(read));
    EXPECT_EQ(read, line);
    EXPECT_FALSE(client.LinkEnded());

    ::close(peer);
    start = Clock::now();
    while (!client.LinkEnded() && ElapsedMs(start) < 5000) {
        EXPECT_EQ(client.BytesAvailable(), 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(client.LinkEnded());
}

TEST(TcpClient, ClosedTransportFailsEverything)
{
    zav::Tcp_Client client;
    client.Close();  // never opened: harmless, twice
    client.Close();
    EXPECT_FALSE(client.IsOpen());
    EXPECT_EQ(client.BytesAvailable(), 0u);
    std::string out = "kept";
    EXPECT_FALSE(client.Read(out, 1, 50));
    EXPECT_EQ(out, "kept");
    EXPECT_FALSE(client.Write("x"));
    EXPECT_FALSE(client.SendCommand("SHOW_VER\r\n"));
}

// The descriptors this process holds open.
size_t OpenDescriptors()
{
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

TEST(TcpClient, FailedOpenLeavesNothingBehind)
{
    // A port with no listener.
    zav::Tcp_Client client;
    const std::uint16_t port = fake::ClosedLoopbackPort();
    const size_t descriptors = OpenDescriptors();
    client.host = "127.0.0.1";
    client.port = port;
    EXPECT_FALSE(client.Open());
    EXPECT_EQ(OpenDescriptors(), descriptors);  // the attempt's socket is closed at once
    EXPECT_FALSE(client.IsOpen());
    EXPECT_FALSE(client.Write("x"));
    client.Close();
    EXPECT_FALSE(client.IsOpen());

    // A text that is no address is tried as INADDR_NONE and fails; that
    // attempt's socket is closed too.
    client.host = "not an address";
    EXPECT_FALSE(client.Open());
    EXPECT_EQ(OpenDescriptors(), descriptors);

    // The same transport connects afterwards.
    fake::TableScript script;
    fake::TcpDevice device(script);
    client.host = "127.0.0.1";
    client.port = device.Port();
    EXPECT_TRUE(client.Open());
    EXPECT_TRUE(client.IsOpen());
}

}  // namespace
