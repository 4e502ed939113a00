#include "serial.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace plat {

namespace {

// n of a name "COMn", n from 1 to 99 without leading zeros, "COM" in any
// letter case; 0 for any other name.
int ComNumber(const std::string& name)
{
    if (name.size() != 4 && name.size() != 5)
        return 0;
    // ASCII letters only: no locale is consulted.
    if ((name[0] | 0x20) != 'c' || (name[1] | 0x20) != 'o' || (name[2] | 0x20) != 'm')
        return 0;
    if (name[3] < '1' || name[3] > '9')
        return 0;
    int n = name[3] - '0';
    if (name.size() == 5) {
        if (name[4] < '0' || name[4] > '9')
            return 0;
        n = n * 10 + (name[4] - '0');
    }
    return n;
}

bool IsDirectory(const char* path)
{
    struct stat info {};
    return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

int CloseKeepingErrno(int fd)
{
    int saved = errno;
    ::close(fd);
    errno = saved;
    return saved;
}

// ---- who else holds a device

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

// The controlling terminal that a /proc/[pid]/stat line names (its field
// tty_nr, the fourth after the command name in parentheses, which may hold
// blanks and parentheses itself). False when it names none.
bool ControllingTerminal(const std::string& stat_line, dev_t& terminal)
{
    size_t name_end = stat_line.rfind(')');
    if (name_end == std::string::npos)
        return false;
    int tty_nr = 0;
    if (std::sscanf(stat_line.c_str() + name_end + 1, " %*c %*d %*d %*d %d", &tty_nr) != 1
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
void AddOpenDevices(int pid_dir, std::vector<dev_t>& held)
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
        struct stat info {};
        if (::fstatat(fd_dir, entry->d_name, &info, 0) == 0 && S_ISCHR(info.st_mode))
            held.push_back(info.st_rdev);
    }
    ::closedir(fds);
}

// The character devices that other processes have open or as their
// controlling terminal, sorted.
std::vector<dev_t> DevicesHeldElsewhere()
{
    std::vector<dev_t> held;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return held;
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
            held.push_back(terminal);
        AddOpenDevices(pid_dir, held);
        ::close(pid_dir);
    }
    ::closedir(proc);
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    return held;
}

bool HeldByAnotherProcess(dev_t device)
{
    if (current_probe_scope != nullptr)
        return current_probe_scope->HeldElsewhere(device);
    std::vector<dev_t> held = DevicesHeldElsewhere();
    return std::binary_search(held.begin(), held.end(), device);
}

// ---- UUCP lock files

const char* const LockDirectories[] = {"/run/lock", "/var/lock"};

// The lock file name of the device at `path` (see serial.h); empty when the
// path does not resolve.
std::string LockFileName(const std::string& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return {};
    std::string device(resolved);
    std::free(resolved);
    if (device.compare(0, 5, "/dev/") == 0)
        device.erase(0, 5);
    else
        device.erase(0, device.rfind('/') + 1);
    std::replace(device.begin(), device.end(), '/', '_');
    return device.empty() ? std::string() : "LCK.." + device;
}

// The process that a lock file names; 0 when there is no such file or it
// names none. Only a regular file is read (never a FIFO or device).
pid_t LockOwner(const std::string& lock_path)
{
    int fd = ::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat info {};
    char text[32];
    ssize_t n = -1;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
        n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    // ASCII: blanks, the decimal number, then only white space.
    char* end = nullptr;
    errno = 0;
    long pid = std::strtol(text, &end, 10);
    if (end != text && errno == 0 && std::strspn(end, " \t\r\n") == std::strlen(end))
        return pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
    // The older binary form: the number's four bytes.
    if (n == static_cast<ssize_t>(sizeof(std::int32_t))) {
        std::int32_t binary = 0;
        std::memcpy(&binary, text, sizeof binary);
        return binary > 0 ? static_cast<pid_t>(binary) : 0;
    }
    return 0;
}

// The live process that holds the lock file `path`: this process's id, or
// another live process's; 0 when there is no lock file or it is stale.
pid_t LiveLockOwner(const std::string& path)
{
    pid_t owner = LockOwner(path);
    if (owner <= 0 || owner == ::getpid())
        return owner;
    return ::kill(owner, 0) == 0 || errno == EPERM ? owner : 0;
}

bool LockedByAnotherProcess(const std::string& lock_name)
{
    for (const char* dir : LockDirectories) {
        pid_t owner = LiveLockOwner(std::string(dir) + "/" + lock_name);
        if (owner != 0 && owner != ::getpid())
            return true;
    }
    return false;
}

// Links the written lock file `temporary` to `path`, which fails while any
// file has that name. A stale lock file there is replaced; one of this
// process is kept. 0 when `path` is this process's lock file now; EBUSY when
// a live process holds it; another errno value when no lock file could be
// made here.
int LinkLockFile(const std::string& temporary, const std::string& path)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::link(temporary.c_str(), path.c_str()) == 0)
            return 0;
        if (errno != EEXIST)
            return errno;
        pid_t owner = LiveLockOwner(path);
        if (owner == ::getpid())
            return 0;
        if (owner != 0)
            return EBUSY;
        // Stale. Another user's file in a sticky directory cannot be removed:
        // then the port goes without a lock file.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return errno;
    }
    return EAGAIN;
}

