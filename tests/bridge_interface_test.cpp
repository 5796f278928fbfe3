// The shared operations of the bridge's methods, one by one: the message
// table, de-quoting, the error-code reader, the key check, look-up and clear.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "bridge/interface.h"

namespace vlx {
namespace {

// The code is the position in this array, so the order is part of the contract: code 3 must give
// "Record not found". A text need not lead back to one code, since "Invalid template number"
// stands at both 8 and 28.
TEST(ErrorMessageTable, HoldsTheFortyFourMessagesByCode) {
    static const char* const expected[] = {
        "No Error",
        "Server already has a command waiting to execute",
        "Database not open",
        "Record not found",
        "Non-numeric data in a numeric field",
        "No data for execution command",
        "Cannot find database",
        "Too many characters in field data",
        "Invalid template number",
        "No matching record",
        "Invalid data type",
        "No records selected",
        "File not found",
        "Already at first record",
        "Already at last record",
        "Record already exists",
        "Insert failed",
        "Key number outside range",
        "Server mode change failed",
        "Unable to switch focus",
        "Video capture not available",
        "Printing not available",
        "TWAIN not available",
        "Signature not available",
        "ODBC Data Source configuration error",
        "Counter Field Overflowed Fixed Length",
        "Bitmap Capture not available",
        "Index outside valid range",
        "Invalid template number",
        "Fingerprint capture not available",
        "Datakey missing from data",
        "One or more field names not found in database",
        "No pending command error status available",
        "No such error code found",
        "Update failed",
        "Invalid key found in ServerMode command",
        "Invalid data structure for Edit command",
        "Invalid image file type",
        "Double sided badge feature not available",
        "Unable to get photo, unknown type or file does not exist",
        "No signature file found",
        "No fingerprint file found",
        "Invalid access key",
        "Feature not available in this version",
    };
    static_assert(std::size(expected) == 44);
    for (int code = 0; code < 44; ++code) {
        ASSERT_NE(ErrorMessage(code), nullptr) << code;
        EXPECT_STREQ(ErrorMessage(code), expected[code]) << code;
    }
    // Codes outside 0 to 43 give null and not a fallback text, so a caller has to test the pointer
    // before using it.
    EXPECT_EQ(ErrorMessage(-1), nullptr);
    EXPECT_EQ(ErrorMessage(44), nullptr);
    // The shift binds tighter than the or, so this is 4294967338. Cut to 32 bits it would be 42
    // and find "Invalid access key"; the range check therefore has to see all 64 bits.
    EXPECT_EQ(ErrorMessage(int64_t{1} << 32 | 42), nullptr);
    // Each of these two texts occurs once in the table, which pins the constants to 42 and 33.
    EXPECT_STREQ(ErrorMessage(kErrorInvalidAccessKey), "Invalid access key");
    EXPECT_STREQ(ErrorMessage(kErrorNoSuchErrorCode), "No such error code found");
}

// A text is changed only if it starts with a quote, has a closing quote and holds something in
// between. Inside, a doubled quote stands for one, and whatever follows the closing quote is
// dropped, so "ab"cd gives ab.
TEST(DeQuote, FollowsTheQuotingRule) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"\"abc\"", "abc"},
        {"\"say \"\"hi\"\"\"", "say \"hi\""},
        {"\"ab\"cd", "ab"},
        {"abc\"", "abc\""},
        {"\"\"", "\"\""},
        {"\"\"x", "\"\"x"},  // nothing between the quotes: unchanged
        {"\"\"\"\"", "\""},  // one doubled quote between the quotes
        {"", ""},
        {"plain", "plain"},
        {" \"lead\"", " \"lead\""},  // only a quote in the first place counts
        {"\"open", "\"open"},        // never closed: unchanged
        {"\"open\"\"", "\"open\"\""},
        {"\"", "\""},
    };
    for (const Case& c : cases) EXPECT_EQ(DeQuote(c.in), c.out) << c.in;
}

