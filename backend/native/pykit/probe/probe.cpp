/*
 * Gathers bind functions during static initialisation in a function-local vector, ready whichever
 * file registers first, and runs them at import.
 */
#include "probe.h"

#include <vector>

namespace pykit::probe {
namespace {
std::vector<BindFn>& registry() {
    static std::vector<BindFn> fns;
    return fns;
}
}  // namespace

ProbeRegistrar::ProbeRegistrar(BindFn fn) {
    registry().push_back(fn);
}

}  // namespace pykit::probe

NB_MODULE(_pykit_probe, m) {
    for (auto fn : pykit::probe::registry()) fn(m);
}
