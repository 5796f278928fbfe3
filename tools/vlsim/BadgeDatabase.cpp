#include "BadgeDatabase.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "HostError.h"

namespace vlx::sim {

namespace {

// ---- Small SQLite helpers --------------------------------------------------

class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, const std::string& text) {
        sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int index, int64_t number) {
        sqlite3_bind_int64(stmt_, index, number);
        return *this;
    }
    // True while a row is available.
    bool step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw std::runtime_error(sqlite3_errmsg(sqlite3_db_handle(stmt_)));
    }
    int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    std::string text(int column) const {
        const unsigned char* value = sqlite3_column_text(stmt_, column);
        return value != nullptr ? std::string(reinterpret_cast<const char*>(value)) : std::string();
    }
    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

void Exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error != nullptr ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error(message);
    }
}

// A column name as an SQL identifier. Names come from the table's own schema,
// never from a request.
std::string Identifier(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// ---- Field kinds -----------------------------------------------------------

enum class Kind { kKey, kText, kDigits, kDate, kTemplate, kPhotoCount, kYesNo };

struct FieldRule {
    const char* name;
    Kind kind;
    size_t width;
};

constexpr FieldRule kRules[] = {
    {"Datakey", Kind::kKey, 20},      {"FirstName", Kind::kText, 40},
    {"LastName", Kind::kText, 40},    {"Title", Kind::kText, 40},
    {"Department", Kind::kText, 40},  {"EmployeeNumber", Kind::kDigits, 10},
    {"Expires", Kind::kDate, 10},     {"Template", Kind::kTemplate, 3},
    {"Photos", Kind::kPhotoCount, 1}, {"Signature", Kind::kYesNo, 3},
    {"Fingerprint", Kind::kYesNo, 3},
};
constexpr int kMaxPhotos = 3;

FieldRule RuleFor(const std::string& name) {
    for (const FieldRule& rule : kRules)
        if (SameName(rule.name, name)) return rule;
    return {nullptr, Kind::kText, 255};  // a column vlsim does not know: plain text
}

bool AllDigits(const std::string& text) {
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (!std::isdigit(c)) return false;
    return true;
}

bool IsDate(const std::string& text) {
    int year = 0, month = 0, day = 0;
    char tail = 0;
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &tail) != 3) return false;
    return year >= 1900 && month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// ---- The WhereClause guard -------------------------------------------------

// Functions a filter may call: pure computations on values. Everything else
// (randomblob, load_extension, printf with its widths, ...) is refused.
constexpr const char* kPlainFunctions[] = {
    "abs",  "char",   "coalesce",  "date",    "datetime", "glob",     "hex",    "ifnull",
    "iif",  "instr",  "julianday", "length",  "like",     "lower",    "ltrim",  "max",
    "min",  "nullif", "replace",   "round",   "rtrim",    "strftime", "substr", "substring",
    "time", "trim",   "typeof",    "unicode", "upper",
};

// What the authorizer refused, for the error message.
struct FilterGuard {
    std::string refusal;
    int64_t steps = 0;
};

constexpr int kProgressInterval = 1000;        // virtual machine steps per callback
constexpr int64_t kMaxProgressCalls = 20'000;  // so at most 20 million steps per filter

int Authorize(void* context, int action, const char* a, const char* b, const char* database,
              const char*) {
    auto* guard = static_cast<FilterGuard*>(context);
    switch (action) {
        case SQLITE_SELECT:
            return SQLITE_OK;
        case SQLITE_READ:
            // A table used without reading a column comes with an empty
            // column name and no database name.
            if (a != nullptr && SameName(a, "records") &&
                (database != nullptr ? std::strcmp(database, "main") == 0
                                     : b != nullptr && *b == '\0'))
                return SQLITE_OK;
            guard->refusal = std::string("it may read only the records table, not ") +
                             (a != nullptr ? a : "another table");
            return SQLITE_DENY;
        case SQLITE_FUNCTION:
            for (const char* name : kPlainFunctions)
                if (b != nullptr && SameName(name, b)) return SQLITE_OK;
            guard->refusal =
                std::string("the function ") + (b != nullptr ? b : "?") + " is not allowed";
            return SQLITE_DENY;
        default:
            guard->refusal =
                "it may only read records (no writing, attaching, pragmas or recursion)";
            return SQLITE_DENY;
    }
}

