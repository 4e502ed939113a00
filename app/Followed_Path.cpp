#include "Followed_Path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>

namespace {

// `directory` (empty for the current one, "/" for the root) and `name`
// joined.
std::string Join(const std::string& directory, const std::string& name)
{
    if (directory.empty())
        return name;
    return directory.back() == '/' ? directory + name : directory + "/" + name;
}

// The parent of `directory`, a path in which no part is a link: its last
// part taken away, or ".." added where no part is left to take.
std::string Parent(const std::string& directory)
{
    if (directory == "/")
        return directory;
    const size_t slash = directory.rfind('/');
    const std::string last = slash == std::string::npos ? directory : directory.substr(slash + 1);
    if (directory.empty() || last == "..")
        return Join(directory, "..");
    if (slash == std::string::npos)
        return "";
    return slash == 0 ? "/" : directory.substr(0, slash);
}

// Whether the link `link`, held by `directory`, may be followed by this
// process under the kernel's rule for links in shared directories.
bool MayFollow(const struct stat& link, const std::string& directory)
{
    if (link.st_uid == ::geteuid())
        return true;
    struct stat holder {};
    if (::stat(directory.empty() ? "." : directory.c_str(), &holder) != 0)
        return false;
    const mode_t shared = S_ISVTX | S_IWOTH;
    return (holder.st_mode & shared) != shared || holder.st_uid == link.st_uid;
}

// The most links followed on the way, as the kernel allows.
constexpr int MaxLinks = 40;

}  // namespace

bool FileReached(const std::string& path, std::string& reached)
{
    std::deque<std::string> remaining;
    const auto push_front = [&remaining](const std::string& text) {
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
    };
    push_front(path);
    // Every part taken into `done` so far is no link, so ".." is its parent.
    std::string done = !path.empty() && path[0] == '/' ? "/" : "";
    int links = 0;
    while (!remaining.empty()) {
        const std::string name = remaining.front();
        remaining.pop_front();
        if (name == "..") {
            done = Parent(done);
            continue;
        }
        const std::string next = Join(done, name);
        struct stat entry {};
        if (::lstat(next.c_str(), &entry) != 0) {
            done = next;
            for (const std::string& rest : remaining)
                done = Join(done, rest);
            break;
        }
        if (!S_ISLNK(entry.st_mode)) {
            done = next;
            continue;
        }
        if (++links > MaxLinks || !MayFollow(entry, done))
            return false;
        std::string target(static_cast<size_t>(entry.st_size > 0 ? entry.st_size : 0) + 256, '\0');
        const ssize_t length = ::readlink(next.c_str(), &target[0], target.size());
        if (length <= 0 || static_cast<size_t>(length) == target.size())
            return false;
        target.resize(static_cast<size_t>(length));
        if (target[0] == '/')
            done = "/";
        push_front(target);
    }
    reached = done.empty() ? "." : done;
    return true;
}

std::string PathThroughDescriptor(int descriptor)
{
    return "/proc/self/fd/" + std::to_string(descriptor);
}
