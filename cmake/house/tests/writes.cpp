// Each case below is compiled on its own with the house rules: a refused one must fail naming
// userfile, an allowed one must compile cleanly (-Werror). [gcc]: only GCC can refuse it.
// @refused a file stream for writing
#include <fstream>
void save(const char* path) { std::ofstream out(path); out << "x"; }
// @refused the stream's template spelled out
#include <fstream>
void save(const char* path) { std::basic_ofstream<char> out(path); out << "x"; }
// @refused a read-write stream opened for output
#include <fstream>
void save(const char* path) { std::fstream f(path, std::ios::out); f << "x"; }
// @refused fopen for writing
#include <cstdio>
void save(const char* path) { std::FILE* f = std::fopen(path, "wb"); std::fclose(f); }
// @refused fopen appending and reading
#include <cstdio>
void save(const char* path) { std::FILE* f = fopen(path, "r+"); fclose(f); }
// @refused fopen with its mode in a variable
#include <cstdio>
void save(const char* path, bool append) {
    const char* mode = append ? "a" : "r";
    std::FILE* f = std::fopen(path, mode);
    std::fclose(f);
}
// @refused a descriptor made a stream for writing
#include <cstdio>
void save(int fd) { std::FILE* f = fdopen(fd, "w"); std::fclose(f); }
// @refused open with the flags that create
#include <fcntl.h>
#include <unistd.h>
void save(const char* path) { ::close(::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644)); }
// @refused open with its flags in a variable
#include <fcntl.h>
#include <unistd.h>
int flags_for(bool w) { return w ? O_RDWR : 0; }
// @refused creat
#include <fcntl.h>
int make(const char* path) { return creat(path, 0644); }
// @refused rename
#include <cstdio>
int publish(const char* from, const char* to) { return std::rename(from, to); }
// @refused rename through a pointer to it
#include <cstdio>
int publish(const char* from, const char* to) { auto mv = &::rename; return mv(from, to); }
// @refused renameat
#include <cstdio>
#include <fcntl.h>
int publish(const char* from, const char* to) { return renameat(AT_FDCWD, from, AT_FDCWD, to); }
// @refused a hard link
#include <unistd.h>
int publish(const char* from, const char* to) { return ::link(from, to); }
// @refused the file system library's rename
#include <filesystem>
void publish(const std::filesystem::path& a, const std::filesystem::path& b) { std::filesystem::rename(a, b); }
// @refused the file system library's copy, under an alias
#include <filesystem>
namespace fs = std::filesystem;
void keep(const fs::path& a, const fs::path& b) { fs::copy(a, b); }
// @refused copy_file found by argument-dependent lookup
#include <filesystem>
namespace fs = std::filesystem;
bool keep(const fs::path& a, const fs::path& b) { return copy_file(a, b, fs::copy_options::overwrite_existing); }
// @refused copy_file with an error code
#include <filesystem>
bool keep(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    return std::filesystem::copy_file(a, b, ec);
}
// @refused a symbolic link made
#include <filesystem>
void keep(const std::filesystem::path& a, const std::filesystem::path& b) { std::filesystem::create_symlink(a, b); }
// @allowed a method named rename, a read-only stream, fopen to read, open to read
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
struct Clip {
    std::string name;
    void rename(const std::string& to) { name = to; }
};
int read_all(const char* path, Clip& clip) {
    std::ifstream in(path, std::ios::binary);
    std::FILE* f = std::fopen(path, "rb");
    if (f) std::fclose(f);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    clip.rename("b");
    int v[3] = {1, 2, 3};
    std::copy(v, v + 1, v + 2);
    const std::string output_file = "x";
    return std::clamp(static_cast<int>(output_file.size()), 1, 2);
}
// @allowed a statement kept for its reason
#include <fcntl.h>
#include <spawn.h>
void quiet(posix_spawn_file_actions_t* fa) {
    VONTRA_HOUSE_EXCEPTION("the child's standard output on the null device",
                           posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);)
}
