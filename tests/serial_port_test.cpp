// The serial transport and its platform layer, on real pseudo-terminals: the
// scripted fake device, or a bare pair where a test needs byte-level control
// of what arrives and when.
#include "Serial_Port.h"
#include "fake_device.h"
#include "open_watch.h"
#include "other_program.h"
#include "test_clock.h"
#include "platform/serial.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <optional>
#include <pty.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zav {
// Reaches the transport's I/O context, to make a handler fail inside a read.
class Serial_Port_Test_Access {
public:
    static boost::asio::io_context& Io(Serial_Port& port) { return port.io; }
};
}  // namespace zav

using fake::Line;
using fake::Send;
using fake::Steps;

namespace {

using test_clock::Clock;
using test_clock::ElapsedMs;
using test_clock::WaitFor;

// Sets an environment variable (or removes it, for nullptr) for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (had_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// A fresh directory, removed with its entries at the end of the scope.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp")
                              + "/mirq5-com-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data()) == nullptr)
            throw std::runtime_error("no temporary directory");
        path_ = buffer.data();
    }
    ~TempDir()
    {
        for (const std::string& entry : entries_)
            ::unlink(entry.c_str());
        ::rmdir(path_.c_str());
    }
    const std::string& Path() const { return path_; }
    void Link(const std::string& name, const std::string& target)
    {
        std::string entry = path_ + "/" + name;
        if (::symlink(target.c_str(), entry.c_str()) != 0)
            throw std::runtime_error("no symbolic link");
        entries_.push_back(entry);
    }

private:
    std::string path_;
    std::vector<std::string> entries_;
};

