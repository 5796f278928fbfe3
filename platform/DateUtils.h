// TDateTime: a double holding days since 1899-12-30, the time of day as its
// fraction. Dates before 1899-12-30 are negative: the integer part counts the
// days back and the fraction still counts the time forward, as -1.25 is
// 1899-12-29 06:00.
#pragma once

#include <cstdint>

#include "platform/Exceptions.h"
#include "platform/Export.h"

namespace vlx {

using TDateTime = double;

// Raise EConvertError for a year outside 1..9999, a month outside 1..12, a
// day outside the month (Gregorian), an hour outside 0..23, a minute or
// second outside 0..59, milliseconds outside 0..999.
VLX_API TDateTime EncodeDate(int32_t year, int32_t month, int32_t day);
VLX_API TDateTime EncodeTime(int32_t hour, int32_t minute, int32_t second, int32_t msec);
VLX_API bool TryEncodeDate(int32_t year, int32_t month, int32_t day, TDateTime& value) noexcept;
VLX_API bool TryEncodeTime(int32_t hour, int32_t minute, int32_t second, int32_t msec,
                           TDateTime& value) noexcept;

// The date-time of a date (a whole day number) and a time of day (a fraction):
// their sum for dates from 1899-12-30 on, date - time before it, so the
// fraction always counts the time forward from the start of that day.
VLX_API TDateTime CombineDateTime(TDateTime date, TDateTime time) noexcept;

struct TDateTimeParts {
    int32_t Year, Month, Day, Hour, Minute, Second, MSec;
};
// Splits a value into its fields, rounding the time of day to the nearest
// millisecond first (so 14:08:55.9996 gives 14:08:56.000). NaN reads as 0;
// values before 0001-01-01 or after 9999-12-31 23:59:59.999 read as that end.
VLX_API TDateTimeParts DecodeDateTime(TDateTime value) noexcept;
VLX_API bool IsLeapYear(int32_t year) noexcept;
VLX_API int32_t DaysInMonth(int32_t year, int32_t month) noexcept;
// The current local date and time.
VLX_API TDateTime Now();

}  // namespace vlx
