// The sample database vlsim writes on its first start: 25 badges of staff,
// visitors and contractors on three templates.
#include <sqlite3.h>

#include <cstdio>
#include <stdexcept>

#include "BadgeDatabase.h"
#include "Sqlite.h"

namespace vlx::sim {

namespace {

// One row of the starter data, held as plain C strings so the whole table can be constexpr.
// CreateSample binds the fields in this order to the columns of the records table, so a field
// added here also needs a column, a placeholder and a bind there.
struct SampleBadge {
    const char *key, *first, *last, *title, *department, *number, *expires;
    // templateNumber refers to the Number of a row that CreateSample puts into templates, 1 to 3.
    // The schema declares no foreign key, so a wrong number would be stored without an error.
    int templateNumber, photos;
    // Stored as the text Yes or No, not as a number.
    const char *signature, *fingerprint;
};

// Keys must be unique because Datakey is the primary key; a repeated one makes the insert throw
// and the whole sample is dropped. Text that does not apply is "" and not a null pointer, as with
// the visitors' numbers, since the columns are NOT NULL. The rows vary on purpose-worthy points:
// E1013 has 0 photos, E1018 has 3 and E1009 has no signature.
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

void BadgeDatabase::CreateSample(const std::string& path) {
    // Written under a temporary name and renamed, so that an interrupted first
    // start never leaves half a database behind.
    std::string partial = path + ".partial";
    // A file left by a run that stopped between COMMIT and the rename would already hold the
    // tables, and CREATE TABLE would fail on it. The result is ignored because usually there is
    // nothing to remove.
    std::remove(partial.c_str());
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(partial.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        // SQLite normally hands out a handle even when opening fails, and its message belongs to
        // that handle, so the text is copied before the close. Only a failed allocation leaves db
        // null, and closing null does nothing.
        std::string message = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw std::runtime_error("cannot create " + partial + ": " + message);
    }
    try {
        // The transaction begun here stays open across the inserts below, so tables and rows are
        // committed together and SQLite need not sync the file for each row.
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
        // Declared inside the try block so that it is finalized before either sqlite3_close below;
        // with a live statement SQLite would refuse to close the connection.
        Statement insert(db, "INSERT INTO records VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        for (const SampleBadge& b : kSampleBadges) {
            // A statement that has been stepped must be reset before it takes new values. On the
            // first pass this has no effect.
            sqlite3_reset(insert.get());
            insert.bind(1, b.key)
                .bind(2, b.first)
                .bind(3, b.last)
                .bind(4, b.title)
                .bind(5, b.department);
            insert.bind(6, b.number).bind(7, b.expires).bind(8, b.templateNumber).bind(9, b.photos);
            insert.bind(10, b.signature).bind(11, b.fingerprint);
            // An INSERT yields no row, so step() returns false here; a broken constraint arrives
            // as an exception.
            insert.step();
        }
        Exec(db, "COMMIT;");
    } catch (const std::exception& e) {
        // Closing with the transaction still open rolls it back. The file is removed after that,
        // once SQLite has let go of it.
        sqlite3_close(db);
        std::remove(partial.c_str());
        throw std::runtime_error("cannot write the sample database: " + std::string(e.what()));
    }
    sqlite3_close(db);
    // The connection is closed by now, so the file is complete when it gets its final name.
    if (std::rename(partial.c_str(), path.c_str()) != 0) {
        std::remove(partial.c_str());
        throw std::runtime_error("cannot create " + path);
    }
}

}  // namespace vlx::sim
