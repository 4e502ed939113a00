#include "Staged_Output.h"
#include "Access_List.h"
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
    if (!LookAtEarlier(held, name)) {
        ::close(held);
        return false;
    }

    // A file that replaces another is its owner's alone while it is
    // written, until Commit gives it the earlier file's group, permissions
    // and ACL: nobody whom the earlier file kept out can open it meanwhile,
    // whatever group the directory gives to new files. It stays this user's
    // until it has its name, so that in a sticky directory nobody else may
    // move it away and put a link at its name.
    const int made = CreateTemporary(held, name, earlier.there ? 0600 : 0666, temporary_name);
    if (made < 0) {
        ::close(held);
        return false;
    }
    descriptor = made;
    directory = held;
    final_name = name;
    // An ACL that the directory's default gave it would open it to others
    // with the earlier file's permissions: it goes at once, while its
    // permissions let only the owner in.
    if (earlier.there && !GiveAccessList(descriptor, "")) {
        Discard();
        return false;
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

bool StagedOutput::LookAtEarlier(int held, const std::string& name)
{
    earlier = EarlierFile{};
    const int found = ::openat(held, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (found < 0)
        return errno == ENOENT;
    // A file of the final name is replaced only where opening it for writing
    // would have worked and the rename will: a directory, a file without
    // write permission or another user's file in a sticky directory there
    // refuses the download before anything is made. All that is looked at is
    // the file that the descriptor holds.
    struct stat status {};
    const bool replaceable = ::fstat(found, &status) == 0 && S_ISREG(status.st_mode)
                             && ::faccessat(found, "", W_OK, AT_EACCESS | AT_EMPTY_PATH) == 0
                             && plat::MayReplaceEntry(held, status)
                             && ReadAccessList(found, earlier.access_list);
    ::close(found);
    if (!replaceable)
        return false;
    earlier.there = true;
    earlier.owner = status.st_uid;
    earlier.group = status.st_gid;
    earlier.mode = status.st_mode & 0777;
    return true;
}

bool StagedOutput::Commit()
{
    if (descriptor < 0)
        return false;
    // A stream that failed once stays failed, and a failed close fails it.
    stream.close();
    if (stream.fail()) {
        Discard();
        return false;
    }
    // The content is whole, so the earlier file's group, permissions and ACL
    // open it to nobody who could not read and write the earlier one. They
    // are given before the sync and the rename: the file reaches its name,
    // also on the disk, with them, and nobody whom the earlier file let in is
    // refused when it comes. A give that is refused leaves it narrower,
    // never wider, and fails nothing.
    const bool owner_to_give = GiveEarlierGroupAndPermissions();
    // The rename stays in the directory that was checked, whatever has
    // become of its names since.
    if (::fsync(descriptor) != 0
        || ::renameat(directory, temporary_name.c_str(), directory, final_name.c_str()) != 0) {
        Discard();
        return false;
    }
    // Only now the owner, where this process may give it (root): until the
    // file had its name it stayed this process's, so that in a sticky
    // directory nobody else could move it away. A change of owner clears no
    // permission bit that is kept (only 0777 are). Nothing was written
    // through the descriptor, so its close has nothing left to report.
    if (owner_to_give)
        (void)::fchown(descriptor, earlier.owner, static_cast<gid_t>(-1));
    Release();
    return true;
}

bool StagedOutput::GiveEarlierGroupAndPermissions() const
{
    if (!earlier.there)
        return false;
    struct stat own {};
    if (::fstat(descriptor, &own) != 0)
        return false;
    // First the group, where this process may give it (root, or a user of
    // that group), while the file still has only its owner's permissions.
    // Where it could not be given, the file's group gets nothing: it is not
    // the one that the earlier file let in.
    const bool group_given = own.st_gid == earlier.group
                             || ::fchown(descriptor, static_cast<uid_t>(-1), earlier.group) == 0;
    const bool owner_to_give = own.st_uid != earlier.owner;
    // Then the permissions.
    if (earlier.access_list.empty()) {
        (void)::fchmod(descriptor, group_given ? earlier.mode : earlier.mode & ~S_IRWXG);
        return owner_to_give;
    }
    // An ACL sets the permission bits itself. Setting them first would let
    // the file's group in with the rights of the ACL's mask for a moment,
    // and the users that the ACL keeps out with those of others; where the
    // ACL cannot be given, the file stays its owner's alone.
    (void)GiveAccessList(descriptor,
                         group_given ? earlier.access_list : WithoutOwningGroup(earlier.access_list));
    return owner_to_give;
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
