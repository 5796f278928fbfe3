// Waiting for other threads from a thread that may own windows.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace vlx {

// Waits on cv, with lock held on entry and on return, until done() is true
// (done is called with lock held). On Windows, when the calling thread has a
// message queue (it is a GUI thread), the messages that other threads send
// to it meanwhile (SendMessage) are dispatched while it waits, so a thread it
// waits for may send a message to it without both waiting forever; posted
// messages stay queued. A window procedure run so may call back into its
// caller: the caller guards against that. Elsewhere it is cv.wait(lock, done).
void WaitDispatchingSentMessages(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                 const std::function<bool()>& done);

}  // namespace vlx
