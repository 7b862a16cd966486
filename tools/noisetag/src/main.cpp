#include <string>
#include <vector>

#include "userfile/userfile.h"

#include "noisetag.h"

int main(int argc, char** argv) {
    // A file-size limit on a redirected output is a failed write the tool reports, and a closed
    // standard output stays one (no file it opens takes its place).
    userfile::prepare_process(false);
    std::vector<std::string> args(argv + 1, argv + argc);
    return noisetag::run(args, 1, 2);
}
