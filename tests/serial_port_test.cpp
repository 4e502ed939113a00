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
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <grp.h>
#include <optional>
#include <pty.h>
#include <stdexcept>
#include <sys/file.h>
#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// While 0 or more, the number of exchanges of two names (renameat2 with
// RENAME_EXCHANGE) that still pass before one is refused; -1 again after it.
std::atomic<int> exchanges_before_a_refusal{-1};
// While set, a plain rename is refused.
std::atomic<bool> renames_refused{false};

}  // namespace

// Take the place of the C library's renameat2 and rename in the test
// executable, so that a test can make a lock file's give-back fail as on a
// file system that refuses it. Otherwise pass the call on.
extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned int flags) noexcept
{
    using Call = int (*)(int, const char*, int, const char*, unsigned int);
    static const Call next = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "renameat2"));
    if ((flags & RENAME_EXCHANGE) != 0 && exchanges_before_a_refusal.load() >= 0
        && exchanges_before_a_refusal.fetch_sub(1) == 0) {
        errno = EIO;
        return -1;
    }
    return next(from_dir, from, to_dir, to, flags);
}

extern "C" int rename(const char* from, const char* to) noexcept
{
    using Call = int (*)(const char*, const char*);
    static const Call next = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "rename"));
    if (renames_refused) {
        errno = EIO;
        return -1;
    }
    return next(from, to);
}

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

using fake::LockFilePath;
using test_clock::Clock;
using test_clock::ElapsedMs;
using test_clock::WaitFor;

// A file's content; empty when there is no file.
std::string FileText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    if (!file.good())
        throw std::runtime_error("cannot write " + path);
}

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
    // A file `name` with `content`; returns its path.
    std::string Write(const std::string& name, const std::string& content)
    {
        std::string entry = path_ + "/" + name;
        WriteFile(entry, content);
        entries_.push_back(entry);
        return entry;
    }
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

// A lock file's content naming `pid`, as serial tools write it.
std::string LockText(pid_t pid)
{
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    return text;
}

// What a path names, to compare before and after: "absent", "directory",
// "link to <target>", or "file of mode <mode> owned by <uid>: <content>".
std::string EntryDescription(const std::string& path)
{
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0)
        return "absent";
    if (S_ISDIR(entry.st_mode))
        return "directory";
    if (S_ISLNK(entry.st_mode)) {
        char target[256];
        ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        return "link to " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    char mode[48];
    std::snprintf(mode, sizeof mode, "%o owned by %u", static_cast<unsigned>(entry.st_mode & 07777),
                  static_cast<unsigned>(entry.st_uid));
    return "file of mode " + std::string(mode) + ": " + FileText(path);
}

// Whatever a path names (a file, a link, an empty directory), removed at the
// start and at the end of the scope.
class ClearedPath {
public:
    explicit ClearedPath(std::string path) : path_(std::move(path)) { Clear(); }
    ~ClearedPath() { Clear(); }
    ClearedPath(const ClearedPath&) = delete;
    ClearedPath& operator=(const ClearedPath&) = delete;
    const std::string& Path() const { return path_; }

private:
    void Clear()
    {
        if (::unlink(path_.c_str()) != 0 && errno == EISDIR)
            ::rmdir(path_.c_str());
    }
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

// A port held by a descriptor of this process, with a line setting of its
// own (canonical mode) that the tool's raw mode would clear. This process's
// descriptors are no hold by themselves: only the hold that a test puts on
// the descriptor can refuse the port. The settings are read through the
// holder's descriptor: a user who is not root cannot open a terminal that is
// in exclusive mode.
class HeldInThisProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        holder = ::open(pty.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        termios settings{};
        ASSERT_EQ(::tcgetattr(holder, &settings), 0);
        settings.c_lflag |= ICANON;
        ASSERT_EQ(::tcsetattr(holder, TCSANOW, &settings), 0);
    }
    void TearDown() override
    {
        if (holder >= 0)
            ::close(holder);
    }

    std::string HolderSettings()
    {
        termios settings{};
        if (::tcgetattr(holder, &settings) != 0)
            throw std::runtime_error("cannot read the holder's terminal settings");
        return fake::Describe(settings);
    }

