#pragma once
// takebounds core: the calendar arithmetic behind recorder clocks and scene stamps, and the
// plain union-find that groups files into recordings and clock epochs. No Python here.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace takebounds {

// Day number of a proleptic Gregorian date, 1 January of year 1 being day 1 (Python's
// date.toordinal()); nullopt when the date does not exist or lies outside years 1 to 9999.
std::optional<std::int64_t> day_number(int year, int month, int day);

// A calendar date written exactly "YYYY-MM-DD" with ASCII digits, as its day number.
std::optional<std::int64_t> iso_date_day(std::string_view text);

// A recorder scene stamp "DDMMYY_HHMMSS" (ASCII digits; years 00-68 are 2000-2068, 69-99 are
// 1969-1999) as whole seconds on the day-number scale: day × 86400 + seconds of the day.
std::optional<std::int64_t> scene_seconds(std::string_view text);

// Union-find over dense indices, without path compression or ranks: join(a, b) makes b's
// root a child of a's root, so the root of a group is the first file that led it.
class UnionFind {
public:
    explicit UnionFind(std::size_t n);
    std::size_t root(std::size_t i) const;
    // Joins the groups of a and b under a's root; false when they already share one.
    bool join(std::size_t a, std::size_t b);
    // The groups, each its members in index order, in the order of their first members.
    std::vector<std::vector<std::size_t>> groups() const;

private:
    std::vector<std::size_t> parent_;
};

}  // namespace takebounds
