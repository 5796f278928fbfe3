// The badge station that vlsim simulates: its database, current selection,
// window and toolbar state, event log and idle loop, and the answers to the
// 53 host commands.
//
// The class is spread over files by concern:
//   Station.cpp          life cycle, the callback and the shared helpers
//   CommandTable.cpp     the table of commands: name, result kind, body
//   StationRecords.cpp   records and queries: the database commands
//   StationProgram.cpp   program, window, toolbar and user data
//   StationImages.cpp    the four images and what a badge shows
//   StationDialogs.cpp   the commands carried out by the idle loop
//   StationPrints.cpp    printing and the event log
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "BadgeDatabase.h"
#include "Canvas.h"
#include "HostError.h"
#include "HostLibrary.h"
#include "IdleLoop.h"
#include "Pictures.h"

namespace vlx::sim {

struct StationOptions {
    std::string dataDir;                         // holds the databases, prints/ and events.log
    std::string databasePath;                    // opened at start
    std::chrono::milliseconds dialogTime{1500};  // how long a queued dialog stays open
    std::chrono::milliseconds filterTime{2000};  // how long a WhereClause may run
    std::function<void()> requestExit;           // called by Exit once the database is closed
    std::function<void(const std::string&)> print = nullptr;  // one line of output (stdout)
    Operator dialogOperator = Operator::kAccept;              // what closes a dialog no one answers
    std::function<void()> changed = nullptr;  // told after anything a client can see changed
};

// One call as the console lists it; the access key is never part of it.
struct CallRecord {
    uint64_t number = 0;  // counts the calls of the run from 1
    std::string when;     // local time, "hh:mm:ss.mmm"
    std::string method;
    std::string arguments;  // name="value" pairs, long values shortened
    std::string result;     // the answer, or "error N (why)"
    bool failed = false;
    double milliseconds = 0;
};

// What the console shows of the station: a copy taken under its lock.
struct StationView {
    bool open = false;
    std::string database;
    int64_t total = 0;
    size_t selected = 0;
    size_t current = 0;        // 1-based; 0 when nothing is selected
    size_t firstRow = 0;       // the selection index of rows[0]
    std::vector<Fields> rows;  // part of the selection around the current record
    std::string windowState;
    bool serverMode = false;
    std::string badgeSide;
    bool eventLog = false;
    std::optional<std::string> pending;      // the command the idle loop holds
    std::optional<IdleLoop::Dialog> dialog;  // the dialog waiting for its operator
    std::string dialogOperator;              // accept, cancel or wait
    int64_t dialogMs = 0;
    int32_t lastError = 0;
    std::optional<int32_t> lastCommandError;
    std::vector<std::pair<std::string, bool>> toolbar;  // item, available
    std::string badgeStamp;           // changes whenever the badge on screen changes
    std::vector<CallRecord> calls;    // newest last
    std::vector<std::string> prints;  // file names in prints/, oldest first
    std::vector<std::string> events;  // event log lines written in this run, newest last
};

// Thread-safe: the library enters answer() on its connection threads,
// concurrently for different commands; one lock guards the station's state.
// A WhereClause runs on a copy of the database without that lock.
class Station {
public:
    // Opens options.databasePath; throws HostFailure or std::runtime_error.
    Station(const HostLibrary& library, StationOptions options);
    ~Station();
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // The body of the host callback: carries out command and fills the data
    // slot as that command's result kind requires. Never throws.
    int32_t answer(int32_t command, void** slot);

    // The operator's answer to the open dialog (the console, or SIGUSR1
    // accepting): false when no dialog (of that id) waits.
    bool answerDialog(bool accept, std::optional<uint64_t> id = std::nullopt) {
        return idle_.answer(accept, id);
    }
    // For the console.
    StationView view() const;
    // The badge on screen as a BMP file; none without a current record.
    std::optional<std::vector<uint8_t>> badgeFile();
    // The photo the open capture dialog would store, as a BMP file.
    std::optional<std::vector<uint8_t>> capturePreviewFile();
    // Stops the idle loop and closes the database; answer() must no longer be
    // entered (the server is closed first).
    void shutdown();

    std::string databasePath() const;
    int64_t recordCount() const;

    // The members of one call, as the library passed them.
    using Members = Fields;
    // What a command answers, before it is put into the data slot.
    struct Reply;

private:
    struct Command;
    struct AnswerSlot;
    static const Command kCommands[54];

