#include "IdleLoop.h"

#include <utility>

namespace vlx::sim {

IdleLoop::IdleLoop(std::chrono::milliseconds dialogTime, Finished finished)
    : dialogTime_(dialogTime), finished_(std::move(finished)), thread_([this] { run(); }) {}

IdleLoop::~IdleLoop() {
    stop();
}

bool IdleLoop::submit(const std::string& name, Task task) {
    std::lock_guard lock(mutex_);
    if (pending_ || stopping_) return false;
    pending_ = name;
    task_ = std::move(task);
    finishNow_ = false;
    wake_.notify_all();
    return true;
}

std::optional<std::string> IdleLoop::pending() const {
    std::lock_guard lock(mutex_);
    return pending_;
}

std::optional<int32_t> IdleLoop::lastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

void IdleLoop::finishNow() {
    std::lock_guard lock(mutex_);
    finishNow_ = true;
    wake_.notify_all();
}

void IdleLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

void IdleLoop::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || task_ != nullptr; });
        if (stopping_) return;
        // The dialog is open: wait for the user (the dialog time) or for
        // finishNow().
        auto closes = std::chrono::steady_clock::now() + dialogTime_;
        wake_.wait_until(lock, closes, [this] { return stopping_ || finishNow_; });
        if (stopping_) return;
        Task task = std::move(task_);
        task_ = nullptr;
        std::string name = *pending_;
        lock.unlock();
        int32_t error = task();
        lock.lock();
        lastError_ = error;
        pending_.reset();
        finishNow_ = false;
        lock.unlock();
        if (finished_) finished_(name, error);
        lock.lock();
    }
}

}  // namespace vlx::sim
