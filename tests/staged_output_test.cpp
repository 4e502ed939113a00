// A measure or log file staged beside its final name: the temporary name,
// what stays when the rename fails, the links it follows, the final names
// that it refuses to replace, who may move it or read it before it is done,
// and the group, permissions and ACL that it keeps and has already when it
// takes its name; the links that the streaming file follows, also one that
// takes its name just before it is opened, and the files of other users that
// it refuses; the directory that was checked, whatever becomes of its name;
// and a pipe at the streaming file's name.
#include "Followed_Path.h"
#include "Recording_Output.h"
#include "Staged_Output.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <endian.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// While set, every open and openat of the test executable goes through it:
// it gets the path that the call names, taken whole (a relative path of
// openat joined to the path of its directory), the call's flags, and the
// call itself, which it makes, and returns what that returned. So a test can
// act right before a file is opened, as another user could, or look at what
// the open made.
std::function<int(const std::string& path, int flags, const std::function<int()>& call)> opens;

// While set, every renameat of the test executable goes through it: it gets
// the directory and the name of what is renamed, and the call itself, which it
// makes, and returns what that returned. So a test can look at a file at the
// moment it takes its name.
std::function<int(int directory, const char* from, const std::function<int()>& call)> renames;

// The path of the directory that `directory` holds, and `path` joined to it.
std::string Whole(int directory, const char* path)
{
    char held[4096];
    const ssize_t length = path[0] == '/' || directory == AT_FDCWD
                               ? -1
                               : ::readlink(("/proc/self/fd/" + std::to_string(directory)).c_str(),
                                            held, sizeof held);
    if (length <= 0 || static_cast<size_t>(length) == sizeof held)
        return path;
    return std::string(held, static_cast<size_t>(length)) + "/" + path;
}

// The mode argument of an open that takes one.
mode_t ModeOf(int flags, va_list arguments)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t) : 0;
}

int Open(int directory, const char* path, int flags, mode_t mode)
{
    using Call = int (*)(int, const char*, int, ...);
    static const Call next = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "openat"));
    const auto call = [&] { return next(directory, path, flags, mode); };
    const auto hook = opens;  // a hook may unset itself
    return hook ? hook(Whole(directory, path), flags, call) : call();
}

}  // namespace

// Take the place of the C library's open and openat in the test executable,
// for the hook above; otherwise they pass the call on.
extern "C" int open(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeOf(flags, arguments);
    va_end(arguments);
    return Open(AT_FDCWD, path, flags, mode);
}

extern "C" int openat(int directory, const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeOf(flags, arguments);
    va_end(arguments);
    return Open(directory, path, flags, mode);
}

// Take the place of the C library's renameat in the test executable, for the
// hook above.
extern "C" int renameat(int from_directory, const char* from, int to_directory, const char* to) noexcept
{
    using Call = int (*)(int, const char*, int, const char*);
    static const Call next = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "renameat"));
    const auto call = [&] { return next(from_directory, from, to_directory, to); };
    const auto hook = renames;
    return hook ? hook(from_directory, from, call) : call();
}

namespace {

const char RootOnly[] = "only root can give a file or a link to another user";
const char RootOnlyMounts[] = "only root can mount a file system for a process";

class StagedOutputTest : public testing::Test {
protected:
    void SetUp() override
    {
        char directory[] = "/tmp/mirq5-staged-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(directory));
        dir = directory;
        char other[] = "/tmp/mirq5-elsewhere-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(other));
        elsewhere = other;
    }
    void TearDown() override
    {
        opens = nullptr;
        renames = nullptr;
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        std::filesystem::remove_all(elsewhere, ignored);
    }

    // Both directories made anew, empty.
    void Renew() const
    {
        for (const std::string& d : {dir, elsewhere}) {
            std::filesystem::remove_all(d);
            std::filesystem::create_directory(d);
        }
    }

    // Every entry of the directory by name, with its bytes ("<directory>"
    // for a directory).
    std::map<std::string, std::string> Entries() const { return Entries(dir); }
    std::map<std::string, std::string> Entries(const std::string& directory) const
    {
        std::map<std::string, std::string> entries;
        for (const auto& entry : std::filesystem::directory_iterator(directory)) {
            std::string& bytes = entries[entry.path().filename().string()];
            if (entry.is_directory()) {
                bytes = "<directory>";
                continue;
            }
            bytes = Contents(entry.path());
        }
        return entries;
    }

    // The bytes of the file at `path`; none where it is missing, and
    // "<pipe>" for a pipe, which is not read: with no writer, a read would
    // wait for one.
    static std::string Contents(const std::string& path)
    {
        struct stat status {};
        if (::stat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode))
            return "<pipe>";
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    // Writes the file `name` of `dir`, or at the absolute path `name`.
    void Write(const std::string& name, const std::string& bytes) const
    {
        std::ofstream(name[0] == '/' ? name : dir + "/" + name, std::ios::binary) << bytes;
    }