// A bare pseudo-terminal pair: the test writes on the master side what the
// transport, on the slave path, is to receive.
class PtyPair {
public:
    PtyPair()
    {
        termios raw{};
        ::cfmakeraw(&raw);
        ::cfsetispeed(&raw, B57600);
        ::cfsetospeed(&raw, B57600);
        char name[256] = {};
        if (::openpty(&master_, &slave_, name, &raw, nullptr) != 0)
            throw std::runtime_error("no pseudo-terminal");
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
        path_ = name;
    }
    ~PtyPair()
    {
        for (std::thread& t : feeders_)
            t.join();
        CloseMaster();
        ::close(slave_);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& Path() const { return path_; }
    int Slave() const { return slave_; }

    void Feed(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }
    // Each byte of `bytes` after a pause of `gap_ms`, on a thread of its own.
    void Dribble(const std::string& bytes, int gap_ms)
    {
        feeders_.emplace_back([this, bytes, gap_ms] {
            for (char byte : bytes) {
                std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
                Feed(std::string(1, byte));
            }
        });
    }
    void FeedLater(const std::string& bytes, int after_ms)
    {
        feeders_.emplace_back([this, bytes, after_ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
            Feed(bytes);
        });
    }
    void CloseMasterLater(int after_ms)
    {
        feeders_.emplace_back([this, after_ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
            CloseMaster();
        });
    }
    void CloseMaster()
    {
        if (master_ >= 0)
            ::close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::vector<std::thread> feeders_;
};

// An open of a port in this process with the lock that every instance of the
// tool takes: this process's descriptors are no hold by themselves, so only
// the lock refuses the port. Held() tells whether it got the port.
class OtherHolder {
public:
    explicit OtherHolder(const std::string& path)
    {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~OtherHolder()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The UUCP lock file that serial tools look for, for a pseudo-terminal's
// slave path "/dev/pts/N": "/run/lock/LCK..pts_N".
std::string LockFilePath(const std::string& pty_path)
{
    std::string name = pty_path.substr(std::string("/dev/").size());
    std::replace(name.begin(), name.end(), '/', '_');
    return "/run/lock/LCK.." + name;
}

// A lock file's content; empty when there is no file.
std::string FileText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A lock file's content naming `pid`, as serial tools write it.
std::string LockText(pid_t pid)
{
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    return text;
}

// A lock file naming `pid`, removed at the end of the scope if still there.
class LockFile {
public:
    LockFile(const std::string& path, pid_t pid) : path_(path)
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << LockText(pid);
        if (!file.good())
            throw std::runtime_error("cannot write " + path);
    }
    ~LockFile() { ::unlink(path_.c_str()); }
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

private:
    std::string path_;
};

// ------------------------------------------------------------ port names

TEST(SerialDevicePath, MapsPortNamesByDefaultOrThroughTheComDirectory)
{
    TempDir dir;
    struct Case {
        const char* name;
        std::string plain;     // MIRQ5_COM_DIR unset
        std::string with_dir;  // MIRQ5_COM_DIR naming a directory
    };
    const std::string d = dir.Path() + "/";
    const Case cases[] = {
        {"COM1", "/dev/ttyS0", d + "COM1"},
        {"COM32", "/dev/ttyS31", d + "COM32"},
        {"com33", "/dev/ttyUSB0", d + "COM33"},
        {"CoM64", "/dev/ttyUSB31", d + "COM64"},
        {"COM65", "/dev/ttyACM0", d + "COM65"},
        {"COM96", "/dev/ttyACM31", d + "COM96"},
        {"COM97", "", d + "COM97"},
        {"COM99", "", d + "COM99"},
        {"COM100", "", ""},
        {"COM0", "", ""},
        {"COM01", "", ""},
        {"COM", "", ""},
        {"COM1 ", "", ""},
        {"LPT1", "", ""},
        {"ttyS0", "", ""},
        {"/dev/x", "/dev/x", "/dev/x"},
        {"", "", ""},
    };
    {
        ScopedEnv env("MIRQ5_COM_DIR", nullptr);
        for (const Case& c : cases)
            EXPECT_EQ(plat::SerialDevicePath(c.name), c.plain) << "name '" << c.name << "'";
    }
    {
        ScopedEnv env("MIRQ5_COM_DIR", dir.Path().c_str());
        for (const Case& c : cases)
            EXPECT_EQ(plat::SerialDevicePath(c.name), c.with_dir) << "name '" << c.name << "'";
    }
    {
        // A value that names no directory leaves the default mapping.
        ScopedEnv env("MIRQ5_COM_DIR", (dir.Path() + "/missing").c_str());
        EXPECT_EQ(plat::SerialDevicePath("COM1"), "/dev/ttyS0");
    }
}

TEST(SerialPort, ComDirectoryNamesTheOnlyPortsThatOpen)
{
    PtyPair pty;
    TempDir dir;
    dir.Link("COM7", pty.Path());
    ScopedEnv env("MIRQ5_COM_DIR", dir.Path().c_str());

    zav::Serial_Port port{"", 57600};
    for (const char* name : {"COM8", "COM1", "COM33", "COM65"}) {
        port.port_name = name;
        EXPECT_FALSE(port.Open()) << name;
        EXPECT_FALSE(port.IsOpen()) << name;
    }
    port.port_name = "com7";
    ASSERT_TRUE(port.Open());
    pty.Feed("hi");
    std::string out;
    EXPECT_TRUE(port.Read(out, 2, 1000));
    EXPECT_EQ(out, "hi");
}

// ------------------------------------------------------------ open and close

TEST(SerialPort, NamesThatAreNoPortFailToOpen)
{
    ScopedEnv env("MIRQ5_COM_DIR", nullptr);
    zav::Serial_Port port{"", 57600};
    for (const char* name : {"", "COM0", "COM100", "nonsense", "/nonexistent/tty", "/dev/null"}) {
        port.port_name = name;
        EXPECT_FALSE(port.Open()) << "'" << name << "'";
        EXPECT_FALSE(port.IsOpen()) << "'" << name << "'";
    }
}

TEST(SerialPort, OpenSetsTheFixedLineSettingsAndTheRate)
{
    PtyPair pty;
    // Start from a cooked terminal, so that every raw setting must be made.
    termios cooked{};
    ASSERT_EQ(::tcgetattr(pty.Slave(), &cooked), 0);
    cooked.c_iflag |= ICRNL | IXON | IXOFF | ISTRIP | INPCK | PARMRK;
    cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    cooked.c_oflag |= OPOST;
    cooked.c_cflag |= PARENB | CSTOPB | CRTSCTS;
    cooked.c_cflag = (cooked.c_cflag & ~CSIZE) | CS7;
    ASSERT_EQ(::tcsetattr(pty.Slave(), TCSANOW, &cooked), 0);

    zav::Serial_Port port{pty.Path(), 57600};
    ASSERT_TRUE(port.Open());
    ASSERT_TRUE(port.IsOpen());

    termios t{};
    ASSERT_EQ(::tcgetattr(pty.Slave(), &t), 0);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | INPCK | PARMRK
                           | IGNBRK | BRKINT), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B57600));
    EXPECT_EQ(::cfgetispeed(&t), static_cast<speed_t>(B57600));
    // Open also drops DTR and RTS. A pseudo-terminal has no modem lines and
    // refuses the request (ENOTTY): Open succeeded all the same, above.

