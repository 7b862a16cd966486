/*
 * Turns recorder date and stamp texts into integers on one day-number scale, and groups file
 * indices by union-find. Both parsers check length and separators before they read digits at fixed
 * positions, then leave it to day_number to decide whether the date exists; malformed input ends
 * as nullopt.
 */
#include "core.h"

#include <cstdint>

namespace takebounds {

namespace {

bool leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(int y, int m) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

bool digit(char c) {
    return c >= '0' && c <= '9';
}

// The ASCII decimal value of text[pos, pos + count), or -1 when a character is not a digit.
int digits(std::string_view text, std::size_t pos, std::size_t count) {
    // Reads without a bounds check: the callers compare the text's size first. Fields of two or
    // four digits keep v far inside int.
    int v = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (!digit(text[i])) return -1;
        v = v * 10 + (text[i] - '0');
    }
    return v;
}

}  // namespace

std::optional<std::int64_t> day_number(int year, int month, int day) {
    // The month is tested before days_in_month, which indexes its table with m - 1.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month))
        return std::nullopt;
    const std::int64_t y = year - 1;
    // 1 March 2024: y = 2023 gives 738395 + 505 - 20 + 5 = 738885 days before the year, then 31 +
    // 29 for its months and 1 for the day, 738946.
    std::int64_t days = y * 365 + y / 4 - y / 100 + y / 400;
    for (int m = 1; m < month; ++m) days += days_in_month(year, m);
    return days + day;
}

std::optional<std::int64_t> iso_date_day(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    const int y = digits(text, 0, 4), m = digits(text, 5, 2), d = digits(text, 8, 2);
    if (y < 0 || m < 0 || d < 0) return std::nullopt;
    return day_number(y, m, d);
}

std::optional<std::int64_t> scene_seconds(std::string_view text) {
    if (text.size() != 13 || text[6] != '_') return std::nullopt;
    const int d = digits(text, 0, 2), m = digits(text, 2, 2), yy = digits(text, 4, 2);
    const int hh = digits(text, 7, 2), mi = digits(text, 9, 2), ss = digits(text, 11, 2);
    if (d < 0 || m < 0 || yy < 0 || hh < 0 || mi < 0 || ss < 0) return std::nullopt;
    if (hh > 23 || mi > 59 || ss > 59) return std::nullopt;
    const auto day = day_number(yy <= 68 ? 2000 + yy : 1900 + yy, m, d);
    if (!day) return std::nullopt;
    return *day * 86400 + hh * 3600 + mi * 60 + ss;
}

UnionFind::UnionFind(std::size_t n) : parent_(n) {
    for (std::size_t i = 0; i < n; ++i) parent_[i] = i;
}

std::size_t UnionFind::root(std::size_t i) const {
    while (parent_[i] != i) i = parent_[i];
    return i;
}

bool UnionFind::join(std::size_t a, std::size_t b) {
    const std::size_t ra = root(a), rb = root(b);
    if (ra == rb) return false;
    // Argument order matters: the root of a stays the root.
    parent_[rb] = ra;
    return true;
}

std::vector<std::vector<std::size_t>> UnionFind::groups() const {
    std::vector<std::vector<std::size_t>> out;
    // Output position of each root; a root may have a higher index than its group's first member.
    std::vector<std::size_t> slot(parent_.size(), SIZE_MAX);
    for (std::size_t i = 0; i < parent_.size(); ++i) {
        const std::size_t r = root(i);
        if (slot[r] == SIZE_MAX) {
            slot[r] = out.size();
            out.emplace_back();
        }
        out[slot[r]].push_back(i);
    }
    return out;
}

}  // namespace takebounds