    // What became of a download of "new\r\n" to `final_path`: the file
    // replaced (or made); or refused at the open, nothing written; or
    // written, then refused at the end.
    enum Result { Replaced, RefusedAtOpen, RefusedAtTheEnd };
    // `after_open` runs once the download is open, before it writes.
    Result Download(const std::string& final_path, const std::function<void()>& after_open = {})
    {
        StagedOutput file(stream);
        if (!file.Open(final_path))
            return RefusedAtOpen;
        if (after_open)
            after_open();
        stream << "new\r\n";
        return file.Commit() ? Replaced : RefusedAtTheEnd;
    }

    // Whether a case of a table runs: not where it needs root and this
    // process is not root (it says so then, in words that do not mark the
    // whole test as skipped: its other cases run). Both directories are made
    // anew for it.
    bool Begin(const char* what, bool needs_root, const char* why = RootOnly) const
    {
        if (needs_root && ::geteuid() != 0) {
            std::cout << "Case left out: " << what << ": " << why << "\n";
            return false;
        }
        Renew();
        return true;
    }

    std::string dir;
    // Where the links of some cases lead: another user's private directory.
    std::string elsewhere;
    std::ofstream stream;
};

// An ordinary user and two groups that no file of these tests has otherwise.
constexpr uid_t OtherUser = 65534;  // "nobody"
constexpr uid_t ThirdUser = 65533;
constexpr gid_t OtherGroup = 65534;
constexpr gid_t TeamGroup = 65530;

// Runs `body` in a child process once `prepare` has succeeded there; its
// result (0 to 125), or -1 when `prepare` failed or the child did not end by
// itself within a minute (it waited for something that never came).
int InChild(const std::function<bool()>& prepare, const std::function<int()>& body)
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(60);
        ::_exit(prepare() ? body() : 126);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)
        || WEXITSTATUS(status) == 126)
        return -1;
    return WEXITSTATUS(status);
}

// Runs `body` in a child process that runs as the user `user`, with the
// primary group OtherGroup and the supplementary groups `groups`.
int AsUser(uid_t user, const std::vector<gid_t>& groups, const std::function<int()>& body)
{
    return InChild(
        [&] {
            return ::setgroups(groups.size(), groups.data()) == 0 && ::setgid(OtherGroup) == 0
                   && ::setuid(user) == 0;
        },
        body);
}

// Runs `body` in a child process in a mount namespace of its own (which
// needs root), where nothing that it mounts reaches other processes; true
// from `mount` means mounted.
int WithMounts(const std::function<bool()>& mount, const std::function<int()>& body)
{
    return InChild(
        [&] {
            return ::unshare(CLONE_NEWNS) == 0
                   && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 && mount();
        },
        body);
}

// Runs `body` in a child process that sees an empty /proc, as on a system
// where it is not mounted.
int WithoutProc(const std::function<int()>& body)
{
    return WithMounts([] { return ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0; }, body);
}

// Runs `body` in a child process where the directory `directory` is on a
// mount that follows no symbolic link ("nosymfollow"): itself, bound there
// anew.
int OnANosymfollowMount(const std::string& directory, const std::function<int()>& body)
{
    return WithMounts(
        [&] {
            return ::mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr) == 0
                   && ::mount(nullptr, directory.c_str(), nullptr,
                              MS_REMOUNT | MS_BIND | MS_NOSYMFOLLOW, nullptr)
                          == 0;
        },
        body);
}

// Where a download or a recording of a table's case runs: in this process,
// or in a child process that runs as an ordinary user (bob), sees no /proc,
// or has the test's directory on a mount that follows no link.
enum class Where { Here, AsAnotherUser, WithoutProcMounted, OnANosymfollowMount };

int RunWhere(Where where, const std::string& directory, const std::function<int()>& body)
{
    switch (where) {
    case Where::AsAnotherUser:
        return AsUser(OtherUser, {}, body);
    case Where::WithoutProcMounted:
        return WithoutProc(body);
    case Where::OnANosymfollowMount:
        return OnANosymfollowMount(directory, body);
    case Where::Here:
        break;
    }
    return body();
}

// Why a case that runs there needs root.
const char* WhyRootOnly(Where where)
{
    return where == Where::WithoutProcMounted || where == Where::OnANosymfollowMount ? RootOnlyMounts
                                                                                      : RootOnly;
}

// Gives the entry `path` itself (a link too) to `user`.
void GiveAway(const std::string& path, uid_t user)
{
    if (::lchown(path.c_str(), user, OtherGroup) != 0)
        throw std::runtime_error("cannot give away " + path);
}

