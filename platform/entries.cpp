#include "entries.h"

#include <fcntl.h>
#include <unistd.h>

namespace plat {

bool MayReplaceEntry(const std::string& path, const struct stat& entry)
{
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    struct stat holder {};
    if (::stat(dir.c_str(), &holder) != 0
        || ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return false;
    if ((holder.st_mode & S_ISVTX) == 0)
        return true;
    const uid_t user = ::geteuid();
    return user == 0 || user == entry.st_uid || user == holder.st_uid;
}

}  // namespace plat
