/*
 * Carries one command at a time from submit() to the finished_ callback, on the loop's own thread.
 * submit() fills pending_ and task_, answer() fills decision_, and run() waits on wake_ for each
 * in turn, then works with mutex_ released. A stop drops a command whose task has not started.
 */
#include "IdleLoop.h"

#include <utility>

namespace vlx::sim {

// thread_ is declared last in the class, so whatever run() reads is built before the thread
// starts.
IdleLoop::IdleLoop(std::chrono::milliseconds dialogTime, Operator policy, int32_t cancelError,
                   Finished finished)
    : dialogTime_(dialogTime),
      policy_(policy),
      cancelError_(cancelError),
      finished_(std::move(finished)),
      thread_([this] { run(); }) {}

IdleLoop::~IdleLoop() {
    stop();
}

bool IdleLoop::submit(const std::string& name, const std::string& subject, Task task) {
    std::lock_guard lock(mutex_);
    if (pending_ || stopping_) return false;
    pending_ = Dialog{++lastId_, name, subject, std::chrono::system_clock::now()};
    waiting_ = true;
    task_ = std::move(task);
    decision_.reset();
    wake_.notify_all();
    return true;
}

std::optional<std::string> IdleLoop::pending() const {
    std::lock_guard lock(mutex_);
    if (!pending_) return std::nullopt;
    return pending_->name;
}

std::optional<IdleLoop::Dialog> IdleLoop::openDialog() const {
    std::lock_guard lock(mutex_);
    if (!waiting_) return std::nullopt;
    return pending_;
}

std::optional<int32_t> IdleLoop::lastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

bool IdleLoop::answer(bool accept, std::optional<uint64_t> id) {
    std::lock_guard lock(mutex_);
    // The first answer stands. The id keeps a late answer to dialog 4 from deciding dialog 5.
    if (!waiting_ || decision_ || (id && *id != pending_->id)) return false;
    decision_ = accept;
    wake_.notify_all();
    return true;
}

void IdleLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
    }
    // joinable() is false after the first join, so the destructor may follow an explicit stop().
    if (thread_.joinable()) thread_.join();
}

void IdleLoop::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || task_ != nullptr; });
        if (stopping_) return;
        // The dialog is open: wait for its operator, or for the dialog time
        // unless the policy is to keep waiting.
        auto answered = [this] { return stopping_ || decision_.has_value(); };
        if (policy_ == Operator::kWait)
            wake_.wait(lock, answered);
        else
            wake_.wait_until(lock, std::chrono::steady_clock::now() + dialogTime_, answered);
        if (stopping_) return;
        // After a timeout decision_ is empty and the policy decides: kAccept gives true, kCancel
        // false.
        bool accepted = decision_.value_or(policy_ == Operator::kAccept);
        Task task = std::move(task_);
        task_ = nullptr;
        waiting_ = false;
        std::string name = pending_->name;
        // pending_ stays set while the task runs, so submit() still refuses.
        lock.unlock();
        // A cancelled dialog does nothing: the command's work is not done.
        int32_t error = accepted ? task() : cancelError_;
        lock.lock();
        lastError_ = error;
        // Cleared before finished_ is called, so the callback can submit the next command.
        pending_.reset();
        decision_.reset();
        lock.unlock();
        if (finished_) finished_(name, accepted, error);
        lock.lock();
    }
}

}  // namespace vlx::sim
