// TDateTime: days since 1899-12-30 with the time of day as the fraction.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/DateUtils.h"

namespace vlx {
namespace {

// Each row is checked both ways: the date must encode to the day number, and the number must
// decode to the same date. Exact comparison works because whole day numbers of this size have an
// exact double. 1900-03-01 pins the calendar: 1900-01-01 is day 2, and 31 + 28 days later is 61,
// so 1900 has no 29 February.
TEST(EncodeDate, DayNumbersAroundTheEpochAndTheRangeEnds) {
    const struct {
        int y, m, d;
        double day;
    } cases[] = {
        {1899, 12, 30, 0},       {1899, 12, 31, 1},     {1900, 1, 1, 2},      {1899, 12, 29, -1},
        {1900, 3, 1, 61},        {1998, 7, 17, 35993},  {2000, 2, 29, 36585}, {1, 1, 1, -693593},
        {9999, 12, 31, 2958465}, {1600, 3, 1, -109511},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeDate(c.y, c.m, c.d), c.day) << c.y << "-" << c.m << "-" << c.d;
        const TDateTimeParts p = DecodeDateTime(c.day);
        EXPECT_EQ(p.Year, c.y);
        EXPECT_EQ(p.Month, c.m);
        EXPECT_EQ(p.Day, c.d);
    }
}

TEST(EncodeDate, RejectsEveryFieldOutOfRange) {
    const int bad[][3] = {{0, 1, 1},     {10000, 1, 1}, {1998, 0, 1},  {1998, 13, 1}, {1998, 1, 0},
                          {1998, 1, 32}, {1998, 2, 29}, {1900, 2, 29}, {1998, 4, 31}, {-5, 1, 1}};
    for (const auto& b : bad) {
        // The 7 is a marker: a failed TryEncodeDate must leave the output variable as it was.
        TDateTime v = 7;
        EXPECT_FALSE(TryEncodeDate(b[0], b[1], b[2], v));
        EXPECT_EQ(v, 7);
        EXPECT_THROW(EncodeDate(b[0], b[1], b[2]), EConvertError);
    }
    EXPECT_NO_THROW(EncodeDate(2000, 2, 29));
    EXPECT_NO_THROW(EncodeDate(2024, 2, 29));
}

TEST(EncodeTime, FractionsAndRange) {
    EXPECT_EQ(EncodeTime(12, 0, 0, 0), 0.5);
    EXPECT_EQ(EncodeTime(6, 0, 0, 0), 0.25);
    EXPECT_EQ(EncodeTime(0, 0, 0, 0), 0);
    // 23:59:59.999 has no exact binary fraction, hence the tolerance. At 1e-15 it is still far
    // below one millisecond, which is about 1.16e-8 of a day.
    EXPECT_NEAR(EncodeTime(23, 59, 59, 999), 1 - 1.0 / 86400000, 1e-15);
    const int bad[][4] = {
        {24, 0, 0, 0}, {-1, 0, 0, 0}, {0, 60, 0, 0}, {0, 0, 60, 0}, {0, 0, 0, 1000}};
    for (const auto& b : bad) EXPECT_THROW(EncodeTime(b[0], b[1], b[2], b[3]), EConvertError);
}

TEST(DecodeDateTime, RoundsToTheMillisecond) {
    const TDateTime day = EncodeDate(1998, 7, 17);
    const double ms = 1.0 / 86400000;
    struct {
        double fraction;
        int h, mi, s, msec, dayShift;
    } cases[] = {
        {EncodeTime(14, 8, 55, 999), 14, 8, 55, 999, 0},
        {EncodeTime(14, 8, 55, 999) + 0.6 * ms, 14, 8, 56, 0, 0},
        {EncodeTime(14, 8, 55, 0) + 0.4 * ms, 14, 8, 55, 0, 0},
        {1 - 0.2 * ms, 0, 0, 0, 0, 1},  // rounds into the next day
    };
    // The second row starts 0.6 ms after 14:08:55.999, so rounding must carry into the seconds and
    // give 14:08:56.000. The last row lies 0.2 ms before midnight and must carry into the date,
    // giving the 18th at 00:00.
    for (const auto& c : cases) {
        const TDateTimeParts p = DecodeDateTime(day + c.fraction);
        EXPECT_EQ(p.Hour, c.h);
        EXPECT_EQ(p.Minute, c.mi);
        EXPECT_EQ(p.Second, c.s);
        EXPECT_EQ(p.MSec, c.msec);
        EXPECT_EQ(p.Day, 17 + c.dayShift);
    }
}

TEST(DecodeDateTime, DatesBeforeTheEpochCountTheTimeForward) {
    // -1.25 is 1899-12-29 06:00: the day counts back, the fraction forward.
    TDateTimeParts p = DecodeDateTime(-1.25);
    EXPECT_EQ(p.Year, 1899);
    EXPECT_EQ(p.Month, 12);
    EXPECT_EQ(p.Day, 29);
    EXPECT_EQ(p.Hour, 6);

    const TDateTime v = CombineDateTime(EncodeDate(1700, 12, 31), EncodeTime(23, 59, 58, 0));
    // The day number is negative here, so the time is subtracted from it: a later time on such a
    // day gives a smaller value.
    EXPECT_LT(v, EncodeDate(1700, 12, 31));
    p = DecodeDateTime(v);
    EXPECT_EQ(p.Year, 1700);
    EXPECT_EQ(p.Day, 31);
    EXPECT_EQ(p.Hour, 23);
    EXPECT_EQ(p.Second, 58);
    EXPECT_EQ(CombineDateTime(2, 0.5), 2.5);
}

TEST(DecodeDateTime, ValuesOutsideTheRangeAreClampedNotUndefined) {
    // Every ordered comparison with NaN is false, so a plain range check does not catch it. It has
    // to decode as day 0.
    TDateTimeParts p = DecodeDateTime(std::nan(""));
    EXPECT_EQ(p.Year, 1899);
    EXPECT_EQ(p.Day, 30);
    p = DecodeDateTime(1e300);
    EXPECT_EQ(p.Year, 9999);
    EXPECT_EQ(p.Month, 12);
    EXPECT_EQ(p.Day, 31);
    EXPECT_EQ(p.Hour, 23);
    EXPECT_EQ(p.MSec, 999);
    // Below the range: the first millisecond of 0001-01-01, not its last.
    for (double below : {-std::numeric_limits<double>::infinity(), -1e300, -693594.5}) {
        // 0001-01-01 is day -693593 and its times reach down towards -693594, so -693594.5 is just
        // outside the range.
        p = DecodeDateTime(below);
        EXPECT_EQ(p.Year, 1) << below;
        EXPECT_EQ(p.Month, 1) << below;
        EXPECT_EQ(p.Day, 1) << below;
        EXPECT_EQ(p.Hour * 3600000 + p.Minute * 60000 + p.Second * 1000 + p.MSec, 0) << below;
    }
    // The most negative value in range is the first day's last millisecond.
    p = DecodeDateTime(CombineDateTime(EncodeDate(1, 1, 1), EncodeTime(23, 59, 59, 999)));
    EXPECT_EQ(p.Day, 1);
    EXPECT_EQ(p.Hour, 23);
    EXPECT_EQ(p.MSec, 999);
    p = DecodeDateTime(EncodeDate(9999, 12, 31) + (1 - 1e-10));  // would round into year 10000
    // Doubles near this value are about 4.7e-10 apart, so the addition itself already gives
    // 2958466, the day after the last valid one. Decoding must still stay in 9999.
    EXPECT_EQ(p.Year, 9999);
    EXPECT_EQ(p.MSec, 999);
}

TEST(DateHelpers, LeapYearsAndMonthLengths) {
    EXPECT_TRUE(IsLeapYear(2000));
    EXPECT_FALSE(IsLeapYear(1900));
    EXPECT_TRUE(IsLeapYear(2024));
    EXPECT_EQ(DaysInMonth(2023, 2), 28);
    EXPECT_EQ(DaysInMonth(2024, 2), 29);
    // A month that does not exist has length 0 and raises nothing.
    EXPECT_EQ(DaysInMonth(2024, 13), 0);
    const TDateTime now = Now();
    EXPECT_GT(now, EncodeDate(2020, 1, 1));
}

}  // namespace
}  // namespace vlx
