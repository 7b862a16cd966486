/*
 * Brings three_ratio into a compiled unit without calling it.
 */
#include "three.h"

std::string three() { return "three"; }
