// A measure or log file staged beside its final name: the temporary name,
// what stays when the rename fails, the links it follows, the final names
// that it refuses to replace, and who may move it before it is done; and the
// links that the streaming file follows, also one that takes its name just
// before it is opened.
#include "Recording_Output.h"
#include "Staged_Output.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// While `plant_at` is not empty, the next open of that very path first puts
// a symbolic link to `plant_target` there, as another user could right after
// the program checked the path.
std::string plant_at;
std::string plant_target;

}  // namespace

// Takes the place of the C library's open in the test executable, for the
// link planted above; otherwise passes the call on.
extern "C" int open(const char* path, int flags, ...)
{
    using Call = int (*)(const char*, int, ...);
    static const Call next = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "open"));
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    if (!plant_at.empty() && plant_at == path) {
        (void)::symlink(plant_target.c_str(), path);
        plant_at.clear();
    }
    return next(path, flags, mode);
}

namespace {

const char RootOnly[] = "only root can give a file or a link to another user";
const char RootOnlyMounts[] = "only root can hide /proc from a process";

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
            std::ifstream file(entry.path(), std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
        return entries;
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
// result (0 to 125), or -1 when `prepare` failed.
int InChild(const std::function<bool()>& prepare, const std::function<int()>& body)
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(prepare() ? body() : 126);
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

// Runs `body` in a child process that sees an empty /proc, as on a system
// where it is not mounted (a mount namespace of its own, which needs root).
int WithoutProc(const std::function<int()>& body)
{
    return InChild(
        [] {
            return ::unshare(CLONE_NEWNS) == 0
                   && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                   && ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0;
        },
        body);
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

TEST_F(StagedOutputTest, AReplacedFileKeepsItsOwnerWhereRootGivesItAndItsGroupWhereTheUserMay)
{
    const std::string name = "MIRQ5_20240302.txt";
    const std::string final_path = dir + "/" + name;
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* what;
        bool needs_root;
        // Who replaces the file: this process, or an ordinary user of the
        // file's group (bob, where the file is alice's).
        bool as_a_member_of_the_group;
        mode_t mode;
        uid_t owner, expected_owner;
        gid_t group;
        // In a directory like /tmp, where the earlier file's owner may move
        // away a file of its own, and must not get the one being written
        // before it is done.
        bool in_a_shared_directory = false;
    };
    // Only root can give the file away; for another user it stays its own.
    const Case cases[] = {
        {"as this process", false, false, 0604, root ? OtherUser : ::geteuid(),
         root ? OtherUser : ::geteuid(), root ? OtherGroup : ::getegid()},
        {"as a user of the file's group", true, true, 0660, ThirdUser, OtherUser, TeamGroup},
        {"as root, over another user's file in a shared directory", true, false, 0644, OtherUser,
         OtherUser, OtherGroup, true},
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!Begin(c.what, c.needs_root))
            continue;
        if (c.in_a_shared_directory) {
            ASSERT_EQ(0, ::chmod(dir.c_str(), 01777));
        }
        Write(name, "earlier\r\n");
        ASSERT_EQ(0, ::chmod(final_path.c_str(), c.mode));
        if (root) {
            ASSERT_EQ(0, ::chown(final_path.c_str(), c.owner, c.group));
        }
        if (c.as_a_member_of_the_group) {
            // A directory that the team shares.
            ASSERT_EQ(0, ::chown(dir.c_str(), 0, TeamGroup));
            ASSERT_EQ(0, ::chmod(dir.c_str(), 0770));
            ASSERT_EQ(Replaced,
                      AsUser(OtherUser, {TeamGroup}, [&] { return Download(final_path); }));
        } else if (c.in_a_shared_directory) {
            ASSERT_EQ(Replaced, Download(final_path, [&] {
                          ASSERT_EQ(2u, Entries().size()) << "no hidden file beside the earlier one";
                          EXPECT_EQ(0, owner_moves_the_hidden_file(c.owner));
                      }));
        } else {
            ASSERT_EQ(Replaced, Download(final_path));
        }
        struct stat replaced {};
        ASSERT_EQ(0, ::lstat(final_path.c_str(), &replaced));
        EXPECT_TRUE(S_ISREG(replaced.st_mode));
        EXPECT_EQ(c.expected_owner, replaced.st_uid);
        EXPECT_EQ(c.group, replaced.st_gid);
        EXPECT_EQ(c.mode, replaced.st_mode & 07777);
        const std::map<std::string, std::string> entries = {{name, "new\r\n"}};
        EXPECT_EQ(entries, Entries());
    }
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
        // Where the download runs: in this process, or in a child process
        // that runs as an ordinary user (bob) or sees no /proc.
        enum { Here, AsAnotherUser, WithoutProcMounted } where = Here;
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
         true, true, Case::AsAnotherUser},
        // The stream could reach the new file only by its name, which another
        // user could have made lead elsewhere meanwhile.
        {"no /proc", [&] { Write(name, "earlier\r\n"); }, true, true, Case::WithoutProcMounted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!Begin(c.what, c.needs_root, c.where == Case::WithoutProcMounted ? RootOnlyMounts : RootOnly))
            continue;
        c.arrange();
        const auto before = Entries();
        const auto before_elsewhere = Entries(elsewhere);

        const auto download = [&] { return Download(final_path); };
        const int result = c.where == Case::AsAnotherUser        ? AsUser(OtherUser, {}, download)
                           : c.where == Case::WithoutProcMounted ? WithoutProc(download)
                                                                 : download();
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
        // Makes the link at the name, or has it made later.
        std::function<void()> arrange;
        bool written_through_the_link;
        bool without_proc = false;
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
             plant_at = final_path;
             plant_target = thesis;
         },
         false},
        // The stream could reach the file only by its name.
        {"no /proc", true, [&] { MakeLink(thesis, final_path); }, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!Begin(c.what, c.needs_root, c.without_proc ? RootOnlyMounts : RootOnly))
            continue;
        ::chmod(dir.c_str(), 01777);
        Write(thesis, "my thesis\r\n");
        c.arrange();

        const auto record = [&] {
            RecordingOutput recording(stream);
            if (!recording.Open(final_path))
                return 0;
            stream << line;
            stream.close();
            recording.Close();
            return 1;
        };
        EXPECT_EQ(c.written_through_the_link ? 1 : 0, c.without_proc ? WithoutProc(record) : record());
        plant_at.clear();
        const std::map<std::string, std::string> elsewhere_after = {
            {"thesis.txt", c.written_through_the_link ? "my thesis\r\n" + line : "my thesis\r\n"}};
        EXPECT_EQ(elsewhere_after, Entries(elsewhere));
        EXPECT_TRUE(std::filesystem::is_symlink(final_path));
        EXPECT_EQ(1u, Entries().size()) << "a file was made beside the link";
    }
}

}  // namespace
