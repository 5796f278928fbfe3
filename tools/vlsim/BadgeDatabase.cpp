/*
 * Opens an SQLite file over one connection and reads and writes its records and templates through
 * short-lived prepared statements. The constructor checks the layout and caches the column names
 * of the records table in fields_, from which record, find and insert build their SQL. Request
 * data should pass through checkFields first, which gives names the table's spelling, and then go
 * to insert or update, which use those names as they stand. Rows are addressed by rowid, which
 * find obtains from a Datakey.
 */
#include "BadgeDatabase.h"

#include <sqlite3.h>
#include <unistd.h>

#include <stdexcept>

#include "FieldRules.h"
#include "HostError.h"
#include "Sqlite.h"
#include "Text.h"

namespace vlx::sim {

BadgeDatabase::BadgeDatabase(const std::string& path) : path_(path) {
    // A constructor that throws never gets its destructor run, so the connection has to be closed
    // here. Before the open db_ is still null, which sqlite3_close accepts as a no-op.
    auto fail = [this](const std::string& why) {
        sqlite3_close(db_);
        throw HostFailure(kCannotFindDatabase, why);
    };
    if (access(path.c_str(), R_OK | W_OK) != 0) fail("no database file " + path);
    // Without the create flag SQLite never makes a new file here. A failed open usually still
    // yields a handle, which supplies the error text before fail closes it.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        fail("cannot open " + path + ": " + sqlite3_errmsg(db_));
    // A statement that meets another connection's lock retries for up to 2 seconds before it
    // reports busy.
    sqlite3_busy_timeout(db_, 2000);
    try {
        // SQLite reads the file lazily, so a file of some other format opens without error and is
        // first noticed when this query runs; the catch below turns that into a HostFailure.
        Statement tables(db_,
                         "SELECT count(*) FROM sqlite_schema WHERE type = 'table'"
                         " AND name IN ('records', 'templates')");
        if (!tables.step() || tables.integer(0) != 2) fail(path + " is not a badge database");
        Statement columns(db_, "SELECT name FROM pragma_table_info('records')");
        while (columns.step()) fields_.push_back(columns.text(0));
    } catch (const std::runtime_error& e) {
        // A HostFailure raised by fail inside the try also lands here; rethrowing it keeps its
        // message and avoids a second pass through fail.
        if (dynamic_cast<const HostFailure*>(&e) != nullptr) throw;
        fail(path + " is not a badge database (" + e.what() + ")");
    }
    // The empty test must come first, since front() needs an element. From here on find and insert
    // can rely on fields_.front() being the key column.
    if (fields_.empty() || !SameName(fields_.front(), "Datakey"))
        fail(path + " is not a badge database (its first field is not Datakey)");
}

BadgeDatabase::~BadgeDatabase() {
    sqlite3_close(db_);
}

Fields BadgeDatabase::fieldDescriptions() const {
    Fields out;
    for (const std::string& name : fields_) out.emplace_back(name, DescribeField(RuleFor(name)));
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
    // The insert leaves Number out and the new rowid is returned in its place, so this counts on
    // Number being the table's integer primary key.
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

std::unique_ptr<RecordFilter> BadgeDatabase::filterCopy() const {
    return std::make_unique<RecordFilter>(db_);
}

std::optional<int64_t> BadgeDatabase::find(const std::string& datakey) const {
    Statement query(db_, "SELECT rowid FROM records WHERE " + Identifier(fields_.front()) + " = ?");
    query.bind(1, datakey);
    if (!query.step()) return std::nullopt;
    return query.integer(0);
}

Fields BadgeDatabase::record(int64_t id) const {
    std::string sql = "SELECT ";
    // Columns are selected in fields_ order, so result column i belongs to fields_[i] when the row
    // is read back below.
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
        // Points into fields_, which is not changed after construction, so the pointer stays valid
        // and carries the table's spelling.
        const std::string* column = nullptr;
        for (const std::string& field : fields_)
            if (SameName(field, name)) column = &field;
        if (column == nullptr)
            throw HostFailure(kUnknownFieldName, "no field named " + Quoted(name));
        std::string checked = CheckFieldValue(
            *column, value, [this](int number) { return findTemplate(number).has_value(); });
        bool replaced = false;
        // A member given twice, say "name" and then "NAME", yields one entry at the first position
        // with the later value. Both values have been checked by then, so a bad earlier one still
        // throws.
        for (auto& entry : out)
            if (entry.first == *column) entry.second = checked, replaced = true;
        if (!replaced) out.emplace_back(*column, checked);
    }
    return out;
}

int64_t BadgeDatabase::insert(const Fields& fields) {
    // Fields a new record leaves out take the record's defaults.
    Fields complete;
    // Walks the table's columns rather than the input, so every column gets a value. Names are
    // compared exactly here: a spelling that differs from the table's would be ignored and the
    // default stored.
    for (const std::string& name : fields_) {
        std::string value = DefaultValue(RuleFor(name));
        for (const auto& [given, text] : fields)
            if (given == name) value = text;
        complete.emplace_back(name, value);
    }
    // Looked up before the INSERT so that a duplicate key is reported as kRecordExists; a
    // constraint error from SQLite would surface as kInsertFailed.
    if (find(complete.front().second))
        throw HostFailure(kRecordExists,
                          "a record with Datakey \"" + complete.front().second + "\" exists");
    std::string columns, marks;
    // Three columns give the marks "?, ?, ?". SQL parameters count from 1, hence i + 1 when
    // binding.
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
    // With no fields the SET list would be empty, which is a syntax error in SQL, so nothing is
    // run.
    if (fields.empty()) return;
    std::string assignments;
    for (size_t i = 0; i < fields.size(); ++i)
        assignments += (i ? ", " : "") + Identifier(fields[i].first) + " = ?";
    try {
        Statement update(db_, "UPDATE records SET " + assignments + " WHERE rowid = ?");
        for (size_t i = 0; i < fields.size(); ++i)
            update.bind(static_cast<int>(i + 1), fields[i].second);
        // The id follows the field values: with two fields they are parameters 1 and 2, and the id
        // is 3.
        update.bind(static_cast<int>(fields.size() + 1), id);
        update.step();
    } catch (const std::runtime_error& e) {
        throw HostFailure(kUpdateFailed, e.what());
    }
}

// An id that matches no row deletes nothing and is not reported.
void BadgeDatabase::remove(int64_t id) {
    Statement erase(db_, "DELETE FROM records WHERE rowid = ?");
    erase.bind(1, id);
    erase.step();
}

}  // namespace vlx::sim