    // Whether this process opens the port past the exclusive mode that the
    // holder has set (root does; for other users open() refuses with EBUSY).
    bool OpensPastExclusiveMode()
    {
        int fd = ::open(pty.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            EXPECT_EQ(errno, EBUSY);
            return false;
        }
        ::close(fd);
        return true;
    }

    // The tool refuses the port and leaves the holder's settings alone; once
    // `release` has given up the hold, the port opens.
    void ExpectRefusedUntilReleased(int (*release)(int fd))
    {
        const std::string before = HolderSettings();
        zav::Serial_Port port{pty.Path(), 57600};
        EXPECT_FALSE(port.Open());
        EXPECT_FALSE(port.IsOpen());
        EXPECT_EQ(before, HolderSettings()) << "the failed attempt changed the holder's settings";

        ASSERT_EQ(release(holder), 0);
        EXPECT_TRUE(port.Open());
    }

    PtyPair pty;
    int holder = -1;
};

TEST_F(HeldInThisProcess, APortLockedWithFlockStaysUntouchedAndFailsToOpen)
{
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    ExpectRefusedUntilReleased([](int fd) { return ::flock(fd, LOCK_UN); });
}

// Exclusive mode refuses the port in two places: for a user who is not root
// the system refuses the open itself; root opens the port, and the tool's own
// look at the mode (TIOCGEXCL) must refuse it before anything is changed.
TEST_F(HeldInThisProcess, APortInExclusiveModeStaysUntouchedWhenTheSystemRefusesTheOpen)
{
    ASSERT_EQ(::ioctl(holder, TIOCEXCL), 0);
    if (OpensPastExclusiveMode())
        GTEST_SKIP() << "this user (root) opens a terminal in exclusive mode: the system refuses "
                        "nothing here; the tool's own check is tested instead";
    ExpectRefusedUntilReleased([](int fd) { return ::ioctl(fd, TIOCNXCL); });
}

TEST_F(HeldInThisProcess, APortInExclusiveModeStaysUntouchedWhenTheToolRefusesItAfterTheOpen)
{
    ASSERT_EQ(::ioctl(holder, TIOCEXCL), 0);
    if (!OpensPastExclusiveMode())
        GTEST_SKIP() << "only root opens a terminal in exclusive mode; for this user the system "
                        "refuses the open before the tool's own check is reached";
    ExpectRefusedUntilReleased([](int fd) { return ::ioctl(fd, TIOCNXCL); });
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
                EXPECT_EQ("absent", EntryDescription(LockFilePath(pty.Path())));
            }
            // Once the other program has ended, the port opens.
            zav::Serial_Port port{pty.Path(), 57600};
            EXPECT_TRUE(port.Open());
        }
    }
}

// ------------------------------------------------------------ lock files

