// The images of a badge: the badge itself, its photos, signature and
// fingerprint, drawn from the record's data (the same record always gives the
// same pictures).
#pragma once

#include <string>

#include "Canvas.h"

namespace vlx::sim {

constexpr int kBadgeWidth = 1012;  // a CR80 card at 300 dots per inch
constexpr int kBadgeHeight = 638;

// What a badge shows: the record's fields and its template's look.
struct BadgeData {
    std::string datakey;
    std::string firstName;
    std::string lastName;
    std::string title;
    std::string department;
    std::string employeeNumber;
    std::string expires;
    std::string company;       // from the station's user data
    std::string templateName;  // printed in the header band
    int templateStyle = 0;     // 0..6, picks the colours
    int photoTake = 0;         // bumped by each capture, so a new photo differs
    bool hasPhoto = true;
    bool hasSignature = true;
    bool expired = false;  // Expires lies in the past: the badge says so
};

Canvas DrawBadgeFront(const BadgeData& badge);
Canvas DrawBadgeBack(const BadgeData& badge);
// Photo number index (1 based) of the record: a head-and-shoulders portrait.
Canvas DrawPhoto(const BadgeData& badge, int index, int width = 280, int height = 350);
// Black ink on white: draw with Canvas::rows1.
Canvas DrawSignature(const BadgeData& badge);
// Grey ridges on white: draw with Canvas::rows8.
Canvas DrawFingerprint(const BadgeData& badge);

}  // namespace vlx::sim
