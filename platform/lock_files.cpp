#include "lock_files.h"

#include "entries.h"
#include "other_processes.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace plat {

namespace {

const char* const LockDirectories[] = {"/run/lock", "/var/lock"};

// An empty lock file may be another tool's, caught between creating the file
// and writing its process id into it (tools that write in place do so within
// a moment). One that has stayed empty longer than this is taken for the
// leftover of a crash; so is one dated that far ahead (its date was set by a
// clock that has since been set back).
constexpr time_t kEmptyLockFileGraceSeconds = 10;

// Every process id is below this (the kernel's PID_MAX_LIMIT): a number from
// here up names no process, rather than one that has ended.
constexpr long kProcessIdLimit = 4 * 1024 * 1024;

// Called between the look that judged a lock file stale and its replacement.
std::function<void(const std::string&)> before_stale_exchange;

// The most of a lock file that is read: the process id and what follows it
// on its line, as serial tools write them.
constexpr size_t kLockFileReadBytes = 256;

// The text form: optional blanks, the decimal number, then the end or a
// white-space character after which anything may follow; no NUL byte
// anywhere. False when `content` is no such text; `pid` is then 0.
bool TextLockProcess(const std::string& content, pid_t& pid)
{
    pid = 0;
    if (content.find('\0') != std::string::npos)
        return false;
    size_t at = content.find_first_not_of(" \t");
    size_t digits_end = content.find_first_not_of("0123456789", at);
    if (at == std::string::npos || digits_end == at)
        return false;
    if (digits_end != std::string::npos && std::strchr(" \t\r\n", content[digits_end]) == nullptr)
        return false;
    long value = 0;
    for (size_t i = at; i < std::min(digits_end, content.size()); ++i) {
        value = value * 10 + (content[i] - '0');
        if (value >= kProcessIdLimit)
            return true;  // a text, but one that names no process
    }
    pid = static_cast<pid_t>(value);
    return true;
}

// What the content of the regular file `file` says; `made_here` tells
// whether it is the file that this process made.
LockFileState JudgeLockFile(const std::string& content, const struct stat& file, bool made_here)
{
    if (content.empty()) {
        const time_t now = std::time(nullptr);
        const time_t distance = now > file.st_mtime ? now - file.st_mtime : file.st_mtime - now;
        return distance < kEmptyLockFileGraceSeconds ? LockFileState::Held : LockFileState::Stale;
    }
    const pid_t owner = LockFileProcess(content);
    if (owner <= 0)
        return LockFileState::Held;  // names no process: it is not this tool's to judge
    // A file that names this process without being the one it made was put
    // there by somebody else (the lock directory is writable by everybody),
    // or left by an earlier process of the same number: whoever made it could
    // remove it while this process holds the port.
    if (owner == ::getpid())
        return made_here ? LockFileState::Own : LockFileState::Stale;
    return ProcessLives(owner) ? LockFileState::Held : LockFileState::Stale;
}

// Gives the file under the temporary name `ours` its name `path` back, where
// this process's file `mine` stands since an exchange of the two names. When
// the exchange back is refused, neither file may stay where it is: nobody
// looks for the other file under the temporary name, and this process's file
// must not hold the port that it was refused. A plain rename puts the other
// file back and drops this process's in one step; failing that, this
// process's file at least leaves the name. True when the names are as they
// were before the first exchange.
bool GiveBack(const std::string& ours, const std::string& path, const PinnedFile& mine)
{
    if (::renameat2(AT_FDCWD, ours.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0)
        return true;
    // Only while the name still leads to this process's file: a rename or
    // unlink would otherwise remove a file that took the name meanwhile.
    if (mine.IsAt(path) && ::rename(ours.c_str(), path.c_str()) != 0 && mine.IsAt(path))
        ::unlink(path.c_str());
    return false;
}

// Reads up to `size` bytes from the start of `fd` into `content`, wherever
// its offset is; false on a read error.
bool ReadStart(int fd, std::string& content, size_t size)
{
    content.assign(size, '\0');
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, &content[done], size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    content.resize(done);
    return true;
}

// What the lock file open as `fd` says now (its content read afresh); `ours`
// is the file that this process made, if any.
LockFileState JudgeOpenLockFile(int fd, const PinnedFile* ours)
{
    struct stat file {};
    std::string content;
    if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)
        || !ReadStart(fd, content, kLockFileReadBytes))
        return LockFileState::Held;
    return JudgeLockFile(content, file, ours != nullptr && ours->Is(file));
}

