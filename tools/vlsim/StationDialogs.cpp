// The commands that open a dialog: they are queued for the idle loop and
// carried out there, one at a time, a moment later.
#include "StationParts.h"

#include <algorithm>
#include <utility>

#include "HostError.h"
#include "Text.h"

namespace vlx::sim {

// Commands that need an operator become tasks for the idle loop. Each one locks the station,
// checks what it can at once and hands a task to queueDialog, so its reply says only that it was
// queued. The task runs later under its own lock and returns the code of the real outcome. The
// station may have changed by then, so tasks about one record carry its Datakey and look the
// record up again.
Station::Reply Station::queueDialog(const std::string& name, const std::string& toolbarItem,
                                    HostError unavailable, std::function<int32_t()> task) {
    return queueDialog(name, toolbarItem, unavailable, std::string(), std::move(task));
}

Station::Reply Station::queueDialog(const std::string& name, const std::string& toolbarItem,
                                    HostError unavailable, const std::string& subject,
                                    std::function<int32_t()> task) {
    // An empty toolbarItem means no button governs the command and skips this test. CreateTemplate
    // and ReviseTemplate rely on that, so the kNoError they pass as unavailable is never thrown.
    if (!toolbarItem.empty() && !toolbarAvailable(toolbarItem))
        throw HostFailure(unavailable, "the " + toolbarItem + " button is not available");
    // A refused submit means another command still holds the loop. That command may finish before
    // pending() is asked, hence the fallback text.
    if (!idle_.submit(name, subject, std::move(task)))
        throw HostFailure(kCommandPending,
                          idle_.pending().value_or("a command") + " is still pending");
    return Reply::Done("queued for the idle loop");
}

Station::Reply Station::queueCapture(const std::string& name, const std::string& toolbarItem,
                                     HostError unavailable, const std::string& field) {
    // The five capture commands must not lock mutex_ themselves: it is not recursive, and this
    // function takes it for them.
    std::lock_guard lock(mutex_);
    std::string key = FieldOf(currentRecord(), "Datakey");
    // When the user accepts the dialog, the capture is stored in the badge
    // that was current when the command came.
    return queueDialog(name, toolbarItem, unavailable, key, [this, name, key, field]() -> int32_t {
        std::lock_guard inner(mutex_);
        // The client got its reply long ago, so a HostFailure cannot travel to it from here; it is
        // turned into the task's result code.
        try {
            BadgeDatabase& db = database();
            auto id = db.find(key);
            // The record can be erased while the dialog is open.
            if (!id) return kRecordNotFound;
            std::string value = "Yes";
            if (field == "Photos") {
                long photos = Number(FieldOf(db.record(*id), "Photos")).value_or(0);
                // Photos holds a count, and a capture replaces photo 1 instead of adding one: an
                // empty field or 0 becomes 1, while 3 stays 3. Signature and Fingerprint just
                // become "Yes".
                value = std::to_string(std::max(photos, 1L));
                ++photoTakes_[key];  // the new photo 1 differs from the old one
            }
            Fields change = db.checkFields({{field, value}});
            db.update(*id, change);
            logEvent(name + " capture", key, change);
            return kNoError;
        } catch (const HostFailure& failure) {
            return failure.code();
        }
    });
}

// Video, Twain and Bitmap differ only in their button and error code; all three store into Photos.
Station::Reply Station::video(const Members&) {
    return queueCapture("Video", "Video", kVideoNotAvailable, "Photos");
}

Station::Reply Station::twain(const Members&) {
    return queueCapture("Twain", "TWAIN", kTwainNotAvailable, "Photos");
}

Station::Reply Station::bitmap(const Members&) {
    return queueCapture("Bitmap", "Bitmap", kBitmapNotAvailable, "Photos");
}

Station::Reply Station::signature(const Members&) {
    return queueCapture("Signature", "Signature", kSignatureNotAvailable, "Signature");
}

Station::Reply Station::fingerprint(const Members&) {
    return queueCapture("Fingerprint", "Fingerprint", kFingerprintNotAvailable, "Fingerprint");
}

Station::Reply Station::edit(const Members& m) {
    std::lock_guard lock(mutex_);
    std::string key = FieldOf(currentRecord(), "Datakey");
    auto number = Member(m, "TemplateNumber");
    if (!number) throw HostFailure(kInvalidEditData, "TemplateNumber missing");
    auto value = Number(*number);
    // Text that is not a whole number, such as "2x", gets the same error as a number no template
    // has.
    if (!value || !database().findTemplate(static_cast<int>(*value)))
        throw HostFailure(kInvalidTemplateNumber, "no template " + Quoted(*number));
    // The template was settled above, so the task changes nothing and only reports whether the
    // record still exists.
    return queueDialog("Edit", "Edit", kFeatureNotAvailable, key, [this, key]() -> int32_t {
        std::lock_guard inner(mutex_);
        return database_ && database_->find(key) ? kNoError : kRecordNotFound;
    });
}

Station::Reply Station::createTemplate(const Members& m) {
    std::lock_guard lock(mutex_);
    // A missing TemplateStyle counts as 0, but one that is present and not a number is refused.
    auto style = Number(Member(m, "TemplateStyle").value_or("0"));
    if (!style || *style < 0 || *style > 6)
        throw HostFailure(kInvalidTemplateNumber, "TemplateStyle must be 0 to 6");
    // A missing or unreadable handle keeps the previous one. The new handle stays set even when
    // queueDialog then throws.
    if (auto handle = Number(Member(m, "FocusHandle").value_or("")))
        focusHandle_ = static_cast<int32_t>(*handle);
    int chosen = static_cast<int>(*style);
    // Without a database the new design is not kept.
    return queueDialog("CreateTemplate", "", kNoError, [this, chosen]() -> int32_t {
        std::lock_guard inner(mutex_);
        if (database_) {
            // The name comes from the count at the time the task runs: with four templates present
            // the new one is "Design 5".
            std::string name = "Design " + std::to_string(database_->templates().size() + 1);
            database_->addTemplate(name, chosen, chosen != 1);
        }
        return kNoError;
    });
}

Station::Reply Station::reviseTemplate(const Members& m) {
    std::lock_guard lock(mutex_);
    if (auto handle = Number(Member(m, "FocusHandle").value_or("")))
        focusHandle_ = static_cast<int32_t>(*handle);
    return queueDialog("ReviseTemplate", "", kNoError, [] { return int32_t{kNoError}; });
}

Station::Reply Station::manageTemplates(const Members&) {
    std::lock_guard lock(mutex_);
    database();
    return queueDialog("ManageTemplates", "Templates", kFeatureNotAvailable, [this]() -> int32_t {
        std::lock_guard inner(mutex_);
        // The database may have been closed while the dialog waited, so it is tested again here.
        return database_ ? kNoError : kDatabaseNotOpen;
    });
}

Station::Reply Station::reviseAssignments(const Members& m) {
    std::lock_guard lock(mutex_);
    BadgeDatabase& db = database();
    auto index = Member(m, "Index").value_or("-1");
    auto number = Number(index);
    // A missing Index reads as -1, which passes without a template lookup; other numbers must name
    // an existing template.
    if (!number || (*number != -1 && !db.findTemplate(static_cast<int>(*number))))
        throw HostFailure(kInvalidTemplateNumber, "no template " + Quoted(index));
    return queueDialog("ReviseAssignments", "Templates", kFeatureNotAvailable, [this]() -> int32_t {
        std::lock_guard inner(mutex_);
        return database_ ? kNoError : kDatabaseNotOpen;
    });
}

}  // namespace vlx::sim
