/*
 * Answers whether the kernel would let this process remove or replace a directory entry: the path
 * form finds and holds the entry's directory, then the descriptor form checks write and search
 * access and applies the sticky directory's ownership rule.
 */
#include "entries.h"

#include <fcntl.h>
#include <unistd.h>

namespace plat {

bool MayReplaceEntry(const std::string& path, const struct stat& entry)
{
    const size_t slash = path.rfind('/');
    // For example, "/run/lock/LCK..ttyS0" gives "/run/lock", "/x" gives "/", and a bare name gives
    // the current directory.
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    const int held = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (held < 0)
        return false;
    const bool may = MayReplaceEntry(held, entry);
    ::close(held);
    return may;
}

bool MayReplaceEntry(int directory, const struct stat& entry)
{
    struct stat holder {};
    if (::fstat(directory, &holder) != 0
        || ::faccessat(directory, ".", W_OK | X_OK, AT_EACCESS) != 0)
        return false;
    if ((holder.st_mode & S_ISVTX) == 0)
        return true;
    const uid_t user = ::geteuid();
    return user == 0 || user == entry.st_uid || user == holder.st_uid;
}

}  // namespace plat
