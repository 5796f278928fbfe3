// The Windows file layer under a Windows file system: the answer cache's
// operations (platform/FileSystem.h) and TFileStream, on real files in a
// folder of the user's temporary directory.
#include <windows.h>
// After windows.h.
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "platform/Classes.h"
#include "platform/Exceptions.h"
#include "platform/FileSystem.h"

namespace vlx {
namespace {

// Gives each test an empty folder, Dir, whose name holds the process id so that test processes
// running side by side don't share one. Tests of one process reuse the same name in turn, and
// several compare Names() with an exact list, so whatever a test leaves behind must be gone after
// TearDown.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Dir keeps its trailing backslash: the tests build paths as Dir + name, and cut the last
        // character off where they want the bare folder.
        Dir = fs::UserTempDir() + "vlx-files-" + std::to_string(GetCurrentProcessId()) + "\\";
        ASSERT_TRUE(CreateDirectoryA(Dir.c_str(), nullptr) ||
                    GetLastError() == ERROR_ALREADY_EXISTS);
    }
    // Cleans one level only. RemoveDirectoryA takes nothing but empty folders, so a test that puts
    // files into a subfolder must remove them itself.
    void TearDown() override {
        for (const fs::TDirEntry& e : fs::ListDirectory(Dir)) {
            const std::string path = Dir + e.Name;
            if (e.IsDirectory) {
                RemoveDirectoryA(path.c_str());
            } else {
                // DeleteFileA refuses a read-only file, and ListingDatingAndDeleting can leave one
                // behind when it stops early.
                SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileA(path.c_str());
            }
        }
        RemoveDirectoryA(Dir.c_str());
    }

    // Sorted, because the order of a directory listing is not something to rely on. Subfolders are
    // included, not just files.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const fs::TDirEntry& e : fs::ListDirectory(Dir)) names.push_back(e.Name);
        std::sort(names.begin(), names.end());
        return names;
    }

    // Dates the file's last write seconds from now (negative: in the past).
    void SetWriteTime(const std::string& path, int64_t seconds) {
        // The right to write attributes is all that SetFileTime needs, and OPEN_EXISTING makes a
        // wrong path fail instead of creating a file.
        HANDLE h = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        ULARGE_INTEGER t;
        t.LowPart = now.dwLowDateTime;
        t.HighPart = now.dwHighDateTime;
        // FILETIME counts units of 100 ns, so a second is 10,000,000 of them: -90 becomes
        // -900,000,000. The cast to unsigned wraps a negative value, and the 64-bit addition wraps
        // back, which amounts to a subtraction.
        t.QuadPart += static_cast<uint64_t>(seconds * 10000000);
        FILETIME when{t.LowPart, t.HighPart};
        // The null pointers leave the creation and last access times as they are.
        EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &when));
        CloseHandle(h);
    }

    std::string Dir;
};

// The SID of the user the test runs as, as text.
std::string UserSid() {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    // Receives a TOKEN_USER followed by the SID it points to. A SID takes at most 68 bytes, so 256
    // leave ample room.
    char buffer[256];
    DWORD size = sizeof buffer;
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer, size, &size));
    CloseHandle(token);
    char* text = nullptr;
    // User.Sid points into buffer, so the conversion has to happen while buffer is in scope.
    EXPECT_TRUE(ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text));
    // Copied first, because the text belongs to the system's allocation that LocalFree releases
    // next.
    std::string sid = text;
    LocalFree(text);
    return sid;
}

TEST_F(FilesTest, TempDirIsAFolderOfTheUsersOwnInTheTemporaryFolder) {
    char expected[MAX_PATH + 1];
    // n is the length without the terminating null, and the path ends in a backslash, so the
    // folder name can be appended directly below.
    const DWORD n = GetTempPathA(sizeof expected, expected);
    ASSERT_GT(n, 0u);
    const std::string dir = fs::UserTempDir();
    EXPECT_EQ(dir, std::string(expected, n) + "vlxmlrpc-" + UserSid() + "\\");
    EXPECT_TRUE(fs::Exists(dir));
    EXPECT_EQ(fs::UserTempDir(), dir);  // found again as it was made
}

