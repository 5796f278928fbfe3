// The cache helpers: the private temporary directory, the age test of a file
// and the text form of an MD5 digest.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "support/client_support.h"
#include "xmlrpc/XmlRpcCommon.h"

namespace vlx {
namespace {

using test::TScopedEnv;
using test::TTempDir;

// Each of the four 32-bit words is printed in upper-case hex and padded to four digits, no
// further, so the text has 16 to 32 characters instead of a fixed 32.
TEST(Hash128AsHex, WritesEachWordWithFourToEightDigits) {
    const struct {
        std::string Text;
        const char* Expected;
    } digests[] = {
        {"", "D98C1DD44B2008F980980E97E42F8EC"},
        {"abc", "98500190B04FD23C7D3F96D6727FE128"},
        {"message digest", "7D696BF98D93B77C312F5A52D061F1AA"},
        {std::string(1000000, 'a'), "AED60777707C024E35A9A2EE216F29C2"},
    };
    for (const auto& d : digests)
        EXPECT_EQ(Hash128AsHex(MD5Hash(d.Text)), d.Expected) << d.Text.size() << " bytes";
    // The second word of this digest is 0x04B2008F; its leading zero is dropped, so the words give
    // 8 + 7 + 8 + 8 = 31 digits.
    EXPECT_EQ(Hash128AsHex(MD5Hash("")).size(), 31u);

    // The words become 0001, FFFFFFFF, 0000 and 12345: short ones are padded to four digits,
    // longer ones keep their own width.
    EXPECT_EQ(Hash128AsHex({1, 0xFFFFFFFF, 0, 0x12345}), "0001FFFFFFFF000012345");
    EXPECT_EQ(Hash128AsHex({0, 0, 0, 0}), "0000000000000000");
    EXPECT_EQ(Hash128AsHex({0xABCD, 0x10000, 0xFFFF, 0xA}), "ABCD10000FFFF000A");
}

TEST(GetTempDir, GivesAPrivateDirectoryOfTheUserEndingInOneSlash) {
    TTempDir base;
    const std::string expected = base.Path() + "/vlxmlrpc-" + std::to_string(geteuid()) + "/";
    // No slash, one slash or two after the base must all lead to the same path, with a single
    // slash before the directory name.
    for (const std::string& tmpdir : {base.Path(), base.Path() + "/", base.Path() + "//"}) {
        TScopedEnv env("TMPDIR", tmpdir);
        EXPECT_EQ(GetTempDir(), expected) << tmpdir;
    }
    struct stat st;
    ASSERT_EQ(stat(expected.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());

    // An unset TMPDIR and an empty one both fall back to /tmp, so these two checks work on the
    // real /tmp and not on the test's own directory.
    TScopedEnv unset("TMPDIR", std::nullopt);
    EXPECT_EQ(GetTempDir(), "/tmp/vlxmlrpc-" + std::to_string(geteuid()) + "/");
    TScopedEnv empty("TMPDIR", "");
    EXPECT_EQ(GetTempDir(), "/tmp/vlxmlrpc-" + std::to_string(geteuid()) + "/");
}

TEST(GetTempDir, RefusesANameThatAnotherCouldHaveTakenOver) {
    TTempDir base;
    TScopedEnv env("TMPDIR", base.Path());
    const std::string dir = base.File("vlxmlrpc-" + std::to_string(geteuid()));
    // The message must contain both the reason and the path, so a refusal for a different reason
    // fails the test too. Each case below has to clear or reuse the name dir before the next one.
    const auto expectRefused = [&](const char* reason) {
        try {
            GetTempDir();
            ADD_FAILURE() << "accepted a directory that " << reason;
        } catch (const EFileError& e) {
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(dir), std::string::npos) << e.what();
        }
    };

    // The link leads to an existing directory, so a check that followed links would see a
    // directory and miss the link itself.
    TTempDir elsewhere;
    ASSERT_EQ(symlink(elsewhere.Path().c_str(), dir.c_str()), 0);
    expectRefused("is a symbolic link");
    ASSERT_EQ(unlink(dir.c_str()), 0);

    test::WriteFile(dir, "");
    expectRefused("is not a directory");
    ASSERT_EQ(unlink(dir.c_str()), 0);

    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // The umask can strip bits from the mode given to mkdir (077 turns 0755 into 0700), so chmod
    // sets the open mode explicitly.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    expectRefused("is open to other users");

    if (geteuid() == 0) {  // only root can give a directory away
        // The mode goes back to 0700 first, which leaves the foreign owner as the one reason to
        // refuse.
        ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
        ASSERT_EQ(chown(dir.c_str(), 1, 1), 0);
        expectRefused("is not owned by the current user");
    }
}

// A file is expired when its age, rounded to whole minutes, is greater than the lifetime; an equal
// age is still valid. 269 s rounds to 4 and passes a lifetime of 4, while 271 s rounds to 5 and
// does not.
TEST(FileIsExpired, ComparesTheRoundedAgeInMinutesWithTheLifetime) {
    TTempDir dir;
    const std::string file = dir.File("a.csh");
    test::WriteFile(file, "x");
    // 400 Gregorian years: the age in nanoseconds of a file dated so far
    // ahead does not fit 64 bits.
    constexpr int64_t kFourCenturies = int64_t{146097} * 86400;
    const struct {
        // Negative for a file dated in the future: -3600 s is -60 minutes, which is greater than a
        // lifetime of -61 and so expired.
        int64_t AgeSeconds;
        int32_t Lifetime;
        bool Expired;
    } cases[] = {
        {0, 0, false},
        {5 * 60, 5, false},
        {5 * 60, 4, true},
        {86400, 60, true},
        {86400, 1440, false},
        {86400, 1439, true},
        {269, 4, false},
        {271, 4, true},
        {-3600, 0, false},
        {-3600, -61, true},
        {29, 0, false},
        {31, 0, true},
        {-kFourCenturies, 0, false},
        {-kFourCenturies, INT32_MIN, true},
    };
    for (const auto& c : cases) {
        test::SetFileAge(file, c.AgeSeconds);
        EXPECT_EQ(FileIsExpired(file, c.Lifetime), c.Expired)
            << "age " << c.AgeSeconds << " s, lifetime " << c.Lifetime;
    }
}

TEST(FileIsExpired, RaisesTheFileSystemsErrorForAMissingFile) {
    TTempDir dir;
    try {
        FileIsExpired(dir.File("missing.csh"), 5);
        ADD_FAILURE() << "a missing file was dated";
    } catch (const EFileError& e) {
        EXPECT_NE(std::string(e.what()).find("missing.csh"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace vlx
