// One target's own header.
#pragma once
#include <string>

inline std::string one_gain(double gain_db) {
    return std::to_string(gain_db);  // finds: float-to-string
}
