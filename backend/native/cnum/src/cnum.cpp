#include "cnum/cnum.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

namespace cnum {
namespace {

// The C locale as an object of its own: the process's locale is left alone, and a thread
// takes this one only for the length of one call.
locale_t c_locale() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return c;
}

}  // namespace

double strtod(const char* text, char** end) { return strtod_l(text, end, c_locale()); }

std::string format(const char* format, ...) {
    const locale_t before = uselocale(c_locale());
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    char small[128];
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string out;
    if (n > 0 && static_cast<size_t>(n) < sizeof small) {
        out.assign(small, static_cast<size_t>(n));
    } else if (n > 0) {
        out.resize(static_cast<size_t>(n));
        std::vsnprintf(out.data(), out.size() + 1, format, again);
    }
    va_end(again);
    uselocale(before);
    return out;
}

}  // namespace cnum
