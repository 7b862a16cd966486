/*
 * Instantiates the cleaning template for doubles, taking over the caller's index list.
 */
#include "core.h"

#include <utility>

namespace vontra::sequencesave {

std::vector<std::size_t> clean_doubles(const Points<double>& p, std::vector<std::size_t> pts) {
    return clean(p, std::move(pts));
}

}  // namespace vontra::sequencesave
