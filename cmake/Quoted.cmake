# vontra_sh_quote(<out> <value>): <value> as one word of a POSIX sh script, for a script the
# build writes: between single quotes, inside which sh reads every character as itself, each
# single quote of its own written as '\''. Whatever a path holds (spaces, apostrophes, double
# quotes, $, backslashes, newlines, letters beyond ASCII, semicolons), sh takes it back as one
# word, unchanged. Every value the build writes into a script goes through here.
function(vontra_sh_quote out value)
  string(REPLACE "'" "'\\''" value "${value}")
  set(${out} "'${value}'" PARENT_SCOPE)
endfunction()
