// The station's main idle loop: commands that open a dialog are queued here
// and carried out a moment later on the loop's own thread, one at a time.
//
// A dialog waits for its operator: a person answering in the console (or
// SIGUSR1), or, when no one does within the dialog time, the operator policy
// (accept, cancel, or keep waiting).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vlx::sim {

// What happens to a dialog no one answers within the dialog time.
enum class Operator { kAccept, kCancel, kWait };

// Thread-safe; one lock guards the pending command. A task runs without that
// lock held, so it may take the station's lock.
class IdleLoop {
public:
    // Carries out the dialog once it is accepted; returns its error code (0
    // when it succeeded).
    using Task = std::function<int32_t()>;
    // Told of each finished command, on the loop's thread; accepted is false
    // for a cancelled dialog.
    using Finished = std::function<void(const std::string& name, bool accepted, int32_t error)>;

    // The dialog that is open or queued.
    struct Dialog {
        uint64_t id = 0;      // distinct for every dialog of the run
        std::string name;     // the command that opened it
        std::string subject;  // what it works on (the Datakey), may be empty
        std::chrono::system_clock::time_point opened;
    };

    // A dialog no one answers is decided by policy after dialogTime; a
    // cancelled one ends with error cancelError and its task is not run.
    IdleLoop(std::chrono::milliseconds dialogTime, Operator policy, int32_t cancelError,
             Finished finished);
    ~IdleLoop();  // stop()
    IdleLoop(const IdleLoop&) = delete;
    IdleLoop& operator=(const IdleLoop&) = delete;

    // Queues the command; false (and nothing queued) while another is pending.
    bool submit(const std::string& name, const std::string& subject, Task task);
    // The pending command's name, if one is queued or running.
    std::optional<std::string> pending() const;
    // The pending dialog while it waits for its operator (not once its task runs).
    std::optional<Dialog> openDialog() const;
    // The error of the last command carried out; none before the first.
    std::optional<int32_t> lastError() const;
    // The operator's answer to the open dialog: accept (OK) or cancel. With an
    // id, only the dialog of that id is answered. False when no such dialog
    // waits.
    bool answer(bool accept, std::optional<uint64_t> id = std::nullopt);
    // Drops a pending command and ends the thread.
    void stop();

    Operator policy() const { return policy_; }
    std::chrono::milliseconds dialogTime() const { return dialogTime_; }

private:
    void run();

    const std::chrono::milliseconds dialogTime_;
    const Operator policy_;
    const int32_t cancelError_;
    const Finished finished_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<Dialog> pending_;
    bool waiting_ = false;  // the pending dialog waits for its operator
    uint64_t lastId_ = 0;
    Task task_;
    std::optional<int32_t> lastError_;
    std::optional<bool> decision_;  // the operator's answer, once given
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vlx::sim
