// A floating-point number's text through std::to_string, which follows the locale.
#include <string>

using namespace std;

std::string args(double gain_db, float x, long double t, int count, double seconds) {
    std::string s = std::to_string(gain_db);  // finds: float-to-string
    s += std::to_string(x * 2.0f);  // finds: float-to-string
    s += to_string(t);  // finds: float-to-string
    s += std::to_string(static_cast<float>(count));  // finds: float-to-string
    s += std::to_string(seconds / 1000);  // finds: float-to-string
    // whole numbers
    s += std::to_string(count) + std::to_string(static_cast<long long>(seconds));
    return s;
}
