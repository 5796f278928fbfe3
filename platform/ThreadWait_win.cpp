// Waiting for other threads on Windows, dispatching sent messages: the
// condition variable cannot be waited on together with the message queue,
// so a helper thread waits on it and sets an event, and this thread waits
// for that event with MsgWaitForMultipleObjectsEx, dispatching each message
// sent to it (PeekMessage with PM_QS_SENDMESSAGE runs the sent messages
// only; posted ones stay queued).
#include <windows.h>

#include <thread>

#include "platform/ThreadWait.h"

namespace vlx {

namespace {

void DispatchSentMessages() noexcept {
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
}

// Without a helper thread (none could be started): the queue is looked at
// every few milliseconds, and the condition checked between.
void WaitPolling(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done) {
    while (!done()) {
        lock.unlock();
        DispatchSentMessages();
        MsgWaitForMultipleObjectsEx(0, nullptr, 5, QS_SENDMESSAGE, MWMO_INPUTAVAILABLE);
        lock.lock();
    }
}

}  // namespace

void WaitDispatchingSentMessages(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                 const std::function<bool()>& done) {
    if (done()) return;
    // A thread without a message queue receives no sent messages.
    if (!IsGUIThread(FALSE)) {
        cv.wait(lock, done);
        return;
    }
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (ready == nullptr) return WaitPolling(lock, done);
    std::mutex& mutex = *lock.mutex();
    std::thread helper;
    try {
        helper = std::thread([&] {
            {
                std::unique_lock<std::mutex> held(mutex);
                cv.wait(held, done);
            }
            SetEvent(ready);
        });
    } catch (...) {
        CloseHandle(ready);
        return WaitPolling(lock, done);
    }
    lock.unlock();
    DispatchSentMessages();
    for (;;) {
        const DWORD woken =
            MsgWaitForMultipleObjectsEx(1, &ready, INFINITE, QS_SENDMESSAGE, MWMO_INPUTAVAILABLE);
        if (woken == WAIT_OBJECT_0) break;
        if (woken == WAIT_OBJECT_0 + 1) {
            DispatchSentMessages();
            continue;
        }
        // The wait itself failed: wait for the helper without the queue.
        WaitForSingleObject(ready, INFINITE);
        break;
    }
    helper.join();
    CloseHandle(ready);
    lock.lock();
}

}  // namespace vlx
