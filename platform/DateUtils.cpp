/*
 * Converts between calendar fields and a day count with a fraction for the time of day. Encoding
 * checks the fields, turns the date into days since 1970 and shifts that to the 1899-12-30 epoch;
 * decoding clamps the value, separates day and milliseconds, and reverses the shift. Both
 * directions depend on the sign rule in CombineDateTime, by which the fraction of a negative value
 * still runs forward in time.
 */
#include "platform/DateUtils.h"

#include <cmath>
#include <ctime>

#include "platform/SysUtils.h"

namespace vlx {

namespace {

constexpr int64_t kMSecsPerDay = 86400000;

// Days since 1970-01-01 of a proleptic Gregorian date (any year).
constexpr int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) noexcept {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to round the 400-year
    // era down; yoe then stays within 0..399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // With March as month 0, (153 * month + 2) / 5 gives the days before it: 0, 31, 61, 92. For
    // 1970-01-01, doy is 306 and doe 135080, and the function returns 0.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int32_t& year, int32_t& month, int32_t& day) noexcept {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Takes the leap days out of doe so that dividing by 365 gives the year: 135080 - 92 + 3 - 0 =
    // 134991, hence year 369 of the era.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int32_t>(yoe + era * 400 + (m <= 2));
    month = static_cast<int32_t>(m);
    day = static_cast<int32_t>(d);
}

constexpr int64_t kEpoch = DaysFromCivil(1899, 12, 30);
constexpr int64_t kMinDay = DaysFromCivil(1, 1, 1) - kEpoch;       // -693593
constexpr int64_t kMaxDay = DaysFromCivil(9999, 12, 31) - kEpoch;  // 2958465

}  // namespace

bool IsLeapYear(int32_t year) noexcept {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int32_t DaysInMonth(int32_t year, int32_t month) noexcept {
    static constexpr int8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool TryEncodeDate(int32_t year, int32_t month, int32_t day, TDateTime& value) noexcept {
    // On failure value is left untouched.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(year, month))
        return false;
    value = static_cast<double>(DaysFromCivil(year, month, day) - kEpoch);
    return true;
}

bool TryEncodeTime(int32_t hour, int32_t minute, int32_t second, int32_t msec,
                   TDateTime& value) noexcept {
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
        msec < 0 || msec > 999)
        return false;
    // At most 86399999, so the resulting fraction stays below 1 and never reaches the next day.
    const int64_t ms = ((int64_t{hour} * 60 + minute) * 60 + second) * 1000 + msec;
    value = static_cast<double>(ms) / kMSecsPerDay;
    return true;
}

TDateTime EncodeDate(int32_t year, int32_t month, int32_t day) {
    TDateTime v;
    if (!TryEncodeDate(year, month, day, v))
        throw EConvertError(Format("Invalid date: year %d, month %d, day %d", year, month, day));
    return v;
}

TDateTime EncodeTime(int32_t hour, int32_t minute, int32_t second, int32_t msec) {
    TDateTime v;
    if (!TryEncodeTime(hour, minute, second, msec, v))
        throw EConvertError(Format("Invalid time: hour %d, minute %d, second %d, millisecond %d",
                                   hour, minute, second, msec));
    return v;
}

TDateTime CombineDateTime(TDateTime date, TDateTime time) noexcept {
    // For 1899-12-29 at 06:00, -1 - 0.25 gives -1.25; adding would give -0.75, which decodes as
    // 18:00 on 1899-12-30.
    return date < 0 ? date - time : date + time;
}

TDateTimeParts DecodeDateTime(TDateTime value) noexcept {
    // Clamp to 0001-01-01 00:00 .. 9999-12-31 23:59:59.999 before any integer
    // conversion; NaN reads as 0. Below the epoch the fraction counts forward,
    // so the most negative value in range is the last millisecond of the first
    // day, and anything beyond it reads as that day's first millisecond.
    constexpr double kLastFraction = double(kMSecsPerDay - 1) / kMSecsPerDay;
    // Must come first: NaN fails both range tests below and would reach the integer cast, which is
    // undefined for it.
    if (std::isnan(value)) value = 0;
    if (value < kMinDay - kLastFraction) value = kMinDay;
    if (value > kMaxDay + kLastFraction) value = kMaxDay + kLastFraction;
    int64_t day = static_cast<int64_t>(value);  // toward zero: the fraction counts forward
    // The distance from the whole day is the time, whatever the sign: -1.25 gives day -1 and
    // 21600000 ms, which is 06:00. Between -1 and 0 the day is 0, so -0.25 and 0.25 decode alike.
    int64_t ms = std::llround(std::fabs(value - static_cast<double>(day)) * kMSecsPerDay);
    // Rounding can fill the whole day: 1.999999999999 gives 86400000 ms and becomes day 2 at
    // 00:00. On the last day there is no next one, so the time stays at 23:59:59.999.
    if (ms >= kMSecsPerDay) {
        if (day < kMaxDay) {
            ++day;
            ms -= kMSecsPerDay;
        } else {
            ms = kMSecsPerDay - 1;
        }
    }
    TDateTimeParts p{};
    CivilFromDays(day + kEpoch, p.Year, p.Month, p.Day);
    p.MSec = static_cast<int32_t>(ms % 1000);
    ms /= 1000;
    p.Second = static_cast<int32_t>(ms % 60);
    ms /= 60;
    p.Minute = static_cast<int32_t>(ms % 60);
    p.Hour = static_cast<int32_t>(ms / 60);
    return p;
}

TDateTime Now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
#if defined(_WIN32)
    localtime_s(&local, &ts.tv_sec);
#else
    localtime_r(&ts.tv_sec, &local);
#endif
    TDateTime date = EncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    // A leap second can be reported as 60, which EncodeTime would reject with an exception, so it
    // is held at 59. The milliseconds come from the same clock reading as the seconds, so they
    // belong together.
    TDateTime time = EncodeTime(local.tm_hour, local.tm_min, local.tm_sec > 59 ? 59 : local.tm_sec,
                                static_cast<int32_t>(ts.tv_nsec / 1000000));
    return CombineDateTime(date, time);
}

}  // namespace vlx
