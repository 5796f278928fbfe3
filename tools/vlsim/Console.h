// The station's console: a web page, served by vlsim itself on its own HTTP
// daemon, that shows what the station shows (the badge on screen, the
// selection, its state, the calls, the prints, the event log) as it changes,
// and lets a person answer the dialog the station holds open.
//
// Safety: it listens on loopback unless told otherwise, and every request
// carries the token printed at start (the page in its address, every other
// request in the X-Console-Token header; never a cookie). It sends no CORS
// headers, checks Origin on the one request that changes the station, and
// never shows the access key.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Station.h"

struct MHD_Daemon;

namespace vlx::sim {

// Counts the changes a client can see; the console's streams wait on it.
class ChangeFeed {
public:
    void bump();
    // The count once it differs from seen, or after timeout, or once closed.
    uint64_t wait(uint64_t seen, std::chrono::milliseconds timeout);
    // Sleeps until when, unless closed meanwhile.
    void pause(std::chrono::steady_clock::time_point when);
    uint64_t count() const;
    void close();
    bool closed() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    uint64_t count_ = 0;
    bool closed_ = false;
};

struct ConsoleOptions {
    std::string address = "127.0.0.1";  // the address to listen on (IPv4 or IPv6)
    int port = 0;                       // 0: a free port
    std::string token;                  // what every request must carry
    std::string hidden;                 // text never shown (the access key)
    std::string dataDir;                // prints/ is read from here
};

class Console {
public:
    // Starts listening; throws std::runtime_error when it cannot.
    Console(Station& station, ChangeFeed& feed, ConsoleOptions options);
    ~Console();  // stop()
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    int port() const { return port_; }
    // The page's address, token included.
    std::string url() const;
    // Ends the streams and the daemon; waits for the requests in progress.
    void stop();

    struct Request;  // one request's state, for the daemon's callbacks

    // The station's state as JSON, made once for each count of the feed
    // however many pages follow it.
    std::string state();

private:
    friend struct ConsoleHandler;
    Station& station_;
    ChangeFeed& feed_;
    const ConsoleOptions options_;
    bool loopback_ = true;
    int port_ = 0;
    std::atomic<int> streams_{0};
    std::mutex stateLock_;
    uint64_t stateCount_ = 0;
    std::string stateJson_;
    MHD_Daemon* daemon_ = nullptr;
};

}  // namespace vlx::sim
