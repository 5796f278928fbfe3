// The cache's file operations (platform/FileSystem.h) on real files of a
// temporary directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/FileSystem.h"
#include "support/client_support.h"

namespace vlx {
namespace {

using test::TTempDir;

TEST(FileSystem, TempNamesHaveTheSuffixADotAndSixLettersOrDigits) {
    const struct {
        const char* Name;
        bool IsTemp;
    } rows[] = {
        {"A1B2.csh.Xy09Qz", true},
        {"x.csh.000000", true},
        {".csh.abcdef", false},
        {"A1B2.csh.bak", false},
        {"A1B2.csh.abcdefg", false},
        {"A1B2.csh.abc-ef", false},
        {"A1B2.csh", false},
        {"A1B2.cshXabcdef", false},
        {"A1B2.txt.abcdef", false},
        {"A.csh.csh.abcdef", true},
        {"A.csh.ab\xe9"
         "def",
         false},
    };
    // Something must stand before the suffix, and only the last suffix counts, so A.csh.csh.abcdef
    // passes. The row with \xe9 has a tail of exactly six bytes, so it can fail only for the byte
    // that is no ASCII letter or digit. Its literal is split because a hex escape would otherwise
    // swallow the following "def".
    for (const auto& r : rows) EXPECT_EQ(fs::IsTempNameOf(r.Name, ".csh"), r.IsTemp) << r.Name;
}

TEST(FileSystem, ReplaceAtomicallyWritesTheWholeContentAndLeavesNoTemporaryFile) {
    TTempDir dir;
    const std::string file = dir.File("a.csh");
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    // The same file is replaced each time, so the empty content after "first" shows that nothing
    // old remains. The third content holds every byte value, zero included, and the last is 3 MiB
    // long.
    for (const std::string& content :
         {std::string("first"), std::string(), bytes, std::string(3 << 20, 'z')}) {
        fs::ReplaceAtomically(file, content);
        EXPECT_EQ(fs::ReadAll(file), content);
        EXPECT_EQ(test::ListDir(dir.Path()), std::vector<std::string>{"a.csh"});
    }
    // A directory in the file's place: the rename fails, the temporary goes.
    const std::string blocked = dir.File("b.csh");
    // A plain file cannot be renamed over a directory, which makes the last step fail after the
    // temporary file has been written.
    ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
    EXPECT_THROW(fs::ReplaceAtomically(blocked, "x"), EFileError);
    EXPECT_EQ(test::ListDir(dir.Path()), (std::vector<std::string>{"a.csh", "b.csh"}));
    EXPECT_THROW(fs::ReplaceAtomically(dir.File("no/such/dir/c.csh"), "x"), EFileError);
}

TEST(FileSystem, ReadAllNeverWaitsAndRaisesForWhatIsNoFile) {
    TTempDir dir;
    const std::string pipe = dir.File("p.csh");
    // A normal open of a pipe for reading blocks until a writer appears, so a ReadAll that waited
    // would hang the test here.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_EQ(fs::ReadAll(pipe), "");                           // no writer
    // On Linux, opening a pipe with O_RDWR returns at once even with no reader, where O_WRONLY
    // would wait. With a writer present, a read finds no data but no end of file either, and
    // ReadAll must take that as empty too.
    const int writer = open(pipe.c_str(), O_RDWR | O_CLOEXEC);  // a writer that writes nothing
    ASSERT_GE(writer, 0);
    EXPECT_EQ(fs::ReadAll(pipe), "");
    close(writer);
    try {
        fs::ReadAll(dir.File("missing.csh"));
        ADD_FAILURE() << "a missing file was read";
    } catch (const EFileError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + dir.File("missing.csh") +
                                             "\": No such file or directory");
    }
    // Linux lets a directory be opened for reading, so success of the open alone does not prove
    // that there is a file to read.
    EXPECT_THROW(fs::ReadAll(dir.Path()), EFileError);
}

TEST(FileSystem, ListDirectoryGivesEveryEntryWithItsKind) {
    TTempDir dir;
    test::WriteFile(dir.File("a.csh"), "x");
    test::WriteFile(dir.File(".hidden.csh"), "x");
    ASSERT_EQ(mkdir(dir.File("d.csh").c_str(), 0700), 0);
    // The link points to a directory but is expected as a non-directory: the kind is that of the
    // entry itself, not of its target.
    ASSERT_EQ(symlink(dir.File("d.csh").c_str(), dir.File("link.csh").c_str()), 0);
    ASSERT_EQ(chmod(dir.File("a.csh").c_str(), 0400), 0);
    for (const std::string& name : {dir.Path(), dir.Path() + "/"}) {
        std::vector<fs::TDirEntry> entries = fs::ListDirectory(name);
        // The system returns directory entries in no fixed order, so they are sorted before the
        // comparison.
        std::sort(entries.begin(), entries.end(),
                  [](const fs::TDirEntry& a, const fs::TDirEntry& b) { return a.Name < b.Name; });
        // Four entries means that "." and ".." are left out. The assertion also keeps the loop
        // below within the expected list.
        ASSERT_EQ(entries.size(), 4u);
        const std::vector<std::pair<std::string, bool>> expected = {
            {".hidden.csh", false}, {"a.csh", false}, {"d.csh", true}, {"link.csh", false}};
        for (size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].Name, expected[i].first);
            EXPECT_EQ(entries[i].IsDirectory, expected[i].second) << entries[i].Name;
        }
    }
    EXPECT_THROW(fs::ListDirectory(dir.File("missing")), EFileError);
}

