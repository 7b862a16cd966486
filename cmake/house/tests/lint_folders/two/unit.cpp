/*
 * Converts a double to text itself, besides the float conversion part.h brings in.
 */
#include "part.h"

std::string two() { return "two"; }

std::string two_more(double x) { return std::to_string(x); }  // finds: float-to-string
