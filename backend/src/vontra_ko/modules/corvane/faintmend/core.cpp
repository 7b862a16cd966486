/*
 * Turns a numeric tolerance into the inclusive distance test the template clusters by.
 */
#include "core.h"

namespace vontra::faintmend {

std::vector<double> largest_cluster(std::span<const double> sorted, double tol) {
    return largest_cluster(sorted, [tol](double distance) { return distance <= tol; });
}

}  // namespace vontra::faintmend