// Puts the lock file `ours` (written under the temporary name `temporary`)
// at `path`. 0 when `path` is this process's lock file now, the file in
// `placed`; EBUSY when a lock file there is held, or stale but cannot be
// replaced, or the name keeps changing hands; another errno value when no
// lock file can be made here.
int PlaceLockFile(const std::string& temporary, PinnedFile& ours, const std::string& path,
                  PinnedFile& placed)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A link fails while any file has the name.
        if (::link(temporary.c_str(), path.c_str()) == 0) {
            placed = std::move(ours);
            return 0;
        }
        if (errno != EEXIST)
            return errno;
        LockFileLook look = LookAtLockFile(path, &ours);
        switch (look.state) {
        case LockFileState::None:
            continue;  // removed meanwhile
        case LockFileState::Own:
            placed = std::move(look.file);
            return 0;
        case LockFileState::Held:
            return EBUSY;
        case LockFileState::Stale:
            break;
        }
        if (before_stale_exchange)
            before_stale_exchange(path);
        int replaced = ReplaceStaleLockFile(temporary, path, look.file);
        if (replaced == 0) {
            placed = std::move(ours);
            return 0;
        }
        // Refused (another user's file in a sticky directory that changed
        // hands meanwhile, a file system that cannot exchange names) or
        // given back: the lock file stays, and it holds the port.
        if (replaced != EAGAIN)
            return EBUSY;
    }
    // The name kept leading to other files: another tool is busy with it,
    // and a lock file may stand there now.
    return EBUSY;
}

}  // namespace

PinnedFile::PinnedFile(int fd) : fd_(fd) {}

PinnedFile::~PinnedFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

PinnedFile::PinnedFile(PinnedFile&& other) noexcept : fd_(other.fd_)
{
    other.fd_ = -1;
}

PinnedFile& PinnedFile::operator=(PinnedFile&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

bool PinnedFile::IsAt(const std::string& path) const
{
    struct stat entry {};
    return ::lstat(path.c_str(), &entry) == 0 && Is(entry);
}

bool PinnedFile::Is(const struct stat& file) const
{
    struct stat mine {};
    return fd_ >= 0 && ::fstat(fd_, &mine) == 0 && mine.st_dev == file.st_dev
           && mine.st_ino == file.st_ino;
}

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

pid_t LockFileProcess(const std::string& content)
{
    pid_t pid = 0;
    if (TextLockProcess(content, pid))
        return pid;
    // The older binary form: the number's four bytes, and nothing else.
    std::int32_t binary = 0;
    if (content.size() != sizeof binary)
        return 0;
    std::memcpy(&binary, content.data(), sizeof binary);
    return binary > 0 && binary < kProcessIdLimit ? static_cast<pid_t>(binary) : 0;
}

LockFileLook LookAtLockFile(const std::string& path, const PinnedFile* ours)
{
    LockFileLook look;
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0) {
        look.state = errno == ENOENT ? LockFileState::None : LockFileState::Held;
        return look;
    }
    look.state = LockFileState::Held;
    // A symbolic link, a directory, a FIFO or a device is nothing that a
    // serial tool writes: held, and never opened (an open could block or have
    // effects of its own).
    if (!S_ISREG(entry.st_mode))
        return look;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            look.state = LockFileState::None;
        return look;  // unreadable (another user's private file, say): held
    }
    // Kept open: the file that was read, which the name may no longer lead to.
    look.file = PinnedFile(fd);
    look.state = JudgeOpenLockFile(fd, ours);
    // A stale file that this user may not replace stays where it is, and so
    // holds the port as it does for every tool that honours lock files.
    struct stat file {};
    if (look.state == LockFileState::Stale && (::fstat(fd, &file) != 0 || !MayReplaceEntry(path, file)))
        look.state = LockFileState::Held;
    return look;
}