    // Raw bytes both ways: CR, LF and NUL pass untranslated.
    const std::string bytes("a\r\nb\0\x7f\xff", 7);
    pty.Feed(bytes);
    std::string out;
    EXPECT_TRUE(port.Read(out, bytes.size(), 1000));
    EXPECT_EQ(out, bytes);
}

TEST(SerialPort, APortLockedOrInExclusiveModeStaysUntouchedAndFailsToOpen)
{
    // Holds that only show once the port is open; the holder is a descriptor
    // of this process, so nothing else refuses the port.
    const struct {
        const char* name;
        int (*take)(int fd);
        void (*release)(int fd);
    } holds[] = {
        {"flock", [](int fd) { return ::flock(fd, LOCK_EX | LOCK_NB); },
         [](int fd) { ::flock(fd, LOCK_UN); }},
        {"exclusive mode", [](int fd) { return ::ioctl(fd, TIOCEXCL); },
         [](int fd) { ::ioctl(fd, TIOCNXCL); }},
    };
    for (const auto& hold : holds) {
        SCOPED_TRACE(hold.name);
        PtyPair pty;
        const int holder = ::open(pty.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(hold.take(holder), 0);
        termios before{};
        ASSERT_EQ(::tcgetattr(holder, &before), 0);
        before.c_lflag |= ICANON;  // the holder's own mode, which raw mode would clear
        ASSERT_EQ(::tcsetattr(holder, TCSANOW, &before), 0);

        zav::Serial_Port port{pty.Path(), 57600};
        EXPECT_FALSE(port.Open());
        EXPECT_FALSE(port.IsOpen());
        EXPECT_EQ(fake::Describe(before), fake::Describe(fake::TerminalSettings(pty.Path())))
            << "the failed attempt changed the holder's settings";

        hold.release(holder);
        EXPECT_TRUE(port.Open());
        port.Close();
        ::close(holder);
    }
}

TEST(SerialPort, APortThatAnotherProcessHoldsIsRefusedWithoutBeingOpened)
{
    using Hold = fake::OtherProgram::Hold;
    for (const Hold hold : {Hold::Descriptor, Hold::ControllingTerminal}) {
        for (const bool in_probe : {false, true}) {
            SCOPED_TRACE(std::string(hold == Hold::Descriptor ? "an open descriptor"
                                                              : "a controlling terminal")
                         + (in_probe ? ", inside a probe scope" : ""));
            PtyPair pty;
            {
                fake::OtherProgram other(pty.Path(), hold);
                ASSERT_TRUE(other.Holding());
                const termios before = fake::TerminalSettings(pty.Path());
                ASSERT_NE(before.c_lflag & ICANON, 0u);  // the holder's own settings
                ASSERT_EQ(::cfgetospeed(&before), static_cast<speed_t>(B115200));

                std::optional<plat::SerialProbeScope> probe;
                if (in_probe)
                    probe.emplace();
                fake::OpenWatch watch(pty.Path());
                zav::Serial_Port port{pty.Path(), 57600};
                EXPECT_FALSE(port.Open());
                EXPECT_FALSE(port.IsOpen());
                EXPECT_FALSE(watch.Opened());
                EXPECT_EQ(fake::Describe(before),
                          fake::Describe(fake::TerminalSettings(pty.Path())));
                EXPECT_EQ("", FileText(LockFilePath(pty.Path())));
            }
            // Once the other program has ended, the port opens.
            zav::Serial_Port port{pty.Path(), 57600};
            EXPECT_TRUE(port.Open());
        }
    }
}

TEST(SerialPort, ALockFileOfALiveProcessRefusesThePortAndAStaleOneIsReplaced)
{
    // Through a port directory: the lock file is named after the device the
    // entry leads to.
    PtyPair pty;
    TempDir dir;
    dir.Link("COM7", pty.Path());
    ScopedEnv env("MIRQ5_COM_DIR", dir.Path().c_str());
    const std::string lock = LockFilePath(pty.Path());
    zav::Serial_Port port{"COM7", 57600};
    {
        fake::OtherProgram other("", fake::OtherProgram::Hold::Nothing);
        LockFile live(lock, other.Pid());
        fake::OpenWatch watch(pty.Path());
        EXPECT_FALSE(port.Open());
        EXPECT_FALSE(port.IsOpen());
        EXPECT_FALSE(watch.Opened());
        EXPECT_EQ(LockText(other.Pid()), FileText(lock));
    }
    {
        LockFile stale(lock, fake::EndedProcessId());
        ASSERT_TRUE(port.Open());
        EXPECT_EQ(LockText(::getpid()), FileText(lock));
        port.Close();
        EXPECT_EQ("", FileText(lock));
    }
    // Without one: the lock file is this process's while the port is open.
    ASSERT_TRUE(port.Open());
    EXPECT_EQ(LockText(::getpid()), FileText(lock));
    pty.Feed("ok");
    std::string out;
    EXPECT_TRUE(port.Read(out, 2, 1000));
    port.Close();
    EXPECT_EQ("", FileText(lock));
}

TEST(SerialPort, WhileTheTransportHoldsAPortNothingElseOpensIt)
{
    PtyPair pty;
    {
        zav::Serial_Port port{pty.Path(), 57600};
        ASSERT_TRUE(port.Open());

        zav::Serial_Port second{pty.Path(), 57600};  // another instance of the tool
        EXPECT_FALSE(second.Open());
        EXPECT_FALSE(second.IsOpen());
        EXPECT_FALSE(OtherHolder(pty.Path()).Held());  // root included

        // The holder is not disturbed by the attempts.
        pty.Feed("ok");
        std::string out;
        EXPECT_TRUE(port.Read(out, 2, 1000));
        EXPECT_EQ(out, "ok");

        port.Close();
        EXPECT_TRUE(second.Open());
        second.Close();

        ASSERT_TRUE(port.Open());
    }
    // The destructor closed the port and gave up its hold.
    EXPECT_TRUE(OtherHolder(pty.Path()).Held());
}

TEST(SerialPort, OpenOnAnOpenTransportFailsAndKeepsThePort)
{
    PtyPair pty;
    PtyPair elsewhere;
    zav::Serial_Port port{pty.Path(), 57600};
    ASSERT_TRUE(port.Open());
    EXPECT_FALSE(port.Open());
    port.port_name = elsewhere.Path();
    EXPECT_FALSE(port.Open());
    EXPECT_TRUE(port.IsOpen());
    EXPECT_TRUE(OtherHolder(elsewhere.Path()).Held());  // not touched

    pty.Feed("still");
    std::string out;
    EXPECT_TRUE(port.Read(out, 5, 1000));
    EXPECT_EQ(out, "still");
}

TEST(SerialPort, ARefusedRateLeavesTheTransportClosedAndFree)
{
    PtyPair pty;
    PtyPair next;
    zav::Serial_Port port{pty.Path(), 12345};
    EXPECT_FALSE(port.Open());
    EXPECT_FALSE(port.IsOpen());
    EXPECT_TRUE(OtherHolder(pty.Path()).Held());  // the port was given back
    EXPECT_EQ("", FileText(LockFilePath(pty.Path())));  // with its lock file

    port.port_name = next.Path();
    port.baud_rate = 57600;
    EXPECT_TRUE(port.Open());
    port.Close();
    port.port_name = pty.Path();
    EXPECT_TRUE(port.Open());
}

TEST(SerialPort, CloseOnAClosedTransportDoesNothingAndOnePortServesInTurn)
{
    PtyPair first;
    PtyPair second;
    zav::Serial_Port port{"", 57600};
    EXPECT_NO_THROW(port.Close());
    EXPECT_NO_THROW(port.Close());

    port.port_name = first.Path();
    ASSERT_TRUE(port.Open());
    EXPECT_NO_THROW(port.Close());
    EXPECT_FALSE(port.IsOpen());
    EXPECT_NO_THROW(port.Close());

    port.port_name = second.Path();
    ASSERT_TRUE(port.Open());
    second.Feed("2");
    std::string out;
    EXPECT_TRUE(port.Read(out, 1, 1000));
    EXPECT_EQ(out, "2");
}

TEST(SerialPort, AClosedPortFailsAtOnceExceptForNothingToWrite)
{
    zav::Serial_Port port{"", 57600};
    auto start = Clock::now();
    std::string out = "kept";
    EXPECT_FALSE(port.Read(out, 1, 5000));
    EXPECT_EQ(out, "kept");
    std::vector<char> bytes{'k'};
    EXPECT_FALSE(port.ReadBytes(bytes, 1, 5000));
    EXPECT_EQ(bytes, std::vector<char>{'k'});
    EXPECT_FALSE(port.ReadUntil(out, 512, 5000, 0));
    EXPECT_FALSE(port.Read(out, 1, 0));  // without a deadline too
    EXPECT_LT(ElapsedMs(start), 2000);
    EXPECT_EQ(port.BytesAvailable(), 0u);
    EXPECT_FALSE(port.Write("x"));
    EXPECT_TRUE(port.Write(""));
    EXPECT_FALSE(port.SendCommand("SHOW_VER\r\n"));
}

// ------------------------------------------------------------ reads on a bare pair

class SerialOnPty : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(port.Open()); }

    PtyPair pty;
    zav::Serial_Port port{pty.Path(), 57600};
};

