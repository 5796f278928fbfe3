// The program, its window and toolbar, and the user data: the state a
// station keeps besides its database.
#include "StationParts.h"

#include <algorithm>
#include <iterator>
#include <map>

#include "FieldRules.h"
#include "HostError.h"
#include "Text.h"

namespace vlx::sim {

namespace {

// reviseUserData accepts these names without regard to case. A name added here also needs an item
// in userData_, because that command replaces values and adds no items.
const char* const kUserDataNames[] = {"UserName", "Company", "Station", "Location", "Phone"};

constexpr int32_t kWindowHandle = 0x00040A2E;
// Counted in bytes, as std::string::size() does: 80 pass, 81 are refused, and 40 two-byte UTF-8
// letters already fill an item.
constexpr size_t kMaxUserDataLength = 80;

// The toolbar's items, in the order GetToolbarStatus lists them.
const char* const kToolbarItems[] = {"Open",    "Close",    "First",     "Previous", "Next",
                                     "Last",    "Add",      "Delete",    "Edit",     "Video",
                                     "Printer", "TWAIN",    "Signature", "Bitmap",   "Fingerprint",
                                     "Preview", "Templates"};

// On or off, in the words a toolbar setting may use; none for anything else.
std::optional<bool> Switch(const std::string& value) {
    // The blanks go first, so " Yes " is on.
    std::string v = Trim(value);
    for (const char* on : {"on", "yes", "1", "true", "show"})
        if (SameName(v, on)) return true;
    for (const char* off : {"off", "no", "0", "false", "hide"})
        if (SameName(v, off)) return false;
    // An empty value or a word such as "maybe" ends here. None is kept apart from off so that
    // serverMode can refuse it instead of hiding a button by mistake.
    return std::nullopt;
}

const char* YesNo(bool value) {
    return value ? "Yes" : "No";
}

}  // namespace

Station::Reply Station::isBusy(const Members&) {
    return Reply::Value(idle_.pending() ? 1 : 0);
}

Station::Reply Station::getLastCommandError(const Members&) {
    auto error = idle_.lastError();
    // Nothing run yet is a fault of its own, so a caller cannot take it for an error number.
    // getStatus reports the same state as "None".
    if (!error) throw HostFailure(kNoPendingCommandStatus, "no queued command has run yet");
    return Reply::Value(*error);
}

Station::Reply Station::getFeatures(const Members&) {
    // Apart from MaxPhotos, which follows kMaxPhotos, the list is fixed text and must be kept in
    // step with the commands by hand. "Kelvorn" is "No" because kelvorn() never succeeds.
    return Reply::List({{"DoubleSidedBadges", "Yes"},
                        {"VideoCapture", "Yes"},
                        {"TWAINCapture", "Yes"},
                        {"BitmapCapture", "Yes"},
                        {"SignatureCapture", "Yes"},
                        {"FingerprintCapture", "Yes"},
                        {"Printing", "Yes"},
                        {"Kelvorn", "No"},
                        {"MaxPhotos", std::to_string(kMaxPhotos)},
                        {"ImageTypes", "BMP JPG"}});
}

Station::Reply Station::getProgramInfo(const Members&) {
    std::lock_guard lock(mutex_);
    // database_ is tested here directly, so the list is still given when no database is open, with
    // an empty Database item.
    return Reply::List({{"ProgramName", "vlsim"},
                        {"Description", "Badge station simulator"},
                        {"Version", "1.0.0"},
                        {"DataFolder", options_.dataDir},
                        {"Database", database_ ? database_->path() : ""},
                        {"PrintFolder", options_.dataDir + "/prints"},
                        {"EventLog", options_.dataDir + "/events.log"},
                        {"Started", Timestamp(started_)}});
}

Station::Reply Station::getStatus(const Members&) {
    std::lock_guard lock(mutex_);
    // Read once for three items below: with a second read, a command ending in between could make
    // CommandPending, Idle and PendingCommand contradict each other.
    auto pending = idle_.pending();
    auto commandError = idle_.lastError();
    // A negative logFile_ means that no event log is open. Numbers go out as text, like the other
    // items.
    return Reply::List({{"LastError", std::to_string(lastError_)},
                        {"LastCommandError", commandError ? std::to_string(*commandError) : "None"},
                        {"CommandPending", YesNo(pending.has_value())},
                        {"Idle", YesNo(!pending.has_value())},
                        {"PendingCommand", pending.value_or("")},
                        {"LastErrorDetail", lastErrorDetail_},
                        {"ServerMode", serverMode_ ? "On" : "Off"},
                        {"WindowState", windowState_},
                        {"BadgeSide", showBack_ ? "Back" : "Front"},
                        {"EventLog", logFile_ >= 0 ? "On" : "Off"},
                        {"FocusHandle", std::to_string(focusHandle_)},
                        {"Database", database_ ? database_->path() : ""}});
}

Station::Reply Station::getToolbarStatus(const Members&) {
    std::lock_guard lock(mutex_);
    Fields list;
    // This asks toolbarAvailable, as preview does, so a button listed as Disabled is also one that
    // the command refuses.
    for (const char* item : kToolbarItems)
        list.emplace_back(item, toolbarAvailable(item) ? "Enabled" : "Disabled");
    return Reply::List(list);
}

Station::Reply Station::getVLHandle(const Members&) {
    return Reply::Value(kWindowHandle);
}

Station::Reply Station::getEditCount(const Members&) {
    // With nothing pending the name is empty and matches none of the five below. One name at most
    // is pending, so the answer is 0 or 1.
    auto pending = idle_.pending().value_or("");
    bool editing = pending == "Edit" || pending == "CreateTemplate" ||
                   pending == "ReviseTemplate" || pending == "ManageTemplates" ||
                   pending == "ReviseAssignments";
    return Reply::Value(editing ? 1 : 0);
}

Station::Reply Station::getUserData(const Members&) {
    std::lock_guard lock(mutex_);
    return Reply::List(userData_);
}

Station::Reply Station::exit(const Members&) {
    {
        // The inner block ends the lock before requestExit is called, so that callback never runs
        // with mutex_ held. In main it sends SIGUSR2 to the process, which ends the sigwait loop
        // there.
        std::lock_guard lock(mutex_);
        forgetDatabase();
        selection_.clear();
        closeLog();
    }
    // The answer still goes out: the program ends once the library has
    // finished the calls in progress.
    if (options_.requestExit) options_.requestExit();
    return Reply::Done("closing down");
}

Station::Reply Station::restore(const Members&) {
    std::lock_guard lock(mutex_);
    windowState_ = "Normal";
    return Reply::Done();
}

Station::Reply Station::focus(const Members& m) {
    std::lock_guard lock(mutex_);
    // A missing Handle and one that is not a number are different faults. focusHandle_ is set
    // after both tests, so a refused call keeps the old handle.
    auto handle = Member(m, "Handle");
    if (!handle) throw HostFailure(kNoCommandData, "Handle missing");
    auto number = Number(*handle);
    if (!number)
        throw HostFailure(kFocusFailed, "Handle " + Quoted(*handle) + " is not a window handle");
    focusHandle_ = static_cast<int32_t>(*number);
    return Reply::Done(focusHandle_ == 0 ? "focus switching off"
                                         : "focus goes to " + std::to_string(focusHandle_));
}

Station::Reply Station::preview(const Members&) {
    std::lock_guard lock(mutex_);
    // The record is fetched before the toolbar is looked at, so a failure to get it is reported
    // ahead of a hidden button.
    Fields record = currentRecord();
    if (!toolbarAvailable("Preview"))
        throw HostFailure(kFeatureNotAvailable, "the Preview button is hidden");
    return Reply::Done("previewing " + FieldOf(record, "Datakey"));
}

Station::Reply Station::serverMode(const Members& m) {
    std::lock_guard lock(mutex_);
    Fields settings = WithoutKey(m);
    if (settings.empty()) throw HostFailure(kNoCommandData, "no settings given");
    // Check every setting before changing any.
    std::optional<bool> mode;
    // Keyed by the item's name, so a button named twice, say as "video" and "VIDEO", has one entry
    // and the later value counts.
    std::map<std::string, bool> shown;
    for (const auto& [name, value] : settings) {
        // Worked out here but judged only after the name, so an unknown setting with a bad value
        // is reported as unknown.
        auto on = Switch(value);
        // Takes the table's own spelling: "video" is stored as "Video", the form in which
        // getToolbarStatus and preview ask for it.
        const char* item = nullptr;
        for (const char* candidate : kToolbarItems)
            if (SameName(candidate, name)) item = candidate;
        // Both names set the same mode; if a call gives both, the later one counts.
        bool isMode = SameName(name, "Mode") || SameName(name, "ServerMode");
        if (!isMode && item == nullptr)
            throw HostFailure(kInvalidServerModeKey, "unknown setting " + Quoted(name));
        if (!on)
            throw HostFailure(kServerModeFailed,
                              name + " " + Quoted(value) + " is neither on nor off");
        if (isMode)
            mode = *on;
        else
            shown[item] = *on;
    }
    // From here on nothing is refused. A call with toolbar settings alone leaves the mode as it
    // was, and buttons not named keep their state.
    if (mode) serverMode_ = *mode;
    for (const auto& [item, on] : shown) toolbarShown_[item] = on;
    return Reply::Done(std::string("server mode ") + (serverMode_ ? "on" : "off"));
}

Station::Reply Station::reviseUserData(const Members& m) {
    std::lock_guard lock(mutex_);
    Fields changes = WithoutKey(m);
    if (changes.empty()) throw HostFailure(kNoCommandData, "no user data given");
    // The whole call is checked before anything is stored: if the third item is bad, the first two
    // are not written either.
    for (const auto& [name, value] : changes) {
        // name is a structured binding, which a C++17 lambda cannot capture directly; the init
        // capture gives it a reference under the same name.
        if (std::none_of(std::begin(kUserDataNames), std::end(kUserDataNames),
                         [&name = name](const char* known) { return SameName(known, name); }))
            throw HostFailure(kUnknownFieldName, "no user data item " + Quoted(name));
        // User data is sent back by GetUserData, so it holds only what XML
        // can carry.
        if (FindControlCharacter(value) != std::string::npos)
            throw HostFailure(kInvalidDataType,
                              name + " holds a control character that XML 1.0 cannot carry");
        if (value.size() > kMaxUserDataLength)
            throw HostFailure(kFieldTooLong,
                              name + " is longer than " + std::to_string(kMaxUserDataLength));
    }
    // The stored item keeps its own spelling and takes only the new value. If a call names an item
    // twice, the later value stays.
    for (const auto& [name, value] : changes)
        for (auto& item : userData_)
            if (SameName(item.first, name)) item.second = value;
    return Reply::Done();
}

Station::Reply Station::flipBadge(const Members& m) {
    std::lock_guard lock(mutex_);
    bool back = Truthy(Member(m, "ShowBack"));
    // Fetched for the front as well, so a failure to get the current record stops a flip in either
    // direction.
    Fields record = currentRecord();
    if (back) {
        // Only a template known to be single sided is refused. When the record's Template is not a
        // number, or no template has that number, look is empty and the back is shown.
        auto number = Number(FieldOf(record, "Template"));
        auto look = number ? database().findTemplate(static_cast<int>(*number)) : std::nullopt;
        if (look && !look->doubleSided)
            throw HostFailure(kNoDoubleSidedBadge,
                              "the " + look->name + " template is single sided");
    }
    // Set after the checks, so a refused flip leaves the side that getStatus reports unchanged.
    showBack_ = back;
    return Reply::Done(back ? "showing the back" : "showing the front");
}

Station::Reply Station::kelvorn(const Members&) {
    std::lock_guard lock(mutex_);
    // Called only for the fault it may raise, which then comes before the one below; the reference
    // is not used.
    database();
    throw HostFailure(kFeatureNotAvailable, "this station has no Kelvorn configuration");
}

}  // namespace vlx::sim