// Leading white space is skipped, one sign is accepted, and digits are read up to the first other
// character. With no digit right there the result is 0, which is why "- 3" does not give -3. The
// lower limit is -INT64_MAX, not INT64_MIN.
TEST(ParseErrorCode, ReadsLikeAtolAndSaturates) {
    struct Case {
        const char* in;
        int64_t out;
    } cases[] = {
        {"42", 42},
        {"  \t\n7", 7},
        {"+5", 5},
        {"-1", -1},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"- 3", 0},
        {"4294967338", 4294967338},           // 2^32 + 42 does not wrap to 42
        {"18446744073709551658", INT64_MAX},  // 2^64 + 42 saturates
        {"-99999999999999999999999", -INT64_MAX},
    };
    // Wide values must stay wide because ErrorMessage looks up the result: 4294967338 finds no
    // text, while a wrapped 42 would.
    for (const Case& c : cases) EXPECT_EQ(ParseErrorCode(c.in), c.out) << c.in;
}

// The stored key outlives a single call, and each SetAccessKey replaces the one before. The test
// therefore ends with the key cleared, so that later tests do not inherit it.
TEST(KeyCheck, MatchesExactlyTheStoredKey) {
    SetAccessKey("Secret123");
    EXPECT_TRUE(KeyCheck("Secret123"));
    EXPECT_FALSE(KeyCheck("secret123"));  // letter case counts
    EXPECT_FALSE(KeyCheck("Secret12"));
    EXPECT_FALSE(KeyCheck("Secret1234"));
    EXPECT_FALSE(KeyCheck("Secret123Secret123"));  // a repetition is not the key
    EXPECT_FALSE(KeyCheck(""));
    EXPECT_FALSE(KeyCheck(nullptr));
    SetAccessKey("");
    EXPECT_TRUE(KeyCheck(""));
    EXPECT_FALSE(KeyCheck("x"));
    // The explicit length 3 keeps the zero byte in the key. A comparison that stopped at that byte
    // would accept "a".
    SetAccessKey(std::string_view("a\0b", 3));  // the stored key is bytes
    EXPECT_FALSE(KeyCheck("a"));
    ClearAccessKey();
    EXPECT_TRUE(KeyCheck(""));
    EXPECT_FALSE(KeyCheck("Secret123"));
}

// A list built on the C heap as the library builds its request lists.
TNameValueList HeapList(std::initializer_list<std::pair<const char*, const char*>> entries) {
    TNameValueList list{};
    list.count = static_cast<int32_t>(entries.size());
    // calloc leaves each slot null until it is filled, so a list abandoned halfway still has
    // readable entries. The arrays and the strdup copies belong to the caller, who releases them
    // through ClearList.
    list.names = static_cast<char**>(std::calloc(entries.size(), sizeof(char*)));
    list.values = static_cast<char**>(std::calloc(entries.size(), sizeof(char*)));
    int i = 0;
    for (const auto& [n, v] : entries) {
        list.names[i] = n ? strdup(n) : nullptr;
        list.values[i] = v ? strdup(v) : nullptr;
        ++i;
    }
    return list;
}

TEST(RequestList, LooksUpIgnoringCaseAndClearsHalfFilledLists) {
    TNameValueList list =
        HeapList({{"ImageType", "jpg"}, {"imagetype", "bmp"}, {nullptr, nullptr}});
    // Both names match when case is ignored; the earlier entry wins, hence jpg and not bmp.
    EXPECT_STREQ(LookUp(list, "IMAGETYPE"), "jpg");
    // The whole name has to match, not just its beginning. This failed search also has to get past
    // the entry whose name is null.
    EXPECT_EQ(LookUp(list, "Image"), nullptr);
    ClearList(list);  // the null entry of a list filled halfway is skipped
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.names, nullptr);
    EXPECT_EQ(list.values, nullptr);
    EXPECT_EQ(LookUp(list, "ImageType"), nullptr);
    ClearList(list);  // clearing twice is harmless
}

