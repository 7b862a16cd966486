// A program's main that reads its arguments around cmdline. Each line a rule finds is marked
// "finds:" with the rule; the lines without a mark must pass.
#include <string>
#include <string_view>
#include <vector>

#include "cmdline/cmdline.h"

int run(const std::vector<std::string>& args, bool verbose);

int main(int argc, char** argv) {
    if (argc > 2) return 2;  // finds: argv-by-hand
    const char* first = argv[1];  // finds: argv-by-hand
    std::vector<std::string> copied(argv + 1, argv + argc);  // finds: argv-by-hand
    char** rest = argv;  // finds: argv-by-hand
    std::string_view name = argv[0];  // finds: argv-by-hand
    const bool verbose = first && std::string_view(first) == "--verbose";  // finds: option-by-hand
    (void)rest;
    (void)name;
    return cmdline::end(run(cmdline::arguments(argc, argv), verbose || copied.empty()));
}
