// Standard output written around cmdline.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/core.h>
#include <fmt/ostream.h>

namespace userfile {
int write_all(int fd, std::string_view bytes);
}

void report(int n, const std::string& s, int fd, std::ostream& log) {
    fmt::print("{} done\n", n);  // finds: stdout-around-cmdline
    fmt::print(fmt::runtime("{}\n"), n);  // finds: stdout-around-cmdline
    ::write(1, s.data(), s.size());  // finds: stdout-around-cmdline
    userfile::write_all(1, s);  // finds: stdout-around-cmdline
    ::dup2(fd, 1);  // finds: stdout-around-cmdline
    std::fputs(s.c_str(), stdout);  // finds: stdout-around-cmdline
    std::FILE* out = stdout;  // finds: stdout-around-cmdline
    std::fflush(out);
    // standard error, a stream of the caller's, a descriptor of its own
    fmt::print(stderr, "{} done\n", n);
    fmt::print(log, "{}\n", n);
    ::write(2, s.data(), s.size());
    ::write(fd, s.data(), s.size());
}

void sweep(const std::filesystem::path& p) {
    auto rm = static_cast<std::uintmax_t (*)(const std::filesystem::path&)>(&std::filesystem::remove_all);  // finds: refused-through-pointer
    rm(p);
}