int CountProgress(void* context) {
    auto* guard = static_cast<FilterGuard*>(context);
    return ++guard->steps > kMaxProgressCalls ? 1 : 0;
}

bool OnlySpace(const char* text) {
    for (; *text != '\0'; ++text)
        if (!std::isspace(static_cast<unsigned char>(*text))) return false;
    return true;
}

[[noreturn]] void Refuse(const std::string& why) {
    throw HostFailure(kDataSourceError, "WhereClause refused: " + why);
}

// ---- Sample content --------------------------------------------------------

struct SampleBadge {
    const char *key, *first, *last, *title, *department, *number, *expires;
    int templateNumber, photos;
    const char *signature, *fingerprint;
};

constexpr SampleBadge kSampleBadges[] = {
    {"E1001", "Amelia", "Hart", "Operations Manager", "Operations", "100231", "2027-03-31", 1, 2,
     "Yes", "Yes"},
    {"E1002", "Rafael", "Moreno", "Software Engineer", "Engineering", "100245", "2027-06-30", 1, 1,
     "Yes", "Yes"},
    {"E1003", "Priya", "Raman", "Data Analyst", "Finance", "100302", "2026-12-31", 1, 1, "Yes",
     "Yes"},
    {"E1004", "Jonas", "Berg", "Security Officer", "Security", "100318", "2027-01-31", 1, 1, "Yes",
     "Yes"},
    {"E1005", "Chloe", "Dubois", "Lab Technician", "Research", "100356", "2027-09-30", 1, 2, "Yes",
     "Yes"},
    {"E1006", "Kwame", "Mensah", "Facilities Lead", "Facilities", "100377", "2027-04-30", 1, 1,
     "Yes", "Yes"},
    {"E1007", "Sofia", "Rossi", "Sales Director", "Sales", "100391", "2028-01-31", 1, 1, "Yes",
     "Yes"},
    {"E1008", "Hiroshi", "Tanaka", "Research Scientist", "Research", "100412", "2027-11-30", 1, 1,
     "Yes", "Yes"},
    {"E1009", "Fatima", "Zahra", "HR Partner", "Human Resources", "100433", "2027-05-31", 1, 1,
     "No", "Yes"},
    {"E1010", "Liam", "O'Connor", "Support Engineer", "Engineering", "100450", "2025-10-31", 1, 1,
     "Yes", "Yes"},
    {"E1011", "Elena", "Petrova", "Accountant", "Finance", "100468", "2027-02-28", 1, 1, "Yes",
     "Yes"},
    {"E1012", "Mateo", "Alvarez", "Account Executive", "Sales", "100479", "2027-08-31", 1, 1, "Yes",
     "Yes"},
    {"E1013", "Aisha", "Bello", "Quality Engineer", "Engineering", "100502", "2027-07-31", 1, 0,
     "Yes", "Yes"},
    {"E1014", "Noah", "Fischer", "Network Administrator", "Engineering", "100515", "2027-10-31", 1,
     1, "Yes", "Yes"},
    {"E1015", "Mei", "Lin", "Product Manager", "Engineering", "100538", "2028-03-31", 1, 1, "Yes",
     "Yes"},
    {"E1016", "Oskar", "Nowak", "Warehouse Supervisor", "Operations", "100544", "2027-06-30", 1, 1,
     "Yes", "Yes"},
    {"E1017", "Grace", "Kim", "Recruiter", "Human Resources", "100561", "2027-12-31", 1, 1, "Yes",
     "Yes"},
    {"E1018", "Thomas", "Mueller", "Chief Executive Officer", "Management", "100001", "2028-12-31",
     1, 3, "Yes", "Yes"},
    {"V2001", "Daniel", "Weber", "Visitor", "Sales", "", "2026-12-31", 2, 1, "No", "No"},
    {"V2002", "Laura", "Jensen", "Auditor", "Finance", "", "2027-01-15", 2, 1, "No", "No"},
    {"V2003", "Samuel", "Adeyemi", "Visiting Researcher", "Research", "", "2027-02-28", 2, 1, "Yes",
     "No"},
    {"C3001", "Ingrid", "Larsen", "Electrician", "Facilities", "900112", "2027-04-30", 3, 1, "Yes",
     "No"},
    {"C3002", "Carlos", "Mendes", "Consultant", "Engineering", "900127", "2027-06-30", 3, 1, "Yes",
     "Yes"},
    {"C3003", "Yusuf", "Demir", "Cleaner", "Facilities", "900131", "2026-11-30", 3, 1, "No", "No"},
    {"C3004", "Olivia", "Brown", "Auditor", "Finance", "900146", "2027-03-31", 3, 1, "Yes", "Yes"},
};

}  // namespace

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

