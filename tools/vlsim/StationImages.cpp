// The four images a client can fetch, and what a badge shows.
#include "StationParts.h"

#include <ctime>

#include "FieldRules.h"
#include "HostError.h"
#include "Pictures.h"
#include "Text.h"

namespace vlx::sim {

namespace {

// The library reads ImageType itself (JPG or BMP); the station refuses
// values it would not understand either.
void CheckImageType(const Fields& members) {
    // An absent or empty ImageType passes. The image commands call this before they lock, as it
    // reads nothing but the request.
    auto type = Member(members, "ImageType");
    if (type && !type->empty() && !SameName(*type, "jpg") && !SameName(*type, "bmp"))
        throw HostFailure(kInvalidImageType,
                          "ImageType " + Quoted(*type) + " is neither jpg nor bmp");
}

}  // namespace

// Gathers everything drawing needs into one value, so that the image commands can draw after
// releasing mutex_. The caller must hold the lock, because user data, templates and photo counters
// are read here.
BadgeData Station::badgeOf(const Fields& record) {
    BadgeData badge;
    badge.datakey = FieldOf(record, "Datakey");
    badge.firstName = FieldOf(record, "FirstName");
    badge.lastName = FieldOf(record, "LastName");
    badge.title = FieldOf(record, "Title");
    badge.department = FieldOf(record, "Department");
    badge.employeeNumber = FieldOf(record, "EmployeeNumber");
    badge.expires = FieldOf(record, "Expires");
    // The optional is dereferenced untested, so userData_ must always keep a Company member.
    badge.company = *Member(userData_, "Company");
    auto number = Number(FieldOf(record, "Template"));
    // A record without a template number, or with one the database lacks, is drawn as "Badge" in
    // style 0.
    auto look = number ? database().findTemplate(static_cast<int>(*number)) : std::nullopt;
    badge.templateName = look ? look->name : "Badge";
    badge.templateStyle = look ? look->style : 0;
    // Reading through [] adds a zero entry for a Datakey never captured. Each photo capture raises
    // the counter, which is how the drawn photo comes to differ.
    badge.photoTake = photoTakes_[badge.datakey];
    // An empty or unreadable count is taken as 1, so only zero or less means no photo.
    badge.hasPhoto = Number(FieldOf(record, "Photos")).value_or(1) > 0;
    badge.hasSignature = SameName(FieldOf(record, "Signature"), "Yes");
    // Dates are YYYY-MM-DD, so text order is date order.
    std::time_t now = std::time(nullptr);
    std::tm today{};
    localtime_r(&now, &today);
    char todayText[16];
    std::strftime(todayText, sizeof todayText, "%Y-%m-%d", &today);
    // A badge that expires today is not yet expired, since equal texts do not compare as less. An
    // empty date never expires.
    badge.expired = !badge.expires.empty() && badge.expires < todayText;
    return badge;
}

Station::Reply Station::getBadgeImage(const Members& m) {
    CheckImageType(m);
    BadgeData badge;
    bool back = Truthy(Member(m, "ShowBack"));
    {
        std::lock_guard lock(mutex_);
        Fields record = currentRecord();
        // Only a template that is found and single sided refuses the back; a record without a
        // known template still gets one. The check and badgeOf share one lock, so both see the
        // same state.
        if (back) {
            auto number = Number(FieldOf(record, "Template"));
            auto look = number ? database().findTemplate(static_cast<int>(*number)) : std::nullopt;
            if (look && !look->doubleSided)
                throw HostFailure(kNoDoubleSidedBadge,
                                  "the " + look->name + " template is single sided");
        }
        badge = badgeOf(record);
    }
    // Drawing needs no station state: do it outside the lock.
    return Reply::Picture(back ? DrawBadgeBack(badge) : DrawBadgeFront(badge), 24);
}

Station::Reply Station::getPhotoImage(const Members& m) {
    CheckImageType(m);
    auto index = Number(Member(m, "ImageIndex").value_or("1"));
    // A missing index means photo 1. Zero, or text that is not a number, is out of range whatever
    // the record holds.
    if (!index || *index < 1 || *index > kMaxPhotos)
        throw HostFailure(kIndexOutOfRange,
                          "ImageIndex must be 1 to " + std::to_string(kMaxPhotos));
    BadgeData badge;
    {
        std::lock_guard lock(mutex_);
        Fields record = currentRecord();
        long photos = Number(FieldOf(record, "Photos")).value_or(1);
        // The index is valid in itself but exceeds this record's count: with Photos at "1", asking
        // for 2 gives kNoPhoto. An empty count is 1 here as in badgeOf, so the two agree.
        if (*index > photos)
            throw HostFailure(kNoPhoto, "record " + Quoted(FieldOf(record, "Datakey")) + " has " +
                                            std::to_string(photos) + " photo(s)");
        badge = badgeOf(record);
    }
    return Reply::Picture(DrawPhoto(badge, static_cast<int>(*index)), 24);
}

Station::Reply Station::getSignatureImage(const Members& m) {
    CheckImageType(m);
    BadgeData badge;
    {
        std::lock_guard lock(mutex_);
        Fields record = currentRecord();
        // "Yes" is the value a signature capture stores; a missing field or other text counts as
        // no signature.
        if (!SameName(FieldOf(record, "Signature"), "Yes"))
            throw HostFailure(kNoSignature,
                              "record " + Quoted(FieldOf(record, "Datakey")) + " has no signature");
        badge = badgeOf(record);
    }
    // The signature goes out at 1 bit per pixel, against 8 for the fingerprint and 24 for badge
    // and photo.
    return Reply::Picture(DrawSignature(badge), 1);
}

Station::Reply Station::getFingerprintImage(const Members& m) {
    CheckImageType(m);
    BadgeData badge;
    {
        std::lock_guard lock(mutex_);
        Fields record = currentRecord();
        // Tested here because badgeOf copies no fingerprint flag into the badge.
        if (!SameName(FieldOf(record, "Fingerprint"), "Yes"))
            throw HostFailure(kNoFingerprint, "record " + Quoted(FieldOf(record, "Datakey")) +
                                                  " has no fingerprint");
        badge = badgeOf(record);
    }
    return Reply::Picture(DrawFingerprint(badge), 8);
}

}  // namespace vlx::sim
