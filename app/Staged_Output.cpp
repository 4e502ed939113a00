#include "Staged_Output.h"
#include "Followed_Path.h"

#include "platform/entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

// Creates a new file ".<name>.XXXXXX" in `directory` for writing, with
// `mode` less the umask (or less what a default ACL of the directory takes
// away). Returns its descriptor and sets `temporary_name`, or -1.
int CreateTemporary(int directory, const std::string& name, mode_t mode, std::string& temporary_name)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary_name = "." + name + "." + RandomPart();
        const int descriptor = ::openat(directory, temporary_name.c_str(),
                                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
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
    int held = -1;
    std::string name;
    if (!FileReached(link_or_path, held, name))
        return false;

    // A file of the final name is replaced only where opening it for writing
    // would have worked and the rename will: a directory, a file without
    // write permission or another user's file in a sticky directory there
    // refuses the download before anything is made.
    struct stat earlier {};
    const bool replaces = ::fstatat(held, name.c_str(), &earlier, AT_SYMLINK_NOFOLLOW) == 0;
    if ((!replaces && errno != ENOENT)
        || (replaces
            && (!S_ISREG(earlier.st_mode)
                || ::faccessat(held, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0
                || !plat::MayReplaceEntry(held, earlier)))) {
        ::close(held);
        return false;
    }

    // A file that replaces another is made private, and gets the earlier
    // file's permission bits before anything is written: nobody whom the
    // earlier file kept out can open it meanwhile. The owner and the group
    // follow only once the file has its final name (Commit). Until then it is
    // this user's, so that in a sticky directory nobody else may move it away
    // and put a link at its name.
    const int made = CreateTemporary(held, name, replaces ? 0600 : 0666, temporary_name);
    if (made < 0) {
        ::close(held);
        return false;
    }
    descriptor = made;
    directory = held;
    final_name = name;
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
    return true;
}

bool StagedOutput::Commit()
{
    if (descriptor < 0)
        return false;
    // A stream that failed once stays failed, and a failed close fails it.
    // The rename stays in the directory that was checked, whatever has
    // become of its names since.
    stream.close();
    if (stream.fail() || ::fsync(descriptor) != 0
        || ::renameat(directory, temporary_name.c_str(), directory, final_name.c_str()) != 0) {
        Discard();
        return false;
    }
    // The file is whole at its name: a give that is refused changes nothing
    // of that. Nothing was written through the descriptor, so its close has
    // nothing left to report.
    GiveToEarlierOwner();
    Release();
    return true;
}

void StagedOutput::GiveToEarlierOwner() const
{
    // The owner goes with it where this process may give it (root), and else
    // the group where this user may give it (one of its groups). A change of
    // owner clears no permission bit that the file has.
    struct stat own {};
    if (!replaces_earlier
        || (::fstat(descriptor, &own) == 0 && own.st_uid == earlier_owner
            && own.st_gid == earlier_group))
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
    ::unlinkat(directory, temporary_name.c_str(), 0);
    Release();
}

void StagedOutput::Release()
{
    ::close(descriptor);
    ::close(directory);
    descriptor = -1;
    directory = -1;
}