    // Command bodies, one per command code (see kCommands), by file.
    // StationRecords.cpp
    Reply getRecord(const Members&);
    Reply getCurrent(const Members&);
    Reply getCount(const Members&);
    Reply getFields(const Members&);
    Reply getTemplates(const Members&);
    Reply open(const Members&);
    Reply close(const Members&);
    Reply first(const Members&);
    Reply next(const Members&);
    Reply previous(const Members&);
    Reply last(const Members&);
    Reply gotoRecord(const Members&);
    Reply select(const Members&);
    Reply erase(const Members&);
    Reply add(const Members&);
    Reply revise(const Members&);
    Reply update(const Members&);
    Reply setTemplate(const Members&);
    // StationProgram.cpp
    Reply isBusy(const Members&);
    Reply getLastCommandError(const Members&);
    Reply getFeatures(const Members&);
    Reply getProgramInfo(const Members&);
    Reply getStatus(const Members&);
    Reply getToolbarStatus(const Members&);
    Reply getVLHandle(const Members&);
    Reply getEditCount(const Members&);
    Reply getUserData(const Members&);
    Reply exit(const Members&);
    Reply restore(const Members&);
    Reply focus(const Members&);
    Reply preview(const Members&);
    Reply serverMode(const Members&);
    Reply reviseUserData(const Members&);
    Reply flipBadge(const Members&);
    Reply kelvorn(const Members&);
    // StationImages.cpp
    Reply getBadgeImage(const Members&);
    Reply getPhotoImage(const Members&);
    Reply getSignatureImage(const Members&);
    Reply getFingerprintImage(const Members&);
    // StationDialogs.cpp
    Reply video(const Members&);
    Reply twain(const Members&);
    Reply bitmap(const Members&);
    Reply signature(const Members&);
    Reply fingerprint(const Members&);
    Reply edit(const Members&);
    Reply createTemplate(const Members&);
    Reply reviseTemplate(const Members&);
    Reply manageTemplates(const Members&);
    Reply reviseAssignments(const Members&);
    // StationPrints.cpp
    Reply print(const Members&);
    Reply startLog(const Members&);
    Reply stopLog(const Members&);

    // Helpers; the caller holds mutex_.
    BadgeDatabase& database();
    // forgetDatabase drops the database (Exit, shutdown); closeDatabase also
    // empties the selection (Close, Open). Both stop a running filter, whose
    // answer would be discarded.
    void forgetDatabase();
    void closeDatabase();
    int64_t currentId();
    Fields currentRecord();
    BadgeData badgeOf(const Fields& record);
    bool toolbarAvailable(const std::string& item);
    Reply queueCapture(const std::string& name, const std::string& toolbarItem,
                       HostError unavailable, const std::string& field);
    Reply queueDialog(const std::string& name, const std::string& toolbarItem,
                      HostError unavailable, std::function<int32_t()> task);
    // The same for a dialog about one record (subject: its Datakey).
    Reply queueDialog(const std::string& name, const std::string& toolbarItem,
                      HostError unavailable, const std::string& subject,
                      std::function<int32_t()> task);
    std::string printBadge(const Fields& record);
    void openLog();
    void closeLog();
    void logEvent(const std::string& what, const std::string& datakey, const Fields& fields = {});
    Reply moveTo(size_t index);
    Reply applySelection(std::vector<int64_t> ids);

    void say(const std::string& line) const;
    void changed() const;
    void recordCall(const std::string& method, const Fields& arguments, const std::string& result,
                    bool failed, std::chrono::steady_clock::time_point began);

    const HostLibrary& library_;
    StationOptions options_;
    std::chrono::system_clock::time_point started_;

    mutable std::mutex mutex_;
    std::unique_ptr<BadgeDatabase> database_;
    uint64_t databaseGeneration_ = 0;        // bumped whenever database_ closes or changes
    RecordFilter* runningFilter_ = nullptr;  // Select's filter while it runs unlocked
    std::vector<int64_t> selection_;         // row ids of the selected records
    size_t current_ = 0;                     // index into selection_ while it is not empty
    bool showBack_ = false;                  // the side of the badge on screen
    bool serverMode_ = false;
    std::map<std::string, bool> toolbarShown_;  // by item; applies in server mode
    int32_t focusHandle_ = 0;
    std::string windowState_ = "Normal";
    int logFile_ = -1;  // events.log while the event log is on
    Fields userData_;
    std::map<std::string, int> photoTakes_;  // by Datakey: captures so far
    int32_t lastError_ = 0;
    std::string lastErrorDetail_;
    int printCount_ = 0;
    std::deque<CallRecord> calls_;  // the latest calls, for the console
    uint64_t callCount_ = 0;
    std::vector<std::string> prints_;  // the prints of this run
    std::deque<std::string> events_;   // the latest event log lines

    std::unique_ptr<AnswerSlot[]> answers_;  // one per command code
    IdleLoop idle_;
};

}  // namespace vlx::sim