TEST_F(SerialOnPty, ReadTakesExactlyCountBytesWithNulWithinOneDeadline)
{
    const std::string five("a\0b\0c", 5);
    pty.Feed(five);
    std::string out;
    EXPECT_TRUE(port.Read(out, 5, 1000));
    EXPECT_EQ(out, five);

    pty.Feed(five);
    std::vector<char> bytes{'x', 'y', 'z', 'w', 'v', 'u', 't'};
    EXPECT_TRUE(port.ReadBytes(bytes, 5, 1000));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), five);

    // Nothing asked: true with nothing, without waiting.
    out = "kept";
    EXPECT_TRUE(port.Read(out, 0, 1000));
    EXPECT_EQ(out, "");

    // A time-out of 0 waits without limit.
    pty.FeedLater("late", 100);
    EXPECT_TRUE(port.Read(out, 4, 0));
    EXPECT_EQ(out, "late");
}

TEST_F(SerialOnPty, ReadOfFiveWhenThreeArriveInTimeFailsAndLosesThem)
{
    pty.Feed("abc");
    pty.FeedLater("de", 600);
    std::string out = "kept";
    auto start = Clock::now();
    EXPECT_FALSE(port.Read(out, 5, 200));
    EXPECT_GE(ElapsedMs(start), 150);
    EXPECT_LT(ElapsedMs(start), 550);
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(port.BytesAvailable(), 0u);  // the three were taken and lost
    EXPECT_TRUE(port.Read(out, 2, 2000));
    EXPECT_EQ(out, "de");

    // The deadline bounds the whole read, not the silence between bytes.
    pty.Dribble("12345", 100);
    EXPECT_FALSE(port.Read(out, 5, 250));
    EXPECT_EQ(out, "de");
}

