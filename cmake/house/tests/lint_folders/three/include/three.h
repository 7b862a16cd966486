// A header whose name no other target's folders hold.
#pragma once
#include <string>

inline std::string three_ratio(long double r) {
    return std::to_string(r * 2);  // finds: float-to-string
}
