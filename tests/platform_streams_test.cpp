// Streams, lists and counted references of the platform layer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/Classes.h"
#include "platform/RefCounted.h"

namespace vlx {
namespace {

// Gives each test its own new directory and removes it with everything in it afterwards, so tests
// cannot see each other's files.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/vlx_platform_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string Path(const char* name) const { return (dir / name).string(); }
    // Reads with the standard library instead of TFileStream, so that the stream under test is
    // checked against what is really on disk.
    static std::string ReadFile(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    std::filesystem::path dir;
};

// All steps share one stream, and each relies on the position the one before left. Writing "EL" at
// 1 ends at 3, so the next read gets only "lo" and stops at 5.
TEST(MemoryStream, PositionSizeReadWriteAndGaps) {
    TMemoryStream s;
    EXPECT_EQ(s.GetSize(), 0);
    EXPECT_EQ(s.Write("hello", 5), 5);
    EXPECT_EQ(s.GetPosition(), 5);
    s.SetPosition(1);
    EXPECT_EQ(s.Write("EL", 2), 2);  // overwrite in the middle
    EXPECT_EQ(s.View(), "hELlo");
    char buf[8] = {};
    EXPECT_EQ(s.Read(buf, 8), 2);  // only what is left after position 3
    EXPECT_EQ(std::string(buf, 2), "lo");
    EXPECT_EQ(s.Read(buf, 8), 0);
    EXPECT_EQ(s.Seek(-2, TSeekOrigin::soEnd), 3);
    EXPECT_EQ(s.Seek(1, TSeekOrigin::soCurrent), 4);
    EXPECT_THROW(s.Seek(-1, TSeekOrigin::soBeginning), EStreamError);
    s.SetPosition(7);  // writing past the end leaves zeros in the gap
    s.Write("!", 1);
    // Size 5 and position 7 leave a gap at offsets 5 and 6. The explicit length 8 is needed
    // because the literal contains zero bytes.
    EXPECT_EQ(s.View(), std::string("hELlo\0\0!", 8));
    s.SetSize(2);
    // The position was 8 and is pulled back to the new end.
    EXPECT_EQ(s.GetPosition(), 2);
    EXPECT_EQ(s.View(), "hE");
    s.SetPosition(0);
    // Read may return fewer bytes than asked, but ReadBuffer must deliver all of them or raise: 3
    // are asked for and 2 are there.
    EXPECT_THROW(s.ReadBuffer(buf, 3), EStreamError);
    s.Clear();
    EXPECT_EQ(s.GetSize(), 0);
    EXPECT_EQ(s.GetPosition(), 0);
}

TEST(MemoryStream, CopyFromTakesTheWholeSourceForCountZero) {
    TMemoryStream a, b;
    a.Write("abcdef", 6);
    // The source stands at its end after the write, so a count of 0 must rewind it first. A count
    // above 0 copies from the current position instead, as the next call shows with "cde" from
    // position 2.
    EXPECT_EQ(b.CopyFrom(a, 0), 6);
    EXPECT_EQ(b.View(), "abcdef");
    a.SetPosition(2);
    EXPECT_EQ(b.CopyFrom(a, 3), 3);
    EXPECT_EQ(b.View(), "abcdefcde");
}

TEST_F(TempDir, FileStreamCreatesReadsAndReportsMissingFiles) {
    const std::string path = Path("data.bin");
    {
        TFileStream f(path, fmCreate);
        f.WriteBuffer("0123456789", 10);
        EXPECT_EQ(f.GetSize(), 10);
        f.SetSize(4);
        EXPECT_EQ(f.GetPosition(), 4);
    }
    // The inner block has closed the stream by now, so the file is complete when it is read back.
    EXPECT_EQ(ReadFile(path), "0123");
    {
        TFileStream f(path, fmOpenRead | fmShareDenyWrite);
        EXPECT_EQ(f.GetSize(), 4);
        f.SetPosition(1);
        char buf[8];
        EXPECT_EQ(f.Read(buf, 8), 3);
        EXPECT_EQ(std::string(buf, 3), "123");
        EXPECT_THROW(f.Write("x", 1), EFileError);
    }
    {
        TFileStream f(path, fmCreate);  // empties an existing file
    }
    EXPECT_EQ(ReadFile(path), "");
    try {
        TFileStream f(Path("missing.bin"), fmOpenRead);
        FAIL();
    } catch (const EFileError& e) {
        EXPECT_NE(std::string(e.what()).find("missing.bin"), std::string::npos) << e.what();
    }
    EXPECT_THROW(TFileStream(Path("no/such/dir/x"), fmCreate), EFileError);
    // A directory is no file, in any mode.
    for (uint16_t mode : {uint16_t(fmOpenRead), uint16_t(fmOpenRead | fmShareDenyWrite),
                          uint16_t(fmOpenWrite), uint16_t(fmCreate)}) {
        try {
            // The system may allow a directory to be opened for reading, so the read modes need
            // the stream's own check. The message must name the path.
            TFileStream f(dir.string(), mode);
            ADD_FAILURE() << "mode " << mode;
        } catch (const EFileError& e) {
            EXPECT_NE(std::string(e.what()).find(dir.string()), std::string::npos) << e.what();
        }
    }

    TMemoryStream m;
    m.Write("xyz", 3);
    // The position is 3, at the end, yet the whole content must be saved.
    m.SaveToFile(Path("m.bin"));
    TMemoryStream m2;
    m2.LoadFromFile(Path("m.bin"));
    EXPECT_EQ(m2.View(), "xyz");
    EXPECT_THROW(m2.LoadFromFile(Path("none")), EFileError);
    EXPECT_THROW(m2.LoadFromFile(dir.string()), EFileError);
    // Both failed loads must leave the earlier content in place.
    EXPECT_EQ(m2.View(), "xyz");
}

TEST(StringList, PairsStringsWithObjectsAndFindsTheFirstMatchIgnoringCase) {
    TStringList l;
    // These objects live on the stack and are destroyed before the list, so the list must neither
    // delete the objects it holds nor touch them in its destructor.
    TObject a, b;
    EXPECT_EQ(l.AddObject("Size", &a), 0);
    EXPECT_EQ(l.AddObject("size", &b), 1);
    EXPECT_EQ(l.Add("Other"), 2);
    EXPECT_EQ(l.IndexOf("SIZE"), 0);
    EXPECT_EQ(l.IndexOf("other"), 2);
    EXPECT_EQ(l.IndexOf("Siz"), -1);
    EXPECT_EQ(l.Objects(1), &b);
    EXPECT_EQ(l.Objects(2), nullptr);
    l.SetObjects(2, &a);
    l.SetStrings(2, "Third");
    EXPECT_EQ(l.Strings(2), "Third");
    l.Insert(0, "First", &b);
    EXPECT_EQ(l.Strings(0), "First");
    EXPECT_EQ(l.Count(), 4);
    l.Delete(1);
    // After the insertion the list is First, Size, size, Third. Deleting index 1 removes "Size",
    // so the search now finds "size" in its place.
    EXPECT_EQ(l.IndexOf("size"), 1);
    // Three entries remain, so 3 is the first index past the end.
    for (int32_t bad : {-1, 3, 100}) {
        EXPECT_THROW(l.Strings(bad), EListError);
        EXPECT_THROW(l.Objects(bad), EListError);
        EXPECT_THROW(l.Delete(bad), EListError);
    }
    EXPECT_THROW(l.Insert(5, "x"), EListError);
    EXPECT_EQ(l.Count(), 3);
    try {
        l.Strings(7);
    } catch (const EListError& e) {
        EXPECT_STREQ(e.what(), "List index out of bounds (7)");
    }
}

// Counts its destructions.
struct Probe : TInterfacedObject {
    explicit Probe(int& d) : deaths(d) {}
    ~Probe() override { ++deaths; }
    // Refers to the test's own counter, which must outlive the object because the destructor
    // writes to it.
    int& deaths;
};

TEST(ObjectList, OwnsItsObjects) {
    int deaths = 0;
    {
        TObjectList<Probe> l;
        l.Add(new Probe(deaths));
        l.Add(std::make_unique<Probe>(deaths));
        Probe* keep = l[1];
        // Freeing the old item before storing the new one would leave a dangling pointer here,
        // since both are the same object.
        l.SetItems(1, keep);  // the same object: kept
        EXPECT_EQ(deaths, 0);
        l.SetItems(0, new Probe(deaths));
        EXPECT_EQ(deaths, 1);
        l.Delete(0);
        EXPECT_EQ(deaths, 2);
        EXPECT_THROW(l.Delete(1), EListError);
        EXPECT_THROW(l.SetItems(-1, nullptr), EListError);
        EXPECT_EQ(l.Count(), 1);
    }
    // Three probes were made: one died by replacement, one by Delete, and the last with the list.
    EXPECT_EQ(deaths, 3);
}

// The virtual base lets a class that reaches IInterface along several virtual paths hold a single
// copy of it.
struct IThing : virtual IInterface {
    virtual int Value() const = 0;
};
struct Thing : TInterfacedObject, IThing {
    explicit Thing(int& d) : deaths(d) {}
    ~Thing() override { ++deaths; }
    int Value() const override { return 5; }
    int& deaths;
};

TEST(CountedReference, TheObjectDiesWithItsLastReference) {
    int deaths = 0;
    TRef<IThing> a = new Thing(deaths);
    EXPECT_EQ(a->Value(), 5);
    {
        TRef<IThing> b = a;
        // Makes a second counted reference from a raw pointer, which works because the count is
        // kept in the object and not in the reference.
        TRef<Thing> c(static_cast<Thing*>(a.get()));
        EXPECT_EQ(c->RefCount(), 3);
        // The move hands over c's reference, so c is empty afterwards and the count stays at 3.
        // When the block ends, b and d release theirs and only a is left.
        TRef<IThing> d = std::move(c);  // derived to interface, moved
        EXPECT_FALSE(c);
        EXPECT_EQ(d->Value(), 5);
    }
    EXPECT_EQ(deaths, 0);
    // The count is 1 here, so releasing the old object before taking the new reference would
    // destroy it.
    a = a;  // self-assignment keeps the object
    EXPECT_EQ(deaths, 0);
    a = nullptr;
    EXPECT_EQ(deaths, 1);
    EXPECT_TRUE(a == nullptr);
}

}  // namespace
}  // namespace vlx
