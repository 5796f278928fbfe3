// What the library reads of the user's locale besides the C library's own
// numeric settings.
#pragma once

namespace vlx {

// The separator that follows the hour in the user's time format; ':' when
// the locale names none.
char LocaleTimeSeparator() noexcept;

}  // namespace vlx
