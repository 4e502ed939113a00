#include "serial.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

}  // namespace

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
    if (HeldByAnotherProcess(device)
        || (!lock_name.empty() && LockFileHeldElsewhere(lock_name))) {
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
        error = lock.Take(lock_name);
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
