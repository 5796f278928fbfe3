/*
 * Holds the rules for record fields: what kind of value each known column takes, how wide it may
 * be, what it holds by default and how it is described. RuleFor finds the rule by column name, and
 * the other functions work from the rule's kind. CheckFieldValue is the gate for a value: it
 * throws HostFailure for a bad one and otherwise returns the text in the form to keep, which may
 * differ from the one given.
 */
#include "FieldRules.h"

#include <cctype>
#include <cstdio>

#include "HostError.h"
#include "Text.h"

namespace vlx::sim {

namespace {

// The last number is the most bytes a value may have. For Template and Photos it also keeps
// std::stoi in CheckFieldValue within range.
constexpr FieldRule kRules[] = {
    {"Datakey", FieldKind::kKey, 20},      {"FirstName", FieldKind::kText, 40},
    {"LastName", FieldKind::kText, 40},    {"Title", FieldKind::kText, 40},
    {"Department", FieldKind::kText, 40},  {"EmployeeNumber", FieldKind::kDigits, 10},
    {"Expires", FieldKind::kDate, 10},     {"Template", FieldKind::kTemplate, 3},
    {"Photos", FieldKind::kPhotoCount, 1}, {"Signature", FieldKind::kYesNo, 3},
    {"Fingerprint", FieldKind::kYesNo, 3},
};

bool AllDigits(const std::string& text) {
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (!std::isdigit(c)) return false;
    return true;
}

bool IsDate(const std::string& text) {
    int year = 0, month = 0, day = 0;
    char tail = 0;
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    // The %c has to find nothing: 2024-01-5x has the right length and dashes but converts four
    // items and fails, while 2024-01-05 converts three.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &tail) != 3) return false;
    return year >= 1900 && month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

}  // namespace

FieldRule RuleFor(std::string_view column) {
    for (const FieldRule& rule : kRules)
        if (SameName(rule.name, column)) return rule;
    // An unknown column is no error: it counts as free text of up to 255 bytes. Its name is null,
    // so a caller has to test that before using it as text.
    return {nullptr, FieldKind::kText, 255};
}

std::string DescribeField(const FieldRule& rule) {
    switch (rule.kind) {
        case FieldKind::kKey:
            return "Key Text(" + std::to_string(rule.width) + ")";
        case FieldKind::kText:
            return "Text(" + std::to_string(rule.width) + ")";
        case FieldKind::kDigits:
            return "Number(" + std::to_string(rule.width) + ")";
        case FieldKind::kDate:
            return "Date(YYYY-MM-DD)";
        case FieldKind::kTemplate:
            return "Template number";
        case FieldKind::kPhotoCount:
            return "Photo count(0-" + std::to_string(kMaxPhotos) + ")";
        case FieldKind::kYesNo:
            return "Yes/No";
    }
    return {};
}

std::string DefaultValue(const FieldRule& rule) {
    switch (rule.kind) {
        case FieldKind::kTemplate:
            return "1";
        case FieldKind::kPhotoCount:
            return "0";
        case FieldKind::kYesNo:
            return "No";
        // CheckFieldValue accepts an empty text for keys, texts, numbers and dates; an empty
        // template or photo count it would refuse.
        default:
            return {};
    }
}

std::string CheckFieldValue(const std::string& column, const std::string& value,
                            const std::function<bool(int)>& templateExists) {
    FieldRule rule = RuleFor(column);
    // Throws whenever it is called, so the code after a failed check is not reached.
    auto bad = [&](HostError code, const std::string& why) {
        throw HostFailure(code, column + " " + Quoted(value) + " " + why);
    };
    // A record is sent back in answers: a byte that XML 1.0 cannot carry
    // would make every later answer with this record unreadable.
    if (size_t at = FindControlCharacter(value); at != std::string::npos) {
        char code[8];
        std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned char>(value[at]));
        throw HostFailure(kInvalidDataType, column + " holds the control character " + code +
                                                " (byte " + std::to_string(at + 1) +
                                                "), which XML 1.0 cannot carry");
    }
    // Comes before the std::stoi calls, which then see three digits at most. It also decides the
    // error: a photo count of 12 is too long, not out of range.
    if (value.size() > rule.width)
        bad(kFieldTooLong, "is longer than " + std::to_string(rule.width));
    switch (rule.kind) {
        case FieldKind::kKey:
            for (unsigned char c : value)
                if (!std::isalnum(c) && c != '-' && c != '_') bad(kInvalidDataType, "is not a key");
            return value;
        case FieldKind::kText:
            return value;
        case FieldKind::kDigits:
            if (!value.empty() && !AllDigits(value)) bad(kNonNumericData, "is not a number");
            return value;
        case FieldKind::kDate:
            if (!value.empty() && !IsDate(value)) bad(kInvalidDataType, "is not a date YYYY-MM-DD");
            return value;
        case FieldKind::kTemplate:
            if (!AllDigits(value)) bad(kNonNumericData, "is not a number");
            if (!templateExists(std::stoi(value))) bad(kInvalidTemplate, "is not a template");
            // Converting to a number and back drops leading zeros, so 007 is kept as 7.
            return std::to_string(std::stoi(value));
        case FieldKind::kPhotoCount:
            if (!AllDigits(value)) bad(kNonNumericData, "is not a number");
            if (std::stoi(value) > kMaxPhotos)
                bad(kIndexOutOfRange, "is more than the station keeps");
            return value;
        case FieldKind::kYesNo:
            if (SameName(value, "yes")) return "Yes";
            if (SameName(value, "no")) return "No";
            bad(kInvalidDataType, "is neither Yes nor No");
    }
    return value;
}

}  // namespace vlx::sim
