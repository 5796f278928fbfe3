// Records and queries: the commands that read, select, move through and
// change the records of the open database.
#include "StationParts.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "HostError.h"
#include "Text.h"

namespace vlx::sim {

namespace {

// The fields to write into an existing record: all but its key.
Fields ChangesOnly(const Fields& fields) {
    // Case is ignored, so "DATAKEY" is dropped too. Without this, revise and update would write
    // the key again and list it in the log among the changes. A call with nothing but a Datakey
    // gives an empty list.
    Fields out;
    for (const auto& field : fields)
        if (!SameName(field.first, "Datakey")) out.push_back(field);
    return out;
}

// The record that the call's Datakey names: kDatakeyMissing without one,
// kRecordNotFound when no record has it.
int64_t RecordNamed(const BadgeDatabase& db, const Fields& m) {
    // An empty Datakey counts as missing and is never looked up.
    auto key = Member(m, "Datakey");
    if (!key || key->empty()) throw HostFailure(kDatakeyMissing, "Datakey missing");
    auto id = db.find(*key);
    if (!id) throw HostFailure(kRecordNotFound, "no record with Datakey " + Quoted(*key));
    return *id;
}

}  // namespace

Station::Reply Station::getRecord(const Members& m) {
    std::lock_guard lock(mutex_);
    BadgeDatabase& db = database();
    // The search covers the whole database, so a record outside the selection is found as well,
    // and the current record does not move.
    const int64_t id = RecordNamed(db, m);
    return Reply::List(db.record(id));
}

Station::Reply Station::getCurrent(const Members&) {
    std::lock_guard lock(mutex_);
    return Reply::List(currentRecord());
}

Station::Reply Station::getCount(const Members&) {
    std::lock_guard lock(mutex_);
    BadgeDatabase& db = database();
    // current_ counts from 0 and Current from 1: with current_ at 2 and five records selected,
    // Current is "3" and Selected "5". Current is "0" only for an empty selection.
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
    // Each name below carries the template's own number, not its place in the list: templates 1
    // and 3 give Count 2, Template1 and Template3.
    Fields list{{"Count", std::to_string(all.size())}};
    for (const BadgeTemplate& t : all)
        list.emplace_back("Template" + std::to_string(t.number), t.name);
    return Reply::List(list);
}

Station::Reply Station::open(const Members& m) {
    std::lock_guard lock(mutex_);
    // Tested before closeDatabase, so a call without a file name leaves the open database alone.
    auto name = Member(m, "IDCFileName");
    if (!name || Trim(*name).empty()) throw HostFailure(kNoCommandData, "IDCFileName missing");
    // The open database closes even when the new one fails to open.
    closeDatabase();
    std::string path = Trim(*name);
    // front() needs a text that is not empty, which the test of the trimmed name above ensures.
    // With the data folder "/d", "sample.IDC" becomes "/d/sample.IDC"; an absolute path stays as
    // it is.
    if (path.front() != '/') path = options_.dataDir + "/" + path;
    // The length comes first because size() - 4 would wrap for a short absolute path such as "/a".
    // The ending may be in either case.
    if (path.size() < 4 || !SameName(path.substr(path.size() - 4), ".IDC"))
        throw HostFailure(kCannotFindDatabase, Quoted(*name) + " is not an .IDC file");
    database_ = std::make_unique<BadgeDatabase>(path);
    selection_ = database_->allRecords();
    return Reply::Done(std::to_string(selection_.size()) + " records");
}

Station::Reply Station::close(const Members&) {
    std::lock_guard lock(mutex_);
    // Not a fault: the call succeeds with -1, the answer update uses for false.
    if (!database_) return Reply::Done("no database was open", -1);
    closeDatabase();
    return Reply::Done();
}

Station::Reply Station::first(const Members&) {
    std::lock_guard lock(mutex_);
    // Called for its check alone, here and in the other moves; the id is dropped.
    currentId();
    return moveTo(0);
}

Station::Reply Station::next(const Members&) {
    std::lock_guard lock(mutex_);
    currentId();
    // Written as a sum because size() - 1 would wrap on an empty selection. With three records and
    // current_ at 2, 3 >= 3 stops the move.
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
    // size() - 1 relies on the currentId call above to refuse an empty selection.
    return moveTo(selection_.size() - 1);
}

Station::Reply Station::gotoRecord(const Members& m) {
    std::lock_guard lock(mutex_);
    currentId();
    // Without a RecordNumber the first record is meant; one that is not a number gets the same
    // fault as one out of range.
    auto number = Number(Member(m, "RecordNumber").value_or("1"));
    if (!number || *number < 1 || static_cast<size_t>(*number) > selection_.size())
        throw HostFailure(kIndexOutOfRange,
                          "RecordNumber must be 1 to " + std::to_string(selection_.size()));
    // Callers count from 1 and selection_ from 0, so RecordNumber 3 moves to index 2.
    return moveTo(static_cast<size_t>(*number - 1));
}

Station::Reply Station::select(const Members& m) {
    // These three outlive the locked block below: the filter runs without the lock, and the
    // generation is compared once the lock is held again.
    std::unique_ptr<RecordFilter> filter;
    std::string clause;
    uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        BadgeDatabase& db = database();
        auto given = Member(m, "WhereClause");
        if (!given) throw HostFailure(kNoCommandData, "WhereClause missing");
        // A blank clause selects everything without running a filter. In a database with no
        // records this still ends in kNoMatchingRecord.
        if (Trim(*given).empty()) return applySelection(db.allRecords());
        clause = *given;
        filter = db.filterCopy();
        // A count shows a change that comparing addresses could miss, since a new database may be
        // placed where the old one was.
        generation = databaseGeneration_;
        // Lends the filter to commands that must stop it; this function still owns it, so the
        // pointer has to be cleared before the filter goes.
        runningFilter_ = filter.get();
    }
    // The filter works on its own copy of the database, so the station's lock
    // is not held while it runs: a slow clause (bounded by the filter time)
    // holds up no other client's command.
    std::vector<int64_t> ids;
    // A failure is kept instead of leaving at once, because that would skip the clearing below and
    // leave runningFilter_ pointing at a destroyed filter.
    std::exception_ptr failure;
    try {
        ids = filter->run(clause, options_.filterTime);
    } catch (...) {
        failure = std::current_exception();
    }

