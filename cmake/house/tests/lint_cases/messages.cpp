// Messages that show a path, an argument or an outside text without shown.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

#include <fmt/core.h>

#include "shown/shown.h"

struct Clip {
    std::string path;
    int lane_id = 0;
};

std::string why();
std::string why_not(const std::string& path);

std::string messages(const std::string& path, const std::string& target, const std::filesystem::path& src,
                     const std::string& out_file, const std::string& dir, const Clip& c, const std::string& name) {
    std::string m = fmt::format("cannot read {}: {}", path, why());  // finds: message-shows-unshown
    std::fprintf(stderr, "cannot open %s\n", out_file.c_str());  // finds: message-shows-unshown
    m += "Output already exists: " + target;  // finds: message-shows-unshown
    std::cerr << "missing folder " << dir << '\n';  // finds: message-shows-unshown
    if (m.empty()) throw std::runtime_error("bad clip " + c.path);  // finds: message-shows-unshown
    const std::string where = src.string();
    m += "cannot read " + where;  // finds: message-shows-unshown
    m += fmt::format("no such file {}", src.string());  // finds: message-shows-unshown
    const char* home = std::getenv("HOME");
    m += "HOME is " + std::string(home);  // finds: message-shows-unshown
    m += fmt::format("cannot write \"{}\"", name);
    m += fmt::format("cannot write to \"{}\"", target);  // finds: quoter-of-its-own
    // through shown, or no path, or no message
    m += fmt::format("cannot read {}: {}", shown::name(path), why());
    m += "Output already exists: " + shown::name(target);
    m += fmt::format("{} file, lane {}", c.lane_id, c.lane_id);
    m += dir + "/" + name;
    m += "file:" + path;
    m += fmt::format("{}/lane{:02}.pcm", dir, c.lane_id);
    const std::string error = why_not(path);
    m += "analysis failed: " + error;
    return m;
}

std::string quote_for_log(const std::string& text) {  // finds: quoter-of-its-own
    return "\"" + text + "\"";
}
std::string quoted_name(const std::string& text) { return shown::quoted(text); }