// Keeps the file access checks for this thread, root included: takes the
// capabilities that override them (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH)
// out of the thread's effective set for the scope. Nothing changes for a user
// who has none.
class WithoutAccessOverride {
public:
    WithoutAccessOverride()
    {
        if (::syscall(SYS_capget, &header_, saved_) != 0)
            return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        changed_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutAccessOverride()
    {
        if (changed_)
            ::syscall(SYS_capset, &header_, saved_);
    }
    WithoutAccessOverride(const WithoutAccessOverride&) = delete;
    WithoutAccessOverride& operator=(const WithoutAccessOverride&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};  // 0: this thread
    __user_cap_data_struct saved_[2] = {};
    bool changed_ = false;
};

enum class Outcome {
    Held,      // the port is refused, unopened, and the lock file left as it was
    Replaced,  // the port opens under this process's lock file, gone after Close
    // The port is refused and given back, and the lock file is as the other
    // tool wrote it (Twist::WrittenBeforeTheExchange): at its name, and
    // under no temporary name, nor is this process's file.
    WrittenMeanwhile,
    // The same, but the other tool's file could not get its name back: it
    // stays under the temporary name, and the name is free.
    WrittenMeanwhileLeftAside,
    // The look before the open found the file stale, so the port was opened;
    // then the file could not be replaced: the port is refused and given
    // back, and the lock file left as it was.
    HeldAfterTheOpen,
};

// The process that a lock file names.
enum class Process {
    Live,                  // another process, which holds nothing else
    LiveFirstThreadEnded,  // another one whose first thread has ended
    Dead,                  // one that has ended and was reaped
    Zombie,                // one that has ended and was not reaped
    ThreadOfThis,          // the id of a thread of this process: no process id
    This,                  // this process
};

// A process of a kind, for the length of a scope.
class NamedProcess {
public:
    explicit NamedProcess(Process process)
    {
        switch (process) {
        case Process::Live:
        case Process::LiveFirstThreadEnded:
            live_.emplace("", process == Process::Live
                                  ? fake::OtherProgram::Hold::Nothing
                                  : fake::OtherProgram::Hold::NothingFirstThreadEnded);
            pid_ = live_->Holding() ? live_->Pid() : 0;
            break;
        case Process::Dead:
            pid_ = fake::EndedProcessId();
            break;
        case Process::Zombie:
            pid_ = zombie_.emplace().Pid();
            break;
        case Process::ThreadOfThis:
            thread_ = std::thread([this] {
                thread_id_.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
                thread_end_.get_future().wait();
            });
            pid_ = thread_id_.get_future().get();
            break;
        case Process::This:
            pid_ = ::getpid();
            break;
        }
    }
    ~NamedProcess()
    {
        if (thread_.joinable()) {
            thread_end_.set_value();
            thread_.join();
        }
    }
    NamedProcess(const NamedProcess&) = delete;
    NamedProcess& operator=(const NamedProcess&) = delete;