// A temporary folder of its own for one test, through TMP and TEMP.
class TempFolder {
public:
    // Sets both variables because GetTempPath looks at TMP before TEMP. The environment belongs to
    // the whole process, so the old values are kept for the destructor, which also runs when an
    // ASSERT leaves the test early.
    explicit TempFolder(const std::string& dir) : FDir(dir) {
        GetEnvironmentVariableA("TMP", FTmp, sizeof FTmp);
        GetEnvironmentVariableA("TEMP", FTemp, sizeof FTemp);
        SetEnvironmentVariableA("TMP", dir.c_str());
        SetEnvironmentVariableA("TEMP", dir.c_str());
    }
    ~TempFolder() {
        SetEnvironmentVariableA("TMP", FTmp);
        SetEnvironmentVariableA("TEMP", FTemp);
    }

private:
    std::string FDir;
    char FTmp[MAX_PATH + 1] = {};
    char FTemp[MAX_PATH + 1] = {};
};

TEST_F(FilesTest, TempDirRefusesAFolderThatIsNotPrivate) {
    // Must be exactly the path UserTempDir arrives at once Dir is the temporary folder; otherwise
    // the obstacles below would stand in the wrong place.
    const std::string sub = Dir + "vlxmlrpc-" + UserSid();
    const TempFolder folder(Dir);
    // Turns the outcome into text, so that one comparison covers both whether the folder was
    // refused and for what reason.
    const auto refusal = [] {
        try {
            fs::UserTempDir();
        } catch (const EFileError& e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    // A file in the folder's place.
    ASSERT_TRUE(CloseHandle(CreateFileA(sub.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr)));
    EXPECT_EQ(refusal(),
              "Cannot use the temporary directory \"" + sub + "\": it is not a directory");
    ASSERT_TRUE(DeleteFileA(sub.c_str()));
    // A folder that grants everyone access, made before the library's.
    PSECURITY_DESCRIPTOR open = nullptr;
    // The P protects the list from inherited entries, so the folder carries just this one: full
    // access for everyone, passed on to files and subfolders.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
        "D:P(A;OICI;FA;;;WD)", SDDL_REVISION_1, &open, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, open, FALSE};
    ASSERT_TRUE(CreateDirectoryA(sub.c_str(), &attributes));
    LocalFree(open);
    EXPECT_EQ(refusal(),
              "Cannot use the temporary directory \"" + sub + "\": it is open to other users");
    // The open folder has to go, so that the next call makes the folder itself instead of finding
    // this one.
    ASSERT_TRUE(RemoveDirectoryA(sub.c_str()));
    // Made by the library: accepted, and found again.
    EXPECT_EQ(refusal(), "accepted");
    EXPECT_EQ(refusal(), "accepted");
    ASSERT_TRUE(RemoveDirectoryA(sub.c_str()));
}

TEST_F(FilesTest, ReplaceAtomicallyWritesReplacesAndLeavesNoTemporaryFile) {
    const std::string file = Dir + "0123ABCD.csh";
    // The length is given because the text contains a null, where a plain literal would end. Text
    // mode would change the line ends and take \x1a for the end of the file.
    const std::string binary("a\r\nb\n\x1a\0z", 8);  // nothing a text mode would keep
    fs::ReplaceAtomically(file, binary);
    EXPECT_EQ(fs::ReadAll(file), binary);
    fs::ReplaceAtomically(file, "second");
    EXPECT_EQ(fs::ReadAll(file), "second");
    fs::ReplaceAtomically(file, "");
    EXPECT_EQ(fs::ReadAll(file), "");
    EXPECT_EQ(Names(), std::vector<std::string>{"0123ABCD.csh"});

    // Windows replaces no file that is open: the replacement waits for a
    // reader that closes the file soon.
    HANDLE reader = CreateFileA(file.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // Holds the target open for about 100 ms, so the replacement below has to keep trying at least
    // that long to succeed.
    std::thread closer([reader] {
        Sleep(100);
        CloseHandle(reader);
    });
    fs::ReplaceAtomically(file, "third");
    closer.join();
    EXPECT_EQ(fs::ReadAll(file), "third");
    EXPECT_EQ(Names(), std::vector<std::string>{"0123ABCD.csh"});

    // One that stays open makes it fail, and the temporary file goes.
    reader = CreateFileA(file.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_THROW(fs::ReplaceAtomically(file, "fourth"), EFileError);
    CloseHandle(reader);
    // A failed replacement leaves the former content whole.
    EXPECT_EQ(fs::ReadAll(file), "third");
    EXPECT_EQ(Names(), std::vector<std::string>{"0123ABCD.csh"});
}

TEST_F(FilesTest, ConcurrentWritersEachLeaveAWholeFile) {
    const std::string file = Dir + "FFFF.csh";
    // Different letters and lengths, so a mixture or a cut-off file equals neither text.
    const std::string a(100000, 'a'), b(70000, 'b');
    std::atomic<int> failures{0};
    const auto write = [&](const std::string& content) {
        for (int i = 0; i < 20; ++i) {
            try {
                fs::ReplaceAtomically(file, content);
            } catch (const EFileError&) {
                // Counted rather than passed on: an exception that leaves a thread's function ends
                // the whole process.
                ++failures;
            }
        }
    };
    std::thread t1(write, a);
    std::thread t2(write, b);
    // Reads while the two threads make their 40 replacements, to catch a half-written file and to
    // get in the writers' way.
    for (int i = 0; i < 40; ++i) {
        std::string content;
        try {
            content = fs::ReadAll(file);
        } catch (const EFileError&) {  // not there yet
            continue;
        }
        EXPECT_TRUE(content.empty() || content == a || content == b) << content.size();
    }
    t1.join();
    t2.join();
    EXPECT_EQ(failures.load(), 0) << "a reader made a writer fail";
    const std::string last = fs::ReadAll(file);
    // Which writer finishes last is open, so either text will do.
    EXPECT_TRUE(last == a || last == b);
    EXPECT_EQ(Names(), std::vector<std::string>{"FFFF.csh"});
}

TEST_F(FilesTest, TemporaryNamesAndTheirRemoval) {
    const std::string file = Dir + "AB12.csh";
    // A writer holding its temporary file (as ReplaceAtomically does) keeps
    // it: opened without delete sharing.
    const std::string temp = file + ".Xy09Qz";
    ASSERT_TRUE(fs::IsTempNameOf("AB12.csh.Xy09Qz", ".csh"));
    HANDLE writer =
        CreateFileA(temp.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(fs::RemoveUnusedTemp(temp));
    EXPECT_TRUE(fs::Exists(temp));
    CloseHandle(writer);
    // The same call now succeeds, so the open handle was what protected the file, not its name or
    // age.
    EXPECT_TRUE(fs::RemoveUnusedTemp(temp));
    EXPECT_FALSE(fs::Exists(temp));
    EXPECT_FALSE(fs::RemoveUnusedTemp(temp));  // already gone
}

TEST_F(FilesTest, AWriterWaitingToReplaceKeepsItsTemporaryFile) {
    // While a reader holds the target, the writer retries its move; a sweep
    // of unused temporary files meanwhile must not take the writer's file.
    const std::string file = Dir + "CD34.csh";
    fs::ReplaceAtomically(file, "first");
    HANDLE reader = CreateFileA(file.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    std::atomic<bool> failed{false};
    std::thread writer([&] {
        try {
            fs::ReplaceAtomically(file, "second");
        } catch (const EFileError&) {
            failed = true;
        }
    });
    int seen = 0, removed = 0;
    // Thirty rounds with 5 ms of sleep hold the reader open for some 150 ms or more. The writer
    // must go on retrying all that time, and each round tries to sweep its temporary file away.
    for (int i = 0; i < 30; ++i) {
        for (const fs::TDirEntry& e : fs::ListDirectory(Dir))
            if (fs::IsTempNameOf(e.Name, ".csh")) {
                ++seen;
                if (fs::RemoveUnusedTemp(Dir + e.Name)) ++removed;
            }
        Sleep(5);
    }
    // Only now can the move succeed, so the reader must be closed before the join.
    CloseHandle(reader);
    writer.join();
    // Without this check the test would pass even if the sweep had never met a temporary file.
    EXPECT_GT(seen, 0) << "the writer's temporary file never showed";
    EXPECT_EQ(removed, 0);
    EXPECT_FALSE(failed.load());
    EXPECT_EQ(fs::ReadAll(file), "second");
    EXPECT_EQ(Names(), std::vector<std::string>{"CD34.csh"});
}

TEST_F(FilesTest, ListingDatingAndDeleting) {
    fs::ReplaceAtomically(Dir + "old.csh", "x");
    fs::ReplaceAtomically(Dir + "future.csh", "y");
    fs::ReplaceAtomically(Dir + "readonly.csh", "z");
    ASSERT_TRUE(CreateDirectoryA((Dir + "sub.csh").c_str(), nullptr));
    ASSERT_TRUE(SetFileAttributesA((Dir + "readonly.csh").c_str(),
                                   FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));

    // Passed without the trailing backslash here, while Names() passes it with one: both forms
    // must work.
    std::vector<fs::TDirEntry> entries = fs::ListDirectory(Dir.substr(0, Dir.size() - 1));
    std::sort(entries.begin(), entries.end(),
              [](const fs::TDirEntry& x, const fs::TDirEntry& y) { return x.Name < y.Name; });
    // Three files and a folder, so "." and ".." are not among the entries.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].Name, "future.csh");
    EXPECT_EQ(entries[2].Name, "readonly.csh");  // hidden entries are listed too
    EXPECT_EQ(entries[3].Name, "sub.csh");
    EXPECT_FALSE(entries[0].IsDirectory);
    EXPECT_TRUE(entries[3].IsDirectory);

    SetWriteTime(Dir + "old.csh", -3600);
    SetWriteTime(Dir + "future.csh", 7200);
    // Expected near 3,600,000 ms. The range allows 5 s below for clock differences and 60 s above
    // for a slow run.
    const int64_t oldAge = fs::AgeMilliseconds(Dir + "old.csh");
    EXPECT_GE(oldAge, 3600 * 1000 - 5000);
    EXPECT_LE(oldAge, 3600 * 1000 + 60000);
    // A file dated ahead has a negative age, here about -7,200,000 ms, not zero.
    const int64_t futureAge = fs::AgeMilliseconds(Dir + "future.csh");
    EXPECT_LE(futureAge, -7200 * 1000 + 60000);
    EXPECT_GE(futureAge, -7200 * 1000 - 5000);

    // Succeeds although the file is read-only, which DeleteFileA alone would refuse.
    EXPECT_TRUE(fs::RemoveFile(Dir + "readonly.csh"));
    EXPECT_FALSE(fs::Exists(Dir + "readonly.csh"));
    EXPECT_FALSE(fs::RemoveFile(Dir + "sub.csh"));  // a directory is no file
    EXPECT_FALSE(fs::RemoveFile(Dir + "missing.csh"));
    EXPECT_TRUE(fs::Exists(Dir + "sub.csh"));
}

TEST_F(FilesTest, FailuresNameTheFileAndTheReason) {
    const std::string missing = Dir + "missing.csh";
    const auto message = [](auto&& f) {
        try {
            f();
        } catch (const EFileError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_FALSE(fs::Exists(missing));
    const std::string read = message([&] { fs::ReadAll(missing); });
    // rfind from position 0 tests for a prefix. The reason after it is the system's wording, so
    // the next check asks only that there is one.
    EXPECT_EQ(read.rfind("Cannot open file \"" + missing + "\": ", 0), 0u) << read;
    EXPECT_GT(read.size(), ("Cannot open file \"" + missing + "\": ").size());
    const std::string age = message([&] { fs::AgeMilliseconds(missing); });
    EXPECT_NE(age.find(missing), std::string::npos) << age;
    const std::string dir = Dir + "adir";
    ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr));
    EXPECT_EQ(message([&] { fs::ReadAll(dir); }),
              "Cannot open file \"" + dir + "\": Is a directory");
    const std::string list = message([&] { fs::ListDirectory(Dir + "nodir"); });
    EXPECT_NE(list.find("nodir"), std::string::npos) << list;
    const std::string write = message([&] { fs::ReplaceAtomically(Dir + "nodir\\x.csh", "x"); });
    EXPECT_NE(write.find("nodir"), std::string::npos) << write;
}

TEST_F(FilesTest, FileStreamIsBinaryAndSharesAsAsked) {
    const std::string file = Dir + "stream.bin";
    // The literal is split because \x1a would otherwise take the 3 as a further hex digit. The
    // seven bytes are 1, \r, \n, 2, \n, \x1a and 3.
    const std::string bytes(
        "1\r\n2\n\x1a"
        "3",
        7);
    {
        TFileStream out(file, fmCreate);
        out.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
        EXPECT_EQ(out.GetSize(), 7);
        // Cuts the file to "1\r\n2\n", which the reading block below expects.
        out.SetSize(5);
        EXPECT_EQ(out.GetSize(), 5);
        EXPECT_EQ(out.Seek(0, TSeekOrigin::soEnd), 5);
    }
    {
        TFileStream in(file, fmOpenRead | fmShareDenyWrite);
        std::string back(5, '\0');
        in.ReadBuffer(back.data(), 5);
        EXPECT_EQ(back, bytes.substr(0, 5));
        EXPECT_THROW(in.Seek(-1, TSeekOrigin::soBeginning), EStreamError);
        // Nobody writes the file while it is open with fmShareDenyWrite.
        EXPECT_THROW(TFileStream(file, fmOpenWrite), EFileError);
        TFileStream alsoReading(file, fmOpenRead);
    }
    // The conflict also works the other way round: with a writer already open, a reader that
    // denies writing cannot get in.
    TFileStream writer(file, fmOpenReadWrite);
    EXPECT_THROW(TFileStream(file, fmOpenRead | fmShareDenyWrite), EFileError);
    try {
        TFileStream dir(Dir.substr(0, Dir.size() - 1), fmOpenRead);
        ADD_FAILURE() << "a directory opened as a file";
    } catch (const EFileError& e) {
        EXPECT_NE(std::string(e.what()).find("Is a directory"), std::string::npos) << e.what();
    }
}

// A cache file is read only when it is a plain file of one name: a second
// name (a hard link) and a reparse point (a symbolic link, where the file
// system lets one be made) are not read; a directory raises.
TEST_F(FilesTest, ReadCacheFileReadsOnlyAPlainFileOfOneName) {
    const std::string file = Dir + "A1.csh", other = Dir + "other.xml";
    std::string content;
    int64_t age = -1;
    // A missing file is an ordinary miss and gives false, where ReadAll raises.
    EXPECT_FALSE(fs::ReadCacheFile(file, content, age));
    fs::ReplaceAtomically(file, "answer");
    SetWriteTime(file, -90);
    ASSERT_TRUE(fs::ReadCacheFile(file, content, age));
    EXPECT_EQ(content, "answer");
    EXPECT_GE(age, 89000);
    EXPECT_LT(age, 150000);

    fs::ReplaceAtomically(other, "planted");
    // The name must be free, since CreateHardLinkA does not replace an existing file.
    ASSERT_TRUE(DeleteFileA(file.c_str()));
    ASSERT_TRUE(CreateHardLinkA(file.c_str(), other.c_str(), nullptr));
    // A marker that shows a refused read leaves the caller's string alone.
    content = "untouched";
    EXPECT_FALSE(fs::ReadCacheFile(file, content, age));
    EXPECT_EQ(content, "untouched");
    ASSERT_TRUE(DeleteFileA(file.c_str()));

    // Making a symbolic link needs a privilege or developer mode on Windows;
    // where it cannot be made, only the other cases are shown.
    if (CreateSymbolicLinkA(file.c_str(), other.c_str(), 0)) {
        EXPECT_FALSE(fs::ReadCacheFile(file, content, age));
        EXPECT_EQ(content, "untouched");
        DeleteFileA(file.c_str());
    }

    ASSERT_TRUE(CreateDirectoryA(file.c_str(), nullptr));
    EXPECT_THROW(fs::ReadCacheFile(file, content, age), EFileError);
    RemoveDirectoryA(file.c_str());
}

}  // namespace
}  // namespace vlx
