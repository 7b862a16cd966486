// Standard output and the command line outside cmdline.
// @refused std::cout
#include <iostream>
void report(int n) { std::cout << n << '\n'; }
// @refused std::cout under another name
#include <iostream>
void report(int n) {
    std::ostream& out = std::cout;
    out << n;
}
// @refused printf
#include <cstdio>
void report(int n) { std::printf("%d\n", n); }
// @refused puts
#include <cstdio>
void report() { puts("done"); }
// @refused fprintf to stdout [clang]
#include <cstdio>
void report(int n) { std::fprintf(stdout, "%d\n", n); }
// @refused fwrite to stdout [clang]
#include <cstdio>
void report(const char* s, unsigned n) { std::fwrite(s, 1, n, stdout); }
// @refused putchar [gcc]
#include <cstdio>
void report() { putchar('\n'); }
// @refused getopt
#include <unistd.h>
int options(int argc, char** argv) { return getopt(argc, argv, "ab:"); }
// @refused getopt_long
#include <getopt.h>
int options(int argc, char** argv) {
    static const option longs[] = {{"out", required_argument, nullptr, 'o'}, {}};
    return getopt_long(argc, argv, "o:", longs, nullptr);
}
// @refused optarg read
#include <unistd.h>
const char* value() { return optarg; }
// @allowed standard error, fmt's text, a member named print
#include <cstdio>
#include <iostream>
#include <string>
struct Meter {
    void print(std::string& into) const { into += "m"; }
};
void report(int n) {
    std::fprintf(stderr, "%d\n", n);
    std::cerr << n << '\n';
    std::string s;
    Meter{}.print(s);
}
