// A measure or log file staged beside its final name: the temporary name,
// what stays when the rename fails, and the final names that it refuses to
// replace.
#include "Staged_Output.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>

namespace {

class StagedOutputTest : public testing::Test {
protected:
    void SetUp() override
    {
        char directory[] = "/tmp/mirq5-staged-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(directory));
        dir = directory;
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    // Every entry of the directory by name, with its bytes ("<directory>"
    // for a directory).
    std::map<std::string, std::string> Entries() const
    {
        std::map<std::string, std::string> entries;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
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

    void Write(const std::string& name, const std::string& bytes) const
    {
        std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
    }

    std::string dir;
    std::ofstream stream;
};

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

TEST_F(StagedOutputTest, AReplacedFileKeepsItsOwnerAndPermissions)
{
    const std::string final_path = dir + "/MIRQ5_20240302.txt";
    Write("MIRQ5_20240302.txt", "earlier\r\n");
    ASSERT_EQ(0, ::chmod(final_path.c_str(), 0604));
    // Only root can give the file away; for another user the file stays its own.
    const bool root = ::geteuid() == 0;
    const uid_t owner = root ? 65534 : ::geteuid();
    const gid_t group = root ? 65534 : ::getegid();
    if (root) {
        ASSERT_EQ(0, ::chown(final_path.c_str(), owner, group));
    }

    StagedOutput file(stream);
    ASSERT_TRUE(file.Open(final_path));
    stream << "new\r\n";
    ASSERT_TRUE(file.Commit());
    struct stat replaced {};
    ASSERT_EQ(0, ::stat(final_path.c_str(), &replaced));
    EXPECT_EQ(owner, replaced.st_uid);
    EXPECT_EQ(group, replaced.st_gid);
    EXPECT_EQ(0604u, replaced.st_mode & 07777);
    const std::map<std::string, std::string> entries = {{"MIRQ5_20240302.txt", "new\r\n"}};
    EXPECT_EQ(entries, Entries());
}

TEST_F(StagedOutputTest, AFinalNameThatCouldNotHaveBeenWrittenIsRefusedBeforeAnythingIsMade)
{
    const std::string name = "MIRQ5_20240302.txt";
    const std::string final_path = dir + "/" + name;
    struct Case {
        const char* what;
        std::function<void()> arrange;
        bool refused;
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
        c.arrange();
        const auto before = Entries();

        StagedOutput file(stream);
        const bool opened = file.Open(final_path);
        EXPECT_EQ(!c.refused, opened);
        if (c.refused) {
            EXPECT_EQ(before, Entries());
            EXPECT_TRUE(!stream.is_open() || stream.good()) << "the recording's stream was harmed";
        } else {
            stream << "new\r\n";
            EXPECT_TRUE(file.Commit());
            const std::map<std::string, std::string> replaced = {{name, "new\r\n"}};
            EXPECT_EQ(replaced, Entries());
        }
        if (stream.is_open())
            stream.close();
    }
}

}  // namespace
