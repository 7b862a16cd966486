// A folder removed with everything in it outside leftover.
// @refused remove_all
#include <filesystem>
void sweep(const std::filesystem::path& tmp) { std::filesystem::remove_all(tmp); }
// @refused remove_all with an error code, under an alias
#include <filesystem>
namespace fs = std::filesystem;
void sweep(const fs::path& tmp) { std::error_code ec; fs::remove_all(tmp, ec); }
// @refused remove_all brought in by a using-declaration
#include <filesystem>
using std::filesystem::remove_all;
void sweep(const std::filesystem::path& tmp) { remove_all(tmp); }
// @refused remove_all found by argument-dependent lookup
#include <filesystem>
void sweep() { remove_all(std::filesystem::temp_directory_path() / "vontra-1"); }
// @refused remove_all through a pointer [gcc]
#include <cstdint>
#include <filesystem>
namespace fs = std::filesystem;
void sweep(const fs::path& p) {
    auto rm = static_cast<std::uintmax_t (*)(const fs::path&)>(&fs::remove_all);
    rm(p);
}
// @allowed one file removed, a member named remove_all
#include <filesystem>
#include <vector>
struct Lanes {
    std::vector<int> v;
    void remove_all() { v.clear(); }
};
void tidy(const std::filesystem::path& p, Lanes& l) {
    std::filesystem::remove(p);
    l.remove_all();
}
