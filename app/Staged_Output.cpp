#include "Staged_Output.h"
#include "Followed_Path.h"

#include "platform/entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>

namespace {

// The letters of a temporary name's random part.
const char RandomLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string RandomPart()
{
    static std::minstd_rand random(static_cast<unsigned>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^ ::getpid()));
    std::string part(6, '0');
    for (char& letter : part)
        letter = RandomLetters[random() % (sizeof RandomLetters - 1)];
    return part;
}

// Creates a new file ".<name>.XXXXXX" beside `final_path` for writing, with
// the mode that a file created under the final name would get (0666 less the
// umask, and less what a default ACL of the directory takes away). Returns its
// descriptor and sets `temporary_path`, or -1.
int CreateTemporary(const std::string& final_path, std::string& temporary_path)
{
    const size_t name_at = final_path.rfind('/') + 1;  // 0 when there is no '/'
    const std::string hidden =
        final_path.substr(0, name_at) + "." + final_path.substr(name_at) + ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary_path = hidden + RandomPart();
        const int descriptor =
            ::open(temporary_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor >= 0 || errno != EEXIST)
            return descriptor;
    }
    return -1;
}

}  // namespace

bool StagedOutput::Open(const std::string& link_or_path)
{
    // Opening a stream that is open fails and leaves it failed, which would
    // stop a running recording from writing its later lines.
    if (descriptor >= 0 || stream.is_open())
        return false;
    std::string path;
    if (!FileReached(link_or_path, path))
        return false;

    // A file of the final name is replaced only where opening it for writing
    // would have worked and the rename will: a directory, a file without
    // write permission or another user's file in a sticky directory there
    // refuses the download before anything is made. The new file keeps the
    // permissions of the one it replaces.
    struct stat earlier {};
    const bool replaces = ::lstat(path.c_str(), &earlier) == 0;
    if (!replaces && errno != ENOENT)
        return false;
    if (replaces
        && (!S_ISREG(earlier.st_mode) || ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0
            || !plat::MayReplaceEntry(path, earlier)))
        return false;

    descriptor = CreateTemporary(path, temporary_path);
    if (descriptor < 0)
        return false;
    // The permission bits now, before anything is written; the owner and the
    // group only once the file has its final name (Commit). Until then it is
    // this user's, so that in a sticky directory nobody else may move it away
    // and put a link at its name.
    replaces_earlier = replaces;
    if (replaces) {
        ::fchmod(descriptor, earlier.st_mode & 0777);
        earlier_owner = earlier.st_uid;
        earlier_group = earlier.st_gid;
    }
    // The stream writes the very file that the descriptor holds: no name
    // that another user could change leads it elsewhere.
    stream.open(PathThroughDescriptor(descriptor), std::ios::out | std::ios::binary | std::ios::trunc);
    if (!stream.is_open()) {
        Discard();
        return false;
    }
    final_path = path;
    return true;
}

bool StagedOutput::Commit()
{
    if (descriptor < 0)
        return false;
    // A stream that failed once stays failed, and a failed close fails it.
    stream.close();
    if (stream.fail() || ::fsync(descriptor) != 0
        || std::rename(temporary_path.c_str(), final_path.c_str()) != 0) {
        Discard();
        return false;
    }
    // The file is whole at its name: a give that is refused changes nothing
    // of that. Nothing was written through the descriptor, so its close has
    // nothing left to report.
    GiveToEarlierOwner();
    ::close(descriptor);
    descriptor = -1;
    return true;
}

void StagedOutput::GiveToEarlierOwner() const
{
    // The owner goes with it where this process may give it (root), and else
    // the group where this user may give it (one of its groups). A change of
    // owner clears no permission bit that the file has.
    if (!replaces_earlier || (earlier_owner == ::geteuid() && earlier_group == ::getegid()))
        return;
    if (::fchown(descriptor, earlier_owner, earlier_group) != 0)
        (void)::fchown(descriptor, static_cast<uid_t>(-1), earlier_group);
}

void StagedOutput::Discard()
{
    if (descriptor < 0)
        return;
    if (stream.is_open())
        stream.close();
    ::close(descriptor);
    descriptor = -1;
    ::unlink(temporary_path.c_str());
}
