// The time separator from the user's regional settings.
#include <windows.h>

#include "platform/Locale.h"

namespace vlx {

char LocaleTimeSeparator() noexcept {
    char text[8] = {};
    if (GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_STIME, text, sizeof text) > 1 &&
        text[1] == '\0' && text[0] != '\0')
        return text[0];
    return ':';
}

}  // namespace vlx
