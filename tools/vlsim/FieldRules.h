// What each record field may hold: its kind and width, how GetFields
// describes it, the value a new record takes when the field is left out, and
// the check of a value given in a request.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vlx::sim {

enum class FieldKind { kKey, kText, kDigits, kDate, kTemplate, kPhotoCount, kYesNo };

struct FieldRule {
    const char* name;  // null for a column vlsim does not know
    FieldKind kind;
    size_t width;
};

constexpr int kMaxPhotos = 3;

// The rule of a column (names matched without regard to case); a column vlsim
// does not know is plain text of up to 255 bytes.
FieldRule RuleFor(std::string_view column);

// E.g. "Text(40)", "Date(YYYY-MM-DD)".
std::string DescribeField(const FieldRule& rule);

// The value of a field that a new record leaves out.
std::string DefaultValue(const FieldRule& rule);

// Checks value as the value of column (the table's spelling) and returns it
// as it is stored (Yes/No and template numbers normalised). templateExists
// answers whether a template number exists. Throws HostFailure:
// kInvalidDataType (also for a control character that XML 1.0 cannot carry),
// kFieldTooLong, kNonNumericData, kInvalidTemplate, kIndexOutOfRange.
std::string CheckFieldValue(const std::string& column, const std::string& value,
                            const std::function<bool(int)>& templateExists);

}  // namespace vlx::sim