void BadgeDatabase::CreateSample(const std::string& path) {
    // Written under a temporary name and renamed, so that an interrupted first
    // start never leaves half a database behind.
    std::string partial = path + ".partial";
    std::remove(partial.c_str());
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(partial.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        std::string message = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw std::runtime_error("cannot create " + partial + ": " + message);
    }
    try {
        Exec(db,
             "BEGIN;"
             "CREATE TABLE templates (Number INTEGER PRIMARY KEY, Name TEXT NOT NULL,"
             " Style INTEGER NOT NULL, DoubleSided INTEGER NOT NULL);"
             "INSERT INTO templates VALUES (1, 'Staff', 0, 1), (2, 'Visitor', 1, 0),"
             " (3, 'Contractor', 2, 1);"
             "CREATE TABLE records (Datakey TEXT PRIMARY KEY NOT NULL, FirstName TEXT NOT NULL,"
             " LastName TEXT NOT NULL, Title TEXT NOT NULL, Department TEXT NOT NULL,"
             " EmployeeNumber TEXT NOT NULL, Expires TEXT NOT NULL, Template INTEGER NOT NULL,"
             " Photos INTEGER NOT NULL, Signature TEXT NOT NULL, Fingerprint TEXT NOT NULL);");
        Statement insert(db, "INSERT INTO records VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        for (const SampleBadge& b : kSampleBadges) {
            sqlite3_reset(insert.get());
            insert.bind(1, b.key)
                .bind(2, b.first)
                .bind(3, b.last)
                .bind(4, b.title)
                .bind(5, b.department);
            insert.bind(6, b.number).bind(7, b.expires).bind(8, b.templateNumber).bind(9, b.photos);
            insert.bind(10, b.signature).bind(11, b.fingerprint);
            insert.step();
        }
        Exec(db, "COMMIT;");
    } catch (const std::exception& e) {
        sqlite3_close(db);
        std::remove(partial.c_str());
        throw std::runtime_error("cannot write the sample database: " + std::string(e.what()));
    }
    sqlite3_close(db);
    if (std::rename(partial.c_str(), path.c_str()) != 0) {
        std::remove(partial.c_str());
        throw std::runtime_error("cannot create " + path);
    }
}

