// A library file that reads options by hand.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

int options(const std::vector<std::string>& args, const char* raw, std::string_view text, bool open,
            const std::string& key) {
    int n = 0;
    for (const auto& a : args) {
        if (a == "--out") ++n;  // finds: option-by-hand
        if (a.starts_with("--keep")) ++n;  // finds: option-by-hand
        if (a.compare("--verbose") == 0) ++n;  // finds: option-by-hand
        if (a.rfind("--dir=", 0) == 0) ++n;  // finds: option-by-hand
        if (a[0] == '-') ++n;  // finds: option-by-hand
    }
    if (std::strcmp(raw, "-h") == 0) ++n;  // finds: option-by-hand
    for (size_t i = 0; i < args.size(); ++i)
        if (args[i][0] == '-') ++n;  // finds: option-by-hand
    // a number's sign, a key, a text that only looks like one
    if (text == "-inf" || text == "-") ++n;
    if (!text.empty() && text[0] == '-') ++n;
    if (open && key == "a") ++n;
    return n;
}