TEST(FileSystem, AgesExistenceAndDeletion) {
    TTempDir dir;
    const std::string file = dir.File("a.csh");
    test::WriteFile(file, "x");
    // An age of -3600 puts the file's time an hour into the future. The result must then be
    // negative, about -3600000, and not cut off at 0.
    for (const int64_t seconds : {int64_t{0}, int64_t{90}, int64_t{-3600}, int64_t{86400}}) {
        test::SetFileAge(file, seconds);
        const int64_t age = fs::AgeMilliseconds(file);
        EXPECT_GE(age, seconds * 1000) << seconds;
        // Time passes between setting the age and reading it, so the result may be up to five
        // seconds higher but never lower.
        EXPECT_LT(age, seconds * 1000 + 5000) << seconds;
    }
    EXPECT_THROW(fs::AgeMilliseconds(dir.File("missing")), EFileError);

    EXPECT_TRUE(fs::Exists(file));
    EXPECT_TRUE(fs::Exists(dir.Path()));
    EXPECT_FALSE(fs::Exists(dir.File("missing")));
    EXPECT_TRUE(fs::RemoveFile(file));
    EXPECT_FALSE(fs::Exists(file));
    // Removing a file that is already gone gives false and raises nothing.
    EXPECT_FALSE(fs::RemoveFile(file));
    EXPECT_FALSE(fs::RemoveFile(dir.Path()));  // never a directory
}

// A writer marks its temporary file as in use (here: a lock on it) from
// creating it until the rename.
TEST(FileSystem, RemoveUnusedTempLeavesAFileInUse) {
    TTempDir dir;
    const std::string temp = dir.File("a.csh.Ab12Cd");
    test::WriteFile(temp, "x");
    const int held = open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // A flock lock belongs to the open file description, so it also conflicts with a separate open
    // in this same process. That lets one thread play both the writer and the cleaner.
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    // The attempt must not wait for the lock: this thread holds it, so waiting would never end.
    EXPECT_FALSE(fs::RemoveUnusedTemp(temp));
    EXPECT_TRUE(fs::Exists(temp));
    // Closing the only descriptor releases the lock, after which the file counts as left over.
    close(held);
    EXPECT_TRUE(fs::RemoveUnusedTemp(temp));
    EXPECT_FALSE(fs::Exists(temp));
    EXPECT_FALSE(fs::RemoveUnusedTemp(temp));
}

}  // namespace
}  // namespace vlx