TEST_F(SerialOnPty, ReadUntilCountsItsTimeOutBeforeEachByte)
{
    // Twelve bytes 80 ms apart: the line takes longer than one time-out.
    pty.Dribble("0123456789\r\n", 80);
    std::string line;
    auto start = Clock::now();
    EXPECT_TRUE(port.ReadUntil(line, 512, 700, 0));
    EXPECT_GT(ElapsedMs(start), 700);
    EXPECT_EQ(line, "0123456789");
}

TEST_F(SerialOnPty, BytesAvailableCountsWhatWaits)
{
    EXPECT_EQ(port.BytesAvailable(), 0u);
    pty.Feed("seven!!");
    EXPECT_TRUE(WaitFor([&] { return port.BytesAvailable() == 7; }));
    std::string out;
    ASSERT_TRUE(port.Read(out, 3, 1000));
    EXPECT_EQ(port.BytesAvailable(), 4u);
    port.Close();
    EXPECT_EQ(port.BytesAvailable(), 0u);
}

TEST_F(SerialOnPty, ReadUntilOfNothingAndReadUntilAtSilence)
{
    std::string line = "kept";
    EXPECT_TRUE(port.ReadUntil(line, 0, 1000, 0));
    EXPECT_EQ(line, "");

    // Silence: false with what was stored so far.
    pty.Feed("ADMIN>");
    EXPECT_FALSE(port.ReadUntil(line, 512, 150, 0));
    EXPECT_EQ(line, "ADMIN>");
}