void MakeLink(const std::string& target, const std::string& path)
{
    if (::symlink(target.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot link " + path);
}

// The ACLs of a file or directory, as the file system keeps them: a version,
// then an entry for each user, group or class, each with its tag, its
// permissions (4 read, 2 write, 1 execute) and, for a named user or group,
// its id; little-endian.
const char AccessAcl[] = "system.posix_acl_access";
const char DefaultAcl[] = "system.posix_acl_default";
enum AclTag : uint16_t {
    OwnerEntry = 0x01,
    UserEntry = 0x02,
    GroupEntry = 0x04,
    MaskEntry = 0x10,
    OthersEntry = 0x20,
};
struct AclEntry {
    AclTag tag;
    uint16_t permissions;
    uint32_t id = UINT32_MAX;
};

std::string AclOf(std::initializer_list<AclEntry> entries)
{
    std::string bytes;
    const auto append = [&bytes](auto value) {
        bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    };
    append(htole32(2));
    for (const AclEntry& entry : entries) {
        append(htole16(entry.tag));
        append(htole16(entry.permissions));
        append(htole32(entry.id));
    }
    return bytes;
}

// Gives the file or directory at `path` the ACL `acl` of the kind
// `attribute`; false where its file system keeps no ACLs.
bool SetAcl(const std::string& path, const char* attribute, const std::string& acl)
{
    if (::setxattr(path.c_str(), attribute, acl.data(), acl.size(), 0) == 0)
        return true;
    if (errno != ENOTSUP)
        throw std::runtime_error("cannot set the ACL of " + path + ": " + std::strerror(errno));
    return false;
}

// The access ACL of the file at `path`; empty where it has none.
std::string AccessAclOf(const std::string& path)
{
    char bytes[1024];
    const ssize_t size = ::getxattr(path.c_str(), AccessAcl, bytes, sizeof bytes);
    return std::string(bytes, static_cast<size_t>(std::max<ssize_t>(size, 0)));
}

// A group of this process's besides its effective one, if it has one.
std::optional<gid_t> OtherGroupOfThisUser()
{
    std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
    groups.resize(static_cast<size_t>(std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
    for (const gid_t group : groups) {
        if (group != ::getegid())
            return group;
    }
    return std::nullopt;
}


TEST_F(StagedOutputTest, WritesUnderAHiddenNameAndARenameThatFailsLeavesNothingBehind)
{
    const std::string final_path = dir + "/MIRQ5_general.log";
    StagedOutput file(stream);
    ASSERT_TRUE(file.Open(final_path));
    stream << "2024-03-04 07:59:58 INFO measure started\r\n";

    const auto staged = Entries();
    ASSERT_EQ(1u, staged.size());
    const std::string name = staged.begin()->first;
    EXPECT_EQ(".MIRQ5_general.log.", name.substr(0, 19));
    EXPECT_EQ(25u, name.size()) << name;

    // A directory takes the final name meanwhile: the rename cannot replace it.
    std::filesystem::create_directories(final_path + "/inside");
    EXPECT_FALSE(file.Commit());
    EXPECT_FALSE(stream.is_open());
    const std::map<std::string, std::string> left = {{"MIRQ5_general.log", "<directory>"}};
    EXPECT_EQ(left, Entries());
    EXPECT_TRUE(std::filesystem::is_directory(final_path + "/inside"));
}

TEST_F(StagedOutputTest, ASymbolicLinkOfTheFinalNameStaysAndTheFileThatItLeadsToIsReplaced)
{
    const std::string final_path = dir + "/MIRQ5_sys.log";
    Write("kept-elsewhere.log", "earlier\r\n");
    ASSERT_EQ(0, ::symlink("kept-elsewhere.log", final_path.c_str()));

    StagedOutput file(stream);
    ASSERT_TRUE(file.Open(final_path));
    stream << "new\r\n";
    EXPECT_TRUE(file.Commit());

    EXPECT_TRUE(std::filesystem::is_symlink(final_path));
    const std::map<std::string, std::string> through_the_link = {
        {"MIRQ5_sys.log", "new\r\n"}, {"kept-elsewhere.log", "new\r\n"}};
    EXPECT_EQ(through_the_link, Entries());
}

TEST_F(StagedOutputTest, ALinkIsFollowedWhereTheKernelsRuleLetsThisUserFollowIt)
{
    const std::string name = "MIRQ5_sys.log";
    const std::string final_path = dir + "/" + name;
    const std::string target = elsewhere + "/target.log";
    struct Case {
        const char* what;
        bool needs_root;
        // Makes the link or links at the final name; they lead to `target`.
        std::function<void()> arrange;
    };
    const Case cases[] = {
        // A directory like /tmp: this user's own link there.
        {"this user's link in a shared directory", false,
         [&] {
             ::chmod(dir.c_str(), 01777);
             Write(target, "earlier\r\n");
             MakeLink(target, final_path);
         }},
        {"the directory owner's link in a shared directory", true,
         [&] {
             ::chmod(dir.c_str(), 01777);
             GiveAway(dir, OtherUser);
             Write(target, "earlier\r\n");
             MakeLink(target, final_path);
             GiveAway(final_path, OtherUser);
         }},
        {"a link to a link", false,
         [&] {
             Write(target, "earlier\r\n");
             MakeLink(target, dir + "/hop");
             MakeLink("hop", final_path);
         }},
        {"a relative link that climbs out of the directory", false,
         [&] {
             Write(target, "earlier\r\n");
             MakeLink("../" + std::filesystem::path(elsewhere).filename().string() + "/./target.log",
                      final_path);
         }},
        // Writing through such a link made the file that it names.
        {"a dangling link", false, [&] { MakeLink(target, final_path); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!Begin(c.what, c.needs_root))
            continue;
        c.arrange();
        const auto before = Entries();

        ASSERT_EQ(Replaced, Download(final_path));
        EXPECT_TRUE(std::filesystem::is_symlink(final_path));
        EXPECT_EQ(before.size(), Entries().size()) << "a link was replaced, or a file is left";
        const std::map<std::string, std::string> reached = {{"target.log", "new\r\n"}};
        EXPECT_EQ(reached, Entries(elsewhere));
    }
}

TEST_F(StagedOutputTest, AReplacedFileOpensToNobodyNewAndKeepsItsOwnerGroupPermissionsAndAcl)
{
    const std::string name = "MIRQ5_20240302.txt";
    const std::string final_path = dir + "/" + name;
    const bool root = ::geteuid() == 0;
    const uid_t user = ::geteuid();
    const gid_t group = ::getegid();
    // A group that a directory of this user's may give to the files made in
    // it: any for root, else one of this user's other groups, where it has
    // one.
    const std::optional<gid_t> second_group = root ? TeamGroup : OtherGroupOfThisUser();
    enum Directory {
        Own,
        // Like /tmp: the earlier file's owner may move away a file of its
        // own there, and must not get the one being written before it is
        // done.
        Shared,
        // Setgid: a file made there takes the directory's group.
        GivesItsGroup,
    };
    enum Who {
        ThisProcess,
        // An ordinary user of the file's group (bob, where the file is
        // alice's).
        AMemberOfTheGroup,
        // The file's owner, who is not in the file's group (any more): the
        // group cannot be given back, and the new file's group, the user's
        // own, was never let in.
        TheOwnerOutsideItsGroup,
    };
    enum Acl {
        NoAcl,
        // Everybody may read the file but another user (nobody).
        KeepsAUserOut,
        // The directory's default lets another user (nobody) in to every
        // file made there; the earlier file, made before, has no ACL.
        DirectoryDefault,
    };
    struct Outsider {
        uid_t user;
        std::vector<gid_t> groups;
    };
    struct Case {
        const char* what;
        bool needs_root;
        Who who;
        mode_t mode;
        uid_t owner, expected_owner;
        gid_t group;
        Directory directory = Own;
        Acl acl = NoAcl;
        // Somebody whom the earlier file kept out, who must not open the file
        // while it is written nor once it is done (tried only as root, who
        // can be them).
        std::optional<Outsider> outsider = std::nullopt;
    };
    // Only root can give the file away; for another user it stays its own.
    const Case cases[] = {
        {"as this process", false, ThisProcess, 0604, root ? OtherUser : user,
         root ? OtherUser : user, root ? OtherGroup : group},
        {"a private file", false, ThisProcess, 0600, user, user, group, Own, NoAcl,
         Outsider{OtherUser, {}}},
        {"a file that everybody may read", false, ThisProcess, 0644, user, user, group},
        {"as a user of the file's group", true, AMemberOfTheGroup, 0660, ThirdUser, OtherUser,
         TeamGroup},
        // A team's file in the team's directory, which gives the team's group
        // to new files.
        {"as a user of the file's group, in a directory that gives its group", true,
         AMemberOfTheGroup, 0660, ThirdUser, OtherUser, TeamGroup, GivesItsGroup},
        {"as root, over another user's file in a shared directory", true, ThisProcess, 0644,
         OtherUser, OtherUser, OtherGroup, Shared},
        // Left out for a user who has no group besides its own. A member of
        // the directory's group is no member of the file's.
        {"in a directory that gives its group to new files", !second_group, ThisProcess, 0660,
         user, user, group, GivesItsGroup, NoAcl,
         Outsider{ThirdUser, {second_group.value_or(group)}}},
        // Nobody of the group that the new file has was let in before.
        {"as the owner, who is not in the file's group", true, TheOwnerOutsideItsGroup, 0660,
         ThirdUser, ThirdUser, TeamGroup, Own, NoAcl, Outsider{OtherUser, {}}},
        {"an ACL that keeps a user out", false, ThisProcess, 0644, user, user, group, Own,
         KeepsAUserOut, Outsider{OtherUser, {}}},
        {"a default ACL of the directory", false, ThisProcess, 0640, user, user, group, Own,
         DirectoryDefault, Outsider{OtherUser, {}}},
    };
    // Whether the earlier file's owner, in a child process, can move the file
    // being written away from its hidden name (and so put a link there).
    const auto owner_moves_the_hidden_file = [&](uid_t owner) {
        return AsUser(owner, {}, [&] {
            for (const auto& entry : std::filesystem::directory_iterator(dir)) {
                const std::string hidden = entry.path().filename().string();
                if (hidden[0] == '.' && std::rename(entry.path().c_str(), (dir + "/moved").c_str()) == 0)
                    return 1;
            }
            return 0;
        });
    };
    // What `outsider` may open of the file at `path`: 1 to read, 2 to write.
    const auto opens_to = [&](const Outsider& outsider, const std::string& path) {
        return AsUser(outsider.user, outsider.groups, [&] {
            int opened = 0;
            for (const int how : {O_RDONLY, O_WRONLY}) {
                const int descriptor = ::open(path.c_str(), how | O_CLOEXEC);
                if (descriptor >= 0) {
                    opened |= how == O_RDONLY ? 1 : 2;
                    ::close(descriptor);
                }
            }
            return opened;
        });
    };
    // The mode that the hidden file had when it was made, before Open could
    // change it: with umask 022, a file made with 0666 would be readable by
    // everybody until then.
    std::optional<mode_t> made_with;
    opens = [&](const std::string& path, int flags, const std::function<int()>& call) {
        const int made = call();
        struct stat status {};
        if (made >= 0 && (flags & O_CREAT) != 0 && path.find("/." + name + ".") != std::string::npos
            && ::fstat(made, &status) == 0)
            made_with = status.st_mode & 07777;
        return made;
    };
    // The hidden file as it was when it took the final name, as seen by
    // whichever process ran the download: memory shared with child processes.
    struct AtRename {
        bool seen;
        uid_t owner;
        gid_t group;
        mode_t mode;
        size_t acl_size;
        char acl[1024];
    };
    void* const shared = ::mmap(nullptr, sizeof(AtRename), PROT_READ | PROT_WRITE,
                                MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, shared);
    AtRename* const at_rename = new (shared) AtRename{};
    renames = [&](int directory, const char* from, const std::function<int()>& call) {
        struct stat status {};
        if (std::string(from).rfind("." + name + ".", 0) == 0
            && ::fstatat(directory, from, &status, AT_SYMLINK_NOFOLLOW) == 0) {
            const std::string acl = AccessAclOf(Whole(directory, from));
            *at_rename = AtRename{true, status.st_uid, status.st_gid, status.st_mode & 07777, acl.size(), {}};
            std::memcpy(at_rename->acl, acl.data(), acl.size());
        }
        return call();
    };
    const mode_t umask_before = ::umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!Begin(c.what, c.needs_root,
                   c.directory == GivesItsGroup && c.who == ThisProcess ? "this user has no second group"
                                                                        : RootOnly))
            continue;
        if (c.directory == Shared) {
            ASSERT_EQ(0, ::chmod(dir.c_str(), 01777));
        }
        if (c.directory == GivesItsGroup) {
            ASSERT_EQ(0, ::chown(dir.c_str(), static_cast<uid_t>(-1), *second_group));
            ASSERT_EQ(0, ::chmod(dir.c_str(), 02777));
        }
        Write(name, "earlier\r\n");
        ASSERT_EQ(0, ::chmod(final_path.c_str(), c.mode));
        // A user who is not root gives the file its own group, which a
        // directory that gives its group would not.
        ASSERT_EQ(0, ::chown(final_path.c_str(), root ? c.owner : static_cast<uid_t>(-1), c.group));
        const bool acl_set =
            c.acl == NoAcl
            || (c.acl == KeepsAUserOut
                    ? SetAcl(final_path, AccessAcl,
                             AclOf({{OwnerEntry, 6}, {UserEntry, 0, OtherUser}, {GroupEntry, 4},
                                    {MaskEntry, 4}, {OthersEntry, 4}}))
                    : SetAcl(dir, DefaultAcl,
                             AclOf({{OwnerEntry, 7}, {UserEntry, 6, OtherUser}, {GroupEntry, 5},
                                    {MaskEntry, 7}, {OthersEntry, 0}})));
        if (!acl_set) {
            std::cout << "Case left out: " << c.what << ": this file system keeps no ACLs\n";
            continue;
        }
        const std::string earlier_acl = AccessAclOf(final_path);
        ASSERT_EQ(c.acl == KeepsAUserOut, !earlier_acl.empty());
        made_with.reset();
        at_rename->seen = false;

        // While the download is open: the hidden file is its owner's alone.
        const auto while_written = [&] {
            const auto entries = Entries();
            ASSERT_EQ(2u, entries.size()) << "no hidden file beside the earlier one";
            // Its name begins with a dot, which comes first.
            const std::string hidden = dir + "/" + entries.begin()->first;
            ASSERT_EQ('.', entries.begin()->first[0]);
            struct stat status {};
            ASSERT_EQ(0, ::stat(hidden.c_str(), &status));
            EXPECT_EQ(0600, status.st_mode & 07777) << "others may open the file while it is written";
            EXPECT_EQ("", AccessAclOf(hidden)) << "an ACL lets others open it while it is written";
            if (root && c.outsider) {
                EXPECT_EQ(0, opens_to(*c.outsider, hidden)) << "opened while written";
            }
            if (c.directory == Shared) {
                EXPECT_EQ(0, owner_moves_the_hidden_file(c.owner));
            }
        };
        if (c.who == AMemberOfTheGroup) {
            // A directory that the team shares.
            ASSERT_EQ(0, ::chown(dir.c_str(), 0, TeamGroup));
            ASSERT_EQ(0, ::chmod(dir.c_str(), c.directory == GivesItsGroup ? 02775 : 0770));
            ASSERT_EQ(Replaced,
                      AsUser(OtherUser, {TeamGroup}, [&] { return Download(final_path); }));
        } else if (c.who == TheOwnerOutsideItsGroup) {
            ASSERT_EQ(0, ::chown(dir.c_str(), c.owner, static_cast<gid_t>(-1)));
            ASSERT_EQ(Replaced, AsUser(c.owner, {}, [&] { return Download(final_path); }));
        } else {
            ASSERT_EQ(Replaced, Download(final_path, while_written));
            // Seen only where the download ran in this process.
            ASSERT_TRUE(made_with.has_value());
            EXPECT_EQ(0600, *made_with) << "the hidden file was readable by others when it was made";
        }
        // The owner's own group, which gets nothing, where the earlier one
        // could not be given back.
        const bool group_given = c.who != TheOwnerOutsideItsGroup;
        const gid_t expected_group = group_given ? c.group : OtherGroup;
        const mode_t expected_mode = group_given ? c.mode : c.mode & ~S_IRWXG;

        // It took its name with all of that already given, so that nobody
        // whom the earlier file let in was refused when it came; only root
        // gives the owner, and only once the file has its name.
        ASSERT_TRUE(at_rename->seen) << "the hidden file took its name by no renameat";
        EXPECT_EQ(c.who == ThisProcess ? user : c.expected_owner, at_rename->owner)
            << "given away before it had its name";
        EXPECT_EQ(expected_group, at_rename->group) << "took its name without its group";
        EXPECT_EQ(expected_mode, at_rename->mode) << "took its name without its permissions";
        EXPECT_EQ(earlier_acl, std::string(at_rename->acl, at_rename->acl_size))
            << "took its name without its ACL";

        struct stat replaced {};
        ASSERT_EQ(0, ::lstat(final_path.c_str(), &replaced));
        EXPECT_TRUE(S_ISREG(replaced.st_mode));
        EXPECT_EQ(c.expected_owner, replaced.st_uid);
        EXPECT_EQ(expected_group, replaced.st_gid);
        EXPECT_EQ(expected_mode, replaced.st_mode & 07777);
        EXPECT_EQ(earlier_acl, AccessAclOf(final_path)) << "the ACL was not kept";
        if (root && c.outsider) {
            EXPECT_EQ(0, opens_to(*c.outsider, final_path)) << "opened once done";
        }
        const std::map<std::string, std::string> entries = {{name, "new\r\n"}};
        EXPECT_EQ(entries, Entries());
    }
    ::umask(umask_before);
    renames = nullptr;
    ::munmap(shared, sizeof(AtRename));
}

TEST_F(StagedOutputTest, AFinalNameThatCouldNotHaveBeenWrittenIsRefusedBeforeAnythingIsMade)
{
    const std::string name = "MIRQ5_20240302.txt";
    const std::string final_path = dir + "/" + name;
    const std::string thesis = elsewhere + "/thesis.txt";
    struct Case {
        const char* what;
        std::function<void()> arrange;
        bool refused;
        bool needs_root = false;
        Where where = Where::Here;
    };
    const Case cases[] = {
        {"a directory", [&] { std::filesystem::create_directory(final_path); }, true},
        // Root may write a read-only file, and so replaces it, as it always
        // could; an ordinary user may not.
        {"a read-only file",
         [&] {
             Write(name, "earlier\r\n");
             ::chmod(final_path.c_str(), 0444);
         },
         ::geteuid() != 0},
        // A recording holds the stream: it stays open and good.
        {"an open stream", [&] { stream.open(dir + "/MIRQ5_streaming.txt", std::ios::app); }, true},
        // Planted by another user in a directory like /tmp, to lead the
        // download into this user's file.
        {"another user's link in a shared directory",
         [&] {
             ::chmod(dir.c_str(), 01777);
             Write(thesis, "my thesis\r\n");
             MakeLink(thesis, final_path);
             GiveAway(final_path, OtherUser);
         },
         true, true},
        {"a link to another user's link",
         [&] {
             ::chmod(dir.c_str(), 01777);
             Write(thesis, "my thesis\r\n");
             MakeLink(thesis, dir + "/hop");
             GiveAway(dir + "/hop", OtherUser);
             MakeLink("hop", final_path);
         },
         true, true},
        // The rename would be refused only once the file is written.
        {"another user's file in a sticky directory",
         [&] {
             ::chmod(dir.c_str(), 01777);
             Write(name, "alice's\r\n");
             ::chmod(final_path.c_str(), 0666);
             GiveAway(final_path, ThirdUser);
         },
         true, true, Where::AsAnotherUser},
        // The stream could reach the new file only by its name, which another
        // user could have made lead elsewhere meanwhile.
        {"no /proc", [&] { Write(name, "earlier\r\n"); }, true, true, Where::WithoutProcMounted},
        // The kernel follows no link there: writing through it fails.
        {"a link on a mount that follows no link",
         [&] {
             Write(thesis, "my thesis\r\n");
             MakeLink(thesis, final_path);
         },
         true, true, Where::OnANosymfollowMount},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!Begin(c.what, c.needs_root, WhyRootOnly(c.where)))
            continue;
        c.arrange();
        const auto before = Entries();
        const auto before_elsewhere = Entries(elsewhere);

        const int result = RunWhere(c.where, dir, [&] { return Download(final_path); });
        EXPECT_EQ(c.refused ? RefusedAtOpen : Replaced, result);
        if (c.refused) {
            EXPECT_EQ(before, Entries());
            EXPECT_EQ(before_elsewhere, Entries(elsewhere));
            EXPECT_TRUE(!stream.is_open() || stream.good()) << "the recording's stream was harmed";
        } else {
            const std::map<std::string, std::string> new_file = {{name, "new\r\n"}};
            EXPECT_EQ(new_file, Entries());
        }
        if (stream.is_open())
            stream.close();
    }
}

TEST_F(StagedOutputTest, TheStreamingFileIsReachedThroughALinkOnlyWhereADownloadWouldBe)
{
    const std::string final_path = dir + "/MIRQ5_streaming.txt";
    const std::string thesis = elsewhere + "/thesis.txt";
    const std::string line = "2024-03-05 10:00:00;20.1;45;1012\r\n";
    struct Case {
        const char* what;
        bool needs_root;
        // Makes what is at the name (a link to `thesis`, or a file), or has
        // it made later.
        std::function<void()> arrange;
        bool recorded;
        // Whether the name is a link to `thesis`, or the file itself.
        bool a_link = true;
        Where where = Where::Here;
    };
    // Another user's file, which everybody may write.
    const auto alices_file = [&] {
        Write(final_path, "alice's\r\n");
        ::chmod(final_path.c_str(), 0666);
        GiveAway(final_path, ThirdUser);
    };
    const Case cases[] = {
        {"this user's link in a shared directory", false, [&] { MakeLink(thesis, final_path); },
         true},
        {"another user's link in a shared directory", true,
         [&] {
             MakeLink(thesis, final_path);
             GiveAway(final_path, OtherUser);
         },
         false},
        // Another user puts it there right after the path was checked.
        {"a link that takes the name right before the open", false,
         [&] {
             opens = [&](const std::string& path, int flags, const std::function<int()>& call) {
                 if (path == final_path && (flags & O_CREAT) != 0) {
                     opens = nullptr;
                     MakeLink(thesis, final_path);
                 }
                 return call();
             };
         },
         false},
        // The stream could reach the file only by its name.
        {"no /proc", true, [&] { MakeLink(thesis, final_path); }, false, true,
         Where::WithoutProcMounted},
        {"no /proc, where the link's file is not there yet", true,
         [&] {
             std::filesystem::remove(thesis);
             MakeLink(thesis, final_path);
         },
         false, true, Where::WithoutProcMounted},
        {"a link on a mount that follows no link", true, [&] { MakeLink(thesis, final_path); },
         false, true, Where::OnANosymfollowMount},
        // Planted in a directory like /tmp, to read what is recorded: refused
        // whatever this machine's setting of the kernel's rule for it.
        {"another user's file in a shared directory, as root", true, alices_file, false, false},
        {"another user's file in a shared directory", true, alices_file, false, false,
         Where::AsAnotherUser},
        // That nobody reads: a recording that opened it would wait for ever.
        {"another user's pipe in a shared directory", true,
         [&] {
             ASSERT_EQ(0, ::mkfifo(final_path.c_str(), 0600));
             ASSERT_EQ(0, ::chmod(final_path.c_str(), 0622));
             GiveAway(final_path, ThirdUser);
         },
         false, false, Where::AsAnotherUser},
        {"the directory owner's file in a shared directory", true,
         [&] {
             alices_file();
             GiveAway(dir, ThirdUser);
         },
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!Begin(c.what, c.needs_root, WhyRootOnly(c.where)))
            continue;
        ::chmod(dir.c_str(), 01777);
        Write(thesis, "my thesis\r\n");
        c.arrange();
        // The file that the name leads to.
        const std::string reached = c.a_link ? thesis : final_path;
        const bool existed = std::filesystem::exists(reached);
        const std::string before = Contents(reached);

        const auto record = [&] {
            RecordingOutput recording(stream);
            if (!recording.Open(final_path))
                return 0;
            stream << line;
            stream.close();
            recording.Close();
            return 1;
        };
        const int result = RunWhere(c.where, dir, record);
        opens = nullptr;
        EXPECT_EQ(c.recorded ? 1 : 0, result);
        EXPECT_EQ(existed || c.recorded, std::filesystem::exists(reached)) << "made, and not recorded";
        EXPECT_EQ(c.recorded ? before + line : before, Contents(reached));
        EXPECT_EQ(c.a_link, std::filesystem::is_symlink(final_path));
        EXPECT_EQ(1u, Entries().size()) << "a file was made beside the name";
    }
}

TEST_F(StagedOutputTest, TheDirectoryThatWasCheckedIsTheOneWrittenWhateverBecomesOfItsName)
{
    // The data directory; `elsewhere` stands for a directory that a team
    // shares, where another user makes the data directory's name lead, and
    // which holds a file of each output name of its own.
    const std::string data = dir + "/data";
    const std::string aside = dir + "/aside";
    struct Case {
        const char* what;
        const char* name;
        // Before the download or the recording.
        std::function<void()> arrange;
        // A download only: once it is open.
        std::function<void()> after_open;
        bool recording;
        Result expected;
    };
    // The data directory's owner moves it aside, puts a link at its name and
    // moves the hidden file there, so that a rename by name would land it.
    const auto swap_the_directory = [&] {
        std::filesystem::rename(data, aside);
        MakeLink(elsewhere, data);
        for (const auto& entry : std::filesystem::directory_iterator(aside))
            std::filesystem::rename(entry.path(), elsewhere + "/" + entry.path().filename().string());
    };
    // Another user puts the link at the missing directory's name right after
    // it was checked: before anything in it is opened.
    const auto link_the_missing_directory_once_checked = [&] {
        opens = [&](const std::string& path, int, const std::function<int()>& call) {
            if (path.rfind(data + "/", 0) == 0) {
                opens = nullptr;
                MakeLink(elsewhere, data);
            }
            return call();
        };
    };
    const Case cases[] = {
        {"a directory on the way swapped for a link once the download is open", "MIRQ5_general.log",
         [&] { std::filesystem::create_directory(data); }, swap_the_directory, false, RefusedAtTheEnd},
        {"a missing data directory that becomes a link right after the check", "MIRQ5_general.log",
         link_the_missing_directory_once_checked, {}, false, RefusedAtOpen},
        {"the same for a recording", "MIRQ5_streaming.txt", link_the_missing_directory_once_checked,
         {}, true, RefusedAtOpen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Begin(c.what, false);
        Write(elsewhere + "/" + c.name, "the team's\r\n");
        c.arrange();

        const std::string path = data + "/" + c.name;
        Result result = RefusedAtOpen;
        if (c.recording) {
            RecordingOutput recording(stream);
            if (recording.Open(path)) {
                result = Replaced;
                stream << "2024-03-05 10:00:00;20.1;45;1012\r\n";
                stream.close();
                recording.Close();
            }
        } else {
            result = Download(path, c.after_open);
        }
        opens = nullptr;
        EXPECT_EQ(c.expected, result);
        const auto team = Entries(elsewhere);
        EXPECT_EQ("the team's\r\n", team.at(c.name));
        // Besides the hidden file that the swap moved there.
        EXPECT_EQ(c.after_open ? 2u : 1u, team.size()) << "a file was made in the team's directory";
    }
}

TEST_F(StagedOutputTest, AnAutomountPointOnTheWayIsMountedAndEnteredAsOpeningThePathWould)
{
    // The kernel's own automount point: debugfs mounts tracefs at its
    // directory "tracing" once a path is opened through it, as an automounted
    // share is mounted at its point.
    if (::geteuid() != 0)
        GTEST_SKIP() << RootOnlyMounts;
    constexpr long TraceFileSystem = 0x74726163;  // tracefs, as statfs names it
    enum { Inside, Refused, Outside, CannotMount };
    struct Case {
        const char* what;
        const char* path;
    };
    const Case cases[] = {
        {"a directory below the point", "tracing/instances/MIRQ5_general.log"},
        {"the point itself", "tracing/MIRQ5_general.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case in a mount namespace of its own, where debugfs is mounted
        // anew: its point is not mounted yet.
        const int result = WithMounts([] { return true; }, [&] {
            struct stat point {};
            if (::mount("none", elsewhere.c_str(), "debugfs", 0, nullptr) != 0
                || ::fstatat(AT_FDCWD, (elsewhere + "/tracing").c_str(), &point, AT_NO_AUTOMOUNT) != 0)
                return CannotMount;
            int directory = -1;
            std::string name;
            if (!FileReached(elsewhere + "/" + c.path, directory, name))
                return Refused;
            struct statfs reached {};
            const bool inside = ::fstatfs(directory, &reached) == 0 && reached.f_type == TraceFileSystem
                                && name == "MIRQ5_general.log";
            ::close(directory);
            return inside ? Inside : Outside;
        });
        if (result == CannotMount)
            GTEST_SKIP() << "debugfs, or its automount point \"tracing\", cannot be had in a mount "
                            "namespace of this test's own here";
        EXPECT_EQ(Inside, result) << (result == Refused   ? "refused"
                                      : result == Outside ? "reached the directory under the point"
                                                          : "the walk did not end");
    }
}

TEST_F(StagedOutputTest, APipesReaderSeesNoEndOfFileWhileARecordingOpensIt)
{
    const std::string path = dir + "/MIRQ5_streaming.txt";
    const std::string line = "2024-03-05 10:00:00;20.1;45;1012\r\n";
    ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_LE(0, reader);
    // A pipe that nobody writes reads as ended; while a writer holds it, an
    // empty pipe has nothing to read yet.
    const auto ended = [reader] {
        char byte = 0;
        return ::read(reader, &byte, 1) == 0;
    };
    // Looked at right before every open that follows the recording's first
    // open of the pipe (by its name or through a descriptor): a reader that
    // saw the pipe end would have left.
    struct stat pipe {};
    ASSERT_EQ(0, ::stat(path.c_str(), &pipe));
    bool opened = false;
    bool seen_ended = false;
    opens = [&](const std::string&, int flags, const std::function<int()>& call) {
        seen_ended = seen_ended || (opened && ended());
        const int result = call();
        struct stat status {};
        opened = opened
                 || (result >= 0 && (flags & O_PATH) == 0 && ::fstat(result, &status) == 0
                     && status.st_dev == pipe.st_dev && status.st_ino == pipe.st_ino);
        return result;
    };
    RecordingOutput recording(stream);
    ASSERT_TRUE(recording.Open(path));
    opens = nullptr;
    EXPECT_TRUE(opened);
    EXPECT_FALSE(seen_ended || ended()) << "the pipe's reader saw it end";

    stream << line << std::flush;
    std::string received(line.size() + 1, '\0');
    const ssize_t count = ::read(reader, &received[0], received.size());
    EXPECT_EQ(line, received.substr(0, static_cast<size_t>(std::max<ssize_t>(count, 0))));
    stream.close();
    recording.Close();
    ::close(reader);
}

}  // namespace
