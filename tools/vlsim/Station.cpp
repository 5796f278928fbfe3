#include "Station.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <utility>

#include "HostError.h"

namespace vlx::sim {

// ---- The shape of each command ------------------------------------------

namespace {

// What the library expects in the data slot when the host succeeds.
enum class Result {
    kStruct,        // the address of a TNameValueList
    kInteger,       // the address of an int32_t
    kSmallInteger,  // the address of an int8_t
    kFlag,          // the address of an 8-bit boolean
    kImage,         // the address of a uint32_t bitmap handle (the library deletes it)
    kCommand,       // nothing: the return value alone is the answer
};

const char* const kToolbarItems[] = {"Open",    "Close",    "First",     "Previous", "Next",
                                     "Last",    "Add",      "Delete",    "Edit",     "Video",
                                     "Printer", "TWAIN",    "Signature", "Bitmap",   "Fingerprint",
                                     "Preview", "Templates"};

const char* const kUserDataNames[] = {"UserName", "Company", "Station", "Location", "Phone"};

constexpr int32_t kWindowHandle = 0x00040A2E;
constexpr int kMaxPhotoIndex = 3;
constexpr size_t kMaxUserDataLength = 80;

std::optional<std::string> Member(const Fields& members, std::string_view name) {
    for (const auto& [key, value] : members)
        if (SameName(key, name)) return value;
    return std::nullopt;
}

// Every member but the access key: the record fields, user data or settings
// a command takes from its request, and what vlsim prints.
Fields WithoutKey(const Fields& members) {
    Fields out;
    for (const auto& member : members)
        if (!SameName(member.first, "VLXMLRPCKey")) out.push_back(member);
    return out;
}

std::string Trim(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

// A whole decimal number, surrounding blanks allowed; nothing else.
std::optional<long> Number(const std::string& text) {
    std::string trimmed = Trim(text);
    if (trimmed.empty() || trimmed.size() > 10) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(trimmed.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return std::nullopt;
    return value;
}

// "yes", "1", "true" and "on" in any letter case are true; anything else false.
bool Truthy(const std::optional<std::string>& value) {
    if (!value) return false;
    std::string v = Trim(*value);
    return SameName(v, "yes") || v == "1" || SameName(v, "true") || SameName(v, "on");
}

std::optional<bool> Switch(const std::string& value) {
    std::string v = Trim(value);
    for (const char* on : {"on", "yes", "1", "true", "show"})
        if (SameName(v, on)) return true;
    for (const char* off : {"off", "no", "0", "false", "hide"})
        if (SameName(v, off)) return false;
    return std::nullopt;
}

const char* YesNo(bool value) {
    return value ? "Yes" : "No";
}

std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\')
            out += '\\', out += static_cast<char>(c);
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20)
            out += '?';
        else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

std::string Describe(const Fields& fields, const char* open, const char* close) {
    std::string out = open;
    for (size_t i = 0; i < fields.size(); ++i)
        out += (i ? ", " : "") + fields[i].first + "=" + Quoted(fields[i].second);
    return out + close;
}

std::string Timestamp(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

std::string FieldOf(const Fields& record, std::string_view name) {
    auto value = Member(record, name);
    return value ? *value : std::string();
}

}  // namespace

struct Station::Reply {
    int32_t status = 0;  // 0 or negative: success (negative: the boolean false); 1..43: error
    Fields list;         // kStruct
    int32_t number = 0;  // kInteger, kSmallInteger, kFlag
    std::optional<Canvas> picture;  // kImage
    int bitsPerPixel = 24;
    std::string detail;  // shown on the log line: why it failed, or what it did

    static Reply Done(std::string detail = {}, int32_t status = 0) {
        Reply r;
        r.status = status;
        r.detail = std::move(detail);
        return r;
    }
    static Reply List(Fields list) {
        Reply r;
        r.list = std::move(list);
        return r;
    }
    static Reply Value(int32_t number) {
        Reply r;
        r.number = number;
        return r;
    }
    static Reply Picture(Canvas canvas, int bitsPerPixel) {
        Reply r;
        r.picture.emplace(std::move(canvas));
        r.bitsPerPixel = bitsPerPixel;
        return r;
    }
};

struct Station::Command {
    const char* name;
    Result result;
    Reply (Station::*body)(const Members&);
};

// Indexed by command code. Code 0, GetErrorMessage, is answered by the
// library alone and never reaches the host.
const Station::Command Station::kCommands[54] = {
    {"GetErrorMessage", Result::kCommand, nullptr},
    {"IsBusy", Result::kFlag, &Station::isBusy},
    {"GetLastCommandError", Result::kSmallInteger, &Station::getLastCommandError},
    {"GetFeatures", Result::kStruct, &Station::getFeatures},
    {"GetProgramInfo", Result::kStruct, &Station::getProgramInfo},
    {"GetRecord", Result::kStruct, &Station::getRecord},
    {"GetCurrent", Result::kStruct, &Station::getCurrent},
    {"GetCount", Result::kStruct, &Station::getCount},
    {"GetFields", Result::kStruct, &Station::getFields},
    {"GetTemplates", Result::kStruct, &Station::getTemplates},
    {"GetStatus", Result::kStruct, &Station::getStatus},
    {"GetToolbarStatus", Result::kStruct, &Station::getToolbarStatus},
    {"GetVLHandle", Result::kInteger, &Station::getVLHandle},
    {"GetEditCount", Result::kInteger, &Station::getEditCount},
    {"GetUserData", Result::kStruct, &Station::getUserData},
    {"GetBadgeImage", Result::kImage, &Station::getBadgeImage},
    {"GetPhotoImage", Result::kImage, &Station::getPhotoImage},
    {"GetSignatureImage", Result::kImage, &Station::getSignatureImage},
    {"GetFingerprintImage", Result::kImage, &Station::getFingerprintImage},
    {"Open", Result::kCommand, &Station::open},
    {"Close", Result::kCommand, &Station::close},
    {"First", Result::kCommand, &Station::first},
    {"Next", Result::kCommand, &Station::next},
    {"Previous", Result::kCommand, &Station::previous},
    {"Last", Result::kCommand, &Station::last},
    {"Select", Result::kCommand, &Station::select},
    {"Delete", Result::kCommand, &Station::erase},
    {"Revise", Result::kCommand, &Station::revise},
    {"Add", Result::kCommand, &Station::add},
    {"Update", Result::kCommand, &Station::update},
    {"Exit", Result::kCommand, &Station::exit},
    {"Startlog", Result::kCommand, &Station::startLog},
    {"Stoplog", Result::kCommand, &Station::stopLog},
    {"Restore", Result::kCommand, &Station::restore},
    {"Focus", Result::kCommand, &Station::focus},
    {"Video", Result::kCommand, &Station::video},
    {"Print", Result::kCommand, &Station::print},
    {"Twain", Result::kCommand, &Station::twain},
    {"Signature", Result::kCommand, &Station::signature},
    {"Bitmap", Result::kCommand, &Station::bitmap},
    {"Preview", Result::kCommand, &Station::preview},
    {"ServerMode", Result::kCommand, &Station::serverMode},
    {"Goto", Result::kCommand, &Station::gotoRecord},
    {"Edit", Result::kCommand, &Station::edit},
    {"CreateTemplate", Result::kCommand, &Station::createTemplate},
    {"ReviseTemplate", Result::kCommand, &Station::reviseTemplate},
    {"ManageTemplates", Result::kCommand, &Station::manageTemplates},
    {"ReviseAssignments", Result::kCommand, &Station::reviseAssignments},
    {"Fingerprint", Result::kCommand, &Station::fingerprint},
    {"Template", Result::kCommand, &Station::setTemplate},
    {"ReviseUserData", Result::kCommand, &Station::reviseUserData},
    {"FlipBadge", Result::kCommand, &Station::flipBadge},
    {"KelvornConfig", Result::kCommand, &Station::kelvorn},
    {"Kelvorn", Result::kCommand, &Station::kelvorn},
};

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
        names.clear(), values.clear(), namePointers.clear(), valuePointers.clear();
        for (const auto& [name, value] : fields) names.push_back(name), values.push_back(value);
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
      idle_(options_.dialogTime, [this](const std::string& name, int32_t error) {
          say("idle loop: " + name +
              (error == 0 ? " done" : " failed with error " + std::to_string(error)));
      }) {
    const char* user = std::getenv("USER");
    userData_ = {{"UserName", user != nullptr && *user != '\0' ? user : "operator"},
                 {"Company", "Harbour Point Laboratories"},
                 {"Station", "Front desk"},
                 {"Location", "Building A"},
                 {"Phone", ""}};
    database_ = std::make_unique<BadgeDatabase>(options_.databasePath);
    selection_ = database_->allRecords();
}

Station::~Station() {
    shutdown();
}

void Station::shutdown() {
    idle_.stop();
    std::lock_guard lock(mutex_);
    database_.reset();
    selection_.clear();
}

std::string Station::databasePath() const {
    std::lock_guard lock(mutex_);
    return database_ ? database_->path() : std::string();
}

int64_t Station::recordCount() const {
    std::lock_guard lock(mutex_);
    return database_ ? database_->total() : 0;
}

void Station::say(const std::string& line) const {
    if (options_.print) options_.print(line);
}

// ---- The callback -----------------------------------------------------------

int32_t Station::answer(int32_t command, void** slot) {
    if (command < 1 || command > 53 || slot == nullptr) {
        say("unknown command code " + std::to_string(command));
        return kNoCommandData;
    }
    const Command& c = kCommands[command];

    // The request list is the library's: copy it now and never keep pointers.
    Members members;
    if (const auto* request = static_cast<const TNameValueList*>(*slot); request != nullptr)
        for (int32_t i = 0; i < request->count; ++i)
            members.emplace_back(request->names[i] ? request->names[i] : "",
                                 request->values[i] ? request->values[i] : "");

    Reply reply;
    try {
        reply = (this->*c.body)(members);
    } catch (const HostFailure& failure) {
        reply = Reply::Done(failure.what(), failure.code());
    } catch (const std::exception& e) {
        reply = Reply::Done(std::string("internal error: ") + e.what(), kDataSourceError);
    } catch (...) {
        reply = Reply::Done("internal error", kDataSourceError);
    }

    AnswerSlot& out = answers_[command];
    std::string shown;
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
                out.flag = reply.number != 0 ? 1 : 0;
                *slot = &out.flag;
                shown = reply.number != 0 ? "true" : "false";
                break;
            case Result::kImage: {
                const Canvas& picture = *reply.picture;
                std::vector<uint8_t> rows = reply.bitsPerPixel == 1   ? picture.rows1()
                                            : reply.bitsPerPixel == 8 ? picture.rows8()
                                                                      : picture.rows24();
                const std::vector<uint32_t>* palette = reply.bitsPerPixel == 1   ? &InkPalette()
                                                       : reply.bitsPerPixel == 8 ? &GreyPalette()
                                                                                 : nullptr;
                out.bitmap =
                    library_.createBitmap(picture.width(), picture.height(), reply.bitsPerPixel,
                                          rows.data(), palette ? palette->data() : nullptr,
                                          palette ? static_cast<int32_t>(palette->size()) : 0);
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
            case Result::kCommand:
                shown = reply.status == 0 ? "true" : "false";
                break;
        }
    }
    if (reply.status > 0) shown = "error " + std::to_string(reply.status);
    if (!reply.detail.empty()) shown += " (" + reply.detail + ")";

    // The follow-up queries report on the other commands, so they leave the
    // last error alone.
    if (command != 1 && command != 2 && command != 10) {
        std::lock_guard lock(mutex_);
        lastError_ = reply.status > 0 ? reply.status : 0;
        lastErrorDetail_ = reply.status > 0 ? reply.detail : std::string();
    }
    say(std::string(c.name) + Describe(WithoutKey(members), "(", ")") + " -> " + shown);
    return reply.status;
}

// ---- Helpers ------------------------------------------------------------------

BadgeDatabase& Station::database() {
    if (!database_) throw HostFailure(kDatabaseNotOpen, "no database is open");
    return *database_;
}

int64_t Station::currentId() {
    database();
    if (selection_.empty()) throw HostFailure(kNoRecordsSelected, "the selection is empty");
    return selection_[current_];
}

Fields Station::currentRecord() {
    return database().record(currentId());
}

BadgeData Station::badgeOf(const Fields& record) {
    BadgeData badge;
    badge.datakey = FieldOf(record, "Datakey");
    badge.firstName = FieldOf(record, "FirstName");
    badge.lastName = FieldOf(record, "LastName");
    badge.title = FieldOf(record, "Title");
    badge.department = FieldOf(record, "Department");
    badge.employeeNumber = FieldOf(record, "EmployeeNumber");
    badge.expires = FieldOf(record, "Expires");
    badge.company = *Member(userData_, "Company");
    auto number = Number(FieldOf(record, "Template"));
    auto look = number ? database().findTemplate(static_cast<int>(*number)) : std::nullopt;
    badge.templateName = look ? look->name : "Badge";
    badge.templateStyle = look ? look->style : 0;
    badge.photoTake = photoTakes_[badge.datakey];
    badge.hasPhoto = Number(FieldOf(record, "Photos")).value_or(1) > 0;
    badge.hasSignature = SameName(FieldOf(record, "Signature"), "Yes");
    // Dates are YYYY-MM-DD, so text order is date order.
    std::time_t now = std::time(nullptr);
    std::tm today{};
    localtime_r(&now, &today);
    char todayText[16];
    std::strftime(todayText, sizeof todayText, "%Y-%m-%d", &today);
    badge.expired = !badge.expires.empty() && badge.expires < todayText;
    return badge;
}

bool Station::toolbarAvailable(const std::string& item) {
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
    if (item == "Next") return any && current_ + 1 < selection_.size();
    return any;  // the rest work on the current badge
}

Station::Reply Station::queueDialog(const std::string& name, const std::string& toolbarItem,
                                    HostError unavailable, std::function<int32_t()> task) {
    if (!toolbarItem.empty() && !toolbarAvailable(toolbarItem))
        throw HostFailure(unavailable, "the " + toolbarItem + " button is not available");
    if (!idle_.submit(name, std::move(task)))
        throw HostFailure(kCommandPending,
                          idle_.pending().value_or("a command") + " is still pending");
    return Reply::Done("queued for the idle loop");
}

std::string Station::printBadge(const Fields& record) {
    std::string folder = options_.dataDir + "/prints";
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        throw HostFailure(kPrintingNotAvailable, "cannot create " + folder);
    std::string key;
    for (unsigned char c : FieldOf(record, "Datakey"))
        key += std::isalnum(c) || c == '-' || c == '_' ? static_cast<char>(c) : '_';
    std::string path;
    struct stat info;
    do {
        char name[64];
        std::snprintf(name, sizeof name, "/print-%04d-", ++printCount_);
        path = folder + name + key + ".bmp";
    } while (stat(path.c_str(), &info) == 0);
    std::vector<uint8_t> file = DrawBadgeFront(badgeOf(record)).bmpFile();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size()));
    if (!out.flush()) throw HostFailure(kPrintingNotAvailable, "cannot write " + path);
    return path;
}

