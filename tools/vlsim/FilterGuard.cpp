#include "FilterGuard.h"

#include <sqlite3.h>

#include <cstring>

#include "HostError.h"
#include "Text.h"

namespace vlx::sim {

namespace {

// Functions a filter may call: pure computations on values. Everything else
// (randomblob, load_extension, printf with its widths, ...) is refused.
constexpr const char* kPlainFunctions[] = {
    "abs",  "char",   "coalesce",  "date",    "datetime", "glob",     "hex",    "ifnull",
    "iif",  "instr",  "julianday", "length",  "like",     "lower",    "ltrim",  "max",
    "min",  "nullif", "replace",   "round",   "rtrim",    "strftime", "substr", "substring",
    "time", "trim",   "typeof",    "unicode", "upper",
};

// The deadline is checked between the engine's steps, and one step can be
// one call of a function over long texts: instr() and replace() take time
// that grows with the product of their arguments' lengths. So every text a
// filter makes is bounded, and the check comes every few steps: a step then
// costs a few milliseconds at most, and a run overshoots its deadline by
// far less than a tenth of it. A record's fields are much shorter.
constexpr int kMaxText = 32 * 1024;               // bytes of any string or blob
constexpr int kMaxPattern = 1000;                 // bytes of a LIKE or GLOB pattern
constexpr int kProgressInterval = 10;             // virtual machine steps per callback
constexpr int64_t kMaxProgressCalls = 2'000'000;  // so at most 20 million steps per filter

// The state of one run, seen by the authorizer and the progress handler.
struct Run {
    std::string refusal;  // what the authorizer refused, for the error message
    int64_t steps = 0;
    std::chrono::steady_clock::time_point deadline;
    bool late = false;  // stopped by the deadline rather than the step budget
    const std::atomic<bool>* stopped = nullptr;
};

int Authorize(void* context, int action, const char* a, const char* b, const char* database,
              const char*) {
    auto* run = static_cast<Run*>(context);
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
            run->refusal = std::string("it may read only the records table, not ") +
                           (a != nullptr ? a : "another table");
            return SQLITE_DENY;
        case SQLITE_FUNCTION:
            for (const char* name : kPlainFunctions)
                if (b != nullptr && SameName(name, b)) return SQLITE_OK;
            run->refusal =
                std::string("the function ") + (b != nullptr ? b : "?") + " is not allowed";
            return SQLITE_DENY;
        default:
            run->refusal = "it may only read records (no writing, attaching, pragmas or recursion)";
            return SQLITE_DENY;
    }
}

int CheckProgress(void* context) {
    auto* run = static_cast<Run*>(context);
    if (++run->steps > kMaxProgressCalls || *run->stopped) return 1;
    if (std::chrono::steady_clock::now() >= run->deadline) {
        run->late = true;
        return 1;
    }
    return 0;
}

[[noreturn]] void Refuse(const std::string& why) {
    throw HostFailure(kDataSourceError, "WhereClause refused: " + why);
}

}  // namespace

RecordFilter::RecordFilter(sqlite3* source) {
    sqlite3_int64 size = 0;
    unsigned char* image = sqlite3_serialize(source, "main", &size, 0);
    if (image == nullptr)
        throw HostFailure(kDataSourceError, "cannot copy the database for the filter");
    if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_free(image);
        throw HostFailure(kDataSourceError, "cannot open a connection for the filter");
    }
    // The copy cannot be written, and the limits hold for its whole life.
    if (sqlite3_deserialize(db_, "main", image, size, size,
                            SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY) !=
        SQLITE_OK) {
        sqlite3_close(db_);
        throw HostFailure(kDataSourceError, "cannot copy the database for the filter");
    }
    sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, kMaxText);
    sqlite3_limit(db_, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, kMaxPattern);
    sqlite3_limit(db_, SQLITE_LIMIT_SQL_LENGTH, 100'000);
    sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, 0);
}

RecordFilter::~RecordFilter() {
    sqlite3_close(db_);
}

void RecordFilter::stop() {
    stopped_ = true;
    sqlite3_interrupt(db_);
}

std::vector<int64_t> RecordFilter::run(const std::string& whereClause,
                                       std::chrono::milliseconds timeLimit) {
    // The clause is the body of a WHERE inside a subquery; the outer query can
    // only ever yield row ids of real records. The line breaks keep a trailing
    // "--" comment in the clause from swallowing the closing parentheses.
    const std::string sql =
        "SELECT r.rowid FROM records AS r WHERE r.rowid IN (SELECT rowid FROM records WHERE (\n" +
        whereClause + "\n)) ORDER BY r.rowid";
    Run run;
    run.deadline = std::chrono::steady_clock::now() + timeLimit;
    run.stopped = &stopped_;
    sqlite3_set_authorizer(db_, Authorize, &run);
    sqlite3_progress_handler(db_, kProgressInterval, CheckProgress, &run);
    struct Uninstall {
        sqlite3* db;
        ~Uninstall() {
            sqlite3_set_authorizer(db, nullptr, nullptr);
            sqlite3_progress_handler(db, 0, nullptr, nullptr);
        }
    } uninstall{db_};

    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &raw, &tail);
    struct Finalize {
        sqlite3_stmt* stmt;
        ~Finalize() { sqlite3_finalize(stmt); }
    } finalize{raw};
    if (rc == SQLITE_AUTH || !run.refusal.empty()) Refuse(run.refusal);
    if (rc == SQLITE_TOOBIG)
        Refuse("a text in it is longer than " + std::to_string(kMaxText) + " bytes");
    if (rc != SQLITE_OK) {
        // SQLite may quote the rest of the statement; the first line says it.
        std::string message = sqlite3_errmsg(db_);
        message = message.substr(0, message.find('\n'));
        if (message.rfind("no such column", 0) == 0)
            throw HostFailure(kUnknownFieldName, "WhereClause names an unknown field: " + message);
        throw HostFailure(kDataSourceError, "WhereClause is not valid SQL: " + message);
    }
    if (raw == nullptr)
        throw HostFailure(kDataSourceError, "WhereClause is not valid SQL: empty statement");
    if (tail != nullptr && !Trim(tail).empty()) Refuse("only one statement may be run");
    if (!sqlite3_stmt_readonly(raw)) Refuse("it may only read records");

    std::vector<int64_t> out;
    for (;;) {
        rc = sqlite3_step(raw);
        if (rc == SQLITE_ROW) {
            out.push_back(sqlite3_column_int64(raw, 0));
        } else if (rc == SQLITE_DONE) {
            return out;
        } else if (rc == SQLITE_INTERRUPT && stopped_) {
            Refuse("the filter was stopped");
        } else if (rc == SQLITE_INTERRUPT && run.late) {
            Refuse("the filter ran longer than " + std::to_string(timeLimit.count()) + " ms");
        } else if (rc == SQLITE_INTERRUPT) {
            Refuse("the filter needs too much work");
        } else if (rc == SQLITE_TOOBIG) {
            Refuse("a text it makes would be longer than " + std::to_string(kMaxText) + " bytes");
        } else {
            if (!run.refusal.empty()) Refuse(run.refusal);
            throw HostFailure(kDataSourceError,
                              std::string("WhereClause failed: ") + sqlite3_errmsg(db_));
        }
    }
}

}  // namespace vlx::sim