TEST_F(SerialOnPty, TheTerminatorEndsTheLineAndLeavesTheRestQueued)
{
    pty.Feed("x>y");
    std::string line;
    EXPECT_TRUE(port.ReadUntil(line, 512, 1000, '>'));
    EXPECT_EQ(line, "x>");
    EXPECT_TRUE(WaitFor([&] { return port.BytesAvailable() == 1; }));
    std::string rest;
    EXPECT_TRUE(port.Read(rest, 1, 1000));
    EXPECT_EQ(rest, "y");
}

TEST_F(SerialOnPty, TheOtherEndGoingAwayEndsReadsWithoutWaiting)
{
    pty.Feed("par");
    pty.CloseMasterLater(300);  // while the line below is being read
    std::string line;
    auto start = Clock::now();
    EXPECT_FALSE(port.ReadUntil(line, 512, 5000, 0));
    EXPECT_EQ(line, "par");
    std::string out = "kept";
    EXPECT_FALSE(port.Read(out, 1, 5000));
    EXPECT_EQ(out, "kept");
    EXPECT_LT(ElapsedMs(start), 4000);
    EXPECT_TRUE(port.IsOpen());  // until the owner closes it
    EXPECT_NO_THROW(port.Close());
    EXPECT_FALSE(port.IsOpen());
}

TEST_F(SerialOnPty, AnExceptionInsideATimedReadLeavesTheTransportUsable)
{
    auto& io = zav::Serial_Port_Test_Access::Io(port);
    boost::asio::post(io, [] { throw std::runtime_error("injected"); });
    std::string out = "kept";
    EXPECT_THROW(port.Read(out, 3, 5000), std::runtime_error);
    EXPECT_EQ(out, "kept");

    // The abandoned read took nothing and left nothing pending: the next
    // reads see every byte and honour their own deadlines.
    EXPECT_TRUE(port.IsOpen());
    pty.Feed("abc");
    EXPECT_TRUE(port.Read(out, 3, 1000));
    EXPECT_EQ(out, "abc");
    auto start = Clock::now();
    EXPECT_FALSE(port.Read(out, 1, 100));
    EXPECT_LT(ElapsedMs(start), 2000);

    boost::asio::post(io, [] { throw std::runtime_error("again"); });
    std::string line;
    EXPECT_THROW(port.ReadUntil(line, 512, 5000, 0), std::runtime_error);
    pty.Feed("line\r\n");
    EXPECT_TRUE(port.ReadUntil(line, 512, 1000, 0));
    EXPECT_EQ(line, "line");
}

