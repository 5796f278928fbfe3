// Printing and the event log: the files the station writes into its data
// folder.
#include "StationParts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "HostError.h"
#include "Pictures.h"
#include "Text.h"

namespace vlx::sim {

Station::Reply Station::print(const Members& m) {
    std::lock_guard lock(mutex_);
    Fields record = currentRecord();
    if (Truthy(Member(m, "Quick"))) {
        if (!toolbarAvailable("Printer"))
            throw HostFailure(kPrintingNotAvailable, "the Printer button is not available");
        return Reply::Done("printed to " + printBadge(record));
    }
    std::string key = FieldOf(record, "Datakey");
    return queueDialog("Print", "Printer", kPrintingNotAvailable, key, [this, key]() -> int32_t {
        std::lock_guard inner(mutex_);
        try {
            auto id = database().find(key);
            if (!id) return kRecordNotFound;
            say("idle loop: printed to " + printBadge(database().record(*id)));
            return kNoError;
        } catch (const HostFailure& failure) {
            return failure.code();
        }
    });
}

Station::Reply Station::startLog(const Members&) {
    std::lock_guard lock(mutex_);
    if (logFile_ >= 0) return Reply::Done("the event log was already on", -1);
    openLog();
    logEvent("Log started", "");
    return Reply::Done(options_.dataDir + "/events.log");
}

Station::Reply Station::stopLog(const Members&) {
    std::lock_guard lock(mutex_);
    if (logFile_ < 0) return Reply::Done("the event log was already off", -1);
    logEvent("Log stopped", "");
    closeLog();
    return Reply::Done();
}

namespace {

// Writes all of data to fd; false when the file takes no more.
bool WriteAll(int fd, const void* data, size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// Each print is a new file in prints/, never one that is there already: an
// earlier print is skipped, and a link or anything else that is not a plain
// file is refused, so nothing is ever written through a link planted there.
std::string Station::printBadge(const Fields& record) {
    std::string folder = options_.dataDir + "/prints";
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        throw HostFailure(kPrintingNotAvailable, "cannot create " + folder);
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        throw HostFailure(kPrintingNotAvailable, folder + " is not a folder (a link is refused)");
    struct CloseDir {
        int fd;
        ~CloseDir() { ::close(fd); }
    } closeDir{dir};

    std::vector<uint8_t> file = DrawBadgeFront(badgeOf(record)).bmpFile();
    std::string key;
    for (unsigned char c : FieldOf(record, "Datakey"))
        key += std::isalnum(c) || c == '-' || c == '_' ? static_cast<char>(c) : '_';
    std::string name;
    int fd = -1;
    while (fd < 0) {
        char prefix[64];
        std::snprintf(prefix, sizeof prefix, "print-%04d-", ++printCount_);
        name = prefix + key + ".bmp";
        fd =
            ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) break;
        struct stat info;
        if (errno != EEXIST || fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            throw HostFailure(kPrintingNotAvailable, "cannot create " + folder + "/" + name);
        if (!S_ISREG(info.st_mode))
            throw HostFailure(kPrintingNotAvailable,
                              folder + "/" + name + " is a link or not a plain file; refused");
    }
    std::string path = folder + "/" + name;
    bool written = WriteAll(fd, file.data(), file.size());
    if (::close(fd) != 0) written = false;
    if (!written) {
        unlinkat(dir, name.c_str(), 0);
        throw HostFailure(kPrintingNotAvailable, "cannot write " + path);
    }
    prints_.push_back(name);
    return path;
}

// events.log is opened once, by Startlog, and stays open until Stoplog. A
// link (or anything but a plain file) in its place is refused, never
// followed.
void Station::openLog() {
    std::string path = options_.dataDir + "/events.log";
    int fd = ::open(path.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0 && errno == ELOOP)
        throw HostFailure(kFileNotFound,
                          path + " is a link; the event log is not written through it");
    if (fd < 0) throw HostFailure(kFileNotFound, "cannot open " + path);
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw HostFailure(kFileNotFound, path + " is not a plain file");
    }
    // A second name for the file (a hard link) may lie anywhere on the same
    // file system: appending would write to that file too.
    if (info.st_nlink != 1) {
        ::close(fd);
        std::string why = " has another name (a hard link); the event log is not written to it";
        throw HostFailure(kFileNotFound, path + why);
    }
    logFile_ = fd;
}

void Station::closeLog() {
    if (logFile_ >= 0) ::close(logFile_);
    logFile_ = -1;
}

void Station::logEvent(const std::string& what, const std::string& datakey, const Fields& fields) {
    if (logFile_ < 0) return;
    std::string line = Timestamp(std::chrono::system_clock::now()) + ' ' + what;
    if (!datakey.empty()) line += " Datakey=" + Quoted(datakey);
    for (const auto& [name, value] : fields) line += ' ' + name + '=' + Quoted(value);
    events_.push_back(line);
    if (events_.size() > 200) events_.pop_front();
    line += '\n';
    // A line that cannot be written is lost; the command it records stands.
    WriteAll(logFile_, line.data(), line.size());
}

}  // namespace vlx::sim
