/*
 * Builds the table of the 54 remote methods and connects it to the server. Each row pairs a
 * factory with the name and texts to register, and the first live registry walks the rows, creates
 * one long-lived object per row and registers that object's Execute as the handler. Later
 * registries only raise a shared counter, and the objects are deleted from the table, which owns
 * them. The counter and the table have no lock, so registries must not be constructed or destroyed
 * on two threads at once. The host callback set through a registry is shared by the whole library,
 * not kept per registry.
 */
#include "bridge/methods.h"

#include <exception>

#include "bridge/interface.h"

namespace vlx {

namespace {

// Gives every method class a plain function of one and the same type, so that the table can hold
// the addresses side by side although each function creates a different class. T must derive
// publicly from RPCMethodBase and have a constructor without arguments; a class that does not
// fails to compile at its table row.
template <class T>
RPCMethodBase* Make() {
    // Ownership passes to the caller, which stores the pointer in the method's row. The result is
    // never null: when memory runs out, new raises std::bad_alloc, and the registry constructor's
    // catch block cleans up.
    return new T;
}

// One row per remote method. The rows are filled by position in the braces, so the order of the
// fields here must match the order of the values there. A row does not hold its command code: for
// a host-answered method the code is a literal in its VLX_HOST_METHOD line, and it has to agree
// with the row's index by hand. GetRecord, for example, passes 5 and stands at index 5.
struct TMethodEntry {
    // The live method object, owned by the row. It is null until a registry fills it and null
    // again after the release; the constructor relies on that to tell whether it has to create
    // one. It is the only field that changes at run time, and the reason the table is not const.
    RPCMethodBase* Object;
    // Creates the row's object on demand. Because the table holds function addresses and no
    // objects, it is ready before any code runs, and no method object exists until a registry is
    // constructed.
    RPCMethodBase* (*Factory)();
    // The name under which the handler is registered. It is a text of its own, not derived from
    // the class, so renaming a class leaves the registered name alone, while changing this text
    // changes what callers have to ask for.
    const char* Name;
    // Descriptive text handed to the server together with the handler. Nothing here compares it
    // with the class, so editing it does not change which parameters a call reads or what it
    // returns.
    const char* Signature;
    // The longer description, also only handed on. The compiler joins the adjacent literals of a
    // row into one string without adding anything between them, so a piece needs its own trailing
    // space or \n. In IsBusy, "in the main " followed by "loop." reads correctly only because of
    // the space before the closing quote.
    const char* Help;
};

// Indexed by command code. Several signature texts do not describe what the
// method really returns (the image methods answer base64, Open and Update a
// boolean, and every method takes a struct); they are registered as written.
TMethodEntry gMethodTable[kMethodCount] = {
    {nullptr, &Make<RPCMethodGetErrorMessage>, "GetErrorMessage",
     "char * GetErrorMessage(struct data)",
     "Returns the message string associated with the ID.\n"
     "struct data prototype:\n"
     "ErrorCode = <code number>"},
    {nullptr, &Make<RPCMethodIsBusy>, "IsBusy", "bool IsBusy(void)",
     "Returns True if a command is already pending which requires Veltrane to be in the main "
     "loop."},
    {nullptr, &Make<RPCMethodGetLastCommandError>, "GetLastCommandError",
     "int GetLastCommandError(void)",
     "Returns an error value from the last command which had to wait for Veltrane to be in the "
     "main loop before executing."},
    {nullptr, &Make<RPCMethodGetFeatures>, "GetFeatures", "struct GetFeatures(void)",
     "Returns a structure with each element consisting of the feature name and its value."},
    {nullptr, &Make<RPCMethodGetProgramInfo>, "GetProgramInfo", "struct GetProgramInfo(void)",
     "Returns a structure with each element consisting of the program information identifier and "
     "its value."},
    {nullptr, &Make<RPCMethodGetRecord>, "GetRecord", "struct GetRecord(struct data)",
     "Returns a structure with each element consisting of the field name and its value for the "
     "record with the given datakey.\n"
     "struct data prototype:\n"
     "Datakey = <recordkey>"},
    {nullptr, &Make<RPCMethodGetCurrent>, "GetCurrent", "struct GetCurrent(void)",
     "Returns a structure with each element consisting of the field name and its value for the "
     "currently selected record."},
    {nullptr, &Make<RPCMethodGetCount>, "GetCount", "struct GetCount(void)",
     "Returns a structure with each element consisting of the values for the current record, "
     "number of selected records and total number of records."},
    {nullptr, &Make<RPCMethodGetFields>, "GetFields", "struct GetFields(void)",
     "Returns a structure containing field names and related information associated with the "
     "database."},
    {nullptr, &Make<RPCMethodGetTemplates>, "GetTemplates", "struct GetTemplates(void)",
     "Returns a structure containing the number of templates assigned to the open database and "
     "their names."},
    {nullptr, &Make<RPCMethodGetStatus>, "GetStatus", "struct GetStatus(void)",
     "Returns a structure containing the last error, the last pending command error, if a command "
     "is pending and if the program is in the idle loop."},
    {nullptr, &Make<RPCMethodGetToolbarStatus>, "GetToolbarStatus", "struct GetToolbarStatus(void)",
     "Returns a structure containing the availability status of all the toolbar items. It "
     "determines the status of all the toolbar buttons at the actual time it is issued."},
    {nullptr, &Make<RPCMethodGetVLHandle>, "GetVLHandle", "int GetVLHandle(void)",
     "Returns the handle of the Veltrane main window."},
    {nullptr, &Make<RPCMethodGetEditCount>, "GetEditCount", "int GetEditCount(void)",
     "Returns the number of edit windows in progress and not yet completed."},
    {nullptr, &Make<RPCMethodGetUserData>, "GetUserData", "struct GetUserData(void)",
     "Returns a structure containing the User information."},
    {nullptr, &Make<RPCMethodGetBadgeImage>, "GetBadgeImage", "HBITMAP GetBadgeImage(struct data)",
     "This will create an HBITMAP handle to a BMP image containing the currently displayed badge. "
     "Either the front or back of the badge can be obtained. ImageType determines how the file is "
     "transmitted via the XML link. Unless the XML data is being used directly or the http link is "
     "slow, the JPG form should not be used as poorer image quality may result.\n"
     "struct data prototype:\n"
     "ShowBack = <yes | 1 | true | on> any other value or missing equals false.\n"
     "ImageType = <jpg | bmp>  bmp is the default"},
    {nullptr, &Make<RPCMethodGetPhotoImage>, "GetPhotoImage", "HBITMAP GetPhotoImage(struct data)",
     "This will create an HBITMAP handle to a BMP image containing the indexed photo associated "
     "with the current badge, if there is one. ImageType determines how the file is transmitted "
     "via the XML link. Unless the XML data is being used directly or the http link is slow, the "
     "JPG form should not be used as poorer image quality may result.\n"
     "struct data prototype:\n"
     "ImageIndex = <photo index number>\n"
     "ImageType = <jpg | bmp>  bmp is the default"},
    {nullptr, &Make<RPCMethodGetSignatureImage>, "GetSignatureImage",
     "HBITMAP GetSignatureImage(struct data)",
     "This will create an HBITMAP handle to a BMP image containing the signature associated with "
     "the current badge, if there is one. ImageType determines how the file is transmitted via the "
     "XML link. Unless the XML data is being used directly or the http link is slow, the JPG form "
     "should not be used as poorer image quality may result.\n"
     "struct data prototype:\n"
     "ImageType = <jpg | bmp>  bmp is the default"},
    {nullptr, &Make<RPCMethodGetFingerprintImage>, "GetFingerprintImage",
     "HBITMAP GetFingerprintImage(void)",
     "This will create an HBITMAP handle to a BMP image containing the fingerprint associated with "
     "the current badge, if there is one. ImageType determines how the file is transmitted via the "
     "XML link. Unless the XML data is being used directly or the http link is slow, the JPG form "
     "should not be used as poorer image quality may result.\n"
     "struct data prototype:\n"
     "ImageType = <jpg | bmp>  bmp is the default"},
    {nullptr, &Make<RPCMethodOpen>, "Open", "TriStateValue Open(struct data)",
     "This command will attempt to open the \".IDC\" file given in the command. If a database is "
     "currently open, it will be closed, even if the open fails for the new database.  The "
     "requested database must exist and the <IDCName> must be a fully qualified Veltrane database "
     "filename with the \".IDC\" extension.  If the Veltrane application is minimized when this "
     "command is issued, the Information Pop Up window requesting the user to wait while the "
     "operation proceeds will NOT display.\n"
     "struct data prototype:\n"
     "IDCFileName = <existing IDC filename>"},
    {nullptr, &Make<RPCMethodClose>, "Close", "bool Close(void)",
     "This command close a database which is currently open if it exists, otherwise it will do "
     "nothing."},
    {nullptr, &Make<RPCMethodFirst>, "First", "bool First(void)",
     "This command selects the first record from the current selection in the database."},
    {nullptr, &Make<RPCMethodNext>, "Next", "bool Next(void)",
     "This command selects the next record from the current selection in the database."},
    {nullptr, &Make<RPCMethodPrevious>, "Previous", "bool Previous(void)",
     "This command selects the previous record from the current selection in the database."},
    {nullptr, &Make<RPCMethodLast>, "Last", "bool Last(void)",
     "This command selects the last record from the current selection in the database."},
    {nullptr, &Make<RPCMethodSelect>, "Select", "bool Select(struct data)",
     "This command selects the records which match the supplied where clause.\n"
     "struct data prototype:\n"
     "WhereClause = <SQL where clause>"},
    {nullptr, &Make<RPCMethodDelete>, "Delete", "bool Delete(struct data)",
     "This command deletes the record with the matching datakey.\n"
     "struct data prototype:\n"
     "Datakey = <recordkey>"},
    {nullptr, &Make<RPCMethodRevise>, "Revise", "bool Revise(struct record)",
     "This command revises the contents of the record matching the datakey in the provided record. "
     " If no matching record exists it will not be created."},
    {nullptr, &Make<RPCMethodAdd>, "Add", "bool Add(struct record)",
     "Adds the given record information to the database."},
    {nullptr, &Make<RPCMethodUpdate>, "Update", "int Update(struct record)",
     "This command revises the contents of the record matching the datakey in the provided record. "
     " If no matching record exists it will be created and return 1, otherwise a 0 indicates an "
     "existing record was uppdated."},
    {nullptr, &Make<RPCMethodExit>, "Exit", "bool Exit(void)",
     "This command Close the current database, if any, and terminates Veltrane."},
    {nullptr, &Make<RPCMethodStartlog>, "Startlog", "bool Startlog(void)",
     "Turns Veltrane event logger on.  The event logger feature in Veltrane writes all changes "
     "made to the database to an event file. Events captured are appended to the end of any "
     "existing log file."},
    {nullptr, &Make<RPCMethodStoplog>, "Stoplog", "bool Stoplog(void)",
     "Turns Veltrane event logger off."},
    {nullptr, &Make<RPCMethodRestore>, "Restore", "bool Restore(void)",
     "Restores the Veltrane window and gives it the focus. This will restore it from either the "
     "maximized or minimized state."},
    {nullptr, &Make<RPCMethodFocus>, "Focus", "bool Focus(struct data)",
     "This command causes Veltrane to switch the window focus whenever any other command is "
     "completed and the main idle loop is again entered. To stop this effect, set the handle to "
     "zero.\n"
     "struct data prototype:\n"
     "Handle = <window handle to receive focus>"},
    {nullptr, &Make<RPCMethodVideo>, "Video", "bool Video(void)",
     "This command causes Veltrane to open its video capture window the next time it returns to "
     "the main idle loop.  It will only do so if the \"Video\" toolbar button is available and "
     "calling this command is equivalent to clicking on this tool button. The video capture dialog "
     "will display even if the main Veltrane application is minimized. The Veltrane application "
     "will remain minimized during this command if it was originally minimized."},
    {nullptr, &Make<RPCMethodPrint>, "Print", "bool Print(struct data)",
     "If quick is true, this prints immediately based on the current print settings. Otherwise. "
     "this command causes Veltrane to open its printing dialog window the next time it returns to "
     "the main idle loop.  It will only do so if the \"Printer\" toolbar button is available and "
     "calling this command is equivalent to clicking on this tool button. The printing dialog will "
     "display even if the main Veltrane application is minimized. The Veltrane application will "
     "remain minimized during this command if it was originally minimized.\n"
     "struct data prototype:\n"
     "Quick = <yes or no> defaults to No if missing"},
    {nullptr, &Make<RPCMethodTwain>, "Twain", "bool Twain(void)",
     "This command causes Veltrane to open its TWAIN capture window the next time it returns to "
     "the main idle loop.  It will only do so if the \"TWAIN\" toolbar button is available and "
     "calling this command is equivalent to clicking on this tool button. The TWAIN capture dialog "
     "will display even if the main Veltrane application is minimized. The Veltrane application "
     "will remain minimized during this command if it was originally minimized."},
    {nullptr, &Make<RPCMethodSignature>, "Signature", "bool Signature(void)",
     "This command causes Veltrane to open its Signature capture window the next time it returns "
     "to the main idle loop.  It will only do so if the \"Signature\" toolbar button is available "
     "and calling this command is equivalent to clicking on this tool button. The Signature "
     "capture dialog will display even if the main Veltrane application is minimized. The Veltrane "
     "application will remain minimized during this command if it was originally minimized."},
    {nullptr, &Make<RPCMethodBitmap>, "Bitmap", "bool Bitmap(void)",
     "This command causes Veltrane to open its Bitmap capture window the next time it returns to "
     "the main idle loop.  It will only do so if the \"Bitmap\" toolbar button is available and "
     "calling this command is equivalent to clicking on this tool button. The Bitmap capture "
     "dialog will display even if the main Veltrane application is minimized. The Veltrane "
     "application will remain minimized during this command if it was originally minimized."},
    {nullptr, &Make<RPCMethodPreview>, "Preview", "bool Preview(void)",
     "This command displays a preview of the badge. If more than one badge is currently selected "
     "then the navigation buttons will be enabled to permit browsing through the selected badges.  "
     "If double-sided badges are enabled, then the \"flip\" button will be enabled to permit "
     "previewing of the reverse side of the badge.  If Veltrane is in a mode, which permits "
     "printing, then the printer button will also be available.  To the right of the print button "
     "is an exit button to allow the preview window to be closed without printing."},
    {nullptr, &Make<RPCMethodServerMode>, "ServerMode", "bool ServerMode(struct toolbarSetting)",
     "Turns server mode on and off and optionally controls the toolbar elements shown when it is "
     "on.  See the documentation for details on using this command."},
    {nullptr, &Make<RPCMethodGoto>, "Goto", "bool Goto(struct data)",
     "Select the nth record from the current selection in the database. Note that the index of the "
     "first badge is 1.\n"
     "struct data prototype:\n"
     "RecordNumber = <recordnumber> defaults to 1 if missing"},
    {nullptr, &Make<RPCMethodEdit>, "Edit", "bool Edit(struct data)",
     "This command causes the Veltrane window to focus and execute a \"Revise Current Badge "
     "Design\" command. When this command is received Veltrane remembers its current window state "
     "(minimized, normal, etc) and will return to that state when the edit operation is completed, "
     "as long as SERVERMODE is ON.\n"
     "struct data prototype:\n"
     "TemplateNumber = <valid template number>"},
    {nullptr, &Make<RPCMethodCreateTemplate>, "CreateTemplate", "bool CreateTemplate(struct data)",
     "This command causes the Veltrane window to focus and execute a \"Create New Template\" "
     "command.  A database need not open.  When this command is received Veltrane remembers its "
     "current window state (minimized, normal, etc) and will return to that state when the user "
     "operation is completed, as long as SERVERMODE is ON.\n"
     "struct data prototype:\n"
     "TemplateStyle = <template style number> 0 - 6 are validFocusHandle = <window handle to "
     "receive focus after execution>"},
    {nullptr, &Make<RPCMethodReviseTemplate>, "ReviseTemplate", "bool ReviseTemplate(struct data)",
     "This command causes the Veltrane window to focus and execute a Edit Existing Template "
     "command.  A database need not open.  When this command is received Veltrane remembers its "
     "current window state (minimized, normal, etc) and will return to that state when the user "
     "operation is completed, as long as SERVERMODE is not OFF.\n"
     "struct data prototype:\n"
     "FocusHandle = <window handle to receive focus after execution>"},
    {nullptr, &Make<RPCMethodManageTemplates>, "ManageTemplates", "bool ManageTemplates(void)",
     "This command causes the Veltrane window to focus and execute a \"Manage Database Templates\" "
     "command.  A database must be open. When this command is received Veltrane remembers its "
     "current window state (minimized, normal, etc) and will return to that state when the user "
     "operation is completed, as long as SERVERMODE is not OFF."},
    {nullptr, &Make<RPCMethodReviseAssignments>, "ReviseAssignments",
     "bool ReviseAssignments(struct data)",
     "This command causes the Veltrane window to focus and execute a \"Reassign Field "
     "Assignments\" command.  A database must be open. When this command is received Veltrane "
     "remembers its current window state (minimized, normal, etc) and will return to that state "
     "when the user operation is completed, as long as [SERVERMODE] is not OFF.\n"
     "struct data prototype:\n"
     "Index = <template number> -1 is current template, defaults to -1"},
    {nullptr, &Make<RPCMethodFingerprint>, "Fingerprint", "bool Fingerprint(void)",
     "This command causes Veltrane to open its Fingerprint capture window the next time it returns "
     "to the main idle loop.  It will only do so if the \"Fingerprint\" toolbar button is "
     "available and calling this command is equivalent to clicking on this tool button. The "
     "Fingerprint capture dialog will display even if the main Veltrane application is minimized. "
     "The Veltrane application will remain minimized during this command if it was originally "
     "minimized."},
    {nullptr, &Make<RPCMethodTemplate>, "Template", "bool Template(struct data)",
     "This command causes the currently selected badge to have its template set to the given "
     "index.  The new appearance of the badge will also display immediately.\n"
     "struct data prototype:\n"
     "Index = <template number>"},
    {nullptr, &Make<RPCMethodReviseUserData>, "ReviseUserData", "bool ReviseUserData(struct data)",
     "This will change the user data using the data provided."},
    {nullptr, &Make<RPCMethodFlipBadge>, "FlipBadge", "bool FlipBadge(struct data)",
     "This will show the front or back of the badge depending upon the command in the passed "
     "data.\n"
     "struct data prototype:\n"
     "ShowBack = <yes | 1 | true | on> any other value or missing equals false."},
    {nullptr, &Make<RPCMethodKelvornConfig>, "KelvornConfig", "bool KelvornConfig(void)",
     "This will show the Kelvorn configuration window if a database is open."},
    {nullptr, &Make<RPCMethodKelvorn>, "Kelvorn", "bool Kelvorn(void)",
     "This will show the Kelvorn window if a database is open and configured\n"
     "for Kelvorn\n"
     "."},
};

// The registries alive; only the first one registers.
int32_t gRegistryCount = 0;

// Deletes the objects of the first count rows and leaves the names, texts and factories in place,
// so the table can be filled again. It must not raise, since it runs in a destructor and in a
// catch block that still has an exception to pass on. No handler bound to one of these objects may
// be running or be called afterwards.
void ReleaseEntries(int32_t count) noexcept {
    // A count of 0 releases nothing. The upper end is not checked here, so count must not exceed
    // kMethodCount.
    for (int32_t i = 0; i < count; ++i) {
        // The object is deleted through its base pointer, which works because the destructor of
        // RPCMethodBase is virtual. Rows that were never filled hold null, and deleting null does
        // nothing, so a partly filled table needs no special case.
        delete gMethodTable[i].Object;
        // Marks the row as empty. Without this the next registry would find a pointer that is not
        // null, skip the factory and register a handler on a deleted object, and a second release
        // would delete the same object twice.
        gMethodTable[i].Object = nullptr;
    }
}

}  // namespace

// Registers every row with server, but only when no other registry is alive. A registry
// constructed while another one lives registers nothing, even if it is given a different server.
// Raises whatever a factory or the registration raises, and then leaves the counter as it was
// before the call and every row without an object.
RPCMethods::RPCMethods(TRPCServer& server) {
    // The test sees the value before the increment: the first registry finds 0, leaves 1 and goes
    // on, a second finds 1, leaves 2 and returns. The increment happens on both paths because each
    // constructed registry is matched by one decrement in its destructor.
    if (gRegistryCount++ != 0) return;
    // Remembered for the destructor, which passes it to ReleaseEntries. The catch block below uses
    // the constant instead.
    FEntryCount = kMethodCount;
    // Both creating an object and registering it can raise partway through the table. If the
    // factory of row 10 raises, rows 0 to 9 hold objects and rows 10 to 53 are still null; if the
    // registration of row 10 raises, its object is already stored and is released with the others.
    try {
        // The row has to be taken by reference. With a copy the new object's pointer would be lost
        // at the end of each pass, and the release would find only null rows.
        for (TMethodEntry& entry : gMethodTable) {
            // The object is stored in its row before it is registered, so it already has an owner
            // if the registration raises. A row that holds an object keeps it, so none is
            // overwritten and leaked.
            if (entry.Object == nullptr) entry.Object = entry.Factory();
            // One expression serves all the classes: Execute is virtual, so a call through this
            // member pointer runs the override of the object it is bound to, GetRecord's for row 5
            // and IsBusy's for row 1. The single object of a row serves all calls of its method,
            // also those that overlap on several threads, which is why the classes keep no data of
            // a call in fields.
            server.setAndRegisterHandler(entry.Name,
                                         BindRPCMethod(entry.Object, &RPCMethodBase::Execute),
                                         entry.Signature, entry.Help);
        }
    } catch (...) {
        // No destructor runs for a constructor that raises: undo here. The
        // handlers registered so far go with the server component.
        --gRegistryCount;
        // The whole table can be passed whichever row failed, because the rows not reached are
        // null. With the counter back at 0 and all rows empty, a later registry starts from the
        // beginning.
        ReleaseEntries(kMethodCount);
        // Passes the original exception on, so the caller does not take a registry without its
        // full set of handlers for a working one.
        throw;
    }
}

// The last registry to go takes the method objects with it. Calls must have ended by then: each
// object contains the lock its host calls hold, and destroying a mutex that is still held is
// undefined behaviour.
RPCMethods::~RPCMethods() {
    // The counter drops first and the new value is tested. A registry that was alone takes it from
    // 1 to 0 and releases its 54 rows; while another is alive it goes from 2 to 1 and the objects
    // stay for the handlers bound to them.
    if (--gRegistryCount == 0) ReleaseEntries(FEntryCount);
}

// Replaces the callback for all methods at once, whichever registry it is called on. After null,
// host-answered methods raise "No host callback is registered", while GetErrorMessage still
// answers from its table. It does not wait for running calls: HostCall reads the callback once at
// its start, so a call past that point still enters the old one, which must stay callable until
// such calls have returned.
void RPCMethods::SetHostCallback(THostCallback callback) noexcept {
    // The qualification is needed: inside the class the bare name means this member function,
    // which would then call itself without end.
    vlx::SetHostCallback(callback);
}
}  // namespace vlx
