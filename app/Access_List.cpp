#include "Access_List.h"
#include "Followed_Path.h"

#include <endian.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// Where the file system keeps a file's access ACL: a header of four bytes,
// then an entry of eight bytes for each user, group or class (a tag and the
// permissions of 16 bits each, then an id of 32), little-endian.
const char AccessAttribute[] = "system.posix_acl_access";
constexpr size_t HeaderSize = 4;
constexpr size_t EntrySize = 8;
// The tag of the entry for the file's own group.
constexpr uint16_t OwningGroupTag = 0x04;

}  // namespace

bool ReadAccessList(int descriptor, std::string& list)
{
    list.clear();
    // An O_PATH descriptor gives no attributes itself; its path in /proc leads
    // to the very file that it holds.
    const std::string path = PathThroughDescriptor(descriptor);
    // The list may grow between the look at its size and the read.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const ssize_t size = ::getxattr(path.c_str(), AccessAttribute, nullptr, 0);
        if (size < 0)
            return errno == ENODATA || errno == ENOTSUP;
        list.assign(static_cast<size_t>(size), '\0');
        const ssize_t read = size == 0 ? 0 : ::getxattr(path.c_str(), AccessAttribute, &list[0], list.size());
        if (read >= 0) {
            list.resize(static_cast<size_t>(read));
            return true;
        }
        if (errno != ERANGE)
            break;
    }
    list.clear();
    return false;
}

bool GiveAccessList(int descriptor, const std::string& list)
{
    if (list.empty())
        return ::fremovexattr(descriptor, AccessAttribute) == 0 || errno == ENODATA || errno == ENOTSUP;
    return ::fsetxattr(descriptor, AccessAttribute, list.data(), list.size(), 0) == 0;
}

std::string WithoutOwningGroup(const std::string& list)
{
    std::string without = list;
    for (size_t at = HeaderSize; at + EntrySize <= without.size(); at += EntrySize) {
        uint16_t tag = 0;
        std::memcpy(&tag, &without[at], sizeof tag);
        if (le16toh(tag) == OwningGroupTag) {
            const uint16_t nothing = 0;
            std::memcpy(&without[at + sizeof tag], &nothing, sizeof nothing);
        }
    }
    return without;
}
