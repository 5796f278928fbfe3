// The station's main idle loop: commands that open a dialog are queued here
// and carried out a moment later on the loop's own thread, one at a time.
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

// Thread-safe; one lock guards the pending command. A task runs without that
// lock held, so it may take the station's lock.
class IdleLoop {
public:
    // Carries out the dialog; returns its error code (0 when it succeeded).
    using Task = std::function<int32_t()>;
    // Told of each finished command, on the loop's thread.
    using Finished = std::function<void(const std::string& name, int32_t error)>;

    // A dialog stays open for dialogTime unless finishNow() closes it first.
    IdleLoop(std::chrono::milliseconds dialogTime, Finished finished);
    ~IdleLoop();  // stop()
    IdleLoop(const IdleLoop&) = delete;
    IdleLoop& operator=(const IdleLoop&) = delete;

    // Queues the command; false (and nothing queued) while another is pending.
    bool submit(const std::string& name, Task task);
    // The pending command's name, if one is queued or running.
    std::optional<std::string> pending() const;
    // The error of the last command carried out; none before the first.
    std::optional<int32_t> lastError() const;
    // Closes the open dialog now instead of after the dialog time.
    void finishNow();
    // Drops a pending command and ends the thread.
    void stop();

private:
    void run();

    const std::chrono::milliseconds dialogTime_;
    const Finished finished_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<std::string> pending_;
    Task task_;
    std::optional<int32_t> lastError_;
    bool finishNow_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vlx::sim