TEST(Flatten, ReadsEveryMemberByItsIndex) {
    SetAccessKey("k");
    IRpcStructRef data = new TRpcStruct;
    data->AddItem("Name", "first");
    data->AddItem("name", "second");  // a lookup by name would find "first" again
    // The key arrives quoted and KeyCheck compares exactly, so the quotes must come off before the
    // check. The key stays in the list as an ordinary entry, which makes the count 3.
    data->AddItem("VLXMLRPCKey", "\"k\"");
    TNameValueList list{};
    TRpcFunction result;
    ASSERT_TRUE(Flatten(list, *data, result));
    ASSERT_EQ(list.count, 3);
    EXPECT_STREQ(list.names[0], "Name");
    EXPECT_STREQ(list.values[0], "first");
    EXPECT_STREQ(list.names[1], "name");
    EXPECT_STREQ(list.values[1], "second");
    EXPECT_STREQ(list.values[2], "k");
    EXPECT_EQ(result.ErrorCode(), 0);

    // A member that is no string stops the flattening; what was read stays
    // releasable, and the next flatten starts afresh.
    IRpcStructRef mixed = new TRpcStruct;
    mixed->AddItem("A", "1");
    mixed->AddItem("B", int32_t{2});
    mixed->AddItem("VLXMLRPCKey", "k");
    try {
        Flatten(list, *mixed, result);
        ADD_FAILURE() << "no error";
    } catch (const EXmlRpcError& e) {
        EXPECT_STREQ(e.what(), "Item is not a string type");
    }
    // The count covers all three members although reading stopped at the second. Its name was
    // stored before its value failed, so names[1] is set, values[1] is null and the third entry is
    // untouched.
    EXPECT_EQ(list.count, 3);
    EXPECT_STREQ(list.values[0], "1");
    EXPECT_STREQ(list.names[1], "B");
    EXPECT_EQ(list.values[1], nullptr);
    EXPECT_EQ(list.names[2], nullptr);

    IRpcStructRef keyless = new TRpcStruct;
    keyless->AddItem("Other", "k");
    // A missing key is reported by a false return with the error in the result, not by an
    // exception. The list is filled even so, and the caller still has to clear it.
    EXPECT_FALSE(Flatten(list, *keyless, result));
    EXPECT_EQ(result.ErrorCode(), 42);
    EXPECT_EQ(result.ErrorMsg(), "Invalid access key");
    EXPECT_EQ(list.count, 1);
    ClearList(list);
    ClearAccessKey();
}

TEST(StructResult, CopiesEveryEntryWithNullsAsEmptyTexts) {
    char n0[] = "a", v0[] = "x&y", n1[] = "a";
    char* names[] = {n0, n1, nullptr};
    char* values[] = {v0, nullptr, v0};
    // These arrays live on the stack, so this list must never be passed to ClearList.
    const TNameValueList answer{3, names, values};
    TRpcFunction result;
    StructResult(result, answer);
    ASSERT_EQ(result.Count(), 1);
    const IRpcStructRef s = result.GetItems(0)->GetAsStruct();
    ASSERT_EQ(s->Count(), 3);
    // Both entries named "a" are kept, so they can only be told apart by index.
    EXPECT_EQ(s->GetKeyList().Strings(1), "a");
    EXPECT_EQ(s->GetItems(0)->GetAsString(), "x&y");
    EXPECT_EQ(s->GetItems(1)->GetAsString(), "");
    EXPECT_EQ(s->GetKeyList().Strings(2), "");
    // A list without arrays reads as empty.
    TRpcFunction empty;
    StructResult(empty, TNameValueList{0, nullptr, nullptr});
    EXPECT_EQ(empty.GetItems(0)->GetAsStruct()->Count(), 0);
}

}  // namespace
}  // namespace vlx