    // 0 when the process could not be made as asked.
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = 0;
    std::optional<fake::OtherProgram> live_;
    std::optional<fake::ZombieProcess> zombie_;
    std::thread thread_;
    std::promise<pid_t> thread_id_;
    std::promise<void> thread_end_;
};

// What the test does to the lock file besides making it.
enum class Twist {
    None,
    Unreadable,  // takes the read access away
    GivenAway,   // gives the file to another user (root only)
    // Writes the process id into the file, as another tool that had made it
    // empty would, after the look that found it stale and before the
    // exchange that replaces it.
    WrittenBeforeTheExchange,
    // The same, and the exchange that would give the file its name back is
    // refused (a plain rename is not).
    WrittenBeforeTheExchangeGiveBackRefused,
    // The same, and a plain rename is refused too.
    WrittenBeforeTheExchangeGiveBackAndRenameRefused,
    // The exchange that would replace the file is refused, as on a file
    // system that cannot exchange names.
    ExchangeRefused,
    // Gives the file to another user, and the port is looked at and opened by
    // a third one, neither root nor the owner of the sticky lock directory,
    // in a child process (root only).
    GivenAwayOpenedByAThirdUser,
};

bool WrittenBeforeTheExchange(Twist twist)
{
    return twist == Twist::WrittenBeforeTheExchange
           || twist == Twist::WrittenBeforeTheExchangeGiveBackRefused
           || twist == Twist::WrittenBeforeTheExchangeGiveBackAndRenameRefused;
}

struct LockFileRow {
    std::string name;
    // Makes the lock file `lock` naming `pid` (where it names one); `dir` is
    // a scratch directory.
    std::function<void(const std::string& lock, pid_t pid, TempDir& dir)> make;
    Process process;
    Outcome outcome;
    Twist twist = Twist::None;
};

std::function<void(const std::string&, pid_t, TempDir&)> Text(const char* format)
{
    return [format](const std::string& lock, pid_t pid, TempDir&) {
        char text[128];
        std::snprintf(text, sizeof text, format, static_cast<int>(pid));
        WriteFile(lock, text);
    };
}

std::function<void(const std::string&, pid_t, TempDir&)> Fixed(std::string content)
{
    return [content](const std::string& lock, pid_t, TempDir&) { WriteFile(lock, content); };
}

std::function<void(const std::string&, pid_t, TempDir&)> EmptyFor(int seconds)
{
    return [seconds](const std::string& lock, pid_t, TempDir&) {
        WriteFile(lock, "");
        const timespec then[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
        if (::utimensat(AT_FDCWD, lock.c_str(), then, 0) != 0)
            throw std::runtime_error("cannot age " + lock);
    };
}

void Binary(const std::string& lock, pid_t pid, TempDir&)
{
    const std::int32_t number = pid;
    WriteFile(lock, std::string(reinterpret_cast<const char*>(&number), sizeof number));
}

std::vector<LockFileRow> LockFileRows()
{
    // Forms that name a process: held while it lives, replaced once it ended.
    const std::pair<const char*, std::function<void(const std::string&, pid_t, TempDir&)>>
        naming[] = {
            {"TenColumnsToolNameUserName", Text("%10d termtool alice\n")},
            {"TenColumns", Text("%10d\n")},
            {"NumberAlone", Text("%d")},
            {"NumberTabAndText", Text(" \t%d\tstarted by hand")},
            {"FourByteBinary", Binary},
        };
    std::vector<LockFileRow> rows;
    for (const auto& [name, make] : naming) {
        rows.push_back({name + std::string("_Live"), make, Process::Live, Outcome::Held});
        rows.push_back({name + std::string("_Dead"), make, Process::Dead, Outcome::Replaced});
    }
    // Numbers that seem to name a live holder but do not (a zombie, a thread),
    // one that does though it seems not to, this process in a file that it
    // did not make, and a stale file written into just before its
    // replacement.
    const LockFileRow processes[] = {
        {"Zombie", Text("%10d\n"), Process::Zombie, Outcome::Replaced},
        {"ThreadOfAProcess", Text("%10d\n"), Process::ThreadOfThis, Outcome::Replaced},
        {"FirstThreadEndedOthersRun", Text("%10d\n"), Process::LiveFirstThreadEnded,
         Outcome::Held},
        // Not the file that this process made, so somebody else's to remove.
        {"ThisProcessInAnotherForm", Text("%d termtool alice\n"), Process::This,
         Outcome::Replaced},
        {"ThisProcessInAnotherUsersFile", Text("%10d\n"), Process::This, Outcome::Replaced,
         Twist::GivenAway},
        {"EmptyStaleWrittenBeforeTheExchange", EmptyFor(60), Process::Live,
         Outcome::WrittenMeanwhile, Twist::WrittenBeforeTheExchange},
        {"EmptyStaleWrittenBeforeTheExchangeGiveBackRefused", EmptyFor(60), Process::Live,
         Outcome::WrittenMeanwhile, Twist::WrittenBeforeTheExchangeGiveBackRefused},
        {"EmptyStaleWrittenBeforeTheExchangeGiveBackAndRenameRefused", EmptyFor(60),
         Process::Live, Outcome::WrittenMeanwhileLeftAside,
         Twist::WrittenBeforeTheExchangeGiveBackAndRenameRefused},
        {"EndedExchangeRefused", Text("%10d\n"), Process::Dead, Outcome::HeldAfterTheOpen,
         Twist::ExchangeRefused},
        // Stale, but this user may not remove it from the sticky directory:
        // it stays, and holds the port as for every tool that honours it.
        {"EndedInAnotherUsersFileThatThisUserMayNotReplace", Text("%10d\n"), Process::Dead,
         Outcome::Held, Twist::GivenAwayOpenedByAThirdUser},
    };
    rows.insert(rows.end(), std::begin(processes), std::end(processes));
    // Files that are held whatever they name, shown with a process that has
    // ended (which a readable lock file of the usual form would make stale).
    const LockFileRow others[] = {
        {"NoLockFile", [](const std::string&, pid_t, TempDir&) {}, Process::Dead,
         Outcome::Replaced},
        {"EmptyAndYoung", EmptyFor(0), Process::Dead, Outcome::Held},
        {"EmptyForAMinute", EmptyFor(60), Process::Dead, Outcome::Replaced},
        {"EmptyDatedAMomentAhead", EmptyFor(-5), Process::Dead, Outcome::Held},
        {"EmptyDatedAMinuteAhead", EmptyFor(-60), Process::Dead, Outcome::Replaced},
        {"Unreadable", Text("%10d\n"), Process::Dead, Outcome::Held, Twist::Unreadable},
        {"SymbolicLinkToALockFile",
         [](const std::string& lock, pid_t pid, TempDir& dir) {
             if (::symlink(dir.Write("elsewhere", LockText(pid)).c_str(), lock.c_str()) != 0)
                 throw std::runtime_error("cannot link " + lock);
         },
         Process::Dead, Outcome::Held},
        {"Directory",
         [](const std::string& lock, pid_t, TempDir&) {
             if (::mkdir(lock.c_str(), 0755) != 0)
                 throw std::runtime_error("cannot make " + lock);
         },
         Process::Dead, Outcome::Held},
        {"NameBeforeTheNumber", Text("termtool %d\n"), Process::Dead, Outcome::Held},
        {"NumberRunIntoText", Text("%dx\n"), Process::Dead, Outcome::Held},
        {"NoNumber", Fixed("locked\n"), Process::Dead, Outcome::Held},
        {"ProcessIdZero", Fixed("         0\n"), Process::Dead, Outcome::Held},
        {"ProcessIdAtTheKernelsLimit", Fixed("   4194304\n"), Process::Dead, Outcome::Held},
        {"ThreeBytes", Fixed(std::string("\x01\x02\x03", 3)), Process::Dead, Outcome::Held},
    };
    rows.insert(rows.end(), std::begin(others), std::end(others));
    return rows;
}

void PrintTo(const LockFileRow& row, std::ostream* out)
{
    *out << row.name;
}

// The entries beside the lock file `lock` under a temporary name ("LTMP.*").
std::vector<std::string> TemporaryNamesBeside(const std::string& lock)
{
    const std::string dir = lock.substr(0, lock.rfind('/'));
    std::vector<std::string> names;
    if (DIR* listing = ::opendir(dir.c_str())) {
        while (const dirent* entry = ::readdir(listing)) {
            if (std::strncmp(entry->d_name, "LTMP.", 5) == 0)
                names.push_back(dir + "/" + entry->d_name);
        }
        ::closedir(listing);
    }
    return names;
}

// What another user finds at the port `device`: whether the look at its lock
// file holds it, and the error of opening it as the start-up probe does (0:
// it opened, and was closed again).
struct AnotherUsersTry {
    bool held_by_lock_file = false;
    int open_error = 0;
};

// The try of the user `user` (with no groups) in a child process; nothing
// when the child could not become that user.
std::optional<AnotherUsersTry> TryAsUser(const std::string& device, uid_t user)
{
    int answer[2];
    if (::pipe2(answer, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipe");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(answer[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)
            ::_exit(1);
        AnotherUsersTry tried;
        tried.held_by_lock_file = plat::LockFileHeldElsewhere(plat::LockFileName(device));
        {
            plat::SerialProbeScope probe;
            plat::PortLock lock;
            const plat::HANDLE handle = plat::OpenSerialDevice(device, tried.open_error, lock);
            if (handle != plat::INVALID_HANDLE_VALUE) {
                plat::ReleaseSerialDevice(handle);
                ::close(handle);
            }
        }
        ::_exit(::write(answer[1], &tried, sizeof tried) == sizeof tried ? 0 : 1);
    }
    ::close(answer[1]);
    if (child < 0) {
        ::close(answer[0]);
        throw std::runtime_error("no process");
    }
    AnotherUsersTry tried;
    ssize_t n = -1;
    do {
        n = ::read(answer[0], &tried, sizeof tried);
    } while (n < 0 && errno == EINTR);
    ::close(answer[0]);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof tried))
        return std::nullopt;
    return tried;
}

class LockFileOfThePort : public ::testing::TestWithParam<LockFileRow> {};

// Through a port directory: the lock file is named after the device the
// entry leads to.
TEST_P(LockFileOfThePort, IsHeldOrReplacedAsItSays)
{
    const LockFileRow& row = GetParam();
    PtyPair pty;
    TempDir dir;
    dir.Link("COM7", pty.Path());
    ScopedEnv env("MIRQ5_COM_DIR", dir.Path().c_str());
    ClearedPath lock(LockFilePath(pty.Path()));
    // A live process holds nothing but what the lock file may say.
    NamedProcess process(row.process);
    ASSERT_NE(process.Pid(), 0);
    row.make(lock.Path(), process.Pid(), dir);
    const uid_t other_user = ::geteuid() == 65534 ? 65533 : 65534;
    if (row.twist == Twist::GivenAway || row.twist == Twist::GivenAwayOpenedByAThirdUser) {
        if (::chown(lock.Path().c_str(), other_user, static_cast<gid_t>(-1)) != 0)
            GTEST_SKIP() << "only root gives a file to another user";
    }
    // The third user reads the file, but may not remove it.
    const uid_t third_user = 65533;
    if (row.twist == Twist::GivenAwayOpenedByAThirdUser) {
        const std::string lock_dir = lock.Path().substr(0, lock.Path().rfind('/'));
        struct stat dir_entry {};
        ASSERT_EQ(::stat(lock_dir.c_str(), &dir_entry), 0);
        if ((dir_entry.st_mode & (S_ISVTX | S_IWOTH | S_IXOTH)) != (S_ISVTX | S_IWOTH | S_IXOTH)
            || dir_entry.st_uid == third_user)
            GTEST_SKIP() << lock_dir << " is not sticky and open to every user here";
        ASSERT_EQ(::chmod(lock.Path().c_str(), 0644), 0);
        ASSERT_EQ(::chown(pty.Path().c_str(), third_user, static_cast<gid_t>(-1)), 0);
    }
    const std::string before = EntryDescription(lock.Path());
    struct stat made {};
    ::lstat(lock.Path().c_str(), &made);

    // The other tool's write, and what the lock file is after it.
    std::string written;
    if (WrittenBeforeTheExchange(row.twist)) {
        plat::SetBeforeStaleLockFileExchange([&](const std::string& path) {
            std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out)
                << LockText(process.Pid()) << std::flush;
            written = EntryDescription(path);
            // The exchange that replaces it passes; the one that gives it back
            // does not.
            if (row.twist != Twist::WrittenBeforeTheExchange)
                exchanges_before_a_refusal = 1;
            renames_refused = row.twist == Twist::WrittenBeforeTheExchangeGiveBackAndRenameRefused;
        });
    }
    struct NoHookAfterwards {
        ~NoHookAfterwards()
        {
            plat::SetBeforeStaleLockFileExchange(nullptr);
            exchanges_before_a_refusal = -1;
            renames_refused = false;
        }
    } no_hook_afterwards;
    if (row.twist == Twist::ExchangeRefused)
        exchanges_before_a_refusal = 0;

