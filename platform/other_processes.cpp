#include "other_processes.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/sysmacros.h>
#include <tuple>
#include <unistd.h>

namespace plat {

namespace {

// The device majors of the pseudo-terminals' terminal side (the Unix 98
// ptys, which live on devpts file systems).
constexpr unsigned int kFirstPtyMajor = 136;
constexpr unsigned int kLastPtyMajor = 143;

// The innermost SerialProbeScope of this thread, if any.
thread_local SerialProbeScope* current_probe_scope = nullptr;

// Up to `size` bytes of the file `name` below the directory `dir`; empty
// when it cannot be read.
std::string ReadSmallFile(int dir, const char* name, size_t size)
{
    int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text(size, '\0');
    ssize_t n = -1;
    do {
        n = ::read(fd, &text[0], size);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

// The fields of a /proc/[pid]/stat line that follow the command name in
// parentheses (which may hold blanks and parentheses itself), from the state
// on; nullptr when the line has no such name.
const char* FieldsAfterName(const std::string& stat_line)
{
    size_t name_end = stat_line.rfind(')');
    return name_end == std::string::npos ? nullptr : stat_line.c_str() + name_end + 1;
}

// The controlling terminal that a /proc/[pid]/stat line names (its field
// tty_nr, the fourth after the command name). False when it names none.
bool ControllingTerminal(const std::string& stat_line, dev_t& terminal)
{
    const char* fields = FieldsAfterName(stat_line);
    int tty_nr = 0;
    if (fields == nullptr || std::sscanf(fields, " %*c %*d %*d %*d %d", &tty_nr) != 1
        || tty_nr == 0)
        return false;
    // The kernel's encoding: minor bits 0-7 and 20-31, major bits 8-19.
    unsigned int nr = static_cast<unsigned int>(tty_nr);
    terminal = makedev((nr >> 8) & 0xfff, (nr & 0xff) | ((nr >> 12) & 0xfff00));
    return true;
}

// Adds the devices that the descriptors in a /proc/[pid]/fd directory lead
// to. Only links into /dev are looked at: that keeps the look quick and asks
// no other file system (a stuck network or user-space one included) about
// another process's files.
void AddOpenDevices(int pid_dir, std::vector<DeviceId>& open)
{
    int fd_dir = ::openat(pid_dir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_dir < 0)
        return;  // gone meanwhile, or a process this user may not look into
    DIR* fds = ::fdopendir(fd_dir);
    if (fds == nullptr) {
        ::close(fd_dir);
        return;
    }
    while (dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[64];  // a longer target is cut, its start is enough
        ssize_t n = ::readlinkat(fd_dir, entry->d_name, target, sizeof target);
        if (n < 5 || std::memcmp(target, "/dev/", 5) != 0)
            continue;
        struct stat node {};
        if (::fstatat(fd_dir, entry->d_name, &node, 0) == 0 && S_ISCHR(node.st_mode))
            open.push_back(DeviceIdOf(node));
    }
    ::closedir(fds);
}

template <typename T>
void SortUnique(std::vector<T>& items)
{
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
}

// The character devices that other processes have open, and their
// controlling terminals, each sorted.
void LookAtOtherProcesses(std::vector<DeviceId>& open, std::vector<dev_t>& terminals)
{
    open.clear();
    terminals.clear();
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return;
    const std::string self = std::to_string(::getpid());
    while (dirent* entry = ::readdir(proc)) {
        const char* name = entry->d_name;
        if (name[0] < '1' || name[0] > '9' || self == name
            || std::strspn(name, "0123456789") != std::strlen(name))
            continue;
        int pid_dir = ::openat(::dirfd(proc), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (pid_dir < 0)
            continue;
        dev_t terminal = 0;
        if (ControllingTerminal(ReadSmallFile(pid_dir, "stat", 1024), terminal))
            terminals.push_back(terminal);
        AddOpenDevices(pid_dir, open);
        ::close(pid_dir);
    }
    ::closedir(proc);
    SortUnique(open);
    SortUnique(terminals);
}

}  // namespace

bool operator==(const DeviceId& a, const DeviceId& b)
{
    return a.file_system == b.file_system && a.device == b.device;
}

bool operator<(const DeviceId& a, const DeviceId& b)
{
    return std::tie(a.file_system, a.device) < std::tie(b.file_system, b.device);
}

DeviceId DeviceIdOf(const struct stat& node)
{
    const unsigned int major_number = major(node.st_rdev);
    const bool pty = major_number >= kFirstPtyMajor && major_number <= kLastPtyMajor;
    return DeviceId{pty ? node.st_dev : 0, node.st_rdev};
}

SerialProbeScope::SerialProbeScope() : outer_(current_probe_scope)
{
    current_probe_scope = this;
}

SerialProbeScope::~SerialProbeScope()
{
    current_probe_scope = outer_;
}

bool SerialProbeScope::HeldElsewhere(const struct stat& node)
{
    if (!looked_) {
        LookAtOtherProcesses(open_, terminals_);
        looked_ = true;
    }
    // A controlling terminal is known by its device number alone (tty_nr
    // carries no file system), so another devpts instance's terminal of the
    // same number counts as this one here: the cautious side.
    return std::binary_search(open_.begin(), open_.end(), DeviceIdOf(node))
           || std::binary_search(terminals_.begin(), terminals_.end(), node.st_rdev);
}

bool HeldByAnotherProcess(const struct stat& node)
{
    if (current_probe_scope != nullptr)
        return current_probe_scope->HeldElsewhere(node);
    SerialProbeScope fresh_look;
    return fresh_look.HeldElsewhere(node);
}

bool ProcessLives(pid_t pid)
{
    // EPERM: it exists, as another user's process.
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM))
        return false;
    const std::string dir = "/proc/" + std::to_string(pid);
    // A thread's id leads to /proc too (though no listing shows it there);
    // its Tgid is the id of its process.
    const std::string status = ReadSmallFile(AT_FDCWD, (dir + "/status").c_str(), 1024);
    const size_t tgid_line = status.find("\nTgid:");
    int process = 0;
    if (tgid_line != std::string::npos
        && std::sscanf(status.c_str() + tgid_line, "\nTgid: %d", &process) == 1 && process != pid)
        return false;
    // A zombie (Z; X for the moment of its removal) with no thread left; the
    // thread count is the stat line's 20th field.
    const std::string stat_line = ReadSmallFile(AT_FDCWD, (dir + "/stat").c_str(), 1024);
    const char* fields = FieldsAfterName(stat_line);
    char state = 0;
    long threads = 0;
    const bool parsed = fields != nullptr
                      && std::sscanf(fields, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u"
                                             " %*d %*d %*d %*d %ld",
                                     &state, &threads) == 2;
    return !(parsed && (state == 'Z' || state == 'X') && threads <= 1);
}

}  // namespace plat