// ------------------------------------------------------------ with the fake device

class SerialLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        port.port_name = device.SlavePath();
        ASSERT_TRUE(port.Open());
    }

    fake::TableScript script;
    fake::PtyDevice device{script};
    zav::Serial_Port port{"", 57600};
};

TEST_F(SerialLink, SendCommandTakesTheEchoAheadOfTheReply)
{
    script.On("SHOW", Steps({Line("reply")}));
    EXPECT_TRUE(port.SendCommand("SHOW\r\n"));
    std::string line;
    EXPECT_TRUE(port.ReadUntil(line, 512, 1000, 0));
    EXPECT_EQ(line, "reply");
    EXPECT_EQ(device.Received(), "SHOW\r\n");
}

TEST_F(SerialLink, SendCommandFailsWhenNoEchoComes)
{
    script.NoEcho();
    auto start = Clock::now();
    EXPECT_FALSE(port.SendCommand("GO\r\n"));
    EXPECT_GE(ElapsedMs(start), 900);
    EXPECT_TRUE(WaitFor([&] { return device.Received() == "GO\r\n"; }));
}

// The stand-in device as a program of its own, started with `option`; ended
// (SIGTERM) and waited for at the end of the scope.
class FakeDeviceProgram {
public:
    explicit FakeDeviceProgram(const char* option)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string program = FAKE_DEVICE_PROGRAM;
        std::string argument = option;
        char* argv[] = {&program[0], &argument[0], nullptr};
        int failed = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        output_ = ::fdopen(out[0], "r");
        if (failed != 0)
            throw std::runtime_error("cannot start " + program);
    }
    ~FakeDeviceProgram()
    {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        std::fclose(output_);
    }
    FakeDeviceProgram(const FakeDeviceProgram&) = delete;
    FakeDeviceProgram& operator=(const FakeDeviceProgram&) = delete;

    // The next line the program printed, without its line end.
    std::string Line()
    {
        char line[256] = {};
        if (std::fgets(line, sizeof line, output_) == nullptr)
            return {};
        std::string text(line);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

private:
    pid_t pid_ = -1;
    FILE* output_ = nullptr;
};

// The stand-in device on a pseudo-terminal, as a program of its own: it keeps
// no descriptor of the port, so the tool opens it, and it answers once the
// tool has opened the port.
TEST(FakeDeviceProgram, ServesAPortThatTheToolCanOpen)
{
    FakeDeviceProgram device("--pty");
    const std::string line = device.Line();
    const std::string prefix = "fake MIRQ5 on serial port ";
    ASSERT_EQ(0u, line.rfind(prefix, 0)) << line;

    zav::Serial_Port port{line.substr(prefix.size()), 57600};
    ASSERT_TRUE(port.Open());
    EXPECT_TRUE(port.SendCommand("SHOW_VER\r\n"));
    std::string version;
    EXPECT_TRUE(port.ReadUntil(version, 512, 2000, 0));
    EXPECT_NE(version, "");
}

TEST_F(SerialLink, WriteSendsEveryByteOfALargeText)
{
    script.NoEcho();
    std::string big(300000, 'm');  // several pieces of 65536 bytes
    big[70000] = '\0';
    EXPECT_TRUE(port.Write(big));
    EXPECT_TRUE(WaitFor([&] { return device.Received().size() >= big.size(); }, 10000));
    EXPECT_EQ(device.Received(), big);
}

}  // namespace
