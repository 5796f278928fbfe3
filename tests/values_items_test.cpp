// Value items: setters, typed getters with their messages, Clear, the escaped
// and base64 forms, streams and files, and the result item's fault conversion.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/Base64.h"
#include "platform/DateUtils.h"
#include "xmlrpc/XmlRpcTypes.h"

namespace vlx {
namespace {

using Getter = std::function<void(const TRpcCustomItem&)>;

// One row of the getter table. The tag is the only kind the getter answers for, the message is the
// exact text it raises on other kinds, and the name only labels failures.
struct GetterCase {
    const char* name;
    TDataType tag;
    const char* message;
    Getter get;
};

const std::vector<GetterCase>& Getters() {
    // Built on the first call and kept, so the returned reference stays valid. Strings and base64
    // have two getters each, a decoded and a raw one, which gives ten rows for eight kinds. The
    // messages are compared letter by letter, including their fixed article "a".
    static const std::vector<GetterCase> cases = {
        {"GetAsRawString", dtString, "Item is not a string type",
         [](auto& i) { i.GetAsRawString(); }},
        {"GetAsString", dtString, "Item is not a string type", [](auto& i) { i.GetAsString(); }},
        {"GetAsInteger", dtInteger, "Item is not a integer type",
         [](auto& i) { i.GetAsInteger(); }},
        {"GetAsFloat", dtFloat, "Item is not a double type", [](auto& i) { i.GetAsFloat(); }},
        {"GetAsBoolean", dtBoolean, "Item is not a boolean type",
         [](auto& i) { i.GetAsBoolean(); }},
        {"GetAsDateTime", dtDateTime, "Item is not a date type",
         [](auto& i) { i.GetAsDateTime(); }},
        {"GetAsBase64Str", dtBase64, "Item is not a base64 type",
         [](auto& i) { i.GetAsBase64Str(); }},
        {"GetAsBase64Raw", dtBase64, "Item is not a base64 type",
         [](auto& i) { i.GetAsBase64Raw(); }},
        {"GetAsArray", dtArray, "Item is not a array type", [](auto& i) { i.GetAsArray(); }},
        {"GetAsStruct", dtStruct, "Item is not a struct type", [](auto& i) { i.GetAsStruct(); }},
    };
    return cases;
}

// One setter per kind, giving the item a recognisable value.
void SetKind(TRpcCustomItem& item, TDataType tag) {
    switch (tag) {
        case dtFloat:
            item.SetAsFloat(2.5);
            break;
        case dtInteger:
            item.SetAsInteger(-7);
            break;
        case dtString:
            item.SetAsString("a<b");
            break;
        case dtBoolean:
            item.SetAsBoolean(true);
            break;
        case dtDateTime:
            item.SetAsDateTime(36000.5);
            break;
        case dtBase64:
            item.SetAsBase64Str("bytes");
            break;
        case dtStruct:
            item.SetAsStruct(new TRpcStruct);
            break;
        case dtArray:
            item.SetAsArray(new TRpcArray);
            break;
        case dtNone:
            // No setter stores dtNone directly; Clear is the way to reach an item without a value.
            item.Clear();
            break;
        default:
            // The kinds dtError, dtName and dtValue end up here. The macro records the failure and
            // returns from this function only, so the calling test goes on with the item
            // unchanged.
            FAIL() << "no setter for " << int(tag);
    }
}

// Packs the nine kind tests into one string so that a single comparison checks them all. The order
// is array, base64, boolean, date, float, error, integer, string, struct; an integer item
// therefore gives "000000100".
std::string Tests(const TRpcCustomItem& i) {
    std::string s;
    for (bool b : {i.IsArray(), i.IsBase64(), i.IsBoolean(), i.IsDate(), i.IsFloat(), i.IsError(),
                   i.IsInteger(), i.IsString(), i.IsStruct()})
        s += b ? '1' : '0';
    return s;
}

// A new item already has a kind and a value, so reading it as a double before any setter works. It
// is not dtNone, which only Clear produces here.
TEST(ValueItem, NewItemIsTheDoubleZero) {
    TRpcArrayItem item;
    EXPECT_EQ(item.GetDataType(), dtFloat);
    EXPECT_TRUE(item.IsFloat());
    EXPECT_EQ(item.GetAsFloat(), 0.0);
    TRpcResult result;
    EXPECT_FALSE(result.IsError());
    EXPECT_EQ(result.GetDataType(), dtFloat);
}

TEST(ValueItem, EnumerationOrdinals) {
    const TDataType order[] = {dtFloat,  dtInteger, dtString, dtBoolean, dtDateTime, dtBase64,
                               dtStruct, dtArray,   dtError,  dtNone,    dtName,     dtValue};
    // The list is in declaration order, so inserting or moving a kind makes the test fail at the
    // first shifted value. The size check below runs at compile time and keeps the type at one
    // byte.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(static_cast<int>(order[i]), i);
    static_assert(sizeof(TDataType) == 1);
}

// Tries each of the nine kinds against each of the ten getters. For dtString two getters answer
// and eight raise; for dtNone all ten raise.
TEST(ValueItem, EveryGetterOfAnotherKindRaisesItsMessageAndChangesNothing) {
    const TDataType kinds[] = {dtFloat,  dtInteger, dtString, dtBoolean, dtDateTime,
                               dtBase64, dtStruct,  dtArray,  dtNone};
    for (TDataType kind : kinds) {
        TRpcStructItem item;
        SetKind(item, kind);
        // Taken before the getters run, so that a getter which converts or resets the item while
        // failing is noticed afterwards.
        const std::string before = Tests(item);
        for (const auto& g : Getters()) {
            if (g.tag == kind) {
                EXPECT_NO_THROW(g.get(item)) << g.name;
                continue;
            }
            try {
                g.get(item);
                // Reached only if the getter returned for a wrong kind. The failure is recorded
                // without leaving the loop, so the remaining pairs are still tried.
                ADD_FAILURE() << g.name << " answered on kind " << int(kind);
            } catch (const EXmlRpcError& e) {
                EXPECT_STREQ(e.what(), g.message) << g.name;
            }
            EXPECT_EQ(item.GetDataType(), kind);
            EXPECT_EQ(Tests(item), before);
        }
    }
}

TEST(ValueItem, TestsAnswerOnlyForTheirOwnTag) {
    // One bit is set for each kind that has a value, and none for dtNone. The sixth place, the
    // error test, stays 0 in all rows because SetKind cannot make an error.
    const std::pair<TDataType, const char*> cases[] = {
        {dtArray, "100000000"},    {dtBase64, "010000000"}, {dtBoolean, "001000000"},
        {dtDateTime, "000100000"}, {dtFloat, "000010000"},  {dtInteger, "000000100"},
        {dtString, "000000010"},   {dtStruct, "000000001"}, {dtNone, "000000000"},
    };
    for (const auto& [kind, bits] : cases) {
        TRpcArrayItem item;
        SetKind(item, kind);
        EXPECT_EQ(Tests(item), bits) << int(kind);
        EXPECT_EQ(item.GetDataType(), kind);
    }
}

TEST(ValueItem, SettersStoreTheirValues) {
    TRpcArrayItem i;
    // The smallest 32-bit integer is written as a subtraction because 2147483648 does not fit an
    // int, so the negative number cannot be written as one int literal.
    i.SetAsInteger(-2147483647 - 1);
    EXPECT_EQ(i.GetAsInteger(), INT32_MIN);
    i.SetAsFloat(-0.125);
    EXPECT_EQ(i.GetAsFloat(), -0.125);
    i.SetAsBoolean(false);
    EXPECT_FALSE(i.GetAsBoolean());
    // Dates before day zero are negative numbers and must come back unchanged, fraction included.
    i.SetAsDateTime(-1.25);
    EXPECT_EQ(i.GetAsDateTime(), -1.25);
    i.SetAsString("");
    EXPECT_EQ(i.GetAsString(), "");
    // An empty string is still a string: the kind comes from the setter, not from whether there is
    // text.
    EXPECT_TRUE(i.IsString());
    // After SetAsInteger followed by SetAsString the integer is gone.
    i.SetAsInteger(5);
    i.SetAsString("five");
    EXPECT_THROW(i.GetAsInteger(), EXmlRpcError);
}

TEST(ValueItem, ClearEmptiesTextAndDropsReferences) {
    TRpcArrayItem i;
    IRpcArrayRef a = new TRpcArray;
    i.SetAsArray(a);
    // Two owners at this point, the local reference and the item. Clear must give up the item's
    // share, which brings the count back to 1 and leaves the array alive.
    EXPECT_EQ(static_cast<TRpcArray*>(a.get())->RefCount(), 2);
    i.Clear();
    EXPECT_EQ(static_cast<TRpcArray*>(a.get())->RefCount(), 1);
    EXPECT_EQ(i.GetDataType(), dtNone);
    EXPECT_EQ(Tests(i), "000000000");
    // A later setter of another kind does not resurrect old text.
    i.SetAsRawString("old");
    i.Clear();
    i.SetAsBase64Raw("");
    // If Clear or the base64 setter left the earlier text in place, this would answer "old"
    // instead of an empty text.
    EXPECT_EQ(i.GetAsBase64Raw(), "");
}

TEST(ValueItem, StringsAreKeptInTheEscapedForm) {
    TRpcArrayItem i;
    // The plain setter escapes and the plain getter decodes, so the value comes back as given,
    // while the raw getter shows the stored form.
    i.SetAsString("x < y & z");
    EXPECT_EQ(i.GetAsRawString(), "x &lt; y &amp; z");
    EXPECT_EQ(i.GetAsString(), "x < y & z");
    // The raw setter stores its argument without checking or escaping it. The bare less-than sign
    // stays, and decoding changes only the entity.
    i.SetAsRawString("x < y &amp; z");
    EXPECT_EQ(i.GetAsRawString(), "x < y &amp; z");
    EXPECT_EQ(i.GetAsString(), "x < y & z");
    // An argument that views the item's own text.
    i.SetAsRawString("abc&def");
    const std::string own = i.GetAsRawString();
    i.SetAsString(own);
    // The raw text had a bare ampersand. Passed on as plain text it is escaped once, so "abc&def"
    // is now stored as "abc&amp;def".
    EXPECT_EQ(i.GetAsRawString(), "abc&amp;def");
}

TEST(ValueItem, Base64WithLineBreaksAndRaw) {
    TRpcArrayItem i;
    // The two lengths lie on either side of a full line: 57 bytes are 19 groups and exactly 76
    // characters, while 58 bytes need a 20th group and so a second line.
    const std::string b57(57, '\x01'), b58(58, '\x02');
    i.SetAsBase64Str(b57);
    EXPECT_EQ(i.GetAsBase64Raw().size(), 76u);
    // A line that is exactly full gets no break after it; a break comes only when more text
    // follows.
    EXPECT_EQ(i.GetAsBase64Raw().find('\r'), std::string::npos);
    i.SetAsBase64Str(b58);
    const std::string raw = i.GetAsBase64Raw();
    ASSERT_EQ(raw.size(), 82u);
    EXPECT_EQ(raw.substr(76, 2), "\r\n");
    // The 58th byte is 0x02. Its first six bits are 0, written as A, and its last two bits padded
    // with zeros give 32, written as g; two equal signs fill the group.
    EXPECT_EQ(raw.substr(78), "Ag==");
    EXPECT_EQ(i.GetAsBase64Str(), b58);
    i.SetAsBase64Str("");
    EXPECT_EQ(i.GetAsBase64Raw(), "");
    EXPECT_TRUE(i.IsBase64());
    i.SetAsBase64Raw("Zm9v\r\n  YmFy      ");
    // Raw text keeps its blanks and line breaks in storage. Decoding skips them, so the two groups
    // still give "foobar".
    EXPECT_EQ(i.GetAsBase64Raw(), "Zm9v\r\n  YmFy      ");
    EXPECT_EQ(i.GetAsBase64Str(), "foobar");
    i.SetAsString("Zm9v");
    // Text that looks like base64 does not make the item base64; only the kind set last decides
    // which getters answer.
    EXPECT_THROW(i.GetAsBase64Raw(), EXmlRpcError);
}

// Base64 text from a source writes the same documents as the same text
// stored, as a parameter, an array element and a struct member; the getters
// read it, and a new value drops the source.
TEST(ValueItem, Base64FromASourceWritesAsStoredText) {
    const std::string text = Base64Encode(std::string(200, '\x7f'), true);
    int writes = 0;
    // Makes a new source with the text's length and a function that appends the text to the
    // output. That function refers to the local text and counter, so both must outlive the items
    // that hold a source. The counter shows when and how often a source runs.
    auto source = [&] {
        return TBase64Source{text.size(), [&](std::string& out) {
                                 ++writes;
                                 out += text;
                             }};
    };
    TRpcFunction stored, sourced;
    stored.AddItemBase64Raw(text);
    sourced.AddItemBase64Source(source());
    // The elements start as other values, which the base64 text replaces.
    IRpcArrayRef storedArray = new TRpcArray, sourcedArray = new TRpcArray;
    storedArray->AddItem("x");
    storedArray->GetItems(0)->SetAsBase64Raw(text);
    sourcedArray->AddItem("x");
    // A source can replace an existing value: the element was a string before and must now be
    // written as base64.
    sourcedArray->GetItems(0)->SetAsBase64Source(source());
    IRpcStructRef storedStruct = new TRpcStruct, sourcedStruct = new TRpcStruct;
    storedStruct->InternalAddItem("image")->SetAsBase64Raw(text);
    sourcedStruct->InternalAddItem("image")->SetAsBase64Source(source());
    stored.AddItem(storedArray);
    stored.AddItem(storedStruct);
    sourced.AddItem(sourcedArray);
    sourced.AddItem(sourcedStruct);
    EXPECT_EQ(writes, 0) << "nothing is written before it is read";
    EXPECT_EQ(sourced.GetResponseXML(), stored.GetResponseXML());
    // One writing of the response runs each of the three sources once: the parameter, the array
    // element and the struct member.
    EXPECT_EQ(writes, 3);
    // The variant that takes a string replaces its content. The earlier "kept" must be gone, or
    // the comparison with the stored document would fail.
    std::string body = "kept";
    sourced.GetResponseXML(body);
    EXPECT_EQ(body, stored.GetResponseXML());
    // The sources have already run for the responses and must give the same text again for the
    // request, so writing does not use them up.
    EXPECT_EQ(sourced.GetRequestXML(), stored.GetRequestXML());

    // The first parameter itself, not a copy, so the changes below show in the next document
    // written from sourced.
    TRpcArrayItem& item = *sourced.GetItems(0);
    EXPECT_TRUE(item.IsBase64());
    // The getters read through the source: the raw one gives its text as written, the other gives
    // the 200 bytes it stands for.
    EXPECT_EQ(item.GetAsBase64Raw(), text);
    EXPECT_EQ(item.GetAsBase64Str(), std::string(200, '\x7f'));
    writes = 0;
    item.SetAsBase64Raw("Zm9v");
    EXPECT_EQ(item.GetAsBase64Raw(), "Zm9v");
    item.SetAsBase64Source(source());
    item.SetAsInteger(7);
    EXPECT_THROW(item.GetAsBase64Raw(), EXmlRpcError);
    const std::string after = sourced.GetResponseXML();
    size_t copies = 0;
    // Each search starts one place after the last match, so it ends once no copy is left. Three
    // places held the text and the parameter is now an integer, which leaves two.
    for (size_t at = after.find(text); at != std::string::npos; at = after.find(text, at + 1))
        ++copies;
    EXPECT_EQ(copies, 2u) << "only the array and the struct still write the text";
    writes = 0;
    item.SetAsBase64Source(source());
    item.Clear();
    EXPECT_FALSE(item.IsBase64());
    EXPECT_EQ(writes, 0) << "a dropped source is never run";
}

TEST(ValueItem, ItemsGivenTheSameArrayShareIt) {
    TRpcArrayItem a, b;
    IRpcArrayRef arr = new TRpcArray;
    a.SetAsArray(arr);
    // Handing the array on shares the object and copies nothing, so the element added through a is
    // seen through b and through arr.
    b.SetAsArray(a.GetAsArray());
    a.GetAsArray()->AddItem(3);
    EXPECT_EQ(b.GetAsArray()->Count(), 1);
    EXPECT_EQ(b.GetAsArray().get(), arr.get());
    EXPECT_EQ(b.GetAsArray()->GetItems(0)->GetAsInteger(), 3);
    // Setting an item to the array it already holds keeps the array alive.
    arr.reset();
    a.SetAsArray(a.GetAsArray());
    EXPECT_EQ(a.GetAsArray()->Count(), 1);
}

TEST(ValueItem, AnEmptyReferenceStoresAnEmptyValue) {
    TRpcArrayItem i;
    // A null reference is replaced by a new empty array, so an item of array kind has an array
    // that can be used without a null check. The struct setter follows the same rule.
    i.SetAsArray(nullptr);
    ASSERT_TRUE(i.IsArray());
    ASSERT_TRUE(i.GetAsArray());
    EXPECT_EQ(i.GetAsArray()->Count(), 0);
    i.SetAsStruct(IRpcStructRef());
    ASSERT_TRUE(i.IsStruct());
    ASSERT_TRUE(i.GetAsStruct());
    EXPECT_EQ(i.GetAsStruct()->Count(), 0);
    TRpcResult r;
    // The result item looks into a struct for a fault when it is set. A null one must pass that
    // step and end as an empty struct, not as an error.
    r.SetAsStruct(nullptr);
    EXPECT_TRUE(r.IsStruct());
    EXPECT_FALSE(r.IsError());
}

// Gives each test its own new directory and removes it with all its files afterwards, so tests
// neither see each other's files nor leave any behind.
class ItemFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vlx_items_XXXXXX";
        // mkdtemp writes the final name over the X characters, so the template must be a writable
        // array. A failure here is fatal, and the test body then does not run.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string Path(const char* name) const { return (dir / name).string(); }
    // Reads in binary mode so that no byte is changed. A file that cannot be opened also gives an
    // empty string, so a test for an empty file must check separately that it exists.
    static std::string Read(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    std::filesystem::path dir;
};

TEST_F(ItemFiles, StreamLoadReadsFromTheStartAndSaveWritesAtThePosition) {
    TMemoryStream s;
    const std::string data(100, 'q');
    s.Write(data.data(), 100);
    // The position is in the middle on purpose: if loading began there, only 50 of the 100 bytes
    // would be stored.
    s.SetPosition(50);
    TRpcArrayItem i;
    i.Base64StrLoadFromStream(s);
    EXPECT_EQ(i.GetAsBase64Str(), data);
    EXPECT_NE(i.GetAsBase64Raw().find("\r\n"), std::string::npos);  // 76-character lines

    TMemoryStream out;
    // Leaves the position at 4. Saving must continue from there and keep the four bytes, so 4 and
    // 100 give a size and position of 104.
    out.Write("head", 4);
    i.Base64StrSaveToStream(out);
    EXPECT_EQ(out.View(), "head" + data);
    EXPECT_EQ(out.GetPosition(), 104);
    i.SetAsInteger(1);
    try {
        i.Base64StrSaveToStream(out);
        FAIL();
    } catch (const EXmlRpcError& e) {
        EXPECT_STREQ(e.what(), "Item is not a base64 type");
    }
    // The kind is checked before anything is written, so the failed save leaves the stream at its
    // 104 bytes.
    EXPECT_EQ(out.GetSize(), 104);
}

TEST_F(ItemFiles, FilesLoadSaveAndFailures) {
    // The length is given because the first byte is zero, where a plain C string would end. Three
    // bytes, a blank and six letters make 10.
    const std::string bytes("\x00\x01\xFF binary", 10);
    {
        std::ofstream f(Path("in.bin"), std::ios::binary);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    TRpcResult r;
    r.Base64StrLoadFromFile(Path("in.bin"));
    EXPECT_EQ(r.GetAsBase64Str(), bytes);
    r.Base64StrSaveToFile(Path("out.bin"));
    EXPECT_EQ(Read(Path("out.bin")), bytes);

    r.SetAsInteger(9);
    EXPECT_THROW(r.Base64StrLoadFromFile(Path("missing.bin")), EFileError);
    EXPECT_THROW(r.Base64StrLoadFromFile(dir.string()), EFileError);  // a directory
    // The file is read before the item changes, so a failed load keeps the earlier integer. The
    // add operations of arrays and structs differ: they leave their new element behind.
    EXPECT_EQ(r.GetAsInteger(), 9);                                   // unchanged

    // Saving a non-base64 item leaves an emptied file behind.
    EXPECT_THROW(r.Base64StrSaveToFile(Path("out.bin")), EXmlRpcError);
    // Checked apart from the content, because Read also answers an empty string for a missing
    // file.
    EXPECT_TRUE(std::filesystem::exists(Path("out.bin")));
    EXPECT_EQ(Read(Path("out.bin")), "");
    // The item is still an integer, yet the file error is the one raised: the file is opened
    // before the kind is checked. Missing parent directories are not created.
    EXPECT_THROW(r.Base64StrSaveToFile(Path("no/dir/x.bin")), EFileError);

    // Through the interface, the same operations.
    IRpcResultRef ref = new TRpcResult;
    ref->Base64StrLoadFromFile(Path("in.bin"));
    EXPECT_EQ(ref->GetAsBase64Str(), bytes);
}

TEST(ResultItem, SetErrorAndItsGetters) {
    TRpcResult r;
    for (auto get :
         {+[](TRpcResult& x) { x.GetErrorCode(); }, +[](TRpcResult& x) { x.GetErrorMsg(); }}) {
        try {
            get(r);
            FAIL();
        } catch (const EXmlRpcError& e) {
            EXPECT_STREQ(e.what(), "Item is not an error type");
        }
    }
    r.SetAsString("before");
    // An error is a kind like the others and replaces the string, so the string getter raises
    // afterwards. The integer set further down replaces the error in the same way, and both error
    // getters belong to it alone.
    r.SetError(42, "Invalid access key");
    EXPECT_TRUE(r.IsError());
    EXPECT_EQ(r.GetDataType(), dtError);
    EXPECT_EQ(r.GetErrorCode(), 42);
    EXPECT_EQ(r.GetErrorMsg(), "Invalid access key");
    EXPECT_THROW(r.GetAsString(), EXmlRpcError);
    r.SetAsInteger(1);
    EXPECT_FALSE(r.IsError());
    EXPECT_THROW(r.GetErrorCode(), EXmlRpcError);
}

// Builds a struct with the two members of a fault under the given key spellings. The message goes
// in as plain text that happens to contain an entity, so its ampersand is escaped once more in
// storage.
IRpcStructRef FaultStruct(const char* codeKey, const char* msgKey) {
    IRpcStructRef s = new TRpcStruct;
    s->AddItem(codeKey, 4);
    s->AddItem(msgKey, "Too many &amp; parameters");
    return s;
}

TEST(ResultItem, AStructWithFaultCodeBecomesAFault) {
    for (auto [code, msg] :
         {std::pair{"faultCode", "faultString"}, std::pair{"FAULTCODE", "faultstring"}}) {
        IRpcResultRef r = new TRpcResult;
        // Setting the struct converts it: the code and message are taken over and the item is an
        // error instead of a struct. The second spelling shows that the keys are found without
        // regard to case.
        r->SetAsStruct(FaultStruct(code, msg));
        EXPECT_TRUE(r->IsError()) << code;
        EXPECT_EQ(r->GetErrorCode(), 4);
        // Stored, the text is "&amp;amp;"; decoding it once gives "&amp;". Decoding twice would
        // leave a bare ampersand, and not decoding would show the doubled form.
        EXPECT_EQ(r->GetErrorMsg(), "Too many &amp; parameters");  // decoded once
    }
    IRpcResultRef plain = new TRpcResult;
    IRpcStructRef s = new TRpcStruct;
    // One letter short of the real key. The whole key must match, so the struct stays a struct and
    // the item holds the same object that was given.
    s->AddItem("faultCod", 1);
    plain->SetAsStruct(s);
    EXPECT_FALSE(plain->IsError());
    EXPECT_TRUE(plain->IsStruct());
    EXPECT_EQ(plain->GetAsStruct().get(), s.get());
}

TEST(ResultItem, AFailedFaultConversionRaisesAndKeepsTheEarlierValue) {
    struct Case {
        std::function<void(IRpcStruct&)> fill;
        const char* message;
    };
    // The presence of faultCode starts the conversion, and from then on both members must exist
    // with the right kinds. The messages are those of the key lookup and the typed getters, passed
    // on unchanged.
    const Case cases[] = {
        {[](IRpcStruct& s) { s.AddItem("faultCode", 4); }, "Key [faultString] not found"},
        {[](IRpcStruct& s) {
             s.AddItem("faultCode", "4");
             s.AddItem("faultString", "x");
         },
         "Item is not a integer type"},
        {[](IRpcStruct& s) {
             s.AddItem("faultCode", 4);
             s.AddItem("faultString", 5);
         },
         "Item is not a string type"},
        // faultString is read before faultCode: its failure is the one raised.
        {[](IRpcStruct& s) { s.AddItem("faultCode", "4"); }, "Key [faultString] not found"},
        {[](IRpcStruct& s) {
             // Both members have the wrong kind, and the message names the string. The order of
             // adding them plays no part in which failure comes first.
             s.AddItem("faultString", 5);
             s.AddItem("faultCode", 4.0);
         },
         "Item is not a string type"},
    };
    for (const auto& c : cases) {
        TRpcResult r;
        r.SetAsString("earlier");
        IRpcStructRef s = new TRpcStruct;
        c.fill(*s);
        try {
            r.SetAsStruct(s);
            FAIL() << c.message;
        } catch (const EXmlRpcError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // Both members are read before the item is touched, so a failure in either leaves the
        // earlier string and its kind.
        EXPECT_EQ(r.GetAsString(), "earlier");
    }
}

TEST(ResultItem, TheInterfaceReachesTheOverridingOperations) {
    IRpcResultRef r = new TRpcResult;
    // A pointer to the base interface of the same object. Setting the struct through it must still
    // run the fault conversion of the result item; otherwise the item would simply hold a struct.
    IRpcCustomItem* item = r.get();
    item->SetAsStruct(FaultStruct("faultCode", "faultString"));
    EXPECT_TRUE(item->IsError());
    EXPECT_TRUE(r->IsError());
    item->SetAsDateTime(1.5);
    EXPECT_EQ(item->GetDataType(), dtDateTime);
    EXPECT_EQ(item->GetAsDateTime(), 1.5);
    item->Clear();
    EXPECT_EQ(r->GetDataType(), dtNone);
}

// The second reference has the type of the base interface, yet both count on the same object.
// Resetting the first must not destroy it, and the last release, through the base type, must reach
// the derived destructor.
TEST(ResultItem, SharedResultDiesWithItsLastReference) {
    struct Watched : TRpcResult {
        explicit Watched(bool& d) : dead(d) {}
        ~Watched() override { dead = true; }
        bool& dead;
    };
    bool dead = false;
    {
        IRpcResultRef a = new Watched(dead);
        IRpcCustomItemRef b = a;
        a.reset();
        EXPECT_FALSE(dead);
    }
    EXPECT_TRUE(dead);
}

}  // namespace
}  // namespace vlx
