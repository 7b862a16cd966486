# VONTRA_WERROR: compiler warnings fail the build of the targets made after this point.
# The environment variable decides at every configure where it is set, read as CMake reads a
# boolean (OFF, FALSE, NO, N, 0, IGNORE, NOTFOUND, a name ending in -NOTFOUND and the empty text,
# in any case: off; anything else: on), also on a tree configured before, whose cache would
# otherwise keep its first value; where it is not set, the cache keeps what it holds
# (-DVONTRA_WERROR=ON by hand).
option(VONTRA_WERROR "Treat compiler warnings as errors in the project's own targets" OFF)
if(DEFINED ENV{VONTRA_WERROR})
  # Upper-cased first: CMake reads NOTFOUND and a -NOTFOUND ending only in capitals.
  string(TOUPPER "$ENV{VONTRA_WERROR}" _vontra_werror)
  if(_vontra_werror)
    set(VONTRA_WERROR ON CACHE BOOL "Treat compiler warnings as errors in the project's own targets" FORCE)
  else()
    set(VONTRA_WERROR OFF CACHE BOOL "Treat compiler warnings as errors in the project's own targets" FORCE)
  endif()
endif()
if(VONTRA_WERROR)
  add_compile_options(-Werror)
endif()
