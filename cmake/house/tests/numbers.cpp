// Number text outside cnum.
// @refused strtod
#include <cstdlib>
double parse(const char* s) { char* end; return std::strtod(s, &end); }
// @refused strtof
#include <cstdlib>
float parse(const char* s) { return strtof(s, nullptr); }
// @refused stod
#include <string>
double parse(const std::string& s) { return std::stod(s); }
// @refused atof [gcc]
#include <cstdlib>
double parse(const char* s) { return atof(s); }
// @refused snprintf with %.3f
#include <cstdio>
void arg(char* buf, unsigned n, double x) { std::snprintf(buf, n, "%.3f", x); }
// @refused snprintf with %g
#include <cstdio>
void arg(char (&buf)[32], double x) { snprintf(buf, sizeof buf, "-ss %g", x); }
// @refused sscanf reading %lf
#include <cstdio>
double parse(const char* s) { double x = 0; std::sscanf(s, "duration=%lf", &x); return x; }
// @refused a format held in a variable
#include <cstdio>
void arg(char* buf, unsigned n, double x, const char* format) { std::snprintf(buf, n, format, x); }
// @refused fprintf of %e to standard error
#include <cstdio>
void say(double x) { std::fprintf(stderr, "gain %5.1e\n", x); }
// @refused to_string of a double [gcc]
#include <string>
std::string arg(double gain_db) { return std::to_string(gain_db); }
// @allowed whole numbers, a literal percent sign, fmt's locale-free floats, names with numbers in them
#include <charconv>
#include <cstdio>
#include <string>
#include <fmt/format.h>
std::string arg(int count, double output_gain_db) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d%% of %s", count, "x");
    double v = 0;
    std::from_chars(buf, buf + 1, v);
    return std::to_string(count) + fmt::format("{:.3f}", output_gain_db) + buf;
}
