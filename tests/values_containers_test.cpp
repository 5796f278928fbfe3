// Arrays and structs: their fragments byte for byte, key matching, ownership
// and raw loading.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <initializer_list>

#include "platform/DateUtils.h"
#include "xmlrpc/XmlRpcTypes.h"

namespace vlx {
namespace {

// Lines, each followed by CR LF.
std::string Lines(std::initializer_list<std::string> lines) {
    std::string s;
    // Every string gets its own CR LF, even one that already ends in it. A whole fragment such as
    // kEmptyArray passed as one line therefore comes out followed by an empty line, which is what
    // the nested cases below expect.
    for (const auto& l : lines) s += l + "\r\n";
    return s;
}

// The whole text of an array with no elements. The closing array tag stands at the line start
// while the data tags are indented; the comparisons are exact, so this uneven indentation is part
// of the expected format.
const std::string kEmptyArray =
    Lines({"<value>", "  <array>", "    <data>", "  </data>", "</array>", "</value>"});
const std::string kEmptyStruct = Lines({"<value>", "  <struct>", "  </struct>", "</value>"});

// The class whose destruction a test watches.
struct WatchedArray : TRpcArray {
    explicit WatchedArray(bool& d) : dead(d) {}
    ~WatchedArray() override { dead = true; }
    // A reference to the test's local flag, written by the destructor. The flag must outlive the
    // last reference to the array, so the tests declare it before the references.
    bool& dead;
};

// Compares the full text, so indentation, element order and the final CR LF are all fixed. The
// boolean false is written as 0, not as a word.
TEST(ArrayFragment, ScalarsLineByLine) {
    IRpcArrayRef a = new TRpcArray;
    a->AddItem(7);
    a->AddItem(false);
    EXPECT_EQ(
        a->GetAsXML(),
        Lines({"<value>", "  <array>", "    <data>", "      <value><int>7</int></value>",
               "      <value><boolean>0</boolean></value>", "  </data>", "</array>", "</value>"}));
}

TEST(ArrayFragment, EveryKindOfElement) {
    IRpcArrayRef a = new TRpcArray;
    a->AddItem(-12);
    a->AddItem(true);
    // Doubles are written in a short decimal form: 0.1 stays 0.1 without rounding digits, and 1e20
    // becomes 1E20 with a capital E and no plus sign.
    a->AddItem(0.1);
    a->AddItem(1e20);
    a->AddItem("a&b <c>");
    a->AddItem("");
    // A date is a number of days and a time is a fraction of a day, so their sum is one moment. It
    // is written without separators in the date part and without a zone.
    a->AddItemDateTime(EncodeDate(1998, 7, 17) + EncodeTime(14, 8, 55, 0));
    a->AddItemBase64Raw("Zm9v");
    // The reference made from the new pointer becomes the owner, so nothing here deletes the
    // struct or the array. Each of these two elements is written as a whole fragment plus an empty
    // line.
    a->AddItem(new TRpcStruct);
    a->AddItem(new TRpcArray);
    EXPECT_EQ(a->GetAsXML(),
              Lines({"<value>", "  <array>", "    <data>", "      <value><int>-12</int></value>",
                     "      <value><boolean>1</boolean></value>",
                     "      <value><double>0.1</double></value>",
                     "      <value><double>1E20</double></value>",
                     "      <value><string>a&amp;b &lt;c&gt;</string></value>",
                     "      <value><string></string></value>",
                     "      <value><dateTime.iso8601>19980717T14:08:55</dateTime.iso8601></value>",
                     "      <value><base64>Zm9v</base64></value>", kEmptyStruct, kEmptyArray,
                     "  </data>", "</array>", "</value>"}));
}

TEST(ArrayFragment, EmptyArrayAndElementsWithoutValue) {
    IRpcArrayRef a = new TRpcArray;
    EXPECT_EQ(a->GetAsXML(), kEmptyArray);
    a->AddItem(1);
    // Clear leaves the element without a value but does not take it out of the array. The writer
    // skips it, so the text equals that of an array that never had an element.
    a->GetItems(0)->Clear();
    EXPECT_EQ(a->GetAsXML(), kEmptyArray);  // a dtNone element writes no line

    // Empty references given to the setters write as an empty array or struct.
    IRpcStructRef s = new TRpcStruct;
    // The type of the empty reference picks the overload, so the member still becomes an array
    // here and a struct on the next line. The fragment's own CR LF and the one added by Lines
    // leave an empty line before the closing member tag.
    s->AddItem("a", IRpcArrayRef());
    s->AddItem("s", IRpcStructRef());
    EXPECT_EQ(s->GetAsXML(),
              Lines({"<value>", "  <struct>", "    <member>", "      <name>a</name>", kEmptyArray,
                     "    </member>", "    <member>", "      <name>s</name>", kEmptyStruct,
                     "    </member>", "  </struct>", "</value>"}));
}

// Covers three ways in: a NaN, a negative infinity from HUGE_VAL and the text "inf" through the
// raw loader. All come out in capitals, and only the negative infinity has a sign.
TEST(ArrayFragment, NotANumberAndInfinitiesAreWrittenAsWords) {
    IRpcArrayRef a = new TRpcArray;
    a->AddItem(std::nan(""));
    a->AddItem(-HUGE_VAL);
    a->LoadRawData(dtFloat, "inf");
    const std::string xml = a->GetAsXML();
    EXPECT_NE(xml.find("      <value><double>NAN</double></value>\r\n"), std::string::npos);
    EXPECT_NE(xml.find("      <value><double>-INF</double></value>\r\n"), std::string::npos);
    EXPECT_NE(xml.find("      <value><double>INF</double></value>\r\n"), std::string::npos);
}

// RFC 4648 decoders (Go's standard one among them) refuse blanks inside the
// text: an array's base64 line ends with the text, as a struct member's does.
TEST(ArrayFragment, Base64ElementsHaveNoLineBreakAndNoBlanksInside) {
    IRpcArrayRef a = new TRpcArray;
    a->AddItemBase64Str(std::string(58, 'x'));
    const std::string xml = a->GetAsXML();
    // The tag <base64> has 8 characters, so adding 8 puts open on the first character of the text.
    // The search for close includes the line end, which proves that CR LF follows the closing tags
    // directly.
    const size_t open = xml.find("<base64>") + 8, close = xml.find("</base64></value>\r\n");
    // The 21 characters before the text are 6 blanks, 7 for the value tag and 8 for the base64
    // tag. This shows that the text starts on the same line as its tags.
    EXPECT_EQ(xml.substr(open - 21, 21), "      <value><base64>");
    // 58 bytes make 20 groups of up to three bytes, and 20 times 4 is 80 characters. A break after
    // character 76 would have made it 82.
    EXPECT_EQ(close - open, 80u);  // 58 bytes: 80 characters, no break
    EXPECT_EQ(xml.substr(open, close - open).find('\r'), std::string::npos);
    EXPECT_EQ(a->GetItems(0)->GetAsBase64Str(), std::string(58, 'x'));
}

// Keys are escaped in the same way as string values, so the less-than sign and the ampersand in a
// name cannot break the markup. Members are written in the order they were added.
TEST(StructFragment, MembersLineByLineWithEscapedKeys) {
    IRpcStructRef s = new TRpcStruct;
    s->AddItem("Name", "Tom & Jerry");
    s->AddItem("a<b&c", 5);
    s->AddItemBase64Str("Photo", std::string(58, 'x'));
    const std::string b64 = s->GetItems(2)->GetAsBase64Raw();
    // The same 58 bytes as in the array case, but here the text has 82 characters: 76, then CR LF,
    // then the last 4. The expected document below holds this text unchanged, so a struct member
    // keeps the line break that an array element does not have.
    ASSERT_EQ(b64.size(), 82u);
    EXPECT_EQ(
        s->GetAsXML(),
        Lines({"<value>", "  <struct>", "    <member>", "      <name>Name</name>",
               "      <value><string>Tom &amp; Jerry</string></value>", "    </member>",
               "    <member>", "      <name>a&lt;b&amp;c</name>",
               "      <value><int>5</int></value>", "    </member>", "    <member>",
               "      <name>Photo</name>", "      <value><base64>" + b64 + "</base64></value>",
               "    </member>", "  </struct>", "</value>"}));
}

// A nested fragment is inserted as it stands, without being indented to its depth. It brings its
// own final CR LF and the member adds another, hence the empty string in the expected lines.
TEST(StructFragment, NestedArrayStartsAtTheLineStartFollowedByAnEmptyLine) {
    IRpcArrayRef inner = new TRpcArray;
    inner->AddItem(1);
    IRpcStructRef s = new TRpcStruct;
    s->AddItem("list", inner);
    EXPECT_EQ(s->GetAsXML(),
              Lines({"<value>", "  <struct>", "    <member>", "      <name>list</name>", "<value>",
                     "  <array>", "    <data>", "      <value><int>1</int></value>", "  </data>",
                     "</array>", "</value>", "", "    </member>", "  </struct>", "</value>"}));
}

// The reverse nesting follows the same rule: the struct starts at the line start inside the data
// tags, and an empty line separates it from the next element.
TEST(StructFragment, NestedStructInArrayAndEmptyMembers) {
    IRpcStructRef inner = new TRpcStruct;
    inner->AddItem("k", "v");
    IRpcArrayRef a = new TRpcArray;
    a->AddItem(inner);
    a->AddItem(2);
    EXPECT_EQ(a->GetAsXML(),
              Lines({"<value>", "  <array>", "    <data>", "<value>", "  <struct>", "    <member>",
                     "      <name>k</name>", "      <value><string>v</string></value>",
                     "    </member>", "  </struct>", "</value>", "",
                     "      <value><int>2</int></value>", "  </data>", "</array>", "</value>"}));

    IRpcStructRef s = new TRpcStruct;
    EXPECT_EQ(s->GetAsXML(), kEmptyStruct);
    s->AddItem("gone", 1);
    // A cleared member differs from a cleared array element. Its member tags are still written,
    // but both the name and the value are left out.
    s->GetItems(0)->Clear();
    EXPECT_EQ(s->GetAsXML(), Lines({"<value>", "  <struct>", "    <member>", "    </member>",
                                    "  </struct>", "</value>"}));
}

// One array object is held by two members. Writing it does not mark it as done or move it away, so
// each member gets a full copy of the text.
TEST(StructFragment, TheSameNestedValueTwiceIsWrittenTwice) {
    IRpcArrayRef shared = new TRpcArray;
    shared->AddItem(3);
    IRpcStructRef s = new TRpcStruct;
    s->AddItem("a", shared);
    s->AddItem("b", shared);
    const std::string xml = s->GetAsXML();
    // The outer fragment starts with a value tag followed by a struct tag, so the first value tag
    // followed by an array tag belongs to member "a". The next line compares the first and last
    // match, which differ only if there are at least two copies.
    EXPECT_EQ(xml.find(shared->GetAsXML()), xml.find("<value>\r\n  <array>"));
    EXPECT_NE(xml.rfind(shared->GetAsXML()), xml.find(shared->GetAsXML()));
}

TEST(StructKeys, DuplicatesAreKeptAndLookupsTakeTheFirstIgnoringCase) {
    IRpcStructRef s = new TRpcStruct;
    s->AddItem("Size", 1);
    s->AddItem("size", 2);
    EXPECT_EQ(s->Count(), 2);
    EXPECT_EQ(s->GetKeys("SIZE")->GetAsInteger(), 1);
    EXPECT_EQ(s->IndexOf("sIzE"), 0);
    EXPECT_TRUE(s->KeyExists("SIZE"));
    const std::string xml = s->GetAsXML();
    EXPECT_LT(xml.find("<name>Size</name>"), xml.find("<name>size</name>"));
    // Delete by key follows the lookup rule and removes only the first match, the member "Size"
    // with 1. The later "size" with 2 then becomes the one that lookups find.
    s->Delete("SIZE");
    ASSERT_EQ(s->Count(), 1);
    EXPECT_EQ(s->GetKeyList().Strings(0), "size");
    EXPECT_EQ(s->GetKeys("Size")->GetAsInteger(), 2);
    // Letter case is ASCII only: other bytes must match exactly.
    s->AddItem("\xC4rger", 3);
    // These two bytes differ by 0x20, just as "A" (0x41) and "a" (0x61) do. Folding case by that
    // bit alone, without checking for ASCII letters, would wrongly make the keys equal.
    EXPECT_FALSE(s->KeyExists("\xE4rger"));
}

// The key contains "%s" to show that it reaches the message as plain text. If it were used as a
// format string, the message would change or the call would read an argument that is not there.
TEST(StructKeys, MissingKeysRaiseWithTheKeyAsGiven) {
    IRpcStructRef s = new TRpcStruct;
    s->AddItem("present", 1);
    struct Op {
        const char* name;
        std::function<void()> run;
    };
    // A local object can be handed to SetKeys because the missing key raises before the struct
    // takes ownership. If the struct kept it, it would later delete an object that was not made
    // with new.
    TRpcStructItem spare;
    const Op ops[] = {
        {"GetKeys", [&] { s->GetKeys("Missing%s"); }},
        {"SetKeys", [&] { s->SetKeys("Missing%s", &spare); }},
        {"Delete", [&] { s->Delete("Missing%s"); }},
        {"IndexOf", [&] { s->IndexOf("Missing%s"); }},
    };
    for (const auto& op : ops) {
        try {
            op.run();
            ADD_FAILURE() << op.name;
        } catch (const EXmlRpcError& e) {
            EXPECT_STREQ(e.what(), "Key [Missing%s] not found") << op.name;
        }
        // Each failed operation must leave the one member in place, which also lets the next
        // operation start from the same state.
        EXPECT_EQ(s->Count(), 1);
    }
    // KeyExists answers false for the same key instead of raising, so it is the way to ask before
    // using the other operations.
    EXPECT_FALSE(s->KeyExists("Missing%s"));
}

TEST(StructKeys, KeyListIsTheStructsOwn) {
    IRpcStructRef s = new TRpcStruct;
    s->AddItem("a", 1);
    // The list is taken by reference before the second member is added, and still shows both
    // afterwards. It is the live list, not a copy, and its object slots point to the items
    // themselves.
    TStringList& keys = s->GetKeyList();
    s->AddItem("b", 2);
    EXPECT_EQ(keys.Count(), 2);
    EXPECT_EQ(keys.Objects(1), s->GetItems(1));
    // InternalAddItem appends without looking the key up and returns the new item, which starts as
    // a double. Lookups of "a" still reach the first member, the one with 1.
    TRpcStructItem* item = s->InternalAddItem("a");  // added even though "a" exists
    EXPECT_TRUE(item->IsFloat());
    EXPECT_EQ(s->Count(), 3);
    EXPECT_EQ(s->GetKeys("a")->GetAsInteger(), 1);
}

TEST(Ownership, ArraySetItemsDestroysTheReplacedElement) {
    bool dead = false;
    IRpcArrayRef a = new TRpcArray;
    // The array element holds the only reference to the watched array, so the flag reports exactly
    // when that element is destroyed.
    a->AddItem(new WatchedArray(dead));
    auto* fresh = new TRpcArrayItem;
    fresh->SetAsInteger(5);
    // The array owns fresh from here on and deletes the element it replaces. Pointers to the old
    // element are invalid after this call.
    a->SetItems(0, fresh);
    EXPECT_TRUE(dead);  // the old element went, and with it the last reference to its array
    EXPECT_EQ(a->GetItems(0)->GetAsInteger(), 5);
    // Replacing an element with itself must not delete it, or the array would be left pointing at
    // freed memory.
    a->SetItems(0, a->GetItems(0));  // the same object is kept
    EXPECT_EQ(a->GetItems(0)->GetAsInteger(), 5);
    TRpcArrayItem outside;
    // With one element, index 1 is already out of range. The call raises before it takes
    // ownership, which is why a local item can be used.
    EXPECT_THROW(a->SetItems(1, &outside), EListError);
}

// Unlike the array, the struct does not delete what it replaces. The old item goes back to the
// caller, who must delete it, and the key stays as it was.
TEST(Ownership, StructSetItemsPassesTheReplacedItemBack) {
    IRpcStructRef s = new TRpcStruct;
    s->AddItem("k", "old");
    TRpcStructItem* old = s->GetItems(0);
    auto* fresh = new TRpcStructItem;
    fresh->SetAsInteger(9);
    TRpcStructItem* back = s->SetItems(0, fresh);
    EXPECT_EQ(back, old);
    EXPECT_EQ(old->GetAsString(), "old");  // still alive: the caller owns it now
    delete back;
    EXPECT_EQ(s->GetKeys("K")->GetAsInteger(), 9);
    auto* other = new TRpcStructItem;
    // SetKeys hands the old item back in the same way, so the unique pointer takes it over and
    // deletes it at the end of the test.
    std::unique_ptr<TRpcStructItem> previous(s->SetKeys("k", other));
    EXPECT_EQ(previous.get(), fresh);
    // Returning the item here would make the caller delete an object that the struct still holds.
    // A null result means there is nothing to delete.
    EXPECT_EQ(s->SetItems(0, other), nullptr);  // the same item: nothing passes back
    EXPECT_EQ(s->GetKeyList().Strings(0), "k");
}

TEST(Ownership, DeleteAndClearDestroyNestedValuesTheyHoldLast) {
    bool deadA = false, deadB = false;
    IRpcStructRef s = new TRpcStruct;
    s->AddItem("a", new WatchedArray(deadA));
    // This array has two owners, keep and the struct member, while the array under "a" has one.
    // Removing a member therefore destroys the first array but only releases the second.
    IRpcArrayRef keep = new WatchedArray(deadB);
    s->AddItem("b", keep);
    s->Delete(0);
    EXPECT_TRUE(deadA);
    s.reset();  // destroying the struct releases its reference; ours keeps the array
    EXPECT_FALSE(deadB);
    keep->AddItem(1);
    keep.reset();
    EXPECT_TRUE(deadB);

    bool deadC = false;
    IRpcArrayRef a = new TRpcArray;
    a->AddItem(new WatchedArray(deadC));
    a->AddItem(1);
    // Removing the integer at index 1 must leave the nested array at index 0 alone. Only the later
    // Clear drops the last reference to it.
    a->Delete(1);
    EXPECT_FALSE(deadC);
    a->Clear();
    EXPECT_TRUE(deadC);
    EXPECT_EQ(a->Count(), 0);
    EXPECT_THROW(a->Delete(0), EListError);
    EXPECT_THROW(a->GetItems(-1), EListError);
}

TEST(Ownership, ADeeplyNestedTreeIsDestroyedWithoutDeepRecursion) {
    // A hostile document can nest arrays this deep; releasing the outermost one
    // must not need one stack frame chain per level.
    IRpcArrayRef root = new TRpcArray;
    IRpcArrayRef cur = root;
    for (int i = 0; i < 300000; ++i) {
        IRpcArrayRef next = new TRpcArray;
        IRpcStructRef s = new TRpcStruct;
        // Each round adds one struct and one array below the current array. After 300000 rounds
        // the chain holds 600001 containers, counting the root.
        s->AddItem("n", next);
        cur->AddItem(s);
        cur = next;
    }
    // cur still refers to the innermost array. Dropping it first leaves root as the only outside
    // owner, so the next line releases the entire chain.
    cur.reset();
    root.reset();
    // Getting this far is the result: running out of stack during the release would end the
    // process rather than fail an expectation.
    SUCCEED();
}

// A tree that a static object holds is released while the program exits,
// after the thread's thread-local objects are gone: releasing it then must not
// touch freed memory (under AddressSanitizer the program would fail at exit).
IRpcArrayRef& TreeHeldUntilExit() {
    static IRpcArrayRef tree;
    return tree;
}

// Builds a chain in which each array holds the next as its single element. The result has levels +
// 1 arrays, so NestedTree(0) is one empty array. Only the root is returned; each inner array is
// kept alive by the one above it.
IRpcArrayRef NestedTree(int levels) {
    IRpcArrayRef root = new TRpcArray;
    IRpcArrayRef cur = root;
    for (int i = 0; i < levels; ++i) {
        IRpcArrayRef next = new TRpcArray;
        cur->AddItem(next);
        cur = next;
    }
    return root;
}

TEST(Ownership, ATreeHeldByAStaticObjectIsReleasedSafelyAtExit) {
    NestedTree(1000).reset();  // grows the thread's release queue
    // The static reference takes over the tree and nothing here resets it, so its release is left
    // to the end of the program. The count of 1 below only shows that the tree is in place.
    TreeHeldUntilExit() = NestedTree(1000);
    EXPECT_EQ(TreeHeldUntilExit()->Count(), 1);
}

TEST(RawData, ConvertsFirstAndAppendsOnlyOnSuccess) {
    IRpcArrayRef a = new TRpcArray;
    a->LoadRawData(dtFloat, "1.5");
    // A leading blank is accepted before a number, and the sign may follow it.
    a->LoadRawData(dtInteger, " -42");
    a->LoadRawData(dtString, "a<b");
    a->LoadRawData(dtBoolean, "TRUE");
    a->LoadRawData(dtDateTime, "19980717T14:08:55");
    a->LoadRawData(dtBase64, "Zm9v\r\n");
    // These six kinds have no form that can be loaded from text. Loading them adds no element and
    // does not raise, so the count stays at the six values above.
    for (TDataType t : {dtStruct, dtArray, dtError, dtNone, dtName, dtValue})
        a->LoadRawData(t, "x");
    ASSERT_EQ(a->Count(), 6);
    EXPECT_EQ(a->GetItems(0)->GetAsFloat(), 1.5);
    EXPECT_EQ(a->GetItems(1)->GetAsInteger(), -42);
    // The loader takes string text as plain and escapes it for storage. Base64 text, in contrast,
    // is kept exactly as given, including its final CR LF.
    EXPECT_EQ(a->GetItems(2)->GetAsRawString(), "a&lt;b");
    EXPECT_TRUE(a->GetItems(3)->GetAsBoolean());
    EXPECT_EQ(a->GetItems(4)->GetAsDateTime(), EncodeDate(1998, 7, 17) + EncodeTime(14, 8, 55, 0));
    EXPECT_EQ(a->GetItems(5)->GetAsBase64Raw(), "Zm9v\r\n");

    // Each text fails for its own reason. 2147483648 is one above the largest 32-bit integer, the
    // double uses a comma, and the date has separators and a blank where the compact form is
    // needed.
    const std::pair<TDataType, const char*> bad[] = {{dtInteger, "seven"},
                                                     {dtInteger, "2147483648"},
                                                     {dtFloat, "1,5"},
                                                     {dtBoolean, "yes"},
                                                     {dtDateTime, "1998-07-17 14:08:55"}};
    for (const auto& [type, text] : bad) {
        EXPECT_THROW(a->LoadRawData(type, text), EConvertError) << text;
        // The conversion comes before the append, so a failed load leaves no half-made element
        // behind.
        EXPECT_EQ(a->Count(), 6);
    }

    IRpcStructRef s = new TRpcStruct;
    s->LoadRawData(dtInteger, "Count", "3");
    s->LoadRawData(dtStruct, "Nested", "");
    EXPECT_THROW(s->LoadRawData(dtInteger, "Bad", "x"), EConvertError);
    // Only "Count" was added: the struct kind is passed over in silence, and "Bad" raised before
    // its key entered the list.
    ASSERT_EQ(s->Count(), 1);
    EXPECT_EQ(s->GetKeys("count")->GetAsInteger(), 3);
}

TEST(AddOperations, OverloadsPickTheRightKind) {
    IRpcArrayRef a = new TRpcArray;
    // A string literal converts to bool more readily than to a string class, so without an
    // overload of its own it would be stored as a boolean.
    a->AddItem("text");
    a->AddItem(std::string("string"));
    a->AddItem(std::string_view("view"));
    a->AddItem(1);
    a->AddItem(true);
    a->AddItem(1.0);
    TRef<TRpcStruct> concrete = new TRpcStruct;
    // A reference to the concrete class must also find the struct overload, not only a reference
    // to the interface.
    a->AddItem(concrete);
    a->AddItem(new TRpcArray);
    const TDataType kinds[] = {dtString,  dtString, dtString, dtInteger,
                               dtBoolean, dtFloat,  dtStruct, dtArray};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(a->GetItems(i)->GetDataType(), kinds[i]) << i;

    IRpcStructRef s = new TRpcStruct;
    s->AddItem("a", "text");
    s->AddItem("b", new TRpcStruct);
    s->AddItem("c", IRpcArrayRef(new TRpcArray));
    // A date needs its own operation because its value is a plain double: AddItem with 2.0 would
    // store a double.
    s->AddItemDateTime("d", 2.0);
    s->AddItemBase64Raw("e", "Zm9v");
    EXPECT_EQ(s->GetItems(0)->GetDataType(), dtString);
    EXPECT_EQ(s->GetItems(1)->GetDataType(), dtStruct);
    EXPECT_EQ(s->GetItems(2)->GetDataType(), dtArray);
    EXPECT_EQ(s->GetItems(3)->GetAsDateTime(), 2.0);
    EXPECT_EQ(s->GetItems(4)->GetAsBase64Str(), "foo");
}

TEST(AddOperations, Base64FromFileAndStream) {
    char tmpl[] = "/tmp/vlx_containers_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    const std::string path = (dir / "photo.bin").string();
    const std::string bytes(100, '\x7F');
    {
        TFileStream f(path, fmCreate);
        f.WriteBuffer(bytes.data(), 100);
    }
    IRpcArrayRef a = new TRpcArray;
    a->AddItemBase64StrFromFile(path);
    TMemoryStream m;
    m.Write(bytes.data(), 100);
    // The stream stands at its end after the write, yet all 100 bytes are stored. Loading starts
    // at the beginning whatever the position is, which also lets the struct below read the same
    // stream again.
    a->AddItemBase64StrFromStream(m);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(a->GetItems(i)->GetAsBase64Str(), bytes);
        // 100 bytes give 136 characters, which is more than one line of 76, so the stored text has
        // a break after the first line.
        EXPECT_NE(a->GetItems(i)->GetAsBase64Raw().find("\r\n"),
                  std::string::npos);  // 76-character lines
    }
    // A file that cannot be opened raises and leaves the new element in place.
    EXPECT_THROW(a->AddItemBase64StrFromFile((dir / "missing").string()), EFileError);
    ASSERT_EQ(a->Count(), 3);
    // The element is added first and filled afterwards, so a failed read leaves it as the double
    // zero of a new item. This differs from LoadRawData, which adds nothing on failure.
    EXPECT_EQ(a->GetItems(2)->GetAsFloat(), 0.0);

    IRpcStructRef s = new TRpcStruct;
    s->AddItemBase64StrFromStream("m", m);
    EXPECT_THROW(s->AddItemBase64StrFromFile("f", (dir / "missing").string()), EFileError);
    ASSERT_EQ(s->Count(), 2);
    EXPECT_EQ(s->GetKeys("F")->GetAsFloat(), 0.0);
    EXPECT_EQ(s->GetKeys("m")->GetAsBase64Str(), bytes);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vlx
