// The ways a C++ file could silence, undo or hide what the house's header makes the compiler
// refuse, beside the silences that say why.
#include <cstdio>
#include <filesystem>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // finds: house-suppression
void move(const char* a, const char* b) { std::rename(a, b); }
#pragma GCC diagnostic pop

#pragma clang diagnostic ignored "-Wdeprecated"  // the library's own marks  // finds: house-suppression
_Pragma("GCC diagnostic ignored \"-Wdeprecated-declarations\"")  // finds: house-suppression
#define QUIET _Pragma("GCC diagnostic warning \"-Wdeprecated-declarations\"")  // finds: house-suppression

#undef fopen  // finds: house-suppression
#define ofstream ofstream  // finds: house-suppression
#pragma GCC system_header  // finds: house-suppression
# 40 "elsewhere.h" 3  // finds: house-suppression

#pragma GCC diagnostic ignored "-Wpsabi"  // finds: suppression

// Eight floats side by side: every helper that takes one is inlined, so the calling convention
// g++ warns about never applies.
#pragma GCC diagnostic ignored "-Wpsabi"
#pragma GCC diagnostic ignored "-Wunused-parameter"  // the callback's signature is the library's

// GCC, seeing operator new inlined, takes free for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic pop

void save(const std::filesystem::path& from, const std::filesystem::path& to) {
    VONTRA_HOUSE_EXCEPTION("", std::filesystem::rename(from, to);)  // finds: suppression
    VONTRA_HOUSE_EXCEPTION("x", std::filesystem::rename(from, to);)  // finds: suppression
    VONTRA_HOUSE_EXCEPTION(REASON, std::filesystem::rename(from, to);)  // finds: suppression
    VONTRA_HOUSE_EXCEPTION("into the folder this run made for itself, "
                           "published whole by the caller",
                           std::filesystem::rename(from, to);)
}

const char* note = "#pragma GCC diagnostic ignored \"-Wdeprecated-declarations\"";
// #pragma GCC diagnostic ignored "-Wdeprecated-declarations" was how it was done before
