/*
 * Parses a text table of rows, each a hex tag, a blank and a hex label, into pairs and then into a
 * map from normalised label to tag. Data runs from kMxfFieldLabels through parse_rows and
 * mxf_field_rows to mxf_fields. Each table is built on the first call and kept in a function-local
 * static, which C++ initialises once even when several threads call.
 */
#include "labels.h"

#include <algorithm>
#include <cstring>

namespace framebox {

namespace {

std::string from_hex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

std::vector<std::pair<std::string, uint32_t>> parse_rows() {
    std::vector<std::pair<std::string, uint32_t>> rows;
    std::string_view text(kMxfFieldLabels);
    while (!text.empty()) {
        // Without a final newline find gives npos, which min turns into the rest of the text, so
        // the last row is still read.
        const size_t eol = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, eol);
        text.remove_prefix(std::min(eol + 1, text.size()));
        if (line.empty()) continue;
        const size_t blank = line.find(' ');
        rows.emplace_back(mxf_ul(from_hex(line.substr(blank + 1))),
                          static_cast<uint32_t>(std::stoul(std::string(line.substr(0, blank)), nullptr, 16)));
    }
    return rows;
}

}  // namespace

// Byte 7 becomes zero, so labels that differ only there compare equal; both sides of a comparison
// must be normalised.
std::string mxf_ul(std::string_view label) {
    std::string out(label.substr(0, 7));
    out += '\0';
    if (label.size() > 8) out += label.substr(8);
    return out;
}

const std::vector<std::pair<std::string, uint32_t>>& mxf_field_rows() {
    static const auto rows = parse_rows();
    return rows;
}

const std::unordered_map<std::string, uint32_t>& mxf_fields() {
    static const auto map = [] {
        std::unordered_map<std::string, uint32_t> m;
        for (const auto& [label, tag] : mxf_field_rows()) m.emplace(label, tag);
        return m;
    }();
    return map;
}

const std::vector<uint32_t>& mxf_picture_fields() {
    static const auto tags = [] {
        std::vector<uint32_t> t{0x0102, 0x2F01, 0x3001, 0x3002, 0x3004, 0x3005, 0x3006, 0x3C0A, 0x8080};
        for (const auto& [from, to] : {std::pair{0x3201u, 0x321Au}, std::pair{0x3301u, 0x330Bu},
                                      std::pair{0x3401u, 0x3409u}, std::pair{0x8000u, 0x8008u}})
            for (uint32_t tag = from; tag <= to; ++tag) t.push_back(tag);
        // mxf_descriptor_size looks tags up with binary_search, which needs this order.
        std::sort(t.begin(), t.end());
        return t;
    }();
    return tags;
}

}  // namespace framebox