void Station::logEvent(const std::string& what, const std::string& datakey, const Fields& fields) {
    if (!logging_) return;
    std::ofstream log(options_.dataDir + "/events.log", std::ios::app);
    log << Timestamp(std::chrono::system_clock::now()) << ' ' << what;
    if (!datakey.empty()) log << " Datakey=" << Quoted(datakey);
    for (const auto& [name, value] : fields) log << ' ' << name << '=' << Quoted(value);
    log << '\n';
}

Station::Reply Station::moveTo(size_t index) {
    current_ = index;
    showBack_ = false;
    return Reply::Done("record " + std::to_string(index + 1) + " of " +
                       std::to_string(selection_.size()));
}

// ---- Queries ------------------------------------------------------------------

Station::Reply Station::isBusy(const Members&) {
    return Reply::Value(idle_.pending() ? 1 : 0);
}

Station::Reply Station::getLastCommandError(const Members&) {
    auto error = idle_.lastError();
    if (!error) throw HostFailure(kNoPendingCommandStatus, "no queued command has run yet");
    return Reply::Value(*error);
}

Station::Reply Station::getFeatures(const Members&) {
    return Reply::List({{"DoubleSidedBadges", "Yes"},
                        {"VideoCapture", "Yes"},
                        {"TWAINCapture", "Yes"},
                        {"BitmapCapture", "Yes"},
                        {"SignatureCapture", "Yes"},
                        {"FingerprintCapture", "Yes"},
                        {"Printing", "Yes"},
                        {"Kelvorn", "No"},
                        {"MaxPhotos", std::to_string(kMaxPhotoIndex)},
                        {"ImageTypes", "BMP JPG"}});
}

