/*
 * Compiles part.h's one_gain by including it, without calling it.
 */
#include "part.h"

std::string one() { return "one"; }
