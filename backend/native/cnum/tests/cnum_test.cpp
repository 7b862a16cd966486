/*
 * Checks that numbers are read and written with a decimal point whatever the process's locale. The
 * same checks run twice, first in the locale the test starts with, then while DecimalCommaLocale
 * is alive. In between, plain snprintf must write 12,5, or the second pass would prove nothing.
 */
#include "cnum/cnum.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>

#include "decimal_comma_locale.h"

namespace {

struct Read {
    const char* text;
    double value;
    // Leading space counts and the stopping character does not: " +3.25e2x" uses 8. Text with no
    // number uses 0.
    size_t used;  // characters strtod takes
    int error;
};

// The C locale's reading, whatever the locale: a comma ends the number.
const Read kReads[] = {
    {"12.5", 12.5, 4, 0},          {"-0.000001", -1e-6, 9, 0}, {"1,5", 1, 1, 0},
    {" +3.25e2x", 325, 8, 0},      {"0x1.8p1", 3, 7, 0},       {"1e999", HUGE_VAL, 5, ERANGE},
    {"inf", INFINITY, 3, 0},       {"abc", 0, 0, 0},
};

struct Written {
    std::string text;
    std::string want;
};

void check_reads_and_writes() {
    for (const Read& r : kReads) {
        char* end = nullptr;
        // strtod sets errno on a range error such as 1e999 but does not reset it on success, so a
        // value left from the previous row would spoil the comparison.
        errno = 0;
        const double v = cnum::strtod(r.text, &end);
        EXPECT_EQ(v, r.value) << r.text;
        EXPECT_EQ(static_cast<size_t>(end - r.text), r.used) << r.text;
        EXPECT_EQ(errno, r.error) << r.text;
    }
    const Written writes[] = {
        {cnum::format("%.9f", 12.5), "12.500000000"},
        {cnum::format("seconds=%.17g", 0.1), "seconds=0.10000000000000001"},
        {cnum::format("%.1f GB and %d", 1.55e9 / 1e9, 7), "1.6 GB and 7"},
        {cnum::format("%f", -2.0), "-2.000000"},
        {cnum::format("%s", ""), ""},
        {cnum::format("%.120f|%s", 0.5, "end"), "0.5" + std::string(119, '0') + "|end"},
    };
    for (const Written& w : writes) EXPECT_EQ(w.text, w.want);
}

TEST(CNumbers, ReadAndWrittenInTheCLocalesForm) {
    check_reads_and_writes();
    cnum::testing::DecimalCommaLocale italian;
    ASSERT_TRUE(italian.active()) << italian.why();
    char shown[16];
    std::snprintf(shown, sizeof shown, "%.1f", 12.5);
    ASSERT_STREQ(shown, "12,5");  // the process's own formatting did change
    check_reads_and_writes();
    // A call leaves the thread in the process's locale.
    std::snprintf(shown, sizeof shown, "%.1f", 12.5);
    EXPECT_STREQ(shown, "12,5");
}

}  // namespace
