// Another target's header of the same name: a parse that took the first target's folders too
// would read that one in its place, and not see this line.
#pragma once
#include <string>

inline std::string two_seconds(float seconds) {
    std::string s = "at ";
    s += std::to_string(seconds);  // finds: float-to-string
    return s;
}
