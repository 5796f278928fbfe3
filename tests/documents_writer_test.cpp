// The method-call, response and fault documents, byte for byte.
#include <gtest/gtest.h>

#include <initializer_list>

#include "xmlrpc/XmlRpcTypes.h"

namespace vlx {
namespace {

// Lines, each followed by CR LF.
std::string Lines(std::initializer_list<std::string> lines) {
    std::string s;
    // The last line gets its CR LF too, so an empty string at the end of a list stands for a final
    // empty line.
    for (const auto& l : lines) s += l + "\r\n";
    return s;
}

// Pieces, each followed by CR LF and one more CR LF (the empty line).
std::string Pieces(std::initializer_list<std::string> pieces) {
    std::string s;
    // Equal to Lines with an empty string after each piece; both forms are used below for the same
    // layout.
    for (const auto& p : pieces) s += p + "\r\n\r\n";
    return s;
}

// Builds the expected fault document. Code and message are inserted as they are, so a caller must
// pass the message already escaped, for example "a &lt; b" for "a < b".
std::string Fault(const std::string& code, const std::string& message) {
    return Pieces(
        {"<?xml version=\"1.0\"?>", "<methodResponse>", "   <fault>", "      <value>",
         "        <struct>", "            <member>", "               <name>faultCode</name>",
         "               <value><int>" + code + "</int></value>", "               </member>",
         "            <member>", "               <name>faultString</name>",
         "               <value><string>" + message + "</string></value>",
         "               </member>", "            </struct>", "         </value>", "      </fault>",
         "   </methodResponse>"});
}

// Nine pieces, each followed by an empty line, make the eighteen lines. The value stands at the
// left margin although the param tags around it are indented.
TEST(RequestDocument, CallOfAddWithOneIntegerIsEighteenLines) {
    IRpcFunctionRef f = new TRpcFunction;
    f->SetObjectMethod("Add");
    f->AddItem(1);
    const std::string expected =
        Lines({"<?xml version=\"1.0\"?>", "", "<methodCall>", "", "   <methodName>Add</methodName>",
               "", "   <params>", "", "   <param>", "", "<value><int>1</int></value>", "",
               "   </param>", "", "   </params>", "", "</methodCall>", ""});
    EXPECT_EQ(f->GetRequestXML(), expected);
}

TEST(RequestDocument, NoParametersAndEscapedMethodName) {
    IRpcFunctionRef f = new TRpcFunction;
    f->SetObjectMethod("a<b&c");
    // The getter returns the name as it was set; escaping happens only when the document is
    // written.
    EXPECT_EQ(f->GetObjectMethod(), "a<b&c");
    // Without items the params tags are still written, as an empty pair.
    EXPECT_EQ(f->GetRequestXML(), Pieces({"<?xml version=\"1.0\"?>", "<methodCall>",
                                          "   <methodName>a&lt;b&amp;c</methodName>", "   <params>",
                                          "   </params>", "</methodCall>"}));
}

TEST(ResponseDocument, IntegerResultWorkedExample) {
    IRpcFunctionRef f = new TRpcFunction;
    f->AddItem(1);
    const std::string text = f->GetResponseXML();
    EXPECT_EQ(text, Lines({"<?xml version=\"1.0\"?>", "", "<methodResponse>", "", "   <params>", "",
                           "   <param>", "", "<value><int>1</int></value>", "", "   </param>", "",
                           "   </params>", "", "</methodResponse>", ""}));
    // The closing tag is followed by an empty line as well, so the text ends in two CR LF pairs.
    EXPECT_TRUE(text.ends_with("</methodResponse>\r\n\r\n"));
}

TEST(ResponseDocument, EveryScalarKindAsAParameterPiece) {
    IRpcFunctionRef f = new TRpcFunction;
    f->AddItem(2.5);
    // A string literal converts to bool more readily than to std::string, so this relies on an
    // overload that takes literals. Without one the item would be written as a boolean.
    f->AddItem("x&y");
    f->AddItem("");
    f->AddItem(true);
    f->AddItem(false);
    // The date counts days from 30 December 1899, so 0.5 is noon on that day.
    f->AddItemDateTime(0.5);
    // 58 bytes encode to 20 groups of four, which is 80 characters. That is just past the 76
    // characters of a usual base64 line, so an encoder that breaks lines would show it here.
    f->AddItemBase64Str(std::string(58, 'x'));
    f->AddItem(-3);
    // Items count from 0 in the order they were added, so 6 is the base64 item; a new item put
    // before it shifts this index.
    const std::string b64 = f->GetItems(6)->GetAsBase64Raw();
    ASSERT_EQ(b64.size(), 80u);  // one run: no line break inside a parameter list element
    // Gives the same text as Pieces with the opening tag, the value and the closing tag.
    auto param = [](const std::string& value) {
        return "   <param>\r\n\r\n" + value + "\r\n\r\n   </param>\r\n\r\n";
    };
    EXPECT_EQ(f->GetResponseXML(),
              Pieces({"<?xml version=\"1.0\"?>", "<methodResponse>", "   <params>"}) +
                  param("<value><double>2.5</double></value>") +
                  param("<value><string>x&amp;y</string></value>") +
                  param("<value><string></string></value>") +
                  param("<value><boolean>1</boolean></value>") +
                  param("<value><boolean>0</boolean></value>") +
                  param("<value><dateTime.iso8601>18991230T12:00:00</dateTime.iso8601></value>") +
                  param("<value><base64>" + b64 + "</base64></value>") +
                  param("<value><int>-3</int></value>") +
                  Pieces({"   </params>", "</methodResponse>"}));
}

TEST(ResponseDocument, StructParameterIsFollowedByTwoEmptyLines) {
    IRpcStructRef s = new TRpcStruct;
    s->AddItem("n", 1);
    IRpcFunctionRef f = new TRpcFunction;
    f->AddItem(s);
    const std::string fragment =
        Lines({"<value>", "  <struct>", "    <member>", "      <name>n</name>",
               "      <value><int>1</int></value>", "    </member>", "  </struct>", "</value>"});
    EXPECT_EQ(s->GetAsXML(), fragment);
    // The fragment already ends in CR LF. The two that follow every piece then make two empty
    // lines, where a scalar value has one.
    EXPECT_EQ(f->GetResponseXML(),
              Pieces({"<?xml version=\"1.0\"?>", "<methodResponse>", "   <params>", "   <param>"}) +
                  fragment + "\r\n\r\n" +
                  Pieces({"   </param>", "   </params>", "</methodResponse>"}));
}

TEST(ResponseDocument, ArrayOfStructsAndAnElementWithoutValue) {
    IRpcStructRef s = new TRpcStruct;
    // Raw base64 is written unchanged and not encoded again: "Zm9v" appears as it stands in the
    // expected text.
    s->AddItemBase64Raw("b", "Zm9v");
    IRpcArrayRef a = new TRpcArray;
    a->AddItem(s);
    a->AddItemBase64Raw("YmFy");
    IRpcFunctionRef f = new TRpcFunction;
    f->AddItem(a);
    f->AddItem(1);
    // Clears the value but leaves the item in the list, so the document still holds a param pair
    // for it with nothing between the tags.
    f->GetItems(1)->Clear();
    // Inside the array the struct keeps its own left margin and is followed by one empty line,
    // while the scalar is indented by six blanks. The closing data and array tags are not aligned
    // with their opening tags; the comparison is exact, so this layout is part of what the test
    // fixes.
    const std::string arrayFragment =
        Lines({"<value>", "  <array>", "    <data>", "<value>", "  <struct>", "    <member>",
               "      <name>b</name>", "      <value><base64>Zm9v</base64></value>",
               "    </member>", "  </struct>", "</value>", "",
               "      <value><base64>YmFy</base64></value>", "  </data>", "</array>", "</value>"});
    EXPECT_EQ(a->GetAsXML(), arrayFragment);
    EXPECT_EQ(f->GetResponseXML(),
              Pieces({"<?xml version=\"1.0\"?>", "<methodResponse>", "   <params>", "   <param>"}) +
                  arrayFragment + "\r\n\r\n" +
                  Pieces({"   </param>", "   <param>", "   </param>", "   </params>",
                          "</methodResponse>"}));
}

TEST(ResponseDocument, TwoReturnValuesInOneParamsBlock) {
    IRpcFunctionRef f = new TRpcFunction;
    f->AddItem("first");
    f->AddItem("second");
    const std::string text = f->GetResponseXML();
    // The first and the last occurrence are the same one, so both values share a single block.
    EXPECT_EQ(text.find("<params>"), text.rfind("<params>"));
    EXPECT_LT(text.find("first"), text.find("second"));
    size_t params = 0;
    // The closing bracket in the search text keeps "<params>" from being counted. Each search
    // resumes one character past the last hit.
    for (size_t p = text.find("<param>"); p != std::string::npos; p = text.find("<param>", p + 1))
        ++params;
    EXPECT_EQ(params, 2u);
}

TEST(FaultDocument, SeventeenPiecesAfterSetError) {
    IRpcFunctionRef f = new TRpcFunction;
    f->SetObjectMethod("GetCount");
    f->AddItem(5);
    // Setting an error also drops the items and the method name, as the next two checks show.
    f->SetError(42, "Invalid access key");
    EXPECT_EQ(f->Count(), 0);
    EXPECT_EQ(f->GetObjectMethod(), "");
    EXPECT_EQ(f->GetResponseXML(), Fault("42", "Invalid access key"));
    EXPECT_EQ(f->GetErrorXML(), Fault("42", "Invalid access key"));
    // The call of the same function names an empty method and has no parameters.
    EXPECT_EQ(f->GetRequestXML(),
              Pieces({"<?xml version=\"1.0\"?>", "<methodCall>", "   <methodName></methodName>",
                      "   <params>", "   </params>", "</methodCall>"}));
}

// GetResponseXML writes a fault only for a code above zero; for 0 and -5 it gives an ordinary
// response without values. GetErrorXML writes the fault whatever the code is.
TEST(FaultDocument, MessageIsEscapedAndCodeZeroIsNoFault) {
    TRpcFunction f;  // owned directly, as the server owns its result list
    f.SetError(999, "a < b & c");
    EXPECT_EQ(f.GetResponseXML(), Fault("999", "a &lt; b &amp; c"));
    EXPECT_EQ(f.ErrorCode(), 999);
    // The stored message stays unescaped; only the document carries the escaped form.
    EXPECT_EQ(f.ErrorMsg(), "a < b & c");

    f.SetError(1, "one");  // the smallest code that makes a fault
    EXPECT_EQ(f.GetResponseXML(), Fault("1", "one"));

    f.SetError(0, "zero");
    const std::string emptyResponse = Pieces({"<?xml version=\"1.0\"?>", "<methodResponse>",
                                              "   <params>", "   </params>", "</methodResponse>"});
    EXPECT_EQ(f.GetResponseXML(), emptyResponse);
    EXPECT_EQ(f.GetErrorXML(), Fault("0", "zero"));
    f.SetError(-5, "negative");
    EXPECT_EQ(f.GetResponseXML(), emptyResponse);
    EXPECT_EQ(f.GetErrorXML(), Fault("-5", "negative"));
}

TEST(FaultDocument, ClearReturnsToAnOrdinaryResponseButKeepsTheMessage) {
    IRpcFunctionRef f = new TRpcFunction;
    f->SetError(7, "busy");
    f->Clear();
    EXPECT_EQ(f->GetResponseXML(), Pieces({"<?xml version=\"1.0\"?>", "<methodResponse>",
                                           "   <params>", "   </params>", "</methodResponse>"}));
    // Clear sets the code back to 0 but leaves the message, which GetErrorXML still shows.
    EXPECT_EQ(f->GetErrorXML(), Fault("0", "busy"));
    // Clear through the array part of the interface is the function's own.
    f->SetError(3, "x");
    // Must follow SetError, which empties the method name. In the other order the name would
    // already be empty, and the check after Clear would prove nothing.
    f->SetObjectMethod("M");
    // A plain pointer to the same object, which f keeps alive. If the call ran only the array's
    // clearing, the name "M" and the code 3 would remain and both checks below would fail.
    IRpcCustomArray* list = f.get();
    list->Clear();
    EXPECT_EQ(f->GetObjectMethod(), "");
    EXPECT_EQ(f->GetResponseXML().find("<fault>"), std::string::npos);
}

TEST(BodyXML, AppendsTheParameterBlock) {
    TRpcFunction f;
    f.AddItem(1);
    std::string out = "head";
    f.GetBodyXML(out);
    // The text already in the string is kept, and the block is added behind it.
    EXPECT_EQ(out, "head" + Pieces({"   <params>", "   <param>", "<value><int>1</int></value>",
                                    "   </param>", "   </params>"}));
}

TEST(Documents, ANestedValueChangedAfterAddingIsWrittenAsItIsNow) {
    IRpcArrayRef a = new TRpcArray;
    IRpcFunctionRef f = new TRpcFunction;
    f->AddItem(a);
    // The array was empty when it was added. The 8 reaches the document only because the function
    // holds the same array and reads it when the text is written.
    a->AddItem(8);  // shared, not copied
    EXPECT_NE(f->GetResponseXML().find("<value><int>8</int></value>"), std::string::npos);
}

}  // namespace
}  // namespace vlx
