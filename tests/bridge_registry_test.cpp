// The registry as a client meets it: the 54 methods in command-code order
// with their signature and help texts, each reaching the host with its own
// command code and the data slot its kind calls for, and each answering again
// after the server has been closed and made anew.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bridge/methods.h"
#include "support/bridge_host.h"

namespace vlx::test {
namespace {

// The kind selects both the answer that AnswerEveryCommand prepares and the result that
// CallEveryMethod expects. A new kind needs a case in both switches, or its methods would run with
// no prepared answer or with their result unchecked.
enum TKind { kText, kFlag, kSmall, kInteger, kStruct, kImage, kCommand };

// One row describes a method from both sides: what a client can read about it, and what the host
// sees when it is called. The tests loop over these rows, so a method is covered by adding its row
// and adjusting the fixed counts.
struct TExpectedMethod {
    // Serves as the command code the host receives and also as the position of the method in the
    // server's list.
    int32_t Code;
    const char* Name;
    // Whether the host gets the client's members or a null slot. This cannot be read from the
    // signature text: Next is described as taking void yet passes the request on, while
    // GetErrorMessage takes a struct but never reaches the host.
    bool PassesRequest;
    TKind Kind;
    // Compared word for word with what the server reports. It is plain text for the client and
    // does not decide how the result is checked; Kind does that.
    const char* Signature;
    // Compared character by character, including double spaces and line breaks, so a change of
    // wording has to be made here and in the registered method together.
    const char* Help;
};

// The rows must stand in code order without gaps. One test uses Code as an index into the server's
// list and another compares row i with handler i, so a row put in the wrong place fails even if
// its own contents are right.
const TExpectedMethod kMethods[] = {
    {0, "GetErrorMessage", false, kText, "char * GetErrorMessage(struct data)",
     "Returns the message string associated with the ID.\n"
     "struct data prototype:\n"
     "ErrorCode = <code number>"},
    {1, "IsBusy", false, kFlag, "bool IsBusy(void)",
     "Returns True if a command is already pending which requires Veltrane to be in the main "
     "loop."},
    {2, "GetLastCommandError", false, kSmall, "int GetLastCommandError(void)",
     "Returns an error value from the last command which had to wait for Veltrane to be in the "
     "main loop before executing."},
    {3, "GetFeatures", false, kStruct, "struct GetFeatures(void)",
     "Returns a structure with each element consisting of the feature name and its value."},
    {4, "GetProgramInfo", false, kStruct, "struct GetProgramInfo(void)",
     "Returns a structure with each element consisting of the program information identifier and "
     "its value."},
    {5, "GetRecord", true, kStruct, "struct GetRecord(struct data)",
     "Returns a structure with each element consisting of the field name and its value for the "
     "record with the given datakey.\n"
     "struct data prototype:\n"
     "Datakey = <recordkey>"},
    {6, "GetCurrent", false, kStruct, "struct GetCurrent(void)",
     "Returns a structure with each element consisting of the field name and its value for the "
     "currently selected record."},
    {7, "GetCount", false, kStruct, "struct GetCount(void)",
     "Returns a structure with each element consisting of the values for the current record, "
     "number of selected records and total number of records."},
    {8, "GetFields", false, kStruct, "struct GetFields(void)",
     "Returns a structure containing field names and related information associated with the "
     "database."},
    {9, "GetTemplates", false, kStruct, "struct GetTemplates(void)",
     "Returns a structure containing the number of templates assigned to the open database and "
     "their names."},
    {10, "GetStatus", false, kStruct, "struct GetStatus(void)",
     "Returns a structure containing the last error, the last pending command error, if a command "
     "is pending and if the program is in the idle loop."},
    {11, "GetToolbarStatus", false, kStruct, "struct GetToolbarStatus(void)",
     "Returns a structure containing the availability status of all the toolbar items. It "
     "determines the status of all the toolbar buttons at the actual time it is issued."},
    {12, "GetVLHandle", false, kInteger, "int GetVLHandle(void)",
     "Returns the handle of the Veltrane main window."},
    {13, "GetEditCount", false, kInteger, "int GetEditCount(void)",
     "Returns the number of edit windows in progress and not yet completed."},
    {14, "GetUserData", false, kStruct, "struct GetUserData(void)",
     "Returns a structure containing the User information."},
    {15, "GetBadgeImage", true, kImage, "HBITMAP GetBadgeImage(struct data)",
     "This will create an HBITMAP handle to a BMP image containing the currently displayed badge. "
     "Either the front or back of the badge can be obtained. ImageType determines how the file is "
     "transmitted via the XML link. Unless the XML data is being used directly or the http link is "
     "slow, the JPG form should not be used as poorer image quality may result.\n"
     "struct data prototype:\n"
     "ShowBack = <yes | 1 | true | on> any other value or missing equals false.\n"
     "ImageType = <jpg | bmp>  bmp is the default"},
    {16, "GetPhotoImage", true, kImage, "HBITMAP GetPhotoImage(struct data)",
     "This will create an HBITMAP handle to a BMP image containing the indexed photo associated "
     "with the current badge, if there is one. ImageType determines how the file is transmitted "
     "via the XML link. Unless the XML data is being used directly or the http link is slow, the "
     "JPG form should not be used as poorer image quality may result.\n"
     "struct data prototype:\n"
     "ImageIndex = <photo index number>\n"
     "ImageType = <jpg | bmp>  bmp is the default"},
    {17, "GetSignatureImage", true, kImage, "HBITMAP GetSignatureImage(struct data)",
     "This will create an HBITMAP handle to a BMP image containing the signature associated with "
     "the current badge, if there is one. ImageType determines how the file is transmitted via the "
     "XML link. Unless the XML data is being used directly or the http link is slow, the JPG form "
     "should not be used as poorer image quality may result.\n"
     "struct data prototype:\n"
     "ImageType = <jpg | bmp>  bmp is the default"},
    {18, "GetFingerprintImage", true, kImage, "HBITMAP GetFingerprintImage(void)",
     "This will create an HBITMAP handle to a BMP image containing the fingerprint associated with "
     "the current badge, if there is one. ImageType determines how the file is transmitted via the "
     "XML link. Unless the XML data is being used directly or the http link is slow, the JPG form "
     "should not be used as poorer image quality may result.\n"
     "struct data prototype:\n"
     "ImageType = <jpg | bmp>  bmp is the default"},
    {19, "Open", true, kCommand, "TriStateValue Open(struct data)",
     "This command will attempt to open the \".IDC\" file given in the command. If a database is "
     "currently open, it will be closed, even if the open fails for the new database.  The "
     "requested database must exist and the <IDCName> must be a fully qualified Veltrane database "
     "filename with the \".IDC\" extension.  If the Veltrane application is minimized when this "
     "command is issued, the Information Pop Up window requesting the user to wait while the "
     "operation proceeds will NOT display.\n"
     "struct data prototype:\n"
     "IDCFileName = <existing IDC filename>"},
    {20, "Close", false, kCommand, "bool Close(void)",
     "This command close a database which is currently open if it exists, otherwise it will do "
     "nothing."},
    {21, "First", false, kCommand, "bool First(void)",
     "This command selects the first record from the current selection in the database."},
    {22, "Next", true, kCommand, "bool Next(void)",
     "This command selects the next record from the current selection in the database."},
    {23, "Previous", false, kCommand, "bool Previous(void)",
     "This command selects the previous record from the current selection in the database."},
    {24, "Last", false, kCommand, "bool Last(void)",
     "This command selects the last record from the current selection in the database."},
    {25, "Select", true, kCommand, "bool Select(struct data)",
     "This command selects the records which match the supplied where clause.\n"
     "struct data prototype:\n"
     "WhereClause = <SQL where clause>"},
    {26, "Delete", true, kCommand, "bool Delete(struct data)",
     "This command deletes the record with the matching datakey.\n"
     "struct data prototype:\n"
     "Datakey = <recordkey>"},
    {27, "Revise", true, kCommand, "bool Revise(struct record)",
     "This command revises the contents of the record matching the datakey in the provided record. "
     " If no matching record exists it will not be created."},
    {28, "Add", true, kCommand, "bool Add(struct record)",
     "Adds the given record information to the database."},
    {29, "Update", true, kCommand, "int Update(struct record)",
     "This command revises the contents of the record matching the datakey in the provided record. "
     " If no matching record exists it will be created and return 1, otherwise a 0 indicates an "
     "existing record was uppdated."},
    {30, "Exit", false, kCommand, "bool Exit(void)",
     "This command Close the current database, if any, and terminates Veltrane."},
    {31, "Startlog", false, kCommand, "bool Startlog(void)",
     "Turns Veltrane event logger on.  The event logger feature in Veltrane writes all changes "
     "made to the database to an event file. Events captured are appended to the end of any "
     "existing log file."},
    {32, "Stoplog", false, kCommand, "bool Stoplog(void)", "Turns Veltrane event logger off."},
    {33, "Restore", false, kCommand, "bool Restore(void)",
     "Restores the Veltrane window and gives it the focus. This will restore it from either the "
     "maximized or minimized state."},
    {34, "Focus", true, kCommand, "bool Focus(struct data)",
     "This command causes Veltrane to switch the window focus whenever any other command is "
     "completed and the main idle loop is again entered. To stop this effect, set the handle to "
     "zero.\n"
     "struct data prototype:\n"
     "Handle = <window handle to receive focus>"},
    {35, "Video", false, kCommand, "bool Video(void)",
     "This command causes Veltrane to open its video capture window the next time it returns to "
     "the main idle loop.  It will only do so if the \"Video\" toolbar button is available and "
     "calling this command is equivalent to clicking on this tool button. The video capture dialog "
     "will display even if the main Veltrane application is minimized. The Veltrane application "
     "will remain minimized during this command if it was originally minimized."},
    {36, "Print", true, kCommand, "bool Print(struct data)",
     "If quick is true, this prints immediately based on the current print settings. Otherwise. "
     "this command causes Veltrane to open its printing dialog window the next time it returns to "
     "the main idle loop.  It will only do so if the \"Printer\" toolbar button is available and "
     "calling this command is equivalent to clicking on this tool button. The printing dialog will "
     "display even if the main Veltrane application is minimized. The Veltrane application will "
     "remain minimized during this command if it was originally minimized.\n"
     "struct data prototype:\n"
     "Quick = <yes or no> defaults to No if missing"},
    {37, "Twain", false, kCommand, "bool Twain(void)",
     "This command causes Veltrane to open its TWAIN capture window the next time it returns to "
     "the main idle loop.  It will only do so if the \"TWAIN\" toolbar button is available and "
     "calling this command is equivalent to clicking on this tool button. The TWAIN capture dialog "
     "will display even if the main Veltrane application is minimized. The Veltrane application "
     "will remain minimized during this command if it was originally minimized."},
    {38, "Signature", false, kCommand, "bool Signature(void)",
     "This command causes Veltrane to open its Signature capture window the next time it returns "
     "to the main idle loop.  It will only do so if the \"Signature\" toolbar button is available "
     "and calling this command is equivalent to clicking on this tool button. The Signature "
     "capture dialog will display even if the main Veltrane application is minimized. The Veltrane "
     "application will remain minimized during this command if it was originally minimized."},
    {39, "Bitmap", false, kCommand, "bool Bitmap(void)",
     "This command causes Veltrane to open its Bitmap capture window the next time it returns to "
     "the main idle loop.  It will only do so if the \"Bitmap\" toolbar button is available and "
     "calling this command is equivalent to clicking on this tool button. The Bitmap capture "
     "dialog will display even if the main Veltrane application is minimized. The Veltrane "
     "application will remain minimized during this command if it was originally minimized."},
    {40, "Preview", false, kCommand, "bool Preview(void)",
     "This command displays a preview of the badge. If more than one badge is currently selected "
     "then the navigation buttons will be enabled to permit browsing through the selected badges.  "
     "If double-sided badges are enabled, then the \"flip\" button will be enabled to permit "
     "previewing of the reverse side of the badge.  If Veltrane is in a mode, which permits "
     "printing, then the printer button will also be available.  To the right of the print button "
     "is an exit button to allow the preview window to be closed without printing."},
    {41, "ServerMode", true, kCommand, "bool ServerMode(struct toolbarSetting)",
     "Turns server mode on and off and optionally controls the toolbar elements shown when it is "
     "on.  See the documentation for details on using this command."},
    {42, "Goto", true, kCommand, "bool Goto(struct data)",
     "Select the nth record from the current selection in the database. Note that the index of the "
     "first badge is 1.\n"
     "struct data prototype:\n"
     "RecordNumber = <recordnumber> defaults to 1 if missing"},
    {43, "Edit", true, kCommand, "bool Edit(struct data)",
     "This command causes the Veltrane window to focus and execute a \"Revise Current Badge "
     "Design\" command. When this command is received Veltrane remembers its current window state "
     "(minimized, normal, etc) and will return to that state when the edit operation is completed, "
     "as long as SERVERMODE is ON.\n"
     "struct data prototype:\n"
     "TemplateNumber = <valid template number>"},
    {44, "CreateTemplate", true, kCommand, "bool CreateTemplate(struct data)",
     "This command causes the Veltrane window to focus and execute a \"Create New Template\" "
     "command.  A database need not open.  When this command is received Veltrane remembers its "
     "current window state (minimized, normal, etc) and will return to that state when the user "
     "operation is completed, as long as SERVERMODE is ON.\n"
     "struct data prototype:\n"
     "TemplateStyle = <template style number> 0 - 6 are validFocusHandle = <window handle to "
     "receive focus after execution>"},
    {45, "ReviseTemplate", true, kCommand, "bool ReviseTemplate(struct data)",
     "This command causes the Veltrane window to focus and execute a Edit Existing Template "
     "command.  A database need not open.  When this command is received Veltrane remembers its "
     "current window state (minimized, normal, etc) and will return to that state when the user "
     "operation is completed, as long as SERVERMODE is not OFF.\n"
     "struct data prototype:\n"
     "FocusHandle = <window handle to receive focus after execution>"},
    {46, "ManageTemplates", false, kCommand, "bool ManageTemplates(void)",
     "This command causes the Veltrane window to focus and execute a \"Manage Database Templates\" "
     "command.  A database must be open. When this command is received Veltrane remembers its "
     "current window state (minimized, normal, etc) and will return to that state when the user "
     "operation is completed, as long as SERVERMODE is not OFF."},
    {47, "ReviseAssignments", true, kCommand, "bool ReviseAssignments(struct data)",
     "This command causes the Veltrane window to focus and execute a \"Reassign Field "
     "Assignments\" command.  A database must be open. When this command is received Veltrane "
     "remembers its current window state (minimized, normal, etc) and will return to that state "
     "when the user operation is completed, as long as [SERVERMODE] is not OFF.\n"
     "struct data prototype:\n"
     "Index = <template number> -1 is current template, defaults to -1"},
    {48, "Fingerprint", false, kCommand, "bool Fingerprint(void)",
     "This command causes Veltrane to open its Fingerprint capture window the next time it returns "
     "to the main idle loop.  It will only do so if the \"Fingerprint\" toolbar button is "
     "available and calling this command is equivalent to clicking on this tool button. The "
     "Fingerprint capture dialog will display even if the main Veltrane application is minimized. "
     "The Veltrane application will remain minimized during this command if it was originally "
     "minimized."},
    {49, "Template", true, kCommand, "bool Template(struct data)",
     "This command causes the currently selected badge to have its template set to the given "
     "index.  The new appearance of the badge will also display immediately.\n"
     "struct data prototype:\n"
     "Index = <template number>"},
    {50, "ReviseUserData", true, kCommand, "bool ReviseUserData(struct data)",
     "This will change the user data using the data provided."},
    {51, "FlipBadge", true, kCommand, "bool FlipBadge(struct data)",
     "This will show the front or back of the badge depending upon the command in the passed "
     "data.\n"
     "struct data prototype:\n"
     "ShowBack = <yes | 1 | true | on> any other value or missing equals false."},
    {52, "KelvornConfig", false, kCommand, "bool KelvornConfig(void)",
     "This will show the Kelvorn configuration window if a database is open."},
    {53, "Kelvorn", false, kCommand, "bool Kelvorn(void)",
     "This will show the Kelvorn window if a database is open and configured\n"
     "for Kelvorn\n"
     "."},
};
// Catches a row added or lost at compile time. The same number returns in the tests as the 54
// registered entries and within the 57 listed names, so those must change along with it.
static_assert(std::size(kMethods) == 54);

// Adds to BridgeTest a full round over the method table. The round is kept apart from the tests
// because it has to run unchanged both on a fresh server and on one that was closed and created
// again.
class BridgeRegistryTest : public BridgeTest {
protected:
    // Gives every command an answer that its kind turns into a value.
    void AnswerEveryCommand() {
        for (const TExpectedMethod& m : kMethods) {
            switch (m.Kind) {
                // Nothing to prepare: the text comes from the message table and not from the host.
                case kText:
                    break;
                case kFlag:
                    Host.SetAnswer(m.Code, THostAnswer::Byte(1));
                    break;
                case kSmall:
                    // A negative number shows that the byte is read as signed. For
                    // GetLastCommandError, code 2, the answer is -2; read as unsigned it would
                    // come back as 254.
                    Host.SetAnswer(m.Code, THostAnswer::Small(static_cast<int8_t>(-m.Code)));
                    break;
                case kInteger:
                    // Adding 1000 takes the value beyond one byte, so a narrowed read shows up.
                    // GetVLHandle, code 12, answers 1012, of which a single byte would keep only
                    // 244.
                    Host.SetAnswer(m.Code, THostAnswer::Integer(1000 + m.Code));
                    break;
                case kStruct:
                    // The code is put into the struct so that the answers differ from method to
                    // method. GetRecord must return 5, and an answer meant for GetCurrent would
                    // show as 6.
                    Host.SetAnswer(m.Code, THostAnswer::Struct({{"Code", std::to_string(m.Code)}}));
                    break;
                // The braces are needed: without them the jump to a later case would pass over the
                // initialisation of pixel, which C++ does not allow.
                case kImage: {
                    // One pixel of 24 bits takes three bytes; the fourth pads the row to a
                    // multiple of four bytes, as bitmap rows require.
                    const uint8_t pixel[4] = {0x10, 0x20, 0x30, 0};
                    Host.SetAnswer(m.Code,
                                   THostAnswer::Image(_createBitmap(1, 1, 24, pixel, nullptr, 0)));
                    break;
                }
                case kCommand:
                    // Code 0 is "No Error" in the message table, and a command that ends with it
                    // is reported to the client as true.
                    Host.SetAnswer(m.Code, THostAnswer::Code(0));
                    break;
            }
        }
    }

