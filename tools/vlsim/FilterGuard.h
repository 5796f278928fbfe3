// The guard around the one piece of SQL that comes from outside: the
// WhereClause of Select.
//
// A RecordFilter is a private, read-only, in-memory copy of a badge
// database, taken while the station's state is locked. The clause runs on
// that copy alone, so it holds no lock on the file while it works: other
// commands go on meanwhile, and a Close or Open cannot pull the database from
// under it. On the copy the clause may read the records table and call plain
// functions, in one statement, within a budget of work and a deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;

namespace vlx::sim {

class RecordFilter {
public:
    // Copies the main database of source; the caller keeps every other use of
    // source out meanwhile. Throws HostFailure(kDataSourceError).
    explicit RecordFilter(sqlite3* source);
    ~RecordFilter();
    RecordFilter(const RecordFilter&) = delete;
    RecordFilter& operator=(const RecordFilter&) = delete;

    // Row ids of the records for which whereClause holds, in row id order.
    // Anything but a filter, more work than the budget, or a run longer than
    // timeLimit throws HostFailure(kDataSourceError) with the reason; an
    // unknown column throws kUnknownFieldName. One run at a time.
    std::vector<int64_t> run(const std::string& whereClause, std::chrono::milliseconds timeLimit);

    // Stops a run in progress, from any thread; run() then throws
    // HostFailure(kDataSourceError) "the filter was stopped".
    void stop();

private:
    sqlite3* db_ = nullptr;
    std::atomic<bool> stopped_{false};
};

}  // namespace vlx::sim
