/*
 * Supplies the relative folder that module.cpp joins clip names to, and prints paths to standard
 * error.
 */
#pragma once
#include <cstdio>
#include <filesystem>

namespace binding_part {
inline std::filesystem::path folder() { return "clips"; }
inline void show(const std::filesystem::path& p) { std::fprintf(stderr, "%s\n", p.c_str()); }  // finds: message-shows-unshown
}  // namespace binding_part