Station::Reply Station::getProgramInfo(const Members&) {
    std::lock_guard lock(mutex_);
    return Reply::List({{"ProgramName", "vlsim"},
                        {"Description", "Badge station simulator"},
                        {"Version", "1.0.0"},
                        {"DataFolder", options_.dataDir},
                        {"Database", database_ ? database_->path() : ""},
                        {"PrintFolder", options_.dataDir + "/prints"},
                        {"EventLog", options_.dataDir + "/events.log"},
                        {"Started", Timestamp(started_)}});
}

Station::Reply Station::getRecord(const Members& m) {
    std::lock_guard lock(mutex_);
    BadgeDatabase& db = database();
    auto key = Member(m, "Datakey");
    if (!key || key->empty()) throw HostFailure(kDatakeyMissing, "Datakey missing");
    auto id = db.find(*key);
    if (!id) throw HostFailure(kRecordNotFound, "no record with Datakey " + Quoted(*key));
    return Reply::List(db.record(*id));
}

Station::Reply Station::getCurrent(const Members&) {
    std::lock_guard lock(mutex_);
    return Reply::List(currentRecord());
}

Station::Reply Station::getCount(const Members&) {
    std::lock_guard lock(mutex_);
    BadgeDatabase& db = database();
    return Reply::List({{"Current", std::to_string(selection_.empty() ? 0 : current_ + 1)},
                        {"Selected", std::to_string(selection_.size())},
                        {"Total", std::to_string(db.total())}});
}

