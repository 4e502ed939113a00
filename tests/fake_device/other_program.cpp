#include "other_program.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fake {

namespace {

// The holder's own line settings, which the tool's raw mode would change.
bool SetOwnSettings(int fd)
{
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0)
        return false;
    settings.c_iflag |= ICRNL;
    settings.c_oflag |= OPOST | ONLCR;
    settings.c_lflag |= ICANON | ECHO | ECHOE | ISIG;
    ::cfsetispeed(&settings, B115200);
    ::cfsetospeed(&settings, B115200);
    return ::tcsetattr(fd, TCSANOW, &settings) == 0;
}

// The child's last steps: says on its standard output whether it holds what
// it was asked to, then waits until its standard input ends.
[[noreturn]] void AnswerAndWait(bool holding)
{
    const char answer = holding ? 'y' : 'n';
    if (::write(1, &answer, 1) != 1)
        ::_exit(1);
    for (;;) {
        char byte = 0;
        ssize_t n = ::read(0, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR))
            ::_exit(0);
    }
}

// Whether this process's first thread shows as a zombie (/proc/self is the
// process's directory, whichever thread asks).
bool FirstThreadIsZombie()
{
    char line[512];
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd < 0 ? -1 : ::read(fd, line, sizeof line - 1);
    if (fd >= 0)
        ::close(fd);
    if (n <= 0)
        return false;
    line[n] = '\0';
    const char* name_end = std::strrchr(line, ')');
    return name_end != nullptr && name_end[1] == ' ' && name_end[2] == 'Z';
}

// The second thread of Hold::NothingFirstThreadEnded, on a stack of its own.
alignas(16) char second_thread_stack[64 * 1024];

int SecondThread(void*)
{
    const timespec moment{0, 1000000};
    for (int i = 0; i < 10000 && !FirstThreadIsZombie(); ++i)
        ::nanosleep(&moment, nullptr);
    AnswerAndWait(FirstThreadIsZombie());
}

// The child: takes its hold, says whether it got it on `ready`, then waits
// until `release` ends. Only async-signal-safe calls: the test process has
// other threads.
[[noreturn]] void RunChild(const char* path, OtherProgram::Hold hold, int release, int ready)
{
    // It keeps nothing of the test's descriptors (those would hold the
    // test's own ports): the two pipe ends become 0 and 1, the rest goes.
    release = ::fcntl(release, F_DUPFD, 100);
    ready = ::fcntl(ready, F_DUPFD, 100);
    if (release < 0 || ready < 0 || ::dup2(release, 0) < 0 || ::dup2(ready, 1) < 0)
        ::_exit(1);
    if (::close_range(3, ~0U, 0) != 0)
        ::_exit(1);  // it would hold what the test holds: no answer, no hold

    if (hold == OtherProgram::Hold::NothingFirstThreadEnded) {
        // A thread of this process, sharing all with it, that answers once
        // the first thread has ended; that one ends without ending the
        // process (SYS_exit, not _exit).
        const int flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD
                          | CLONE_SYSVSEM;
        if (::clone(SecondThread, second_thread_stack + sizeof second_thread_stack, flags,
                    nullptr) < 0)
            AnswerAndWait(false);
        for (;;)
            ::syscall(SYS_exit, 0);
    }
    bool holding = true;
    if (hold == OtherProgram::Hold::ControllingTerminal)
        holding = ::setsid() >= 0;
    if (holding && hold != OtherProgram::Hold::Nothing) {
        // A plain open: no O_NOCTTY (a session leader without a controlling
        // terminal takes this one), no lock.
        int fd = ::open(path, O_RDWR);
        holding = fd >= 0 && SetOwnSettings(fd);
        if (hold == OtherProgram::Hold::ControllingTerminal && fd >= 0)
            ::close(fd);
    }
    AnswerAndWait(holding);
}

}  // namespace

OtherProgram::OtherProgram(const std::string& path, Hold hold)
{
    int ready[2];
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        throw std::runtime_error("other program: no pipe");
    if (::pipe2(release, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        throw std::runtime_error("other program: no pipe");
    }
    const char* device = path.c_str();
    pid_ = ::fork();
    if (pid_ == 0)
        RunChild(device, hold, release[0], ready[1]);
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    if (pid_ < 0) {
        ::close(ready[0]);
        ::close(release_);
        throw std::runtime_error("other program: no process");
    }
    char answer = 0;
    ssize_t n = -1;
    do {
        n = ::read(ready[0], &answer, 1);
    } while (n < 0 && errno == EINTR);
    ::close(ready[0]);
    holding_ = n == 1 && answer == 'y';
}

OtherProgram::~OtherProgram()
{
    ::close(release_);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

OtherInstance::OtherInstance(const std::string& path)
    : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))
{
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

OtherInstance::~OtherInstance()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::string LockFilePath(const std::string& pty_path)
{
    std::string name = pty_path.substr(std::string("/dev/").size());
    std::replace(name.begin(), name.end(), '/', '_');
    return "/run/lock/LCK.." + name;
}

pid_t EndedProcessId()
{
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    if (pid < 0)
        throw std::runtime_error("no process");
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return pid;
}

ZombieProcess::ZombieProcess() : pid_(::fork())
{
    if (pid_ == 0)
        ::_exit(0);
    if (pid_ < 0)
        throw std::runtime_error("no process");
    // Waits for its end and leaves it unreaped (WNOWAIT).
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0
           && errno == EINTR) {
    }
}

ZombieProcess::~ZombieProcess()
{
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

termios TerminalSettings(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios settings{};
    bool read = fd >= 0 && ::tcgetattr(fd, &settings) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!read)
        throw std::runtime_error("cannot read the terminal settings of " + path);
    return settings;
}

std::string Describe(const termios& settings)
{
    char text[128];
    std::snprintf(text, sizeof text, "iflag %#x oflag %#x cflag %#x lflag %#x speeds %u/%u",
                  settings.c_iflag, settings.c_oflag, settings.c_cflag, settings.c_lflag,
                  static_cast<unsigned>(::cfgetispeed(&settings)),
                  static_cast<unsigned>(::cfgetospeed(&settings)));
    std::string described(text);
    described += " cc";
    for (cc_t c : settings.c_cc)
        described += ' ' + std::to_string(c);
    return described;
}

}  // namespace fake