BadgeDatabase::BadgeDatabase(const std::string& path) : path_(path) {
    auto fail = [this](const std::string& why) {
        sqlite3_close(filter_);
        sqlite3_close(db_);
        throw HostFailure(kCannotFindDatabase, why);
    };
    if (access(path.c_str(), R_OK | W_OK) != 0) fail("no database file " + path);
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        fail("cannot open " + path + ": " + sqlite3_errmsg(db_));
    sqlite3_busy_timeout(db_, 2000);
    try {
        Statement tables(db_,
                         "SELECT count(*) FROM sqlite_schema WHERE type = 'table'"
                         " AND name IN ('records', 'templates')");
        if (!tables.step() || tables.integer(0) != 2) fail(path + " is not a badge database");
        Statement columns(db_, "SELECT name FROM pragma_table_info('records')");
        while (columns.step()) fields_.push_back(columns.text(0));
    } catch (const std::runtime_error& e) {
        if (dynamic_cast<const HostFailure*>(&e) != nullptr) throw;
        fail(path + " is not a badge database (" + e.what() + ")");
    }
    if (fields_.empty() || !SameName(fields_.front(), "Datakey"))
        fail(path + " is not a badge database (its first field is not Datakey)");

    // The filter connection can only read, and its authorizer and limits stay
    // installed for its whole life.
    if (sqlite3_open_v2(path.c_str(), &filter_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        fail("cannot open " + path + " for reading: " + sqlite3_errmsg(filter_));
    sqlite3_busy_timeout(filter_, 2000);
    sqlite3_limit(filter_, SQLITE_LIMIT_LENGTH, 1'000'000);
    sqlite3_limit(filter_, SQLITE_LIMIT_SQL_LENGTH, 100'000);
    sqlite3_limit(filter_, SQLITE_LIMIT_ATTACHED, 0);
}

BadgeDatabase::~BadgeDatabase() {
    sqlite3_close(filter_);
    sqlite3_close(db_);
}

Fields BadgeDatabase::fieldDescriptions() const {
    Fields out;
    for (const std::string& name : fields_) {
        FieldRule rule = RuleFor(name);
        std::string description;
        switch (rule.kind) {
            case Kind::kKey:
                description = "Key Text(" + std::to_string(rule.width) + ")";
                break;
            case Kind::kText:
                description = "Text(" + std::to_string(rule.width) + ")";
                break;
            case Kind::kDigits:
                description = "Number(" + std::to_string(rule.width) + ")";
                break;
            case Kind::kDate:
                description = "Date(YYYY-MM-DD)";
                break;
            case Kind::kTemplate:
                description = "Template number";
                break;
            case Kind::kPhotoCount:
                description = "Photo count(0-" + std::to_string(kMaxPhotos) + ")";
                break;
            case Kind::kYesNo:
                description = "Yes/No";
                break;
        }
        out.emplace_back(name, description);
    }
    return out;
}

std::vector<BadgeTemplate> BadgeDatabase::templates() const {
    std::vector<BadgeTemplate> out;
    Statement query(db_, "SELECT Number, Name, Style, DoubleSided FROM templates ORDER BY Number");
    while (query.step())
        out.push_back({static_cast<int>(query.integer(0)), query.text(1),
                       static_cast<int>(query.integer(2)), query.integer(3) != 0});
    return out;
}

std::optional<BadgeTemplate> BadgeDatabase::findTemplate(int number) const {
    for (const BadgeTemplate& t : templates())
        if (t.number == number) return t;
    return std::nullopt;
}

int BadgeDatabase::addTemplate(const std::string& name, int style, bool doubleSided) {
    Statement insert(db_, "INSERT INTO templates (Name, Style, DoubleSided) VALUES (?, ?, ?)");
    insert.bind(1, name)
        .bind(2, static_cast<int64_t>(style))
        .bind(3, static_cast<int64_t>(doubleSided));
    insert.step();
    return static_cast<int>(sqlite3_last_insert_rowid(db_));
}

int64_t BadgeDatabase::total() const {
    Statement query(db_, "SELECT count(*) FROM records");
    query.step();
    return query.integer(0);
}

std::vector<int64_t> BadgeDatabase::allRecords() const {
    std::vector<int64_t> out;
    Statement query(db_, "SELECT rowid FROM records ORDER BY rowid");
    while (query.step()) out.push_back(query.integer(0));
    return out;
}

std::vector<int64_t> BadgeDatabase::filter(const std::string& whereClause) {
    // The clause is the body of a WHERE inside a subquery; the outer query can
    // only ever yield row ids of real records. The line breaks keep a trailing
    // "--" comment in the clause from swallowing the closing parentheses.
    const std::string sql =
        "SELECT r.rowid FROM records AS r WHERE r.rowid IN (SELECT rowid FROM records WHERE (\n" +
        whereClause + "\n)) ORDER BY r.rowid";
    FilterGuard guard;
    sqlite3_set_authorizer(filter_, Authorize, &guard);
    sqlite3_progress_handler(filter_, kProgressInterval, CountProgress, &guard);
    struct Uninstall {
        sqlite3* db;
        ~Uninstall() {
            sqlite3_set_authorizer(db, nullptr, nullptr);
            sqlite3_progress_handler(db, 0, nullptr, nullptr);
        }
    } uninstall{filter_};

    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(filter_, sql.c_str(), static_cast<int>(sql.size()), &raw, &tail);
    struct Finalize {
        sqlite3_stmt* stmt;
        ~Finalize() { sqlite3_finalize(stmt); }
    } finalize{raw};
    if (rc == SQLITE_AUTH || !guard.refusal.empty()) Refuse(guard.refusal);
    if (rc != SQLITE_OK) {
        // SQLite may quote the rest of the statement; the first line says it.
        std::string message = sqlite3_errmsg(filter_);
        message = message.substr(0, message.find('\n'));
        if (message.rfind("no such column", 0) == 0)
            throw HostFailure(kUnknownFieldName, "WhereClause names an unknown field: " + message);
        throw HostFailure(kDataSourceError, "WhereClause is not valid SQL: " + message);
    }
    if (raw == nullptr)
        throw HostFailure(kDataSourceError, "WhereClause is not valid SQL: empty statement");
    if (tail != nullptr && !OnlySpace(tail)) Refuse("only one statement may be run");
    if (!sqlite3_stmt_readonly(raw)) Refuse("it may only read records");

    std::vector<int64_t> out;
    for (;;) {
        rc = sqlite3_step(raw);
        if (rc == SQLITE_ROW) {
            out.push_back(sqlite3_column_int64(raw, 0));
        } else if (rc == SQLITE_DONE) {
            return out;
        } else if (rc == SQLITE_INTERRUPT) {
            Refuse("the filter needs too much work");
        } else {
            if (!guard.refusal.empty()) Refuse(guard.refusal);
            throw HostFailure(kDataSourceError,
                              std::string("WhereClause failed: ") + sqlite3_errmsg(filter_));
        }
    }
}

std::optional<int64_t> BadgeDatabase::find(const std::string& datakey) const {
    Statement query(db_, "SELECT rowid FROM records WHERE " + Identifier(fields_.front()) + " = ?");
    query.bind(1, datakey);
    if (!query.step()) return std::nullopt;
    return query.integer(0);
}

Fields BadgeDatabase::record(int64_t id) const {
    std::string sql = "SELECT ";
    for (size_t i = 0; i < fields_.size(); ++i) sql += (i ? ", " : "") + Identifier(fields_[i]);
    Statement query(db_, sql + " FROM records WHERE rowid = ?");
    query.bind(1, id);
    if (!query.step()) throw HostFailure(kRecordNotFound, "the record is gone");
    Fields out;
    for (size_t i = 0; i < fields_.size(); ++i)
        out.emplace_back(fields_[i], query.text(static_cast<int>(i)));
    return out;
}

Fields BadgeDatabase::checkFields(const Fields& members) const {
    Fields out;
    for (const auto& [name, value] : members) {
        const std::string* column = nullptr;
        for (const std::string& field : fields_)
            if (SameName(field, name)) column = &field;
        if (column == nullptr)
            throw HostFailure(kUnknownFieldName, "no field named \"" + name + "\"");
        FieldRule rule = RuleFor(*column);
        std::string checked = value;
        auto bad = [&](HostError code, const std::string& why) {
            throw HostFailure(code, *column + " \"" + value + "\" " + why);
        };
        if (value.size() > rule.width)
            bad(kFieldTooLong, "is longer than " + std::to_string(rule.width));
        switch (rule.kind) {
            case Kind::kKey:
                for (unsigned char c : value)
                    if (!std::isalnum(c) && c != '-' && c != '_')
                        bad(kInvalidDataType, "is not a key");
                break;
            case Kind::kText:
                break;
            case Kind::kDigits:
                if (!value.empty() && !AllDigits(value)) bad(kNonNumericData, "is not a number");
                break;
            case Kind::kDate:
                if (!value.empty() && !IsDate(value))
                    bad(kInvalidDataType, "is not a date YYYY-MM-DD");
                break;
            case Kind::kTemplate:
                if (!AllDigits(value)) bad(kNonNumericData, "is not a number");
                if (!findTemplate(std::stoi(value))) bad(kInvalidTemplate, "is not a template");
                checked = std::to_string(std::stoi(value));
                break;
            case Kind::kPhotoCount:
                if (!AllDigits(value)) bad(kNonNumericData, "is not a number");
                if (std::stoi(value) > kMaxPhotos)
                    bad(kIndexOutOfRange, "is more than the station keeps");
                break;
            case Kind::kYesNo:
                if (SameName(value, "yes"))
                    checked = "Yes";
                else if (SameName(value, "no"))
                    checked = "No";
                else
                    bad(kInvalidDataType, "is neither Yes nor No");
                break;
        }
        bool replaced = false;
        for (auto& entry : out)
            if (entry.first == *column) entry.second = checked, replaced = true;
        if (!replaced) out.emplace_back(*column, checked);
    }
    return out;
}

int64_t BadgeDatabase::insert(const Fields& fields) {
    // Fields a new record leaves out take the record's defaults.
    Fields complete;
    for (const std::string& name : fields_) {
        std::string value;
        FieldRule rule = RuleFor(name);
        if (rule.kind == Kind::kTemplate) value = "1";
        if (rule.kind == Kind::kPhotoCount) value = "0";
        if (rule.kind == Kind::kYesNo) value = "No";
        for (const auto& [given, text] : fields)
            if (given == name) value = text;
        complete.emplace_back(name, value);
    }
    if (find(complete.front().second))
        throw HostFailure(kRecordExists,
                          "a record with Datakey \"" + complete.front().second + "\" exists");
    std::string columns, marks;
    for (size_t i = 0; i < complete.size(); ++i) {
        columns += (i ? ", " : "") + Identifier(complete[i].first);
        marks += i ? ", ?" : "?";
    }
    try {
        Statement insert(db_, "INSERT INTO records (" + columns + ") VALUES (" + marks + ")");
        for (size_t i = 0; i < complete.size(); ++i)
            insert.bind(static_cast<int>(i + 1), complete[i].second);
        insert.step();
    } catch (const std::runtime_error& e) {
        throw HostFailure(kInsertFailed, e.what());
    }
    return sqlite3_last_insert_rowid(db_);
}

void BadgeDatabase::update(int64_t id, const Fields& fields) {
    if (fields.empty()) return;
    std::string assignments;
    for (size_t i = 0; i < fields.size(); ++i)
        assignments += (i ? ", " : "") + Identifier(fields[i].first) + " = ?";
    try {
        Statement update(db_, "UPDATE records SET " + assignments + " WHERE rowid = ?");
        for (size_t i = 0; i < fields.size(); ++i)
            update.bind(static_cast<int>(i + 1), fields[i].second);
        update.bind(static_cast<int>(fields.size() + 1), id);
        update.step();
    } catch (const std::runtime_error& e) {
        throw HostFailure(kUpdateFailed, e.what());
    }
}

void BadgeDatabase::remove(int64_t id) {
    Statement erase(db_, "DELETE FROM records WHERE rowid = ?");
    erase.bind(1, id);
    erase.step();
}

}  // namespace vlx::sim
