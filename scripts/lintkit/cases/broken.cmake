# A file CMake cannot read: no rule could be checked on it.
project(x NONE)
set(a "b"  # finds: syntax
message(STATUS ${a})