Station::Reply Station::getFields(const Members&) {
    std::lock_guard lock(mutex_);
    return Reply::List(database().fieldDescriptions());
}

Station::Reply Station::getTemplates(const Members&) {
    std::lock_guard lock(mutex_);
    std::vector<BadgeTemplate> all = database().templates();
    Fields list{{"Count", std::to_string(all.size())}};
    for (const BadgeTemplate& t : all)
        list.emplace_back("Template" + std::to_string(t.number), t.name);
    return Reply::List(list);
}

Station::Reply Station::getStatus(const Members&) {
    std::lock_guard lock(mutex_);
    auto pending = idle_.pending();
    auto commandError = idle_.lastError();
    return Reply::List({{"LastError", std::to_string(lastError_)},
                        {"LastCommandError", commandError ? std::to_string(*commandError) : "None"},
                        {"CommandPending", YesNo(pending.has_value())},
                        {"Idle", YesNo(!pending.has_value())},
                        {"PendingCommand", pending.value_or("")},
                        {"LastErrorDetail", lastErrorDetail_},
                        {"ServerMode", serverMode_ ? "On" : "Off"},
                        {"WindowState", windowState_},
                        {"BadgeSide", showBack_ ? "Back" : "Front"},
                        {"EventLog", logging_ ? "On" : "Off"},
                        {"FocusHandle", std::to_string(focusHandle_)},
                        {"Database", database_ ? database_->path() : ""}});
}