// Makes the lock file `lock_name`, naming this process, in the first lock
// directory where a file can be made (written under a temporary name, then
// linked to its own). Returns 0 with the path in `taken`, or with `taken`
// empty where no lock file could be made; EBUSY when a live process holds
// the lock.
int TakeLockFile(const std::string& lock_name, std::string& taken)
{
    taken.clear();
    char content[16];
    std::snprintf(content, sizeof content, "%10d\n", static_cast<int>(::getpid()));
    const ssize_t length = static_cast<ssize_t>(std::strlen(content));
    for (const char* dir : LockDirectories) {
        std::string temporary = std::string(dir) + "/LTMP.XXXXXX";
        int fd = ::mkstemp(&temporary[0]);
        if (fd < 0)
            continue;  // not writable here, or missing
        // Other programs read the file whoever they run as.
        bool written = ::fchmod(fd, 0644) == 0 && ::write(fd, content, length) == length;
        ::close(fd);
        const std::string path = std::string(dir) + "/" + lock_name;
        int result = written ? LinkLockFile(temporary, path) : EIO;
        ::unlink(temporary.c_str());
        if (result == 0) {
            taken = path;
            return 0;
        }
        if (result == EBUSY)
            return EBUSY;
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- PortLock

PortLock::PortLock(PortLock&& other) noexcept : path_(std::move(other.path_))
{
    other.path_.clear();
}

PortLock& PortLock::operator=(PortLock&& other) noexcept
{
    if (this != &other) {
        Remove();
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

void PortLock::Remove() noexcept
{
    if (path_.empty())
        return;
    if (LockOwner(path_) == ::getpid())
        ::unlink(path_.c_str());
    path_.clear();
}

// -------------------------------------------------------- SerialProbeScope

SerialProbeScope::SerialProbeScope() : outer_(current_probe_scope)
{
    current_probe_scope = this;
}

SerialProbeScope::~SerialProbeScope()
{
    current_probe_scope = outer_;
}

bool SerialProbeScope::HeldElsewhere(dev_t device)
{
    if (!looked_) {
        held_ = DevicesHeldElsewhere();
        looked_ = true;
    }
    return std::binary_search(held_.begin(), held_.end(), device);
}

BOOL ClearCommError(HANDLE handle, DWORD* errors, COMSTAT* status)
{
    if (handle < 0)
        return 0;
    int in_queue = 0;
    if (::ioctl(handle, TIOCINQ, &in_queue) != 0 || in_queue < 0)
        return 0;
    int out_queue = 0;
    if (::ioctl(handle, TIOCOUTQ, &out_queue) != 0 || out_queue < 0)
        out_queue = 0;  // the input count is what matters; this one is extra
    if (errors != nullptr)
        *errors = 0;
    if (status != nullptr) {
        *status = COMSTAT{};
        status->cbInQue = static_cast<DWORD>(in_queue);
        status->cbOutQue = static_cast<DWORD>(out_queue);
    }
    return 1;
}

std::string SerialDevicePath(const std::string& port_name)
{
    if (!port_name.empty() && port_name[0] == '/')
        return port_name;
    int n = ComNumber(port_name);
    if (n == 0)
        return {};
    const char* dir = std::getenv("MIRQ5_COM_DIR");
    if (dir != nullptr && *dir != '\0' && IsDirectory(dir)) {
        std::string path(dir);
        if (path.back() != '/')
            path.push_back('/');
        return path + "COM" + std::to_string(n);
    }
    // The customary default mapping of COM port names to Linux devices.
    if (n <= 32)
        return "/dev/ttyS" + std::to_string(n - 1);
    if (n <= 64)
        return "/dev/ttyUSB" + std::to_string(n - 33);
    if (n <= 96)
        return "/dev/ttyACM" + std::to_string(n - 65);
    return {};
}

HANDLE OpenSerialDevice(const std::string& path, int& error, PortLock& lock)
{
    error = 0;
    lock = PortLock();
    if (path.empty()) {
        error = ENOENT;
        return INVALID_HANDLE_VALUE;
    }
    // Refused before opening: an open alone changes a real port (DTR rises).
    struct stat device {};
    if (::stat(path.c_str(), &device) != 0) {
        error = errno;
        return INVALID_HANDLE_VALUE;
    }
    if (!S_ISCHR(device.st_mode)) {
        error = ENOTTY;
        return INVALID_HANDLE_VALUE;
    }
    const std::string lock_name = LockFileName(path);
    if (HeldByAnotherProcess(device.st_rdev)
        || (!lock_name.empty() && LockedByAnotherProcess(lock_name))) {
        error = EBUSY;
        return INVALID_HANDLE_VALUE;
    }

    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = errno;
        return INVALID_HANDLE_VALUE;
    }
    // Nothing but a terminal is a serial port; ask before taking any lock.
    if (!::isatty(fd)) {
        error = errno != 0 ? errno : ENOTTY;
        ::close(fd);
        return INVALID_HANDLE_VALUE;
    }
    // Exclusive mode set by another holder, which root may open past.
    int exclusive = 0;
    if (::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
        ::close(fd);
        error = EBUSY;
        return INVALID_HANDLE_VALUE;
    }
    // The hold comes before any setting: a port that another instance holds
    // must not see its line settings changed by this attempt.
    int locked = -1;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        error = CloseKeepingErrno(fd);
        return INVALID_HANDLE_VALUE;
    }
    ::ioctl(fd, TIOCEXCL);  // refused or not, the lock above is the hold
    if (!lock_name.empty()) {
        error = TakeLockFile(lock_name, lock.path_);
        if (error != 0) {
            ::ioctl(fd, TIOCNXCL);
            ::close(fd);
            return INVALID_HANDLE_VALUE;
        }
    }
    return fd;
}

int SetRawLineSettings(HANDLE handle)
{
    termios settings{};
    if (::tcgetattr(handle, &settings) != 0)
        return errno;
    // cfmakeraw: no IGNBRK, BRKINT, PARMRK, ISTRIP, INLCR, IGNCR, ICRNL,
    // IXON; no OPOST; no ECHO, ECHONL, ICANON, ISIG, IEXTEN; CS8, no PARENB;
    // VMIN 1, VTIME 0.
    ::cfmakeraw(&settings);
    settings.c_iflag &= ~static_cast<tcflag_t>(INPCK | IXOFF | IXANY | IMAXBEL | IUCLC);
    settings.c_iflag |= IGNPAR;  // a byte with a line error is dropped, nothing aborts
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHOE | ECHOK | ECHOCTL | ECHOKE | ECHOPRT | XCASE);
    settings.c_cflag |= CREAD | CLOCAL;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    ::cfsetispeed(&settings, B9600);
    ::cfsetospeed(&settings, B9600);
    int result = -1;
    do {
        result = ::tcsetattr(handle, TCSANOW, &settings);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

int ClearModemLines(HANDLE handle)
{
    int lines = TIOCM_DTR | TIOCM_RTS;
    return ::ioctl(handle, TIOCMBIC, &lines) == 0 ? 0 : errno;
}

void ReleaseSerialDevice(HANDLE handle)
{
    if (handle >= 0)
        ::ioctl(handle, TIOCNXCL);
}

}  // namespace plat