    std::lock_guard lock(mutex_);
    runningFilter_ = nullptr;
    filter.reset();
    // A Close, Open or Exit meanwhile stopped the filter; its reason comes first.
    BadgeDatabase& db = database();
    // Tested before the filter's own failure: when the database was replaced, that failure is only
    // a result of it. The ids belong to the old database and could name other records in the new
    // one.
    if (generation != databaseGeneration_)
        throw HostFailure(kDataSourceError,
                          "another database was opened while the filter ran; the selection is "
                          "unchanged");
    if (failure) std::rethrow_exception(failure);
    // Records deleted while the filter ran drop out; both lists are in row id
    // order.
    std::vector<int64_t> all = db.allRecords(), present;
    // Both lists must be sorted for this: ids 2, 5, 9 against 2, 3, 9 leave 2, 9.
    std::set_intersection(ids.begin(), ids.end(), all.begin(), all.end(),
                          std::back_inserter(present));
    return applySelection(std::move(present));
}

// The caller holds mutex_. The list is taken by value so that it can be moved into selection_.
Station::Reply Station::applySelection(std::vector<int64_t> ids) {
    // Tested before any member changes, so an empty result leaves selection, position and badge
    // side as they were.
    if (ids.empty())
        throw HostFailure(kNoMatchingRecord, "no record matches; the selection is unchanged");
    selection_ = std::move(ids);
    // The old index and side belonged to the former list, so viewing starts again at the front of
    // the first record.
    current_ = 0;
    showBack_ = false;
    return Reply::Done(std::to_string(selection_.size()) + " selected");
}

Station::Reply Station::erase(const Members& m) {
    std::lock_guard lock(mutex_);
    BadgeDatabase& db = database();
    const int64_t id = RecordNamed(db, m);
    // The database goes first: if the removal throws, the selection still matches it.
    db.remove(id);
    // The record may lie outside the selection, which then stays as it is.
    auto at = std::find(selection_.begin(), selection_.end(), id);
    if (at != selection_.end()) {
        size_t index = static_cast<size_t>(at - selection_.begin());
        selection_.erase(at);
        // Keeps the same record current where possible. With ids 4, 7, 9 and current_ at 2,
        // deleting 4 gives current_ 1, still 9. Deleting 9 instead makes 2 >= 2, so current_
        // becomes 1, the new last record. Deleting 7 while it is current leaves current_ at 1, now
        // 9.
        if (index < current_ || current_ >= selection_.size())
            current_ = current_ > 0 ? current_ - 1 : 0;
    }
    // Member cannot be empty here, as RecordNamed has already refused a call without a Datakey.
    logEvent("Delete", *Member(m, "Datakey"));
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
    // The new record joins the end of the selection and becomes current, even if the last
    // WhereClause would not match it. A failed insert throws before this.
    selection_.push_back(id);
    moveTo(selection_.size() - 1);
    logEvent("Add", *key, fields);
    return Reply::Done("record " + std::to_string(selection_.size()) + " of the selection");
}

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
    // The record was found by its key, so only the other fields are written. Neither the selection
    // nor the current record moves.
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
    // Unlike revise, an unknown Datakey is no fault here: the record is created below.
    if (auto id = db.find(*key)) {
        db.update(*id, ChangesOnly(fields));
        logEvent("Update", *key, ChangesOnly(fields));
        return Reply::Done("revised");
    }
    // A new record answers false: true means an existing record was revised.
    int64_t id = db.insert(fields);
    // Joins the selection as in add, but the current record is not moved to it.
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
    // Read before the update for its Datakey, which the log line needs: this command works on the
    // current record, so the call names none.
    Fields record = currentRecord();
    Fields change = db.checkFields({{"Template", std::to_string(look->number)}});
    db.update(currentId(), change);
    // A single-sided template has no back to show, the rule flipBadge keeps too. This follows the
    // update, so a failed write leaves the side alone.
    if (!look->doubleSided) showBack_ = false;
    logEvent("Revise", FieldOf(record, "Datakey"), change);
    return Reply::Done("now " + look->name);
}

}  // namespace vlx::sim
