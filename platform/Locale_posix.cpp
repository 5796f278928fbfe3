// The time separator from the C library's locale.
#include <langinfo.h>

#include <cstring>

#include "platform/Locale.h"

namespace vlx {

char LocaleTimeSeparator() noexcept {
    // The separator that follows the hour in the locale's time format.
    const char* fmt = nl_langinfo(T_FMT);
    if (fmt) {
        const char* h = std::strstr(fmt, "%H");
        if (h && h[2] && h[2] != '%') return h[2];
    }
    return ':';
}

}  // namespace vlx