bool LockFileHeldElsewhere(const std::string& lock_name)
{
    for (const char* dir : LockDirectories) {
        if (LookAtLockFile(std::string(dir) + "/" + lock_name).state == LockFileState::Held)
            return true;
    }
    return false;
}

int ReplaceStaleLockFile(const std::string& ours, const std::string& path, const PinnedFile& stale)
{
    // This process's file, kept open so that whether the name still leads to
    // it can be told should it have to leave the name again.
    const PinnedFile mine(
        ::open(ours.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (mine.Descriptor() < 0)
        return errno;
    // Exchanging the two names puts this process's lock file in place in one
    // step, so the name is never free for a moment, and what comes out under
    // the temporary name can be looked at before anything is removed.
    if (::renameat2(AT_FDCWD, ours.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
        // Out of everybody's way under the temporary name, the file is judged
        // once more, its content read afresh: another tool may have written
        // its process id into it since the look (no new writer can reach it
        // by the lock file's name now).
        const bool same_file = stale.IsAt(ours);
        if (same_file && JudgeOpenLockFile(stale.Descriptor(), nullptr) == LockFileState::Stale) {
            ::unlink(ours.c_str());
            return 0;
        }
        // Another file had taken the name meanwhile, or the stale one is
        // stale no more: it gets the name back. Where the names could not
        // simply be exchanged again, the port is refused whatever the file.
        if (!GiveBack(ours, path, mine))
            return EBUSY;
        return same_file ? EBUSY : EAGAIN;
    }
    if (errno == ENOENT)
        return EAGAIN;  // removed meanwhile
    // EPERM: another user's file in a sticky directory. EINVAL: a file system
    // that cannot exchange names; removing by name could remove a live lock
    // file put there meanwhile, so the stale one stays.
    return errno;
}

// ---------------------------------------------------------------- PortLock

PortLock::PortLock(PortLock&& other) noexcept
    : path_(std::move(other.path_)), file_(std::move(other.file_))
{
    other.path_.clear();
}

PortLock& PortLock::operator=(PortLock&& other) noexcept
{
    if (this != &other) {
        Remove();
        path_ = std::move(other.path_);
        file_ = std::move(other.file_);
        other.path_.clear();
    }
    return *this;
}

int PortLock::Take(const std::string& lock_name)
{
    Remove();
    char content[16];
    std::snprintf(content, sizeof content, "%10d\n", static_cast<int>(::getpid()));
    const ssize_t length = static_cast<ssize_t>(std::strlen(content));
    for (const char* dir : LockDirectories) {
        std::string temporary = std::string(dir) + "/LTMP.XXXXXX";
        const int fd = ::mkostemp(&temporary[0], O_CLOEXEC);
        if (fd < 0)
            continue;  // not writable here, or missing
        PinnedFile ours(fd);
        // Other programs read the file whoever they run as.
        const bool written = ::fchmod(fd, 0644) == 0 && ::write(fd, content, length) == length;
        const std::string path = std::string(dir) + "/" + lock_name;
        PinnedFile placed;
        const int result = written ? PlaceLockFile(temporary, ours, path, placed) : EIO;
        // The temporary name goes, unless it leads to another file than ours
        // now (a lock file that an exchange could not give back).
        if (placed.IsAt(temporary) || ours.IsAt(temporary))
            ::unlink(temporary.c_str());
        if (result == 0) {
            path_ = path;
            file_ = std::move(placed);
            return 0;
        }
        if (result == EBUSY)
            return EBUSY;
    }
    return 0;
}

void PortLock::Remove() noexcept
{
    if (path_.empty())
        return;
    if (LookAtLockFile(path_, &file_).state == LockFileState::Own && file_.IsAt(path_))
        ::unlink(path_.c_str());
    path_.clear();
    file_ = PinnedFile();
}

void SetBeforeStaleLockFileExchange(std::function<void(const std::string& path)> hook)
{
    before_stale_exchange = std::move(hook);
}

}  // namespace plat