    zav::Serial_Port port{"COM7", 57600};
    fake::OpenWatch watch(pty.Path());
    bool opened = false;
    if (row.twist == Twist::Unreadable) {
        ASSERT_EQ(::chmod(lock.Path().c_str(), 0), 0);
        {
            WithoutAccessOverride checked;
            const int fd = ::open(lock.Path().c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
                GTEST_SKIP() << "this user reads a file of mode 000 even without the capabilities "
                                "that override access checks";
            }
            opened = port.Open();
        }
        ASSERT_EQ(::chmod(lock.Path().c_str(), 0644), 0);
    } else if (row.twist == Twist::GivenAwayOpenedByAThirdUser) {
        const std::optional<AnotherUsersTry> tried = TryAsUser(pty.Path(), third_user);
        ASSERT_TRUE(tried) << "no child process as user " << third_user;
        EXPECT_TRUE(tried->held_by_lock_file) << "the start-up probe lists the port";
        EXPECT_EQ(EBUSY, tried->open_error);
        opened = tried->open_error == 0;
    } else {
        opened = port.Open();
    }

    switch (row.outcome) {
    case Outcome::Held:
        EXPECT_FALSE(opened);
        EXPECT_FALSE(watch.Opened()) << "the port was opened";
        EXPECT_EQ(before, EntryDescription(lock.Path()));
        break;
    case Outcome::Replaced:
        ASSERT_TRUE(opened);
        EXPECT_TRUE(watch.Opened());  // the watch does see an open
        EXPECT_EQ("file of mode 644 owned by " + std::to_string(::geteuid()) + ": "
                      + LockText(::getpid()),
                  EntryDescription(lock.Path()));
        port.Close();
        EXPECT_EQ("absent", EntryDescription(lock.Path()));
        break;
    case Outcome::WrittenMeanwhile:
    case Outcome::WrittenMeanwhileLeftAside:
    case Outcome::HeldAfterTheOpen: {
        EXPECT_FALSE(opened);
        // The other tool's file under a temporary name; this process's file
        // under none.
        std::vector<std::string> aside;
        for (const std::string& name : TemporaryNamesBeside(lock.Path())) {
            struct stat entry {};
            if (::lstat(name.c_str(), &entry) == 0 && entry.st_dev == made.st_dev
                && entry.st_ino == made.st_ino)
                aside.push_back(name);
            EXPECT_NE(LockText(::getpid()), FileText(name)) << "this process's file at " << name;
        }
        if (row.outcome == Outcome::HeldAfterTheOpen) {
            EXPECT_EQ(before, EntryDescription(lock.Path()));
            EXPECT_EQ(std::vector<std::string>(), aside);
        } else if (written.empty()) {
            ADD_FAILURE() << "nothing came between the look and the exchange";
        } else if (row.outcome == Outcome::WrittenMeanwhile) {
            EXPECT_EQ(written, EntryDescription(lock.Path()));
            EXPECT_EQ(std::vector<std::string>(), aside);
        } else {
            EXPECT_EQ("absent", EntryDescription(lock.Path()));
            EXPECT_EQ(1u, aside.size());
            if (aside.size() == 1) {
                EXPECT_EQ(written, EntryDescription(aside[0]));
            }
        }
        for (const std::string& name : aside)
            ::unlink(name.c_str());
        EXPECT_TRUE(fake::OtherInstance(pty.Path()).Held());  // the port was given back
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, LockFileOfThePort, ::testing::ValuesIn(LockFileRows()),
                         [](const ::testing::TestParamInfo<LockFileRow>& info) {
                             return info.param.name;
                         });

TEST(LockFiles, TheProcessIsTheFirstNumberOrTheFourBytesOfABinaryOne)
{
    const struct {
        std::string content;
        pid_t pid;
    } cases[] = {
        {"      4242 termtool alice\n", 4242},
        {"4242\n", 4242},
        {"4242", 4242},  // four bytes, but a text
        {"\t 4242\r\n", 4242},
        {std::string("\x92\x10\0\0", 4), 4242},
        {std::string("90\0\0", 4), 12345},  // bytes that are digits: still binary
        {std::string("4242\n\0", 6), 0},    // NUL in a text, not four bytes
        {"\n4242\n", 0},
        {"4242termtool\n", 0},
        {"99999999999\n", 0},
        {"4194303\n", 4194303},  // the greatest process id there can be
        {"4194304\n", 0},
        {std::string("\xff\xff\x3f\0", 4), 4194303},
        {std::string("\0\0\x40\0", 4), 0},
        {"-42\n", 0},  // no text: four bytes of a number above any process id
        {std::string("\xff\xff\xff\xff", 4), 0},
        {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plat::LockFileProcess(c.content), c.pid) << '"' << c.content << '"';
}

// Another tool may replace a stale lock file with its own between the look
// that found it stale and the replacement.
TEST(LockFiles, AStaleLockFileIsReplacedOnlyWhileItIsStillTheFileJudgedStale)
{
    TempDir dir;
    const std::string ours = dir.Write("LTMP.test", LockText(::getpid()));
    const std::string path = dir.Write("LCK..test", LockText(fake::EndedProcessId()));
    const plat::LockFileLook stale = plat::LookAtLockFile(path);
    ASSERT_EQ(stale.state, plat::LockFileState::Stale);

    {
        fake::OtherProgram other("", fake::OtherProgram::Hold::Nothing);
        ASSERT_TRUE(other.Holding());
        ASSERT_EQ(::unlink(path.c_str()), 0);
        WriteFile(path, LockText(other.Pid()));  // a new file: another inode

        EXPECT_EQ(plat::ReplaceStaleLockFile(ours, path, stale.file), EAGAIN);
        EXPECT_EQ(LockText(other.Pid()), FileText(path));
        EXPECT_EQ(LockText(::getpid()), FileText(ours));
        EXPECT_EQ(plat::LookAtLockFile(path).state, plat::LockFileState::Held);
    }
    // Left alone meanwhile, the stale file goes and ours takes its name.
    const plat::LockFileLook now_stale = plat::LookAtLockFile(path);
    ASSERT_EQ(now_stale.state, plat::LockFileState::Stale);
    EXPECT_EQ(plat::ReplaceStaleLockFile(ours, path, now_stale.file), 0);
    EXPECT_EQ(LockText(::getpid()), FileText(path));
    EXPECT_EQ("absent", EntryDescription(ours));
}

TEST(LockFiles, ClosingThePortRemovesOnlyTheLockFileThatItWrote)
{
    PtyPair pty;
    ClearedPath lock(LockFilePath(pty.Path()));
    fake::OtherProgram other("", fake::OtherProgram::Hold::Nothing);
    ASSERT_TRUE(other.Holding());
    // What takes the place of the port's lock file while the port is open.
    for (const pid_t named : {other.Pid(), ::getpid()}) {
        SCOPED_TRACE(named == ::getpid() ? "a new file naming this process"
                                         : "another process's lock file");
        zav::Serial_Port port{pty.Path(), 57600};
        ASSERT_TRUE(port.Open());
        ASSERT_EQ(::unlink(lock.Path().c_str()), 0);
        WriteFile(lock.Path(), LockText(named));
        port.Close();
        EXPECT_EQ(LockText(named), FileText(lock.Path()));
        ASSERT_EQ(::unlink(lock.Path().c_str()), 0);
    }
}

// Every devpts instance (a container's /dev/pts) numbers its terminals from
// 0: the look at other processes' descriptors tells them apart by the file
// system of the node. Another devpts instance cannot be made without root,
// so this compares what stat reports.
TEST(PortHolders, PseudoTerminalsAreTheSameOnlyOnTheSameFileSystem)
{
    auto node = [](unsigned major_number, dev_t file_system) {
        struct stat info {};
        info.st_mode = S_IFCHR | 0620;
        info.st_rdev = makedev(major_number, 0);
        info.st_dev = file_system;
        return plat::DeviceIdOf(info);
    };
    const unsigned pts = 136, serial = 4;
    EXPECT_EQ(node(pts, 25), node(pts, 25));
    EXPECT_FALSE(node(pts, 25) == node(pts, 26));
    EXPECT_FALSE(node(pts, 25) == node(pts + 1, 25));
    // A serial port is one device wherever its node lives (a container's
    // /dev may have a node of its own for it).
    EXPECT_EQ(node(serial, 5), node(serial, 31));
}

// ------------------------------------------------------------ holding a port

TEST(SerialPort, WhileTheTransportHoldsAPortNothingElseOpensIt)
{
    PtyPair pty;
    {
        zav::Serial_Port port{pty.Path(), 57600};
        ASSERT_TRUE(port.Open());

        zav::Serial_Port second{pty.Path(), 57600};  // another instance of the tool
        EXPECT_FALSE(second.Open());
        EXPECT_FALSE(second.IsOpen());
        EXPECT_FALSE(fake::OtherInstance(pty.Path()).Held());  // root included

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
    EXPECT_TRUE(fake::OtherInstance(pty.Path()).Held());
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
    EXPECT_TRUE(fake::OtherInstance(elsewhere.Path()).Held());  // not touched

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
    EXPECT_TRUE(fake::OtherInstance(pty.Path()).Held());  // the port was given back
    EXPECT_EQ("absent", EntryDescription(LockFilePath(pty.Path())));  // with its lock file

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
// (SIGTERM) and waited for at the end of the scope, and also when this test
// process ends in any other way: a parent-death signal (SIGTERM, which the
// program takes as its signal to stop) that it keeps across exec.
class FakeDeviceProgram {
public:
    explicit FakeDeviceProgram(const char* option)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipe");
        std::string program = FAKE_DEVICE_PROGRAM;
        std::string argument = option;
        char* argv[] = {&program[0], &argument[0], nullptr};
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls until exec: the test has threads.
            // A parent that has ended before the signal was asked for shows
            // as another parent process.
            if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent
                || ::dup2(out[1], 1) < 0)
                ::_exit(127);
            ::execv(argv[0], argv);
            ::_exit(127);
        }
        ::close(out[1]);
        if (pid_ < 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start " + program);
        }
        output_ = ::fdopen(out[0], "r");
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
