// The station's life cycle, the host callback (a command's answer put into
// the data slot) and the helpers the commands share.
#include "StationParts.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "HostError.h"
#include "Pictures.h"
#include "Text.h"

namespace vlx::sim {

// ---- Reading a call's members ------------------------------------------------

std::optional<std::string> Member(const Fields& members, std::string_view name) {
    // The first match wins when a name occurs twice.
    for (const auto& [key, value] : members)
        if (SameName(key, name)) return value;
    return std::nullopt;
}

// Treats a missing field and an empty one alike; use Member where the difference matters.
std::string FieldOf(const Fields& record, std::string_view name) {
    auto value = Member(record, name);
    return value ? *value : std::string();
}

Fields WithoutKey(const Fields& members) {
    Fields out;
    for (const auto& member : members)
        if (!SameName(member.first, "VLXMLRPCKey")) out.push_back(member);
    return out;
}

// Accepts a whole decimal number with blanks around it and nothing else: "12a" fails because
// strtol stops at the a, and a lone "-" because nothing is converted. More than 10 characters,
// sign included, are refused before conversion, and errno catches what does not fit a long.
std::optional<long> Number(const std::string& text) {
    std::string trimmed = Trim(text);
    if (trimmed.empty() || trimmed.size() > 10) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(trimmed.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return std::nullopt;
    return value;
}

// Anything outside the four accepted words counts as false, so a missing member, "" and "2" all
// do.
bool Truthy(const std::optional<std::string>& value) {
    if (!value) return false;
    std::string v = Trim(*value);
    return SameName(v, "yes") || v == "1" || SameName(v, "true") || SameName(v, "on");
}

std::string Timestamp(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    // localtime_r fills the caller's own struct, so threads formatting times at once do not share
    // a buffer.
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// The storage behind one command's answer. The library reads an answer right
// after the callback returns, and the same command is never entered twice at
// once, so one slot per command code, reused by its next call, keeps every
// answer valid for as long as the library needs it.
struct Station::AnswerSlot {
    std::vector<std::string> names, values;
    std::vector<char*> namePointers, valuePointers;
    TNameValueList list{};
    int32_t integer = 0;
    int8_t smallInteger = 0;
    vlx_bool8 flag = 0;
    uint32_t bitmap = 0;

    TNameValueList* setList(const Fields& fields) {
        // Clears the previous answer of this command, which ends the life of every pointer handed
        // out for it.
        names.clear(), values.clear(), namePointers.clear(), valuePointers.clear();
        for (const auto& [name, value] : fields) names.push_back(name), values.push_back(value);
        // Pointers are taken only after all the strings are in place. Taken during the loop above,
        // they would dangle as soon as a growing vector moved its strings.
        for (size_t i = 0; i < fields.size(); ++i) {
            namePointers.push_back(names[i].data());
            valuePointers.push_back(values[i].data());
        }
        list.count = static_cast<int32_t>(fields.size());
        list.names = namePointers.data();
        list.values = valuePointers.data();
        return &list;
    }
};

// ---- Life cycle -------------------------------------------------------------

Station::Station(const HostLibrary& library, StationOptions options)
    : library_(library),
      options_(std::move(options)),
      started_(std::chrono::system_clock::now()),
      answers_(new AnswerSlot[54]),
      // A cancelled dialog delivers nothing: "No data for execution command".
      idle_(options_.dialogTime, options_.dialogOperator, kNoCommandData,
            [this](const std::string& name, bool accepted, int32_t error) {
                say("idle loop: " + name +
                    (!accepted    ? " cancelled"
                     : error == 0 ? " done"
                                  : " failed with error " + std::to_string(error)));
                changed();
            }) {
    // An unset or empty USER falls back to "operator".
    const char* user = std::getenv("USER");
    userData_ = {{"UserName", user != nullptr && *user != '\0' ? user : "operator"},
                 {"Company", "Harbour Point Laboratories"},
                 {"Station", "Front desk"},
                 {"Location", "Building A"},
                 {"Phone", ""}};
    database_ = std::make_unique<BadgeDatabase>(options_.databasePath);
    // The station starts with every record selected, as if no filter had been applied.
    selection_ = database_->allRecords();
}

Station::~Station() {
    shutdown();
}

// The destructor runs this again after an explicit call, so each step has to stand being repeated.
void Station::shutdown() {
    // Stopped before mutex_ is taken. view() and capturePreviewFile() likewise query idle_ before
    // they lock, so none of them calls into the idle loop while holding the mutex.
    idle_.stop();
    std::lock_guard lock(mutex_);
    forgetDatabase();
    selection_.clear();
    closeLog();
}

std::string Station::databasePath() const {
    std::lock_guard lock(mutex_);
    return database_ ? database_->path() : std::string();
}

int64_t Station::recordCount() const {
    std::lock_guard lock(mutex_);
    return database_ ? database_->total() : 0;
}

// Takes no lock itself, and answer() calls it without holding mutex_, so slow output does not hold
// up readers of the state.
void Station::say(const std::string& line) const {
    if (options_.print) options_.print(line);
}

void Station::changed() const {
    if (options_.changed) options_.changed();
}

namespace {

// name=value pairs between open and close, values quoted.
std::string Describe(const Fields& fields, const char* open, const char* close) {
    // Every pair but the first gets a leading comma; an empty list gives just the two brackets,
    // such as "()".
    std::string out = open;
    for (size_t i = 0; i < fields.size(); ++i)
        out += (i ? ", " : "") + fields[i].first + "=" + Quoted(fields[i].second);
    return out + close;
}

}  // namespace

// ---- The callback -----------------------------------------------------------

int32_t Station::answer(int32_t command, void** slot) {
    auto began = std::chrono::steady_clock::now();
    // The code is used as an index into kCommands and answers_, whose 54 slots cover 1 to 53 with
    // slot 0 unused. A call refused here is printed but neither recorded nor kept as the last
    // error.
    if (command < 1 || command > 53 || slot == nullptr) {
        say("unknown command code " + std::to_string(command));
        return kNoCommandData;
    }
    const Command& c = kCommands[command];

    // The request list is the library's: copy it now and never keep pointers.
    Members members;
    // On entry *slot holds the request, on return the answer. A null list means no members, and a
    // null name or value becomes an empty string.
    if (const auto* request = static_cast<const TNameValueList*>(*slot); request != nullptr)
        for (int32_t i = 0; i < request->count; ++i)
            members.emplace_back(request->names[i] ? request->names[i] : "",
                                 request->values[i] ? request->values[i] : "");

    // Every exception is turned into a reply here, so none can unwind into the library that made
    // the call.
    Reply reply;
    try {
        // The table supplies the member function for this code; it gets the copied members and
        // answers only through its Reply.
        reply = (this->*c.body)(members);
    } catch (const HostFailure& failure) {
        // Caught ahead of the general handlers so that the failure keeps the code it carries; the
        // others all report kDataSourceError.
        reply = Reply::Done(failure.what(), failure.code());
    } catch (const std::exception& e) {
        reply = Reply::Done(std::string("internal error: ") + e.what(), kDataSourceError);
    } catch (...) {
        reply = Reply::Done("internal error", kDataSourceError);
    }

    // *slot is pointed into this storage, never at reply, which is gone when the function returns.
    AnswerSlot& out = answers_[command];
    std::string shown;
    // Zero and negative statuses deliver a result. On a positive one *slot is left as it came in.
    if (reply.status <= 0) {
        switch (c.result) {
            case Result::kStruct:
                *slot = out.setList(reply.list);
                shown = Describe(reply.list, "{", "}");
                break;
            case Result::kInteger:
                out.integer = reply.number;
                *slot = &out.integer;
                shown = std::to_string(reply.number);
                break;
            case Result::kSmallInteger:
                out.smallInteger = static_cast<int8_t>(reply.number);
                *slot = &out.smallInteger;
                shown = std::to_string(reply.number);
                break;
            case Result::kFlag:
                // Any nonzero number is sent as exactly 1.
                out.flag = reply.number != 0 ? 1 : 0;
                *slot = &out.flag;
                shown = reply.number != 0 ? "true" : "false";
                break;
            case Result::kImage: {
                // A body with an image result must set picture whenever its status is not
                // positive, as it is dereferenced unchecked.
                const Canvas& picture = *reply.picture;
                // The row format, the palette and the depth passed on must agree: 1 bit goes with
                // the ink palette, 8 bits with the grey one, and every other depth is sent as
                // 24-bit rows without a palette.
                std::vector<uint8_t> rows = reply.bitsPerPixel == 1   ? picture.rows1()
                                            : reply.bitsPerPixel == 8 ? picture.rows8()
                                                                      : picture.rows24();
                const std::vector<uint32_t>* palette = reply.bitsPerPixel == 1   ? &InkPalette()
                                                       : reply.bitsPerPixel == 8 ? &GreyPalette()
                                                                                 : nullptr;
                // rows lives only to the end of this case, so createBitmap has to be finished with
                // the pixels when it returns.
                out.bitmap =
                    library_.createBitmap(picture.width(), picture.height(), reply.bitsPerPixel,
                                          rows.data(), palette ? palette->data() : nullptr,
                                          palette ? static_cast<int32_t>(palette->size()) : 0);
                // A handle of 0 means refusal. Replacing reply turns the success into an error for
                // all the code below, and the break keeps *slot from being set.
                if (out.bitmap == 0) {
                    reply = Reply::Done("the library refused the bitmap", kBitmapNotAvailable);
                    break;
                }
                // From here on the handle is the library's.
                *slot = &out.bitmap;
                shown = "bitmap " + std::to_string(picture.width()) + "x" +
                        std::to_string(picture.height()) + ", " +
                        std::to_string(reply.bitsPerPixel) + " bpp";
                break;
            }
            // Nothing is put into the slot; the returned status is the whole answer, with 0 logged
            // as true and a negative one as false.
            case Result::kCommand:
                shown = reply.status == 0 ? "true" : "false";
                break;
        }
    }
    // Tested afresh and not as an else, because the image case can turn a success into an error.
    // The error text then replaces whatever was shown.
    if (reply.status > 0) shown = "error " + std::to_string(reply.status);
    if (!reply.detail.empty()) shown += " (" + reply.detail + ")";

    // The follow-up queries report on the other commands, so they leave the
    // last error alone.
    if (command != 1 && command != 2 && command != 10) {
        std::lock_guard lock(mutex_);
        // A successful command clears the previous error, and a negative status is stored as 0.
        lastError_ = reply.status > 0 ? reply.status : 0;
        // GetStatus sends the detail back: it may quote request text (an SQL
        // error quotes the clause), so it keeps only what XML can carry.
        lastErrorDetail_ =
            reply.status > 0 ? WithoutControlCharacters(reply.detail) : std::string();
    }
    // The key member is dropped first, so it reaches neither the printed line nor the call list.
    Fields arguments = WithoutKey(members);
    say(std::string(c.name) + Describe(arguments, "(", ")") + " -> " + shown);
    // recordCall takes mutex_ itself, so the lock above has to be released by now; its block ends
    // before this point.
    recordCall(c.name, arguments, shown, reply.status > 0, began);
    // Comes last and without the lock, so a listener that calls view() at once can take the mutex
    // and finds this call already listed.
    changed();
    return reply.status;
}

namespace {

// Recording call 201 drops the oldest one.
constexpr size_t kCallsKept = 200;
constexpr size_t kEventsKept = 200;
constexpr size_t kRowsShown = 200;
constexpr size_t kShownValue = 120;  // characters of one argument value

// The limit applies to the kept part, not to the result: 300 characters with a limit of 120 give
// the first 120 followed by "... (300 characters)".
std::string Shortened(const std::string& text, size_t most) {
    if (text.size() <= most) return text;
    return text.substr(0, most) + "... (" + std::to_string(text.size()) + " characters)";
}

}  // namespace

void Station::recordCall(const std::string& method, const Fields& arguments,
                         const std::string& result, bool failed,
                         std::chrono::steady_clock::time_point began) {
    CallRecord call;
    call.method = method;
    for (size_t i = 0; i < arguments.size(); ++i)
        call.arguments += (i ? ", " : "") + arguments[i].first + "=" +
                          Quoted(Shortened(arguments[i].second, kShownValue));
    // The result gets four times the room of an argument, 480 characters, because a list answer
    // holds many values in one text.
    call.result = Shortened(result, 4 * kShownValue);
    call.failed = failed;
    // Measured from the start of answer() on the steady clock, so setting the system time cannot
    // distort it.
    call.milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    // Taken from the same instant as the seconds, so the two parts belong together; 7 ms is
    // printed as ".007".
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    char withMs[40];
    std::snprintf(withMs, sizeof withMs, "%s.%03d", text, static_cast<int>(ms.count()));
    call.when = withMs;
    // The record is built before locking; only numbering and storing need the mutex. Doing both
    // under one lock keeps the list in number order when calls overlap.
    std::lock_guard lock(mutex_);
    // Goes on counting when old calls are dropped, so a number is not reused.
    call.number = ++callCount_;
    calls_.push_back(std::move(call));
    if (calls_.size() > kCallsKept) calls_.pop_front();
}

// ---- The console's view -------------------------------------------------------

StationView Station::view() const {
    auto* self = const_cast<Station*>(this);  // badgeOf reads the template table
    StationView v;
    // The idle loop is read before mutex_ is taken, so these values may be slightly older than the
    // state copied below.
    v.pending = idle_.pending();
    v.dialog = idle_.openDialog();
    v.lastCommandError = idle_.lastError();
    v.dialogOperator = idle_.policy() == Operator::kAccept   ? "accept"
                       : idle_.policy() == Operator::kCancel ? "cancel"
                                                             : "wait";
    v.dialogMs = idle_.dialogTime().count();
    std::lock_guard lock(mutex_);
    v.open = database_ != nullptr;
    v.windowState = windowState_;
    v.serverMode = serverMode_;
    v.badgeSide = showBack_ ? "Back" : "Front";
    v.eventLog = logFile_ >= 0;
    v.lastError = lastError_;
    // toolbarAvailable compares these texts exactly. One it does not know is treated like a button
    // that needs a current badge.
    for (const char* item :
         {"Open", "Close", "First", "Previous", "Next", "Last", "Add", "Delete", "Edit", "Video",
          "Printer", "TWAIN", "Signature", "Bitmap", "Fingerprint", "Preview", "Templates"})
        v.toolbar.emplace_back(item, self->toolbarAvailable(item));
    v.calls.assign(calls_.begin(), calls_.end());
    v.prints = prints_;
    v.events.assign(events_.begin(), events_.end());
    // Without a database the remaining members keep their defaults, while the state and the lists
    // above are still shown.
    if (!database_) return v;
    try {
        v.database = database_->path();
        v.total = database_->total();
        v.selected = selection_.size();
        if (selection_.empty()) return v;
        // current_ counts from 0, the view from 1.
        v.current = current_ + 1;
        // A window of up to 200 rows with about 100 ahead of the current one. At index 250 it
        // starts at 150, and with 260 records selected it ends at 260, giving 110 rows; at index
        // 40 it starts at 0.
        v.firstRow = current_ >= kRowsShown / 2 ? current_ - kRowsShown / 2 : 0;
        size_t end = std::min(selection_.size(), v.firstRow + kRowsShown);
        for (size_t i = v.firstRow; i < end; ++i)
            v.rows.push_back(database_->record(selection_[i]));
        Fields record = database_->record(selection_[current_]);
        BadgeData badge = self->badgeOf(record);
        // Gathers what the shown badge depends on, so that the hash changes when the picture
        // should be drawn again. The line breaks keep neighbouring values apart: style 1 with take
        // 12 must differ from style 11 with take 2.
        std::string stamp = v.badgeSide + '\n' + badge.templateName + '\n' +
                            std::to_string(badge.templateStyle) + '\n' +
                            std::to_string(badge.photoTake) + '\n' + badge.company;
        for (const auto& [name, value] : record) stamp += '\n' + name + '=' + value;
        char hex[20];
        // std::hash is only sure to repeat within one run of the program, so the stamp is for
        // comparing, not for storing.
        std::snprintf(hex, sizeof hex, "%016zx", std::hash<std::string>{}(stamp));
        v.badgeStamp = hex;
    } catch (const std::exception&) {
        // A record that cannot be read shows as missing; the next change redraws.
    }
    return v;
}

std::optional<std::vector<uint8_t>> Station::badgeFile() {
    BadgeData badge;
    bool back = false;
    {
        // The lock covers only the copying of the badge's data. Drawing and encoding work on that
        // copy afterwards, so they do not hold up commands.
        std::lock_guard lock(mutex_);
        try {
            Fields record = currentRecord();
            badge = badgeOf(record);
            back = showBack_;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return (back ? DrawBadgeBack(badge) : DrawBadgeFront(badge)).bmpFile();
}

std::optional<std::vector<uint8_t>> Station::capturePreviewFile() {
    // A copy of the open dialog, taken before locking. Its subject is looked up again below, since
    // the record may have been deleted in the meantime, and it need not be the current record.
    auto dialog = idle_.openDialog();
    if (!dialog) return std::nullopt;
    BadgeData badge;
    {
        std::lock_guard lock(mutex_);
        try {
            auto id = database().find(dialog->subject);
            if (!id) return std::nullopt;
            badge = badgeOf(database().record(*id));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    if (dialog->name == "Signature") return DrawSignature(badge).bmpFile();
    if (dialog->name == "Fingerprint") return DrawFingerprint(badge).bmpFile();
    // Changes only the local copy: with photoTake at 2 the preview draws take 3 and the record
    // stays as it was.
    ++badge.photoTake;  // the photo a new take stores
    return DrawPhoto(badge, 1).bmpFile();
}

// ---- Helpers ------------------------------------------------------------------

BadgeDatabase& Station::database() {
    // Turns a closed database into an error the caller can report. The reference lasts only until
    // forgetDatabase(), so hold mutex_ for as long as it is used.
    if (!database_) throw HostFailure(kDatabaseNotOpen, "no database is open");
    return *database_;
}

// Leaves selection_ alone, though its ids belong to the database just dropped; shutdown() and
// closeDatabase() both clear it straight afterwards. The generation goes up with every drop, so a
// number noted earlier no longer matches.
void Station::forgetDatabase() {
    database_.reset();
    ++databaseGeneration_;
    if (runningFilter_ != nullptr) runningFilter_->stop();
}

// Takes no lock of its own. Position and side are reset too, so the next database does not inherit
// an index beyond its selection.
void Station::closeDatabase() {
    forgetDatabase();
    selection_.clear();
    current_ = 0;
    showBack_ = false;
}

int64_t Station::currentId() {
    // Called only for its check, so that a closed database is reported as such and not as an empty
    // selection.
    database();
    if (selection_.empty()) throw HostFailure(kNoRecordsSelected, "the selection is empty");
    // Relies on current_ being below the size of the selection; whoever shrinks the selection must
    // correct current_ as well.
    return selection_[current_];
}

Fields Station::currentRecord() {
    return database().record(currentId());
}

bool Station::toolbarAvailable(const std::string& item) {
    // In server mode an entry can hide a button but never enable one: an item without an entry, or
    // with true, still has to pass the tests below.
    if (serverMode_) {
        auto shown = toolbarShown_.find(item);
        if (shown != toolbarShown_.end() && !shown->second) return false;
    }
    bool open = database_ != nullptr;
    bool any = open && !selection_.empty();
    if (item == "Open") return true;
    if (item == "Close" || item == "Add" || item == "Templates") return open;
    if (item == "First" || item == "Last") return any;
    if (item == "Previous") return any && current_ > 0;
    // Adding to current_ avoids size() - 1, which would wrap around for an empty selection. With 5
    // records, index 4 is the last and gives false.
    if (item == "Next") return any && current_ + 1 < selection_.size();
    return any;  // the rest work on the current badge
}

// Does not check the index, so the caller must pass one inside the selection. Each move turns the
// badge to its front; index 4 of 25 reports "record 5 of 25".
Station::Reply Station::moveTo(size_t index) {
    current_ = index;
    showBack_ = false;
    return Reply::Done("record " + std::to_string(index + 1) + " of " +
                       std::to_string(selection_.size()));
}

}  // namespace vlx::sim