    // Calls every method once and checks what the host saw and what came back.
    void CallEveryMethod() {
        // The answers are set again in each round, so a round does not depend on what an earlier
        // one left in the host.
        AnswerEveryCommand();
        for (const TExpectedMethod& m : kMethods) {
            // All rows share the assertions below, so the trace is what tells which method a
            // failure belongs to.
            SCOPED_TRACE(m.Name);
            // The check counts from here and not from zero, because the host may already have
            // recorded calls from earlier rows or from an earlier round.
            const size_t before = Host.Calls().size();
            // The text differs per method, for example "probe5" for GetRecord, so a request left
            // over from another call cannot pass for this one.
            const std::string probe = "probe" + std::to_string(m.Code);
            // Every method is sent the same two members, even those described as taking none.
            // ErrorCode matters to GetErrorMessage alone, where 3 selects "Record not found";
            // methods that pass the request on must hand it over untouched.
            const IRpcResultRef result = Call(m.Name, {{"Probe", probe}, {"ErrorCode", "3"}});
            // A failed ASSERT leaves only this helper, not the test that called it, and the
            // remaining methods of the round are then not checked.
            ASSERT_TRUE(result);
            // A copy is taken so that the reference to its last element below stays valid whatever
            // the host records afterwards.
            const std::vector<THostCall> calls = Host.Calls();
            if (m.Kind == kText) {
                EXPECT_EQ(calls.size(), before);  // answered without the host
                EXPECT_EQ(Describe(result), "s'Record not found'");
                // The checks below look at the last recorded call. For this method that would be
                // some earlier call, or none at all, since it is the first row.
                continue;
            }
            // Exactly one host call per request: neither skipped nor repeated. This has to be an
            // ASSERT because back() on an empty vector is undefined.
            ASSERT_EQ(calls.size(), before + 1);
            const THostCall& call = calls.back();
            EXPECT_EQ(call.Command, m.Code);
            // A method that takes no request must give the host a null slot even though the client
            // did send members here. The other methods must give it a slot that is not null.
            EXPECT_EQ(call.SlotNull, !m.PassesRequest);
            if (m.PassesRequest) {
                // The host sees the request whole: the access key is not removed after it was
                // checked, and members the method has no use for are not filtered out.
                const TPairs expected = {
                    {"VLXMLRPCKey", kKey}, {"Probe", probe}, {"ErrorCode", "3"}};
                EXPECT_EQ(call.Request, expected);
            }
            switch (m.Kind) {
                case kText:
                    break;
                case kFlag:
                    EXPECT_EQ(Describe(result), "b:1");
                    break;
                case kSmall:
                    // With the single kSmall method this expects "i:-2", so the sign has to
                    // survive the whole way to the client.
                    EXPECT_EQ(Describe(result), "i:" + std::to_string(-m.Code));
                    break;
                case kInteger:
                    EXPECT_EQ(Describe(result), "i:" + std::to_string(1000 + m.Code));
                    break;
                case kStruct:
                    EXPECT_EQ(Describe(result), "{Code=s'" + std::to_string(m.Code) + "'}");
                    break;
                case kImage:
                    // Stops here if the result has another type, since the next line could not
                    // read it as base64 data; the message then shows what came back instead.
                    ASSERT_TRUE(result->IsBase64()) << Describe(result);
                    // A BMP file starts with the letters BM. The request carries no ImageType, so
                    // this also confirms that bmp is the default. The pixel itself is not
                    // compared.
                    EXPECT_EQ(result->GetAsBase64Str().substr(0, 2), "BM");
                    break;
                case kCommand:
                    // The client gets a boolean and not the host's code: 0 from the host becomes
                    // true.
                    EXPECT_EQ(Describe(result), "b:1");
                    break;
            }
        }
    }
};

TEST_F(BridgeRegistryTest, ListsTheMethodsInCommandCodeOrderWithTheirTexts) {
    const IRpcResultRef list = Client->CallWith("system.listMethods", nullptr);
    ASSERT_TRUE(list);
    // Checked before the result is read as an array; on failure the message describes what the
    // server sent instead.
    ASSERT_TRUE(list->IsArray()) << Describe(list);
    const IRpcArrayRef names = list->GetAsArray();
    // The 54 methods of the table plus three the server offers itself, which come last at
    // positions 54 to 56.
    ASSERT_EQ(names->Count(), 57);
    // Using Code as the index ties the place in the list to the command code. Registering two
    // methods in swapped order fails here even though both names are present.
    for (const TExpectedMethod& m : kMethods)
        EXPECT_EQ(names->GetItems(m.Code)->GetAsString(), m.Name) << m.Code;
    EXPECT_EQ(names->GetItems(54)->GetAsString(), "system.listMethods");
    EXPECT_EQ(names->GetItems(55)->GetAsString(), "system.methodHelp");
    EXPECT_EQ(names->GetItems(56)->GetAsString(), "system.methodSignature");

    for (const TExpectedMethod& m : kMethods) {
        SCOPED_TRACE(m.Name);
        // The name goes out as a single plain string parameter, not as a member of a struct, which
        // is why this uses CallWith and not Call.
        const IRpcResultRef help =
            Client->CallWith("system.methodHelp", [&](TRpcFunction& f) { f.AddItem(m.Name); });
        ASSERT_TRUE(help);
        ASSERT_TRUE(help->IsString()) << Describe(help);
        EXPECT_EQ(help->GetAsString(), m.Help);
        const IRpcResultRef signature =
            Client->CallWith("system.methodSignature", [&](TRpcFunction& f) { f.AddItem(m.Name); });
        // The reply is an array of signatures, each an array itself. Here both hold one element,
        // the whole prototype as one string, so IsBusy gives [[s'bool IsBusy(void)']].
        EXPECT_EQ(Describe(signature), std::string("[[s'") + m.Signature + "']]");
    }
}

TEST_F(BridgeRegistryTest, IntrospectionMatchesNamesExactlyAndNeedsNoKey) {
    // A name in other letter case is not a registered method.
    const IRpcResultRef help =
        Client->CallWith("system.methodHelp", [](TRpcFunction& f) { f.AddItem("update"); });
    // Asking for help on an unknown name is not an error: the reply is the name itself. A client
    // cannot tell from this call alone whether a method exists. The request held just the name and
    // no access key.
    EXPECT_EQ(Describe(help), "s'update'");
    // Calling the same unknown name does fail, with fault 999. The registered name is "Update", so
    // method names, unlike the member names that LookUp searches, depend on letter case.
    EXPECT_EQ(Describe(Call("update")),
              "err(999:Requested method was not registered on the server)");
}

TEST_F(BridgeRegistryTest, EveryMethodReachesTheHostWithItsCodeAndSlot) {
    CallEveryMethod();
}

TEST_F(BridgeRegistryTest, CloseAndCreateServeEveryMethodAgain) {
    // A full round before the first close makes sure that the server being closed has really been
    // used, so the later rounds run after actual work and not after an idle start.
    CallEveryMethod();
    // Two cycles, because the second one closes a server that was itself created again. Anything
    // the first close or create left behind would show there.
    for (int cycle = 0; cycle < 2; ++cycle) {
        // The client is dropped before its server goes, so that no connection to the old server is
        // carried into the next round.
        Client.reset();
        _closeXMLServer();
        // The global pointer must be null after the close; otherwise the rest of the cycle might
        // be served by the old object and prove nothing.
        ASSERT_EQ(_XMLServer, nullptr);
        _createXMLServer();
        // Closing the server also empties the key, so it has to be set again before any call.
        // Without this line the requests, which carry kKey, would be refused with error 42.
        _setXMLAccessKey(kKey);
        // Zero means that the server did not start; the cycle stops there because none of its
        // calls could succeed.
        ASSERT_NE(Start(), 0);
        CallEveryMethod();
    }
}

// Only the first registry alive registers; the last one released takes the
// method objects with it.
TEST(RPCMethodsRegistry, OnlyTheFirstRegistryAliveRegisters) {
    // A registry still alive from an earlier test would count as the first one, and the registry a
    // below would then register nothing.
    _closeXMLServer();  // no registry of a server object around; the key is empty
    // Calls GetErrorMessage through the handler a server component holds.
    const auto askErrorMessage = [](TRPCServer& server) {
        TRpcResultList list;
        auto* param = new TRpcResult;
        IRpcStructRef data = new TRpcStruct;
        data->AddItem("VLXMLRPCKey", "");
        data->AddItem("ErrorCode", "2");
        param->SetAsStruct(data);
        list.Add(param);
        TRpcFunction result;
        // Handler 0 is GetErrorMessage because registration follows the code order. Calling the
        // handler directly needs no running server or client, so the registry is tested on its
        // own.
        server.GetServer().GetHandlers()[0]->Method(nullptr, "GetErrorMessage", list, result);
        // On success the result holds one item, the text. Otherwise the error message is returned,
        // so a failed comparison shows the reason for the refusal.
        return result.Count() == 1 ? result.GetItems(0)->GetAsString() : result.ErrorMsg();
    };
    // The servers are declared before the registries and so are destroyed after them; a registry
    // never outlives the server it was given.
    TRPCServer first(nullptr), second(nullptr), third(nullptr);
    // Held by pointer so that the test can release the registries at chosen points and in a chosen
    // order, here b before a.
    auto a = std::make_unique<RPCMethods>(first);
    EXPECT_EQ(a->EntryCount(), 54);
    // An ASSERT, because the loop below indexes 54 handlers and must not run past a shorter list.
    ASSERT_EQ(first.GetServer().GetHandlers().Count(), 54);
    for (int32_t i = 0; i < 54; ++i)
        EXPECT_EQ(first.GetServer().GetHandlers()[i]->Name, kMethods[i].Name);
    auto b = std::make_unique<RPCMethods>(second);
    // EntryCount tells what this registry registered itself, not how many methods exist. It is 0
    // here although the 54 entries of a are still in force.
    EXPECT_EQ(b->EntryCount(), 0);
    EXPECT_EQ(second.GetServer().GetHandlers().Count(), 0);
    b.reset();  // not the last: the method objects stay
    // Error code 2 gives this text. The answer shows that the handlers in first still reach living
    // method objects after b has gone.
    EXPECT_EQ(askErrorMessage(first), "Database not open");
    // With a the method objects go too, so from here on nothing more is asked through first.
    a.reset();
    RPCMethods c(third);  // the last went: a new registry registers afresh
    EXPECT_EQ(c.EntryCount(), 54);
    EXPECT_EQ(third.GetServer().GetHandlers().Count(), 54);
    // A matching count alone would not show that the new handlers work, so one of them is called
    // as well.
    EXPECT_EQ(askErrorMessage(third), "Database not open");
}

}  // namespace
}  // namespace vlx::test
