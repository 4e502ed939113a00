#include "Followed_Path.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

namespace {

// The most links followed on the way, as the kernel allows.
constexpr int MaxLinks = 40;

// The kernel's mark of a file system mounted "nosymfollow", where it follows
// no link (the C library's headers may not name it yet).
#ifdef ST_NOSYMFOLLOW
constexpr unsigned long NoSymlinkFollowing = ST_NOSYMFOLLOW;
#else
constexpr unsigned long NoSymlinkFollowing = 0x2000;
#endif

// Puts the parts of `text` that name something ("" and "." name nothing) in
// front of `remaining`, in their order.
void PushFront(std::deque<std::string>& remaining, const std::string& text)
{
    std::deque<std::string> parts;
    std::string part;
    for (const char c : text + "/") {
        if (c != '/') {
            part += c;
            continue;
        }
        if (!part.empty() && part != ".")
            parts.push_back(part);
        part.clear();
    }
    remaining.insert(remaining.begin(), parts.begin(), parts.end());
}

// A descriptor (O_PATH) of the directory that a path which begins with
// `text` starts from: the root, or the current directory.
int StartOf(const std::string& text)
{
    return ::open(!text.empty() && text[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// The target of the link that `link` holds (its status `status`), read
// through that descriptor; false when it cannot be read whole.
bool ReadLink(int link, const struct stat& status, std::string& target)
{
    target.assign(static_cast<size_t>(status.st_size > 0 ? status.st_size : 0) + 256, '\0');
    const ssize_t length = ::readlinkat(link, "", &target[0], target.size());
    if (length <= 0 || static_cast<size_t>(length) == target.size())
        return false;
    target.resize(static_cast<size_t>(length));
    return true;
}

// A descriptor (O_PATH) of the entry `part` of `current`, a link too, which
// is then held itself. A part on the way is first looked up as a directory,
// as opening the path would: only then does the kernel mount an automount
// point there (a share that is not mounted yet, or whose idle mount has
// expired), and the descriptor holds the mounted directory, not the empty one
// under it. Where the part is no directory, a second look finds what it is (a
// link to follow); one that has become a directory meanwhile is refused, as
// it was not looked up as one. -1 with errno where nothing is there.
int OpenPart(int current, const std::string& part, bool on_the_way)
{
    const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    if (on_the_way) {
        const int directory = ::openat(current, part.c_str(), flags | O_DIRECTORY);
        if (directory >= 0 || errno != ENOTDIR)
            return directory;
    }
    const int entry = ::openat(current, part.c_str(), flags);
    struct stat status {};
    if (on_the_way && entry >= 0 && ::fstat(entry, &status) == 0 && S_ISDIR(status.st_mode)) {
        ::close(entry);
        errno = EAGAIN;
        return -1;
    }
    return entry;
}

// Whether the link that `link` holds may be followed where it lies: not on a
// file system mounted "nosymfollow", where the kernel follows no link.
bool FollowedWhereItLies(int link)
{
    struct statvfs lies {};
    return ::fstatvfs(link, &lies) == 0 && (lies.f_flag & NoSymlinkFollowing) == 0;
}

// Closes the descriptor that `held` holds and makes it hold `next`.
void Replace(int& held, int next)
{
    ::close(held);
    held = next;
}

}  // namespace

bool FileReached(const std::string& path, int& directory, std::string& name)
{
    std::deque<std::string> remaining;
    PushFront(remaining, path);
    // `current` is the directory reached so far, held from the check of each
    // part to the look at the next one: no name of it is looked up again.
    int current = StartOf(path);
    int links = 0;
    while (current >= 0 && !remaining.empty()) {
        const std::string part = remaining.front();
        remaining.pop_front();
        // The entry itself, a link too: what is checked below is what it holds.
        const int entry = OpenPart(current, part, !remaining.empty());
        if (entry < 0) {
            // A missing last part is the file to be made. A missing directory
            // on the way is refused: the rest of the path could not be checked.
            if (errno != ENOENT || !remaining.empty() || part == "..")
                break;
            directory = current;
            name = part;
            return true;
        }
        struct stat status {};
        if (::fstat(entry, &status) != 0) {
            ::close(entry);
            break;
        }
        if (S_ISLNK(status.st_mode)) {
            struct stat holder {};
            std::string target;
            const bool followed = ++links <= MaxLinks && ::fstat(current, &holder) == 0
                                  && TrustedInSharedDirectory(holder, status.st_uid)
                                  && FollowedWhereItLies(entry) && ReadLink(entry, status, target);
            ::close(entry);
            if (!followed)
                break;
            PushFront(remaining, target);
            if (target[0] == '/')
                Replace(current, StartOf(target));
            continue;
        }
        if (remaining.empty()) {
            ::close(entry);
            if (part == "..")  // names a directory, not a file in one
                break;
            directory = current;
            name = part;
            return true;
        }
        if (!S_ISDIR(status.st_mode)) {
            ::close(entry);
            break;
        }
        Replace(current, entry);
    }
    if (current >= 0)
        ::close(current);
    return false;
}

bool TrustedInSharedDirectory(const struct stat& holder, uid_t owner)
{
    if (owner == ::geteuid())
        return true;
    const mode_t shared = S_ISVTX | S_IWOTH;
    return (holder.st_mode & shared) != shared || holder.st_uid == owner;
}

std::string PathThroughDescriptor(int descriptor)
{
    return "/proc/self/fd/" + std::to_string(descriptor);
}

bool ReachableThroughDescriptor(int descriptor)
{
    struct stat through {};
    struct stat held {};
    return ::stat(PathThroughDescriptor(descriptor).c_str(), &through) == 0
           && ::fstat(descriptor, &held) == 0 && through.st_dev == held.st_dev
           && through.st_ino == held.st_ino;
}
