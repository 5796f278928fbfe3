// The station's badge database: an SQLite file with the extension ".IDC",
// holding a records table (one row per badge) and a templates table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "FilterGuard.h"

struct sqlite3;

namespace vlx::sim {

// Field name and value pairs, in the order of the records table's columns.
using Fields = std::vector<std::pair<std::string, std::string>>;

struct BadgeTemplate {
    int number = 0;  // 1 based, as the commands give it
    std::string name;
    int style = 0;  // 0..6: the look of the printed badge
    bool doubleSided = false;
};

// One open database. Not thread-safe: the station serialises every use. Every
// value that comes from a request is bound as an SQL parameter; the only SQL
// text taken from outside is a WhereClause, which runs on a RecordFilter (a
// read-only copy under the guard of FilterGuard.h), never on this connection.
// The sample data is in SampleData.cpp, the field rules in FieldRules.h.
class BadgeDatabase {
public:
    // Writes the sample database (25 badges, 3 templates) to path, which must
    // not exist yet. Throws std::runtime_error.
    static void CreateSample(const std::string& path);

    // Opens an existing badge database. Throws HostFailure(kCannotFindDatabase)
    // when the file is missing, not SQLite, or has no records and templates.
    explicit BadgeDatabase(const std::string& path);
    ~BadgeDatabase();
    BadgeDatabase(const BadgeDatabase&) = delete;
    BadgeDatabase& operator=(const BadgeDatabase&) = delete;

    const std::string& path() const { return path_; }
    // Column names of the records table, in table order; the first is Datakey.
    const std::vector<std::string>& fieldNames() const { return fields_; }
    // A description of each field: its kind and width, e.g. "Text(40)".
    Fields fieldDescriptions() const;

    std::vector<BadgeTemplate> templates() const;
    std::optional<BadgeTemplate> findTemplate(int number) const;
    // Adds a template and returns its number.
    int addTemplate(const std::string& name, int style, bool doubleSided);

    int64_t total() const;
    // Row ids of all records, in the order they were added.
    std::vector<int64_t> allRecords() const;
    // A copy of the database for a WhereClause, which may then run without
    // this object (see RecordFilter).
    std::unique_ptr<RecordFilter> filterCopy() const;

    std::optional<int64_t> find(const std::string& datakey) const;
    // The record's fields; throws HostFailure(kRecordNotFound).
    Fields record(int64_t id) const;

    // Checks request members as record fields: names matched without regard
    // to case (the result carries the table's spelling), values checked
    // against the field's kind. Throws HostFailure: kUnknownFieldName,
    // kNonNumericData, kFieldTooLong, kInvalidDataType (also for a control
    // character that XML 1.0 cannot carry), kInvalidTemplate, kIndexOutOfRange.
    Fields checkFields(const Fields& members) const;

    // Writes checked fields (from checkFields). insert throws kRecordExists or
    // kInsertFailed; update throws kUpdateFailed.
    int64_t insert(const Fields& fields);
    void update(int64_t id, const Fields& fields);
    void remove(int64_t id);

private:
    std::string path_;
    sqlite3* db_ = nullptr;  // the station's own statements
    std::vector<std::string> fields_;
};

}  // namespace vlx::sim
