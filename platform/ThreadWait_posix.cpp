// Waiting for other threads where no thread owns a message queue.
#include "platform/ThreadWait.h"

namespace vlx {

void WaitDispatchingSentMessages(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                 const std::function<bool()>& done) {
    cv.wait(lock, done);
}

}  // namespace vlx