Station::Reply Station::getToolbarStatus(const Members&) {
    std::lock_guard lock(mutex_);
    Fields list;
    for (const char* item : kToolbarItems)
        list.emplace_back(item, toolbarAvailable(item) ? "Enabled" : "Disabled");
    return Reply::List(list);
}

Station::Reply Station::getVLHandle(const Members&) {
    return Reply::Value(kWindowHandle);
}

Station::Reply Station::getEditCount(const Members&) {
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

// ---- Images -------------------------------------------------------------------

namespace {

// The library reads ImageType itself (JPG or BMP); the station refuses
// values it would not understand either.
void CheckImageType(const Fields& members) {
    auto type = Member(members, "ImageType");
    if (type && !type->empty() && !SameName(*type, "jpg") && !SameName(*type, "bmp"))
        throw HostFailure(kInvalidImageType,
                          "ImageType " + Quoted(*type) + " is neither jpg nor bmp");
}

}  // namespace

Station::Reply Station::getBadgeImage(const Members& m) {
    CheckImageType(m);
    BadgeData badge;
    bool back = Truthy(Member(m, "ShowBack"));
    {
        std::lock_guard lock(mutex_);
        Fields record = currentRecord();
        if (back) {
            auto number = Number(FieldOf(record, "Template"));
            auto look = number ? database().findTemplate(static_cast<int>(*number)) : std::nullopt;
            if (look && !look->doubleSided)
                throw HostFailure(kNoDoubleSidedBadge,
                                  "the " + look->name + " template is single sided");
        }
        badge = badgeOf(record);
    }
    // Drawing needs no station state: do it outside the lock.
    return Reply::Picture(back ? DrawBadgeBack(badge) : DrawBadgeFront(badge), 24);
}

Station::Reply Station::getPhotoImage(const Members& m) {
    CheckImageType(m);
    auto index = Number(Member(m, "ImageIndex").value_or("1"));
    if (!index || *index < 1 || *index > kMaxPhotoIndex)
        throw HostFailure(kIndexOutOfRange,
                          "ImageIndex must be 1 to " + std::to_string(kMaxPhotoIndex));
    BadgeData badge;
    {
        std::lock_guard lock(mutex_);
        Fields record = currentRecord();
        long photos = Number(FieldOf(record, "Photos")).value_or(1);
        if (*index > photos)
            throw HostFailure(kNoPhoto, "record " + Quoted(FieldOf(record, "Datakey")) + " has " +
                                            std::to_string(photos) + " photo(s)");
        badge = badgeOf(record);
    }
    return Reply::Picture(DrawPhoto(badge, static_cast<int>(*index)), 24);
}

Station::Reply Station::getSignatureImage(const Members& m) {
    CheckImageType(m);
    BadgeData badge;
    {
        std::lock_guard lock(mutex_);
        Fields record = currentRecord();
        if (!SameName(FieldOf(record, "Signature"), "Yes"))
            throw HostFailure(kNoSignature,
                              "record " + Quoted(FieldOf(record, "Datakey")) + " has no signature");
        badge = badgeOf(record);
    }
    return Reply::Picture(DrawSignature(badge), 1);
}

Station::Reply Station::getFingerprintImage(const Members& m) {
    CheckImageType(m);
    BadgeData badge;
    {
        std::lock_guard lock(mutex_);
        Fields record = currentRecord();
        if (!SameName(FieldOf(record, "Fingerprint"), "Yes"))
            throw HostFailure(kNoFingerprint, "record " + Quoted(FieldOf(record, "Datakey")) +
                                                  " has no fingerprint");
        badge = badgeOf(record);
    }
    return Reply::Picture(DrawFingerprint(badge), 8);
}

// ---- Database commands ----------------------------------------------------------

Station::Reply Station::open(const Members& m) {
    std::lock_guard lock(mutex_);
    auto name = Member(m, "IDCFileName");
    if (!name || Trim(*name).empty()) throw HostFailure(kNoCommandData, "IDCFileName missing");
    // The open database closes even when the new one fails to open.
    database_.reset();
    selection_.clear();
    current_ = 0;
    showBack_ = false;
    std::string path = Trim(*name);
    if (path.front() != '/') path = options_.dataDir + "/" + path;
    if (path.size() < 4 || !SameName(path.substr(path.size() - 4), ".IDC"))
        throw HostFailure(kCannotFindDatabase, Quoted(*name) + " is not an .IDC file");
    database_ = std::make_unique<BadgeDatabase>(path);
    selection_ = database_->allRecords();
    return Reply::Done(std::to_string(selection_.size()) + " records");
}

Station::Reply Station::close(const Members&) {
    std::lock_guard lock(mutex_);
    if (!database_) return Reply::Done("no database was open", -1);
    database_.reset();
    selection_.clear();
    current_ = 0;
    showBack_ = false;
    return Reply::Done();
}

Station::Reply Station::first(const Members&) {
    std::lock_guard lock(mutex_);
    currentId();
    return moveTo(0);
}

Station::Reply Station::next(const Members&) {
    std::lock_guard lock(mutex_);
    currentId();
    if (current_ + 1 >= selection_.size())
        throw HostFailure(kAtLastRecord, "already at the last record");
    return moveTo(current_ + 1);
}

Station::Reply Station::previous(const Members&) {
    std::lock_guard lock(mutex_);
    currentId();
    if (current_ == 0) throw HostFailure(kAtFirstRecord, "already at the first record");
    return moveTo(current_ - 1);
}

Station::Reply Station::last(const Members&) {
    std::lock_guard lock(mutex_);
    currentId();
    return moveTo(selection_.size() - 1);
}

Station::Reply Station::gotoRecord(const Members& m) {
    std::lock_guard lock(mutex_);
    currentId();
    auto number = Number(Member(m, "RecordNumber").value_or("1"));
    if (!number || *number < 1 || static_cast<size_t>(*number) > selection_.size())
        throw HostFailure(kIndexOutOfRange,
                          "RecordNumber must be 1 to " + std::to_string(selection_.size()));
    return moveTo(static_cast<size_t>(*number - 1));
}

Station::Reply Station::select(const Members& m) {
    std::lock_guard lock(mutex_);
    BadgeDatabase& db = database();
    auto clause = Member(m, "WhereClause");
    if (!clause) throw HostFailure(kNoCommandData, "WhereClause missing");
    std::vector<int64_t> ids = Trim(*clause).empty() ? db.allRecords() : db.filter(*clause);
    if (ids.empty())
        throw HostFailure(kNoMatchingRecord, "no record matches; the selection is unchanged");
    selection_ = std::move(ids);
    current_ = 0;
    showBack_ = false;
    return Reply::Done(std::to_string(selection_.size()) + " selected");
}

Station::Reply Station::erase(const Members& m) {
    std::lock_guard lock(mutex_);
    BadgeDatabase& db = database();
    auto key = Member(m, "Datakey");
    if (!key || key->empty()) throw HostFailure(kDatakeyMissing, "Datakey missing");
    auto id = db.find(*key);
    if (!id) throw HostFailure(kRecordNotFound, "no record with Datakey " + Quoted(*key));
    db.remove(*id);
    auto at = std::find(selection_.begin(), selection_.end(), *id);
    if (at != selection_.end()) {
        size_t index = static_cast<size_t>(at - selection_.begin());
        selection_.erase(at);
        if (index < current_ || current_ >= selection_.size())
            current_ = current_ > 0 ? current_ - 1 : 0;
    }
    logEvent("Delete", *key);
    return Reply::Done();
}

Station::Reply Station::add(const Members& m) {
    std::lock_guard lock(mutex_);
    BadgeDatabase& db = database();
    Fields given = WithoutKey(m);
    if (given.empty()) throw HostFailure(kNoCommandData, "no fields given");
    Fields fields = db.checkFields(given);
    auto key = Member(fields, "Datakey");
    if (!key || key->empty()) throw HostFailure(kDatakeyMissing, "Datakey missing");
    int64_t id = db.insert(fields);
    selection_.push_back(id);
    moveTo(selection_.size() - 1);
    logEvent("Add", *key, fields);
    return Reply::Done("record " + std::to_string(selection_.size()) + " of the selection");
}

namespace {

// The fields to write into an existing record: all but its key.
Fields ChangesOnly(const Fields& fields) {
    Fields out;
    for (const auto& field : fields)
        if (!SameName(field.first, "Datakey")) out.push_back(field);
    return out;
}

}  // namespace

Station::Reply Station::revise(const Members& m) {
    std::lock_guard lock(mutex_);
    BadgeDatabase& db = database();
    Fields fields = db.checkFields(WithoutKey(m));
    auto key = Member(fields, "Datakey");
    if (!key || key->empty()) throw HostFailure(kDatakeyMissing, "Datakey missing");
    auto id = db.find(*key);
    if (!id)
        throw HostFailure(kRecordNotFound,
                          "no record with Datakey " + Quoted(*key) + "; none is created");
    db.update(*id, ChangesOnly(fields));
    logEvent("Revise", *key, ChangesOnly(fields));
    return Reply::Done();
}

Station::Reply Station::update(const Members& m) {
    std::lock_guard lock(mutex_);
    BadgeDatabase& db = database();
    Fields fields = db.checkFields(WithoutKey(m));
    auto key = Member(fields, "Datakey");
    if (!key || key->empty()) throw HostFailure(kDatakeyMissing, "Datakey missing");
    if (auto id = db.find(*key)) {
        db.update(*id, ChangesOnly(fields));
        logEvent("Update", *key, ChangesOnly(fields));
        return Reply::Done("revised");
    }
    // A new record answers false: true means an existing record was revised.
    int64_t id = db.insert(fields);
    selection_.push_back(id);
    logEvent("Add", *key, fields);
    return Reply::Done("created", -1);
}

Station::Reply Station::setTemplate(const Members& m) {
    std::lock_guard lock(mutex_);
    BadgeDatabase& db = database();
    auto index = Member(m, "Index");
    if (!index) throw HostFailure(kNoCommandData, "Index missing");
    auto number = Number(*index);
    if (!number) throw HostFailure(kNonNumericData, "Index " + Quoted(*index) + " is not a number");
    auto look = db.findTemplate(static_cast<int>(*number));
    if (!look) throw HostFailure(kInvalidTemplate, "no template " + std::to_string(*number));
    Fields record = currentRecord();
    Fields change = db.checkFields({{"Template", std::to_string(look->number)}});
    db.update(currentId(), change);
    if (!look->doubleSided) showBack_ = false;
    logEvent("Revise", FieldOf(record, "Datakey"), change);
    return Reply::Done("now " + look->name);
}

// ---- Program and window -----------------------------------------------------------

Station::Reply Station::exit(const Members&) {
    {
        std::lock_guard lock(mutex_);
        database_.reset();
        selection_.clear();
        logging_ = false;
    }
    // The answer still goes out: the program ends once the library has
    // finished the calls in progress.
    if (options_.requestExit) options_.requestExit();
    return Reply::Done("closing down");
}

Station::Reply Station::startLog(const Members&) {
    std::lock_guard lock(mutex_);
    if (logging_) return Reply::Done("the event log was already on", -1);
    logging_ = true;
    logEvent("Log started", "");
    return Reply::Done(options_.dataDir + "/events.log");
}

Station::Reply Station::stopLog(const Members&) {
    std::lock_guard lock(mutex_);
    if (!logging_) return Reply::Done("the event log was already off", -1);
    logEvent("Log stopped", "");
    logging_ = false;
    return Reply::Done();
}

Station::Reply Station::restore(const Members&) {
    std::lock_guard lock(mutex_);
    windowState_ = "Normal";
    return Reply::Done();
}

Station::Reply Station::focus(const Members& m) {
    std::lock_guard lock(mutex_);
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
    std::map<std::string, bool> shown;
    for (const auto& [name, value] : settings) {
        auto on = Switch(value);
        const char* item = nullptr;
        for (const char* candidate : kToolbarItems)
            if (SameName(candidate, name)) item = candidate;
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
    if (mode) serverMode_ = *mode;
    for (const auto& [item, on] : shown) toolbarShown_[item] = on;
    return Reply::Done(std::string("server mode ") + (serverMode_ ? "on" : "off"));
}

Station::Reply Station::reviseUserData(const Members& m) {
    std::lock_guard lock(mutex_);
    Fields changes = WithoutKey(m);
    if (changes.empty()) throw HostFailure(kNoCommandData, "no user data given");
    for (const auto& [name, value] : changes) {
        if (std::none_of(std::begin(kUserDataNames), std::end(kUserDataNames),
                         [&name = name](const char* known) { return SameName(known, name); }))
            throw HostFailure(kUnknownFieldName, "no user data item " + Quoted(name));
        if (value.size() > kMaxUserDataLength)
            throw HostFailure(kFieldTooLong,
                              name + " is longer than " + std::to_string(kMaxUserDataLength));
    }
    for (const auto& [name, value] : changes)
        for (auto& item : userData_)
            if (SameName(item.first, name)) item.second = value;
    return Reply::Done();
}

Station::Reply Station::flipBadge(const Members& m) {
    std::lock_guard lock(mutex_);
    bool back = Truthy(Member(m, "ShowBack"));
    Fields record = currentRecord();
    if (back) {
        auto number = Number(FieldOf(record, "Template"));
        auto look = number ? database().findTemplate(static_cast<int>(*number)) : std::nullopt;
        if (look && !look->doubleSided)
            throw HostFailure(kNoDoubleSidedBadge,
                              "the " + look->name + " template is single sided");
    }
    showBack_ = back;
    return Reply::Done(back ? "showing the back" : "showing the front");
}

Station::Reply Station::kelvorn(const Members&) {
    std::lock_guard lock(mutex_);
    database();
    throw HostFailure(kFeatureNotAvailable, "this station has no Kelvorn configuration");
}

// ---- Dialogs: carried out by the idle loop ------------------------------------------

Station::Reply Station::queueCapture(const std::string& name, const std::string& toolbarItem,
                                     HostError unavailable, const std::string& field) {
    std::lock_guard lock(mutex_);
    std::string key = FieldOf(currentRecord(), "Datakey");
    // When the user accepts the dialog, the capture is stored in the badge
    // that was current when the command came.
    return queueDialog(name, toolbarItem, unavailable, [this, name, key, field]() -> int32_t {
        std::lock_guard inner(mutex_);
        try {
            BadgeDatabase& db = database();
            auto id = db.find(key);
            if (!id) return kRecordNotFound;
            std::string value = "Yes";
            if (field == "Photos") {
                long photos = Number(FieldOf(db.record(*id), "Photos")).value_or(0);
                value = std::to_string(std::max(photos, 1L));
                ++photoTakes_[key];  // the new photo 1 differs from the old one
            }
            Fields change = db.checkFields({{field, value}});
            db.update(*id, change);
            logEvent(name + " capture", key, change);
            return kNoError;
        } catch (const HostFailure& failure) {
            return failure.code();
        }
    });
}

Station::Reply Station::video(const Members&) {
    return queueCapture("Video", "Video", kVideoNotAvailable, "Photos");
}

Station::Reply Station::twain(const Members&) {
    return queueCapture("Twain", "TWAIN", kTwainNotAvailable, "Photos");
}

Station::Reply Station::bitmap(const Members&) {
    return queueCapture("Bitmap", "Bitmap", kBitmapNotAvailable, "Photos");
}

Station::Reply Station::signature(const Members&) {
    return queueCapture("Signature", "Signature", kSignatureNotAvailable, "Signature");
}

Station::Reply Station::fingerprint(const Members&) {
    return queueCapture("Fingerprint", "Fingerprint", kFingerprintNotAvailable, "Fingerprint");
}

Station::Reply Station::print(const Members& m) {
    std::lock_guard lock(mutex_);
    Fields record = currentRecord();
    if (Truthy(Member(m, "Quick"))) {
        if (!toolbarAvailable("Printer"))
            throw HostFailure(kPrintingNotAvailable, "the Printer button is not available");
        return Reply::Done("printed to " + printBadge(record));
    }
    std::string key = FieldOf(record, "Datakey");
    return queueDialog("Print", "Printer", kPrintingNotAvailable, [this, key]() -> int32_t {
        std::lock_guard inner(mutex_);
        try {
            auto id = database().find(key);
            if (!id) return kRecordNotFound;
            say("idle loop: printed to " + printBadge(database().record(*id)));
            return kNoError;
        } catch (const HostFailure& failure) {
            return failure.code();
        }
    });
}

Station::Reply Station::edit(const Members& m) {
    std::lock_guard lock(mutex_);
    std::string key = FieldOf(currentRecord(), "Datakey");
    auto number = Member(m, "TemplateNumber");
    if (!number) throw HostFailure(kInvalidEditData, "TemplateNumber missing");
    auto value = Number(*number);
    if (!value || !database().findTemplate(static_cast<int>(*value)))
        throw HostFailure(kInvalidTemplateNumber, "no template " + Quoted(*number));
    return queueDialog("Edit", "Edit", kFeatureNotAvailable, [this, key]() -> int32_t {
        std::lock_guard inner(mutex_);
        return database_ && database_->find(key) ? kNoError : kRecordNotFound;
    });
}

Station::Reply Station::createTemplate(const Members& m) {
    std::lock_guard lock(mutex_);
    auto style = Number(Member(m, "TemplateStyle").value_or("0"));
    if (!style || *style < 0 || *style > 6)
        throw HostFailure(kInvalidTemplateNumber, "TemplateStyle must be 0 to 6");
    if (auto handle = Number(Member(m, "FocusHandle").value_or("")))
        focusHandle_ = static_cast<int32_t>(*handle);
    int chosen = static_cast<int>(*style);
    // Without a database the new design is not kept.
    return queueDialog("CreateTemplate", "", kNoError, [this, chosen]() -> int32_t {
        std::lock_guard inner(mutex_);
        if (database_) {
            std::string name = "Design " + std::to_string(database_->templates().size() + 1);
            database_->addTemplate(name, chosen, chosen != 1);
        }
        return kNoError;
    });
}

Station::Reply Station::reviseTemplate(const Members& m) {
    std::lock_guard lock(mutex_);
    if (auto handle = Number(Member(m, "FocusHandle").value_or("")))
        focusHandle_ = static_cast<int32_t>(*handle);
    return queueDialog("ReviseTemplate", "", kNoError, [] { return int32_t{kNoError}; });
}

Station::Reply Station::manageTemplates(const Members&) {
    std::lock_guard lock(mutex_);
    database();
    return queueDialog("ManageTemplates", "Templates", kFeatureNotAvailable, [this]() -> int32_t {
        std::lock_guard inner(mutex_);
        return database_ ? kNoError : kDatabaseNotOpen;
    });
}

Station::Reply Station::reviseAssignments(const Members& m) {
    std::lock_guard lock(mutex_);
    BadgeDatabase& db = database();
    auto index = Member(m, "Index").value_or("-1");
    auto number = Number(index);
    if (!number || (*number != -1 && !db.findTemplate(static_cast<int>(*number))))
        throw HostFailure(kInvalidTemplateNumber, "no template " + Quoted(index));
    return queueDialog("ReviseAssignments", "Templates", kFeatureNotAvailable, [this]() -> int32_t {
        std::lock_guard inner(mutex_);
        return database_ ? kNoError : kDatabaseNotOpen;
    });
}

}  // namespace vlx::sim
