"""The C++ house rules the compiler cannot keep, read on Clang's own syntax tree.

The compiler refuses most calls that go around a piece (cmake/house/rules.h). What it cannot
say is matched here with clang-query over the build's compile_commands.json, on the files each
target really compiles (the test, benchmark and fuzz programs stand outside the rules, as they do
for the compiler):

- argv read by hand: a program's main using its arguments other than by handing them to cmdline;
- an option read by hand: an argument compared with an option's spelling ("--out", "-h"), or
  its first character with '-', outside cmdline;
- standard output written around cmdline: fmt::print without a stream, write(1, ...), dup2 onto 1;
- a program's main that does not end through cmdline::end;
- a path, an argument or an outside text shown in a message without shown, told by its type and
  where it comes from, never by its name: a std::filesystem::path or the text taken from one, a
  local made from either, main's arguments or cmdline's, the environment's or a document's text,
  a user's or group's name from the user database (shown::user names a user),
  reaching a format, perror, GLib's log, a stream (standard error's, or one that takes text in
  words), or a text built with +, += or append that takes words too; a quoter of one's own (a
  text handed back between quote marks of its own), and a desktop entry's Exec line by hand;
- a floating-point number's std::to_string outside cnum (GCC refuses it, clang 14 cannot);
- in a C file, a stream opened with a mode that writes or is not written out, a file opened
  with flags that write or are not written out in the call, and a printf or scanf format with a
  floating-point conversion (C cannot read a literal's characters at compile time, nor mark a
  macro's constant; in C++ cmake/house/rules.h refuses them);
- a library's own writer (libsndfile's SFM_WRITE, libavformat's AVIO_FLAG_WRITE, GLib's
  g_file_set_contents) outside userfile.

A statement inside VONTRA_HOUSE_EXCEPTION("reason", ...) is kept for its reason. A unit built
with the refusals silenced (-w, -Wno-deprecated-declarations), with a piece's opt-out on a target
that is not the piece, or outside the rules though it is no test's program, is a finding too. Each
translation unit's findings are kept in build/<preset>/lint-cache, under a key made of the
queries, its command and the content of every project file it reads, so that an unchanged unit
is not parsed again. A unit that a build compiled with the house's matcher (cmake/house/matcher.cpp,
a plugin of clang that runs these queries as the asan configuration compiles) is not parsed here at
all while what the compiler wrote beside its object stands: the matches of these queries, made
from the files of the checkout as they are now.
"""

from __future__ import annotations

import hashlib
import importlib.util
import json
import os
import re
import shlex
import shutil
import subprocess
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from lintkit import cpp_directives, cpp_seeded, cpp_tolerance
from lintkit.driver import CheckerError, Finding

NAME = "cpp_rules"

SUFFIXES = (".c", ".cpp", ".cc", ".cxx", ".c++", ".h", ".hpp", ".hh", ".hxx", ".h++", ".inc", ".ipp", ".inl", ".tcc",
            ".ixx", ".cppm")
CLANG_QUERY = os.environ.get("VONTRA_CLANG_QUERY", "clang-query-14")
# The compiler of clang-query's own release, which precompiles the headers every binding reads.
CLANG = os.environ.get("VONTRA_CLANG", "clang++-14")

# The rules: (bound name, the way to do it instead, the folders of the piece that owns it).
RULES = {
    "argv-by-hand": ("read the command line through cmdline (cmdline::arguments, cmdline::read)",
                     ("backend/native/cmdline/",)),
    "option-by-hand": ("read options through cmdline::read (or cmdline::first_word, cmdline::after_flag)",
                       ("backend/native/cmdline/",)),
    "stdout-around-cmdline": ("print on standard output through cmdline (cmdline::say, cmdline::Stream)",
                              ("backend/native/cmdline/", "backend/native/userfile/")),
    "main-without-cmdline-end": ("end main through cmdline::end(status)", ("backend/native/cmdline/",)),
    "message-shows-unshown": ("show a path, an argument or an outside text in a message through shown::name",
                              ("backend/native/shown/", "backend/native/quoted/")),
    "quoter-of-its-own": ("quote a text for a message through shown::quoted or shown::name",
                          ("backend/native/shown/", "backend/native/quoted/")),
    "desktop-entry-by-hand": ("write a desktop entry's Exec line through quoted::desktop_exec: it has a quoting of "
                              "its own, which a path put in as it stands breaks", ("backend/native/quoted/",)),
    "refused-through-pointer": ("call the piece the compiler names for it (cmake/house/rules.h) instead of "
                                "taking the refused function's address",
                                ("backend/native/userfile/", "backend/native/leftover/", "backend/native/cmdline/",
                                 "backend/native/cnum/", "backend/native/mediapath/")),
    "float-to-string": ("number text follows the locale: use cnum::format (or fmt, whose {} ignores it)",
                        ("backend/native/cnum/",)),
    "library-writes-file": ("write a user's file through userfile (userfile::Outputs)",
                            ("backend/native/userfile/", "backend/native/leftover/")),
    "stream-opened-for-writing": ("a file opened for writing (or with a mode not written out): write a user's file "
                                  "through userfile (userfile::Outputs)",
                                  ("backend/native/userfile/", "backend/native/leftover/")),
    "file-opened-for-writing": ("a file opened with flags that write (or flags not written out in the call): write "
                                "a user's file through userfile (userfile::Outputs)",
                                ("backend/native/userfile/", "backend/native/leftover/")),
    "float-in-format": ("a floating-point conversion in a printf or scanf format follows the locale: use "
                        "cnum::format (or fmt, whose {} ignores it)", ("backend/native/cnum/",)),
}

# What makes a value a path or a text from outside, by its type and where it comes from (never by
# its name): a std::filesystem::path, the text taken from one (string, c_str, native, a conversion,
# std::quoted, a std::string made of it), a local made from either; the program's arguments
# (main's, or what cmdline hands back), the environment and a document's text.
PATH_TYPE = 'hasCanonicalType(hasDeclaration(namedDecl(matchesName("^::std::filesystem::(__cxx11::)?path$"))))'
TEXT_METHODS = ('hasAnyName("string", "c_str", "native", "generic_string", "u8string", "generic_u8string", "data", '
                '"wstring", "operator basic_string", "operator basic_string_view", "operator string_type")')
# The fields of the user and group databases' entries that hold their texts (struct passwd, struct group).
DATABASE_FIELDS = ('hasAnyName("::passwd::pw_name", "::passwd::pw_gecos", "::passwd::pw_dir", "::passwd::pw_shell", '
                   '"::group::gr_name")')
OUTSIDE_CALLS = ('hasAnyName("getenv", "secure_getenv", "read_str", "read_string", "::cmdline::arguments", '
                 '"::cmdline::command_line", "::cmdline::after_flag")')


def _text_of(inner: str) -> str:
    """An expression that is `inner`, or the text taken from it."""
    return (f"expr(ignoringImplicit(anyOf({inner}, "
            f"cxxMemberCallExpr(callee(cxxMethodDecl({TEXT_METHODS})), on(ignoringImplicit({inner}))), "
            f"cxxMemberCallExpr(callee(cxxConversionDecl()), on(ignoringImplicit({inner}))), "
            f'callExpr(callee(functionDecl(hasName("::std::quoted"))), hasArgument(0, ignoringImplicit({inner}))), '
            f"cxxConstructExpr(hasArgument(0, ignoringImplicit({inner}))), "
            f"cxxFunctionalCastExpr(hasDescendant({inner})))))")


# A local given a value after its declaration (bound as "local-assigned" first), and what it is
# given: a path or its text, or a text from the outside.
_ASSIGNED = 'ignoringImplicit(declRefExpr(to(varDecl(equalsBoundNode("local-assigned")))))'
_GIVEN = "ignoringImplicit(anyOf(vText1n, hasDescendant(vOutside)))"

# The values, each a clang-query `let`, so that the matchers that use them stay small.
LETS = [
    ("vOutside", f"expr(anyOf(callExpr(callee(functionDecl({OUTSIDE_CALLS}))), "
                 # main's own arguments
                 "declRefExpr(to(parmVarDecl(hasAncestor(functionDecl(isMain()))))), "
                 # the user database's texts: a user's or a group's name, its home and shell
                 f"memberExpr(member(fieldDecl({DATABASE_FIELDS})))))"),
    ("vPath", f"expr(anyOf(hasType({PATH_TYPE}), vOutside))"),
    ("vText1", _text_of("vPath")),
    # (a text of that text: a view of a path's native string)
    ("vText1n", _text_of("vText1")),
    # a local made from a path or its text, or from the outside, and not through shown: where it
    # is declared, or given it later in its function (where = p.string(), where.assign(...))
    ("vLocal", "declRefExpr(anyOf(to(varDecl(anyOf(hasInitializer(ignoringImplicit(vText1n)), "
               "hasInitializer(hasDescendant(vOutside))), "
               'unless(hasInitializer(hasDescendant(callExpr(callee(functionDecl(matchesName("^::shown::"))))))))), '
               'allOf(to(varDecl(hasLocalStorage()).bind("local-assigned")), hasAncestor(functionDecl(hasDescendant(expr('
               f'anyOf(cxxOperatorCallExpr(hasOverloadedOperatorName("="), hasArgument(0, {_ASSIGNED}), hasArgument(1, {_GIVEN})), '
               f'binaryOperator(hasOperatorName("="), hasLHS({_ASSIGNED}), hasRHS({_GIVEN})), '
               f'cxxMemberCallExpr(callee(cxxMethodDecl(hasName("assign"))), on({_ASSIGNED}), hasAnyArgument({_GIVEN}))), '
               'unless(hasDescendant(callExpr(callee(functionDecl(matchesName("^::shown::")))))))))))))'),
    # an element of such a local (args[1]), or of main's arguments, or a loop's variable over one
    ("vElement", 'expr(anyOf(cxxOperatorCallExpr(hasOverloadedOperatorName("[]"), hasArgument(0, ignoringImplicit(vLocal))), '
                 "arraySubscriptExpr(hasBase(ignoringImplicit(anyOf(vOutside, vLocal)))), "
                 "declRefExpr(to(varDecl(hasParent(declStmt(hasParent(cxxForRangeStmt("
                 "hasRangeInit(ignoringImplicit(anyOf(vLocal, vOutside))))))))))))"),
    ("vText2", _text_of("expr(anyOf(vPath, vLocal, vElement))")),
    ("vShown", f"expr({_text_of('vText2')}, "
               'unless(hasAncestor(callExpr(callee(functionDecl(matchesName("^::shown::")))))))'),
]
PATHLIKE = "vShown"
MESSAGE_CALLS = ('hasAnyName("::fmt::format", "::fmt::print", "::fmt::format_to", "::fmt::format_to_n", "fprintf", '
                 '"snprintf", "sprintf", "dprintf", "::cnum::format", "g_log", "g_printerr", "g_print", '
                 '"g_strdup_printf", "g_set_error", "syslog", "::err", "::errx", "::warn", "::warnx")')
# The standard error streams: whatever goes into them is a message.
ERROR_STREAM = 'declRefExpr(to(varDecl(hasAnyName("::std::cerr", "::std::clog", "::std::wcerr", "::std::wclog"))))'
# A writer's call to standard error: the C library's and fmt's writers of a stream handed standard
# error's C stream or C++ stream, and the writers of a descriptor handed its descriptor.
ERROR_WRITE = ('anyOf(allOf(callee(functionDecl(hasAnyName("::fprintf", "::vfprintf", "::fputs", "::fputws", "::fwrite", '
               '"::fwprintf", "::vfwprintf", "::fmt::print", "::fmt::println", "::fmt::vprint", "::fmt::format_to"))), '
               'hasAnyArgument(ignoringParenImpCasts(expr(anyOf(declRefExpr(to(varDecl(hasName("::stderr")))), '
               f'{ERROR_STREAM})).bind("message-stream")))), '
               'allOf(callee(functionDecl(hasAnyName("::write", "::dprintf", "::vdprintf"))), '
               'hasArgument(0, ignoringParenImpCasts(integerLiteral(equals(2)).bind("message-stream")))))')
_LITERAL = 'expr(anyOf(ignoringImplicit(stringLiteral().bind("message-text")), hasDescendant(stringLiteral().bind("message-text"))))'
# A text built in a variable that also takes text in words in the same function (the literal
# is read for its words).
_INTO_BUILT = ('hasAncestor(functionDecl(anyOf('
               'hasDescendant(cxxOperatorCallExpr(hasAnyOverloadedOperatorName("+=", "="), '
               f'hasArgument(0, ignoringImplicit(declRefExpr(to(varDecl(equalsBoundNode("built")))))), hasArgument(1, {_LITERAL}))), '
               'hasDescendant(cxxMemberCallExpr(callee(cxxMethodDecl(hasAnyName("append", "insert"))), '
               f'on(ignoringImplicit(declRefExpr(to(varDecl(equalsBoundNode("built")))))), hasAnyArgument({_LITERAL}))), '
               f'hasDescendant(varDecl(equalsBoundNode("built"), hasInitializer({_LITERAL}))))))')
ARGS_VECTOR = ('hasType(hasCanonicalType(hasDeclaration(classTemplateSpecializationDecl(hasName("::std::vector"), '
               'hasTemplateArgument(0, refersToType(hasCanonicalType(hasDeclaration(namedDecl(matchesName('
               '"^::std::(__cxx11::)?basic_string$"))))))))))')

# The checks cmake/house/rules.h hands a C++ call's first argument through, and where each
# printf and scanf function takes its format.
FOPEN_CHECK = '"::vontra_house::fopen_mode_read_only__else_write_through_userfile"'
FORMAT_CHECK = '"::vontra_house::printf_format_without_floats__else_use_cnum_format"'
FORMAT_AT = (
    (0, '"::printf", "::vprintf", "::scanf", "::vscanf"'),
    (1, '"::fprintf", "::vfprintf", "::sprintf", "::vsprintf", "::dprintf", "::vdprintf", "::fscanf", "::vfscanf", '
        '"::sscanf", "::vsscanf"'),
    (2, '"::snprintf", "::vsnprintf"'),
)

# The open flags a file is opened with, written out in the call: each constant of the C library's
# is a literal there (O_RDONLY | O_CLOEXEC is 00 | 02000000), and one that writes (O_WRONLY,
# O_RDWR, O_CREAT, O_TRUNC, O_APPEND) carries a bit of WRITE_BITS. A literal whose value is none
# of these (a number of one's own, 0101) or anything but a literal joined with | (a variable, a
# choice) is no provable reading. Only a C file's calls are read: in C++ cmake/house/rules.h makes
# each writing constant a name of its own that the compiler refuses wherever it is named, so there
# the flags may be a local; and only in C is the C library's open declared outside extern "C".
WRITE_BITS = 0o1 | 0o2 | 0o100 | 0o1000 | 0o2000
READ_FLAGS = ", ".join(f"equals({v})" for v in (0, 0o4010000, *(1 << i for i in range(31) if not (1 << i) & WRITE_BITS)))
OPEN_FLAGS_AT = ((1, '"::open", "::open64"'), (2, '"::openat", "::openat64"'))
_READ_FLAG_PARTS = (f"anyOf(integerLiteral(anyOf({READ_FLAGS})), binaryOperator(hasOperatorName(\"|\")), "
                    "parenExpr(), implicitCastExpr())")

# The functions the compiler refuses outside their pieces (cmake/house/rules.h).
REFUSED = ", ".join(f'"{n}"' for n in (
    "::rename", "::renameat", "::renameat2", "::link", "::linkat", "::symlink", "::symlinkat", "::creat",
    "::std::filesystem::copy", "::std::filesystem::copy_file", "::std::filesystem::copy_symlink",
    "::std::filesystem::create_hard_link", "::std::filesystem::create_symlink",
    "::std::filesystem::create_directory_symlink", "::std::filesystem::rename", "::std::filesystem::resize_file",
    "::std::filesystem::remove_all", "::printf", "::vprintf", "::puts", "::putchar", "::strtod", "::strtof",
    "::strtold", "::atof", "::avformat_open_input"))

QUERIES = [
    # main's own parameters used other than handed to cmdline (or unchanged to exec).
    'declRefExpr(to(parmVarDecl(hasAncestor(functionDecl(isMain())))), hasAncestor(functionDecl(isMain())), '
    'unless(hasAncestor(callExpr(callee(functionDecl(anyOf(matchesName("^::cmdline::"), '
    'hasAnyName("execv", "execve", "execvp"))))))), '
    'unless(hasAncestor(lambdaExpr()))).bind("argv-by-hand")',
    # a text compared with a literal: the literal is bound and read (an option's spelling).
    'stringLiteral(hasAncestor(expr(anyOf('
    'cxxOperatorCallExpr(hasAnyOverloadedOperatorName("==", "!=")), '
    'callExpr(callee(functionDecl(hasAnyName("strcmp", "strncmp", "compare", "starts_with", "ends_with", '
    '"rfind", "find", "substr", "operator==", "operator!="))))))), '
    'unless(hasAncestor(callExpr(callee(functionDecl(hasAnyName("::cmdline::read", "::cmdline::after_flag")))))))'
    '.bind("option-literal")',
    # an argument's first character compared with '-'
    'binaryOperator(hasAnyOperatorName("==", "!="), hasEitherOperand(ignoringParenImpCasts(characterLiteral(equals(45)))), '
    'hasEitherOperand(ignoringParenImpCasts(anyOf('
    f'cxxOperatorCallExpr(hasOverloadedOperatorName("[]"), hasArgument(0, ignoringParenImpCasts(cxxOperatorCallExpr(hasOverloadedOperatorName("[]"), hasArgument(0, ignoringParenImpCasts(expr({ARGS_VECTOR}))))))), '
    'arraySubscriptExpr(hasBase(ignoringParenImpCasts(arraySubscriptExpr(hasBase(ignoringParenImpCasts(declRefExpr(to(parmVarDecl(hasType(pointerType(pointee(pointerType(pointee(isAnyCharacter()))))))))))))))'
    ')))).bind("option-by-hand")',
    'cxxForRangeStmt(hasRangeInit(ignoringParenImpCasts(expr(' + ARGS_VECTOR + '))), hasLoopVariable(varDecl().bind("loopvar")), '
    'hasBody(hasDescendant(binaryOperator(hasAnyOperatorName("==", "!="), '
    'hasEitherOperand(ignoringParenImpCasts(characterLiteral(equals(45)))), '
    'hasEitherOperand(hasDescendant(declRefExpr(to(varDecl(equalsBoundNode("loopvar")))))))'
    '.bind("option-by-hand"))))',
    # standard output: fmt::print without a stream, write(1, ...), dup2 onto 1
    'callExpr(callee(functionDecl(hasName("::fmt::print"))), unless(hasArgument(0, anyOf(hasType(hasCanonicalType(pointerType())), '
    'hasType(hasCanonicalType(hasDeclaration(cxxRecordDecl(anyOf(matchesName("^::std::basic_ostream"), '
    'isDerivedFrom(namedDecl(matchesName("^::std::basic_ostream"))))))))))))'
    '.bind("stdout-around-cmdline")',
    'callExpr(callee(functionDecl(hasAnyName("::write", "::writev", "::pwrite", "::userfile::write_all"))), '
    'hasArgument(0, ignoringParenImpCasts(integerLiteral(equals(1))))).bind("stdout-around-cmdline")',
    'callExpr(callee(functionDecl(hasAnyName("::dup2", "::dup3"))), '
    'hasArgument(1, ignoringParenImpCasts(integerLiteral(equals(1))))).bind("stdout-around-cmdline")',
    'declRefExpr(to(varDecl(hasName("::stdout")))).bind("stdout-around-cmdline")',
    # a refused function's address taken (a call through it is one the compiler may not see)
    'declRefExpr(to(functionDecl(hasAnyName(' + REFUSED + '))), '
    'unless(hasParent(implicitCastExpr(hasCastKind("CK_FunctionToPointerDecay"), hasParent(callExpr())))), '
    'unless(hasParent(callExpr()))).bind("refused-through-pointer")',
    # a float's to_string (clang keeps no mark on the library's inline function: cmake/house/rules.h)
    'callExpr(callee(functionDecl(hasName("::std::to_string"), parameterCountIs(1), '
    'hasParameter(0, hasType(realFloatingPointType()))))).bind("float-to-string")',
    # main ends through cmdline::end
    'functionDecl(isMain(), isDefinition(), unless(hasDescendant(callExpr(callee(functionDecl(hasName("::cmdline::end")))))))'
    '.bind("main-without-cmdline-end")',
    # a message that shows a path as it stands: a format's arguments, perror, a + or << chain, a
    # text built with += or append
    f'callExpr(callee(functionDecl({MESSAGE_CALLS})), hasAnyArgument(ignoringParenImpCasts(anyOf(stringLiteral().bind("message-text"), '
    f'hasDescendant(stringLiteral().bind("message-text"))))), hasAnyArgument(expr({PATHLIKE}).bind("message-operand")))',
    f'callExpr(callee(functionDecl(hasAnyName("perror", "psignal", "g_error"))), '
    f'hasAnyArgument(expr(expr({PATHLIKE}).bind("message-operand"), expr().bind("message-stream"))))',
    f'cxxOperatorCallExpr(hasOverloadedOperatorName("+"), hasEitherOperand(ignoringParenImpCasts(anyOf(stringLiteral().bind("message-text"), hasDescendant(stringLiteral().bind("message-text"))))), '
    f'hasEitherOperand(expr({PATHLIKE}).bind("message-operand")))',
    f'cxxOperatorCallExpr(hasOverloadedOperatorName("<<"), hasArgument(1, expr({PATHLIKE}).bind("message-operand")), eachOf('
    f'hasArgument(0, ignoringParenImpCasts(anyOf(stringLiteral().bind("message-text"), hasDescendant(stringLiteral().bind("message-text"))))), '
    f'hasAncestor(cxxOperatorCallExpr(hasOverloadedOperatorName("<<"), hasArgument(1, ignoringParenImpCasts(stringLiteral().bind("message-text"))))), '
    f'hasArgument(0, expr(anyOf({ERROR_STREAM}, hasDescendant({ERROR_STREAM}))).bind("message-stream"))))',
    f'cxxOperatorCallExpr(hasOverloadedOperatorName("+="), hasArgument(0, ignoringImplicit(declRefExpr(to(varDecl().bind("built"))))), '
    f'hasArgument(1, expr({PATHLIKE}).bind("message-operand")), {_INTO_BUILT})',
    f'cxxMemberCallExpr(callee(cxxMethodDecl(hasAnyName("append", "insert"))), on(ignoringImplicit(declRefExpr(to(varDecl().bind("built"))))), '
    f'hasAnyArgument(expr({PATHLIKE}).bind("message-operand")), {_INTO_BUILT})',
    # ... or into a text of words made on the spot
    f'cxxMemberCallExpr(callee(cxxMethodDecl(hasAnyName("append", "insert"))), on(ignoringImplicit(expr(unless(declRefExpr()), '
    f'anyOf(stringLiteral().bind("message-text"), hasDescendant(stringLiteral().bind("message-text")))))), '
    f'hasAnyArgument(expr({PATHLIKE}).bind("message-operand")))',
    # whatever call writes it to standard error, in whatever format
    f'callExpr({ERROR_WRITE}, hasAnyArgument(expr({PATHLIKE}).bind("message-operand")))',
    # a quoter of its own: a text or a path taken, handed back between quote marks of its own
    'functionDecl(isDefinition(), '
    'returns(hasCanonicalType(hasDeclaration(namedDecl(matchesName("^::std::(__cxx11::)?basic_string$"))))), '
    'hasAnyParameter(hasType(hasCanonicalType(anyOf(hasDeclaration(namedDecl(matchesName('
    '"^::std::(__cxx11::)?basic_string$|^::std::basic_string_view$|^::std::filesystem::(__cxx11::)?path$"))), '
    'references(hasDeclaration(namedDecl(matchesName('
    '"^::std::(__cxx11::)?basic_string$|^::std::basic_string_view$|^::std::filesystem::(__cxx11::)?path$")))))))), '
    'eachOf(hasDescendant(characterLiteral(anyOf(equals(34), equals(39)))), forEachDescendant(stringLiteral().bind("quote-mark"))), '
    'unless(hasDescendant(callExpr(callee(functionDecl(matchesName("^::shown::"))))))).bind("quoter-of-its-own")',
    # a library's own writer
    # (a mode that is not the literal read mode is no provable reading)
    'callExpr(callee(functionDecl(hasAnyName("sf_open", "sf_open_fd", "sf_open_virtual"))), '
    'unless(hasArgument(1, ignoringParenImpCasts(anyOf(integerLiteral(equals(16)), '
    'declRefExpr(to(enumConstantDecl(hasName("SFM_READ"))))))))).bind("library-writes-file")',
    'callExpr(callee(functionDecl(hasAnyName("avio_open", "avio_open2"))), '
    'unless(hasArgument(2, ignoringParenImpCasts(integerLiteral(equals(1)))))).bind("library-writes-file")',
    'callExpr(callee(functionDecl(hasAnyName("g_file_set_contents", "g_file_set_contents_full", "g_file_replace", '
    '"g_file_replace_contents", "g_file_create", "g_file_copy", "g_file_move")))).bind("library-writes-file")',
    # A C file's stream and format (in C++ cmake/house/rules.h hands the call's first argument
    # through its check, and the compiler refuses them): the mode and the format literals are read.
    f'callExpr(callee(functionDecl(hasAnyName("::fopen", "::fopen64", "::fdopen", "::freopen", "::freopen64"))), '
    f'unless(hasArgument(0, ignoringParenImpCasts(callExpr(callee(functionDecl(hasName({FOPEN_CHECK}))))))), '
    'anyOf(hasArgument(1, ignoringParenImpCasts(stringLiteral().bind("stream-mode"))), '
    'expr().bind("stream-opened-for-writing")))',
    # a file opened with flags that are not literals joined with |, none of which writes
    'callExpr(anyOf(' + ', '.join(
        f'allOf(callee(functionDecl(hasAnyName({names}), unless(hasDeclContext(linkageSpecDecl())))), '
        f'hasArgument({at}, expr(unless(allOf('
        f'ignoringParenImpCasts({_READ_FLAG_PARTS}), unless(hasDescendant(expr(unless({_READ_FLAG_PARTS})))))))))'
        for at, names in OPEN_FLAGS_AT) + ')).bind("file-opened-for-writing")',
    f'callExpr(unless(hasArgument(0, ignoringParenImpCasts(callExpr(callee(functionDecl(hasName({FORMAT_CHECK}))))))), '
    'anyOf(' + ', '.join(
        f'allOf(callee(functionDecl(hasAnyName({names}))), '
        f'hasArgument({at}, ignoringParenImpCasts(stringLiteral().bind("format-text"))))'
        for at, names in FORMAT_AT) + '))',
]

# An option's spelling: "--name", "--name=", or "-x" (one letter); not "-inf" or "-".
OPTION = re.compile(r'^"(--[A-Za-z][A-Za-z0-9-]*=?|-[A-Za-z])"$')
BINDS = re.compile(r'^([^:\s][^:]*):(\d+):(\d+): note: "([\w-]+)" binds here$')


def python_face(piece: str):
    """The house's Python face of a shared piece (backend/native/<piece>/python/<piece>.py)."""
    path = Path(__file__).resolve().parents[2] / "backend" / "native" / piece / "python" / f"{piece}.py"
    found = importlib.util.spec_from_file_location(f"vontra_{piece}", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def shown():
    """shown's Python face, for what another program said."""
    return python_face("shown")


def query_text() -> str:
    """The clang-query script of every rule."""
    lines = ["set output diag", "set bind-root false", "set traversal AsIs"]
    lines += [f"let {name} {matcher}" for name, matcher in LETS]
    # One walk of the tree for the statements and one for the declarations: each match command
    # walks the whole unit, and eachOf reports every rule a node breaks, as separate matches. (A
    # node of a system header is passed over before any other test: most of a unit is theirs.)
    decls = [q for q in QUERIES if q.startswith("functionDecl(")]
    stmts = [q for q in QUERIES if q not in decls]
    for kind, queries in (("stmt", stmts), ("decl", decls)):
        lines.append(f"match {kind}(unless(isExpansionInSystemHeader()), eachOf({', '.join(queries)}))")
    return "\n".join(lines) + "\n"


_BUILT: dict[str, set[str]] = {}


def built_files(root: Path) -> set[str]:
    """The checkout's files (relative) that the build compiles or that its units read, whatever
    their names: its compile database and ninja's record of each object's reads."""
    key = str(root)
    if key not in _BUILT:
        build = build_dir(root)
        rootstr = str(root) + os.sep
        found: set[str] = set()
        try:
            entries = json.loads((build / "compile_commands.json").read_text())
        except (OSError, ValueError):
            entries = []
        for e in entries:
            found.add(os.path.normpath(os.path.join(e["directory"], e["file"])))
        for reads in dependencies(build).values():
            found.update(reads)
        _BUILT[key] = {os.path.relpath(f, root) for f in found
                       if f.startswith(rootstr) and not f.startswith(str(build) + os.sep)}
    return _BUILT[key]


def claims(relpath: str) -> bool:
    """The C and C++ sources and headers: by their names, and every other file the build
    compiles or its units read."""
    if relpath.endswith(SUFFIXES):
        return True
    from lintkit.driver import repo_root
    return relpath in built_files(repo_root())


def build_dir(root: Path) -> Path:
    """The build whose compile_commands.json is read: $VONTRA_LINT_BUILD, else build/asan where it
    runs the house's matcher (so that the units it built are not parsed again), else build/release."""
    if "VONTRA_LINT_BUILD" in os.environ:
        return Path(os.environ["VONTRA_LINT_BUILD"])
    asan = root / "build" / "asan"
    try:
        if f"-fplugin-arg-{MATCHER}-key=" in (asan / "compile_commands.json").read_text(errors="replace"):
            return asan
    except OSError:
        pass
    return root / "build" / "release"


def units(build: Path, root: Path | None = None) -> list[dict]:
    """The translation units the house's targets compile, each once (test, benchmark and fuzz
    programs left out, and with `root`, the sources a target builds from an installed package:
    the Python bindings' own library in the checkout's virtual environment)."""
    venv = os.path.realpath(root / ".venv") + os.sep if root else None
    db = build / "compile_commands.json"
    if not db.is_file():
        raise CheckerError(f"the build's compile_commands.json is missing ({shown().name(str(build))}): configure "
                           "the build first (scripts/configure release)")
    # A target built in unity batches is in the database by its batches alone (CMake lists the
    # generated file that includes a few sources, never the sources): each batch is a unit, read
    # as the build compiles it, and its findings stand in the sources it includes.
    seen, out = set(), []
    for e in json.loads(db.read_text()):
        f = os.path.normpath(os.path.join(e["directory"], e["file"]))
        if "VONTRA_OUTSIDE_THE_HOUSE_RULES" in e["command"] or f in seen:
            continue
        if venv and os.path.realpath(f).startswith(venv):
            continue
        seen.add(f)
        out.append({**e, "file": f})
    return out


_DEPENDENCIES: dict[tuple[str, float], dict[str, list[str]]] = {}


def dependencies(build: Path) -> dict[str, list[str]]:
    """The files each object of the build read, as ninja recorded them (absolute paths); read
    once for each state of the build's record."""
    record = build / ".ninja_deps"
    if not shutil.which("ninja") or not record.exists():
        return {}
    key = (str(build), record.stat().st_mtime)
    if key in _DEPENDENCIES:
        return _DEPENDENCIES[key]
    text = subprocess.run(["ninja", "-C", str(build), "-t", "deps"], capture_output=True, text=True).stdout
    deps, current = {}, None
    made: dict[str, str] = {}  # (the objects share most of what they read: each path made once)

    def absolute(name: str) -> str:
        if name not in made:
            made[name] = os.path.normpath(os.path.join(build, name))
        return made[name]

    for line in text.splitlines():
        if line and not line.startswith(" "):
            current = absolute(line.split(":", 1)[0])
            deps[current] = []
        elif current:
            name = line.strip()
            if name:
                deps[current].append(absolute(name))
    _DEPENDENCIES[key] = deps
    return deps


UNITY_INCLUDE = re.compile(r'^#include "(.+)"$', re.MULTILINE)


_UNITY: dict[tuple[str, str, int, int], list[str]] = {}


def unity_sources(unit: dict) -> list[str]:
    """The sources a unity batch includes (absolute paths); none for a unit that is no batch.
    A batch is read once for each state of its file."""
    f = unit["file"]
    if "/Unity/" not in f or not f.endswith((".c", ".cxx")):
        return []
    try:
        st = os.stat(f)
    except OSError:
        return []
    key = (f, unit["directory"], st.st_mtime_ns, st.st_size)
    if key not in _UNITY:
        try:
            text = Path(f).read_text(errors="replace")
        except OSError:
            return []
        _UNITY[key] = [os.path.normpath(os.path.join(unit["directory"], s)) for s in UNITY_INCLUDE.findall(text)]
    return _UNITY[key]


def object_of(unit: dict) -> str | None:
    """The object a unit's command writes (its -o argument, read as the shell reads the command)."""
    args = unit.get("arguments") or shlex.split(unit["command"])
    for flag, value in zip(args, args[1:]):
        if flag == "-o":
            return os.path.normpath(os.path.join(unit["directory"], value))
    return None


def exception_spans(path: str) -> list[tuple[int, int]]:
    """The lines of each VONTRA_HOUSE_EXCEPTION(...) in a file (first, last)."""
    try:
        text = Path(path).read_text(errors="replace")
    except OSError:
        return []
    spans = []
    for m in re.finditer(r"\bVONTRA_HOUSE_EXCEPTION\s*\(", text):
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        spans.append((text.count("\n", 0, m.start()) + 1, text.count("\n", 0, i) + 1))
    return spans


def token_at(path: str, line: int, col: int) -> str:
    """The string literal that starts at line:col of a file."""
    try:
        text = Path(path).read_text(errors="replace").splitlines()[line - 1]
    except (OSError, IndexError):
        return ""
    m = re.match(r'(?:u8|u|U|L)?"(?:\\.|[^"\\])*"', text[col - 1:])
    return m.group(0) if m else ""


def literal_at(path: str, line: int, col: int) -> str | None:
    """The text of the string literal that starts at line:col of a file, its adjacent pieces
    joined ("%d" "%f"); none where no literal is written there (one a macro gives)."""
    try:
        text = "\n".join(Path(path).read_text(errors="replace").splitlines()[line - 1:])
    except OSError:
        return None
    m = re.match(r'(?:(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*"(?:\s|//[^\n]*|/\*.*?\*/)*)+', text[col - 1:], re.S)
    if not m:
        return None
    # (a comment between the pieces gives no text; one inside a piece is text)
    return "".join(re.findall(r'"((?:\\.|[^"\\\n])*)"|//[^\n]*|/\*.*?\*/', m.group(0), flags=re.S))


def reads_only(mode: str | None) -> bool:
    """Whether a stream's mode, written out, only reads ("r", "rb", "re": no "+", "w", "a" or "x")."""
    return bool(mode) and mode[0] == "r" and not set(mode) & set("+wax")


def has_float_conversion(fmt: str) -> bool:
    """Whether a printf or scanf format holds a floating-point conversion (%f %F %e %E %g %G %a
    %A), whose text follows the process's locale, read as cmake/house/rules.h reads it."""
    return any(m.group(1) and m.group(1) in "fFeEgGaA"
               for m in re.finditer(r"%(?:%|[^A-Za-z]*[hlLqjzt]*([A-Za-z]?))", fmt))


def raw_matches(db: Path, files: list[str], directory: str, queries: Path) -> list[list[tuple[str, int, int, str]]]:
    """The matches in the units `files` of the compile database in `db` (compiled in `directory`,
    against which the messages' relative paths are read), each as (file, line, column, bound
    name) of its bound nodes."""
    r = subprocess.run([CLANG_QUERY, "-p", str(db), "-f", str(queries), *files], capture_output=True, text=True)
    if r.returncode != 0 and "binds here" not in r.stdout:
        raise CheckerError(f"clang-query failed: {shown().name((r.stderr or r.stdout).strip()[-2000:])}")
    return parse_matches(r.stdout, directory)


def parse_matches(text: str, directory: str) -> list[list[tuple[str, int, int, str]]]:
    """clang-query's matches, each as the (file, line, column, bound name) of its bound nodes."""
    found = []
    for line in text.splitlines():
        if line.startswith("Match #"):
            found.append([])
        m = BINDS.match(line)
        if m and found:
            found[-1].append((os.path.normpath(os.path.join(directory, m.group(1))), int(m.group(2)),
                              int(m.group(3)), m.group(4)))
    return found


def shared_command(unit: dict) -> tuple:
    """A unit's command without its source and its outputs: units that share it read the same
    headers the same way, so one parse can read them all."""
    args = unit.get("arguments") or shlex.split(unit["command"])
    kept, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif os.path.normpath(os.path.join(unit["directory"], a)) != unit["file"]:
            kept.append(a)
    return (unit["directory"], tuple(kept))


# Flags that change the code a unit makes, not what its parse reads or means: optimisation (not
# -Ofast, which changes the language), debug information, warnings, position independence,
# visibility and sections.
NO_PARSE = re.compile(r"^(-O[0-3sz]?|-g\w*|-W(?!p,|l,|a,).*|-f(no-)?(PIC|PIE|pic|pie)|-fvisibility(-inlines-hidden|=\w+)|"
                      r"-f(no-)?(function|data)-sections|-ffp-contract=\w+|-fno-fast-math|-c)$")
INCLUDE_FLAGS = ("-I", "-isystem", "-iquote", "-idirafter")


def include_args(unit: dict) -> tuple[str, ...]:
    """A unit's include folders, as its command gives them (a flag and its folder as one)."""
    args = unit.get("arguments") or shlex.split(unit["command"])
    out, pending = [], None
    for a in args:
        if pending:
            out.append(pending + a)
            pending = None
        elif a in INCLUDE_FLAGS:
            pending = a
        elif a.startswith(INCLUDE_FLAGS):
            out.append(a)
    return tuple(out)


def parse_key(unit: dict) -> tuple:
    """A unit's command as its parse reads it: its shared command less its include folders and
    the flags that change only the code made. Units that share it read the same code the same
    way once their include folders are put together."""
    directory, args = shared_command(unit)
    kept, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a in INCLUDE_FLAGS:
            skip = True
        elif not a.startswith(INCLUDE_FLAGS) and not NO_PARSE.match(a):
            kept.append(a)
    return (directory, tuple(kept))


# The house's matcher (cmake/house/matcher.cpp): a plugin of clang that runs these queries while a
# configuration built with it (the asan preset's) compiles each unit, and writes each match beside
# the unit's object (<object>.house) with what the unit read, so that the lint need not parse the
# unit a second time while every file of the checkout it read is as it was read.
MATCHER = "house_matcher"
MATCHER_SOURCE = Path(__file__).resolve().parents[2] / "cmake" / "house" / "matcher.cpp"
_MATCHER_KEY: list[str] = []


def matcher_key() -> str:
    """The key the build gives the matcher, which its matches carry: the queries and the matcher's
    own source."""
    if not _MATCHER_KEY:
        h = hashlib.sha256(query_text().encode())
        h.update(b"\0" + MATCHER_SOURCE.read_bytes())
        _MATCHER_KEY.append(h.hexdigest())
    return _MATCHER_KEY[0]


def matcher_flags(queries: str, root: str) -> list[str]:
    """The compiler's flags that give the matcher the queries at `queries` and the checkout at
    `root` (the plugin itself is loaded by -fplugin=<its library>)."""
    return [f"-fplugin-arg-{MATCHER}-queries={queries}", f"-fplugin-arg-{MATCHER}-key={matcher_key()}",
            f"-fplugin-arg-{MATCHER}-root={root}"]


_DIGESTS: dict[tuple[str, int, int, int], str] = {}


def _digest(path: str) -> str | None:
    """The SHA-256 of a file's content, read once for each state of the file; none when it cannot
    be read."""
    try:
        st = os.stat(path)
        key = (path, st.st_ino, st.st_mtime_ns, st.st_size)
        if key not in _DIGESTS:
            _DIGESTS[key] = hashlib.sha256(Path(path).read_bytes()).hexdigest()
        return _DIGESTS[key]
    except OSError:
        return None


def compiled_matches(unit: dict, userfile) -> list | None:
    """The matches the build's compiler wrote for `unit` beside its object, as parse_matches gives
    them: none when its command did not run the matcher with these queries, or when a file of the
    checkout it read (or one of its sources) is not now as the compiler read it."""
    args = unit.get("arguments") or shlex.split(unit["command"])
    obj = object_of(unit)
    if obj is None or f"-fplugin-arg-{MATCHER}-key={matcher_key()}" not in args:
        return None
    try:
        text = userfile.read_own(obj + ".house")
    except OSError:
        return None
    if text is None:
        return None
    try:
        data = json.loads(text)
        read, directory = data["read"], data["directory"]
        if data["key"] != matcher_key() or not isinstance(read, dict) or not isinstance(directory, str):
            return None
        if any(os.path.realpath(s) not in read for s in unity_sources(unit) or [unit["file"]]):
            return None
        if any(_digest(path) != digest for path, digest in read.items()):
            return None
        return [[(os.path.normpath(os.path.join(directory, f)), int(line), int(col), str(name))
                 for f, line, col, name in match] for match in data["matches"]]
    except (ValueError, KeyError, TypeError, AttributeError):  # (not the matcher's: read again)
        return None


def batches(todo: list, most: int) -> list[list]:
    """The units to parse, as groups of at most `most` that share their parse, largest first
    (those of one command side by side)."""
    groups: dict[tuple, list] = {}
    for item in sorted(todo, key=lambda item: shared_command(item[0])):
        groups.setdefault(parse_key(item[0]), []).append(item)
    out = [g[i:i + most] for g in groups.values() for i in range(0, len(g), most)]
    return sorted(out, key=len, reverse=True)


ERROR_AT = re.compile(r"^(.+?):\d+:\d+: (?:fatal )?error:", re.MULTILINE)
OPENED = re.compile(r"^\.+ (.+)$", re.MULTILINE)


def batch_matches(cache: Path, units: list[dict], queries: Path, userfile,
                  expected: set[str] | None = None, root: Path | None = None) -> tuple[list | None, set[str]]:
    """The matches in `units` (which share their parse), read in one parse of a source that
    includes each; none when they cannot be read together (names that clash, a path an include
    cannot spell), with the files the parse's errors name, so that those are read alone.

    Units whose include folders differ are read with all their folders: `expected` (the
    checkout's files, relative to `root`, that the units read when built) must then be exactly
    what the parse opened, or a header the folders put together found in another unit's folder
    would go unseen; none, and no file named, when it is not (or is not known)."""
    if len(units) < 2 or any(any(ch in u["file"] for ch in '"\\\n') for u in units):
        return None, set()
    merged = list(dict.fromkeys(a for u in units for a in include_args(u)))
    mixed = any(include_args(u) != tuple(merged) for u in units)
    if mixed and (expected is None or root is None):
        return None, set()
    text = "".join(f'#include "{u["file"]}"\n' for u in units)
    key = hashlib.sha256(repr((parse_key(units[0]), merged)).encode() + text.encode()).hexdigest()[:24]
    folder = cache / "batches" / key
    # (a C unit's batch is read as C: the driver tells the language by the name)
    source = folder / ("units.c" if units[0]["file"].endswith(".c") else "units.cpp")
    userfile.write(source, text.encode(), folders=True, own=True)
    first = units[0]
    args, skip = [], False
    for a in first.get("arguments") or shlex.split(first["command"]):
        if skip:
            skip = False
        elif a in ("-o", "-MF", "-MT", "-MQ") or a in INCLUDE_FLAGS:
            skip = True
        elif a.startswith(INCLUDE_FLAGS):
            continue
        elif os.path.normpath(os.path.join(first["directory"], a)) == first["file"]:
            args.append(str(source))
        else:
            args.append(a)
    args[1:1] = merged + (["-H"] if mixed else [])
    db = [{"directory": first["directory"], "file": str(source), "arguments": args}]
    userfile.write(folder / "compile_commands.json", json.dumps(db).encode(), own=True)
    r = subprocess.run([CLANG_QUERY, "-p", str(folder), "-f", str(queries), str(source)], capture_output=True, text=True)
    if r.returncode != 0 or re.search(r"\b(fatal )?error:", r.stderr):
        return None, {os.path.normpath(os.path.join(first["directory"], f)) for f in ERROR_AT.findall(r.stderr)}
    if mixed:
        # (-H names every header the parse opened, but not those the command includes first)
        forced = [a[len("-include"):] or b for a, b in zip(args, args[1:] + [""]) if a.startswith("-include")]
        opened = set()
        for f in OPENED.findall(r.stderr) + forced:
            path = os.path.normpath(os.path.join(first["directory"], f))
            if path.startswith(str(root) + os.sep):
                opened.add(os.path.relpath(path, root))
        if opened != expected:
            return None, set()
    return parse_matches(r.stdout, first["directory"]), set()


# The header every extension module's binding reads, and most of the parse of one: read once, from a
# header precompiled with the binding's command, for each command the bindings share.
NANOBIND = "nanobind/nanobind.h"
EXPORTS = re.compile(r"^-D\w+_EXPORTS$")


def precompiled_nanobind(cache: Path, unit: dict, read: list[str], root: Path, userfile, made: dict) -> str | None:
    """A precompiled nanobind header for a unit that reads it (`read`: the files the build recorded
    it reading), made with the unit's command less its outputs, its source, the checkout's include
    folders and the define CMake gives a shared library's own sources (-D<target>_EXPORTS, which
    nanobind does not read); none for another unit, or when it cannot be made. One is made for each
    such command (`made`, shared by the threads, keeps them)."""
    header = next((f for f in read if f.endswith(os.sep + NANOBIND) or f == NANOBIND), None)
    if header is None or shutil.which(CLANG) is None:
        return None
    rootstr, venv = str(root) + os.sep, os.path.realpath(root / ".venv") + os.sep

    def installed(folder: str) -> bool:
        """A folder of installed headers: outside the checkout, or in its virtual environment."""
        folder = os.path.realpath(os.path.join(unit["directory"], folder)) + os.sep
        return not folder.startswith(rootstr) or folder.startswith(venv)

    args, skip, pending = [], False, None
    for a in (unit.get("arguments") or shlex.split(unit["command"]))[1:]:
        if skip:
            skip = False
        elif pending:
            if installed(a):
                args += [pending, a]
            pending = None
        elif a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif a in INCLUDE_FLAGS:
            pending = a
        elif a.startswith(INCLUDE_FLAGS):
            if installed(a[len(next(f for f in INCLUDE_FLAGS if a.startswith(f))):]):
                args.append(a)
        elif a in ("-c", "-MD", "-MMD") or EXPORTS.match(a) or \
                os.path.normpath(os.path.join(unit["directory"], a)) == unit["file"]:
            continue
        else:
            args.append(a)
    key = hashlib.sha256(repr((unit["directory"], args)).encode()).hexdigest()[:24]
    with made["lock"]:
        if key not in made:
            made[key] = None
            folder = cache / "pch" / key
            prefix = folder / "nanobind.hpp"
            userfile.write(prefix, f"#include <{NANOBIND}>\n".encode(), folders=True, own=True)
            r = subprocess.run([CLANG, *args, "-x", "c++-header", str(prefix), "-o", "-"],
                               cwd=unit["directory"], capture_output=True)
            if r.returncode == 0 and r.stdout:
                pch = folder / "nanobind.pch"
                userfile.write(pch, r.stdout, own=True)
                made[key] = str(pch)
        return made[key]


def precompiled_matches(cache: Path, unit: dict, pch: str, queries: Path, userfile) -> list | None:
    """The matches in one unit read with the precompiled header `pch` first; none when that parse
    fails (the unit is then read as the build compiles it)."""
    args = list(unit.get("arguments") or shlex.split(unit["command"]))
    args[1:1] = ["-include-pch", pch]
    folder = cache / "alone" / hashlib.sha256(repr((unit["file"], args)).encode()).hexdigest()[:24]
    userfile.write(folder / "compile_commands.json",
                   json.dumps([{"directory": unit["directory"], "file": unit["file"], "arguments": args}]).encode(),
                   folders=True, own=True)
    r = subprocess.run([CLANG_QUERY, "-p", str(folder), "-f", str(queries), unit["file"]], capture_output=True, text=True)
    if r.returncode != 0 or re.search(r"\b(fatal )?error:", r.stderr):
        return None
    return parse_matches(r.stdout, unit["directory"])


def findings_of(matches, root: Path) -> list[tuple[str, int, str]]:
    """(path, line, rule) of the matches that break a rule: literals read, pieces and
    exceptions left out."""
    out, spans = [], {}
    for match in matches:
        bound = {name: (path, line, col) for path, line, col, name in match}
        if "message-operand" in bound:
            # a message (a literal with words: a space, or a standard error stream) shows a path;
            # between quotes of its own, a quoter of its own; in a desktop entry's Exec line, a
            # quoting by hand
            text = token_at(*bound.get("message-text", ("", 0, 0)))
            if re.search(r"(^|\\n|\")(Try)?Exec=", text):
                out.append(bound["message-operand"][:2] + ("desktop-entry-by-hand",))
            elif re.search(r'\\"(\{[^}]*\}|%s)\\"', text):
                out.append(bound["message-operand"][:2] + ("quoter-of-its-own",))
            elif " " in text or "message-stream" in bound:
                out.append(bound["message-operand"][:2] + ("message-shows-unshown",))
            continue
        if "quoter-of-its-own" in bound and "quote-mark" in bound:
            # (a quote mark alone is the quoter's; another literal says nothing)
            if token_at(*bound["quote-mark"]) in ('"\\""', '"\'"', '"`"'):
                out.append(bound["quoter-of-its-own"][:2] + ("quoter-of-its-own",))
            continue
        if "stream-mode" in bound:
            if not reads_only(literal_at(*bound["stream-mode"])):
                out.append(bound["stream-mode"][:2] + ("stream-opened-for-writing",))
            continue
        if "format-text" in bound:
            text = literal_at(*bound["format-text"])
            if text is None or has_float_conversion(text):
                out.append(bound["format-text"][:2] + ("float-in-format",))
            continue
        if "option-literal" in bound:
            if OPTION.match(token_at(*bound["option-literal"])):
                out.append(bound["option-literal"][:2] + ("option-by-hand",))
            continue
        out += [(path, line, name) for path, line, _, name in match if name in RULES]
    kept = []
    for path, line, rule in out:
        try:
            rel = Path(path).resolve().relative_to(root).as_posix()
        except ValueError:
            continue
        if rel.startswith("build/") or any(rel.startswith(p) for p in RULES[rule][1]):
            continue
        if path not in spans:
            spans[path] = exception_spans(path)
        if any(a <= line <= b for a, b in spans[path]):
            continue
        kept.append((rel, line, rule))
    return kept


def cache_key(unit: dict, deps: dict[str, list[str]], root: Path) -> str | None:
    """The key of a unit's findings: the queries, its command, and the content of every file of
    the checkout it reads; none when the build has not recorded what it reads."""
    obj = object_of(unit)
    read = deps.get(obj) if obj else None
    if not read:
        return None
    h = hashlib.sha256(query_text().encode())
    h.update(unit["command"].encode())
    rootstr = str(root) + os.sep
    for f in sorted(set(read) | {unit["file"]}):
        if not f.startswith(rootstr) or f.startswith(str(root / "build")):
            continue
        try:
            h.update(f.encode() + b"\0" + Path(f).read_bytes())
        except OSError:
            return None
    return h.hexdigest()


def check(root: Path, build: Path, wanted: set[str] | None) -> list[Finding]:
    """The findings in the units that read the files `wanted` (relative paths; None: every unit),
    in those files. A cache that cannot be kept (a folder on its way that others may write, a
    full disk) stops the checker, saying which and why."""
    try:
        return _check(root, build, wanted)
    except OSError as e:
        if e.filename and os.fspath(e.filename).startswith(str(build / "lint-cache")):
            raise CheckerError(f"cannot keep its cache: {e.strerror}: {shown().name(e.filename)}") from None
        raise


def _check(root: Path, build: Path, wanted: set[str] | None) -> list[Finding]:
    all_units = units(build, root)
    deps = dependencies(build)
    rootstr = str(root) + os.sep
    chosen = []
    for u in all_units:
        if wanted is None:
            chosen.append(u)
            continue
        rel = os.path.relpath(u["file"], root)
        reads = [*deps.get(object_of(u) or "", []), *unity_sources(u)]
        if rel in wanted or any(os.path.relpath(d, root) in wanted for d in reads if d.startswith(rootstr)):
            chosen.append(u)
    if wanted is not None:
        # a header needs one unit that reads it, not every one; a source, its own unit or batch
        covered, picked = set(), []
        for u in chosen:
            rel = os.path.relpath(u["file"], root)
            sources = {os.path.relpath(d, root) for d in unity_sources(u)}
            reads = {os.path.relpath(d, root) for d in deps.get(object_of(u) or "", []) if d.startswith(rootstr)}
            mine = ({rel} | sources | reads) & wanted
            if ({rel} | sources) & wanted or not mine <= covered:
                picked.append(u)
                covered |= mine
        chosen = picked
    # (the cache's files are the checker's own: what stands at one's name is replaced, never
    # followed or opened, and only a regular file is read back)
    cache = build / "lint-cache"
    userfile = python_face("userfile")
    results: list[tuple[str, int, str]] = []
    todo = []
    for u in chosen:
        key = cache_key(u, deps, root)
        hit = cache / f"{key}.json" if key else None
        kept = userfile.read_own(hit) if hit else None
        try:
            results += [tuple(x) for x in json.loads(kept)] if kept is not None else []
        except (ValueError, TypeError):  # an entry cut short by a crash: read again
            kept = None
        if kept is None:
            matches = compiled_matches(u, userfile)
            if matches is None:
                todo.append((u, hit))
                continue
            found = findings_of(matches, root)
            if hit:
                userfile.write(hit, json.dumps(found).encode(), folders=True, own=True)
            results += found
    if todo:
        if not shutil.which(CLANG_QUERY):
            raise CheckerError(f"{shown().name(CLANG_QUERY)} is not installed (Debian: clang-tools-14)")
        workers = max(1, min(len(todo), os.cpu_count() or 1, int(os.environ.get("VONTRA_LINT_JOBS", "2"))))
        queries = cache / "queries.txt"
        userfile.write(queries, query_text().encode(), folders=True, own=True)
        rootstr = str(root) + os.sep

        def reads(u):
            """The checkout's files a unit reads (relative), itself and a batch's sources included."""
            files = {u["file"], *deps.get(object_of(u) or "", []), *unity_sources(u)}
            return {os.path.relpath(f, root) for f in files if f.startswith(rootstr)}

        def keep(hit, found):
            if hit:
                userfile.write(hit, json.dumps(found).encode(), folders=True, own=True)

        def one(batch):
            """The findings of a batch: read in one parse, less the units whose names clash with
            another's (read alone, as is the whole batch when that does not settle it). A batch
            of units with include folders of their own that cannot be read together (or whose
            files the build did not record) is read as one batch for each command."""
            got, rest, alone = [], list(batch), []
            for _ in range(3):
                if len(rest) < 2:
                    break
                mixed = len({include_args(u) for u, _ in rest}) > 1
                known = all(deps.get(object_of(u) or "") for u, _ in rest)
                expected = set().union(*(reads(u) for u, _ in rest)) if mixed and known else None
                matches, named = batch_matches(cache, [u for u, _ in rest], queries, userfile, expected, root)
                if matches is None and mixed and not named:
                    commands: dict[tuple, list] = {}
                    for item in rest:
                        commands.setdefault(shared_command(item[0]), []).append(item)
                    return got + [f for part in commands.values() for f in one(part)] + \
                        [f for u, hit in alone for f in alone_findings(u, hit)]
                if matches is not None:
                    found = findings_of(matches, root)
                    for u, hit in rest:
                        mine = reads(u)
                        keep(hit, [f for f in found if f[0] in mine])
                    got += found
                    rest = []
                    break
                clashing = [item for item in rest if item[0]["file"] in named]
                if not clashing:
                    break
                alone += clashing
                rest = [item for item in rest if item[0]["file"] not in named]
            for u, hit in rest + alone:
                got += alone_findings(u, hit)
            return got

        made = {"lock": threading.Lock()}

        def alone_findings(u, hit):
            """The findings of one unit read alone (a binding's with nanobind precompiled)."""
            pch = precompiled_nanobind(cache, u, deps.get(object_of(u) or "", []), root, userfile, made)
            matches = precompiled_matches(cache, u, pch, queries, userfile) if pch else None
            if matches is None:
                matches = raw_matches(build, [u["file"]], u["directory"], queries)
            found = findings_of(matches, root)
            keep(hit, found)
            return found

        with ThreadPoolExecutor(max_workers=workers) as pool:
            for got in pool.map(one, batches(todo, 16)):
                results += got
    out = set()
    for rel, line, rule in results:
        if wanted is None or rel in wanted:
            out.add(Finding(rel, line, rule, RULES[rule][0]))
    for rel, rule, instead in opted_out(build, root):
        if wanted is None or rel in wanted:
            out.add(Finding(rel, 1, rule, instead))
    return sorted(out)


# The pieces that own each rule a target may opt out of (vontra_house_piece), by their folders.
OWNERS = {"FILE_WRITES": ("backend/native/userfile/", "backend/native/leftover/"),
          "SWEEPS": ("backend/native/userfile/", "backend/native/leftover/"),
          "COMMAND_LINE": ("backend/native/cmdline/",), "NUMBER_TEXT": ("backend/native/cnum/",),
          "MEDIA_OPEN": ("backend/native/mediapath/",)}
# The warning flags that would silence the house's refusals for a whole unit.
SILENCING_FLAGS = re.compile(r"^(-w|-Wno-deprecated(-declarations)?|-Wno-error(=deprecated(-declarations)?)?)$")
# A program that stands outside the rules: a test's, a benchmark's, a fuzz target's, an example's
# (cmake/House.cmake's vontra_house_outsiders), or the build's own tool named there.
OUTSIDERS = re.compile(r"/(tests|modes_tests|fuzz|bench|example)/|^src/platform/desktop/asset_pack\.cpp$")


def opted_out(build: Path, root: Path) -> list[tuple[str, str, str]]:
    """(source, rule, instead) of each unit the build compiles with the house's refusals silenced
    or opted out of other than by their own piece: a warning flag that silences them, a piece's
    opt-out on a target that is not the piece, or a program outside the rules that is no test's."""
    try:
        entries = json.loads((build / "compile_commands.json").read_text())
    except (OSError, ValueError):
        return []
    out = []
    rootstr = str(root) + os.sep
    for e in entries:
        f = os.path.normpath(os.path.join(e["directory"], e["file"]))
        args = e.get("arguments") or shlex.split(e["command"])
        # a unity batch's command is that of each source it includes; a batch of a test's program
        # (one of its sources a test's) stands outside the rules with the piece it tests
        sources = [s for s in unity_sources({**e, "file": f}) or [f]
                   if s.startswith(rootstr) and not s.startswith(str(build) + os.sep) and "/.venv/" not in s]
        rels = [os.path.relpath(s, root) for s in sources]
        if "-DVONTRA_OUTSIDE_THE_HOUSE_RULES" in args and any(outsider(r) for r in rels):
            rels = []
        for rel in rels:
            out += unit_opted_out(rel, args)
    return out


def outsider(rel: str) -> bool:
    """Whether a source is a test's, a benchmark's, a fuzz target's or an example's own."""
    return bool(OUTSIDERS.search("/" + rel) or OUTSIDERS.search(rel))


def unit_opted_out(rel: str, args: list[str]) -> list[tuple[str, str, str]]:
    """(source, rule, instead) for one source compiled with `args`: see opted_out."""
    if "-DVONTRA_OUTSIDE_THE_HOUSE_RULES" in args:
        if outsider(rel):
            return []
        return [(rel, "house-suppression", "only a test's, a benchmark's or a fuzz target's program stands "
                                           "outside the house's rules (cmake/House.cmake)")]
    out = []
    for a in args:
        if SILENCING_FLAGS.match(a):
            out.append((rel, "house-suppression", f"no {a} on a target of the house: it silences the refusals "
                                                  "of cmake/house/rules.h; keep a statement in VONTRA_HOUSE_EXCEPTION"))
        m = re.match(r"^-DVONTRA_OWNS_(\w+)$", a)
        if m and not rel.startswith(OWNERS.get(m.group(1), ("\0",))):
            out.append((rel, "house-suppression", f"only the piece that owns it opts out of {m.group(1)} "
                                                  "(vontra_house_piece): go through that piece"))
    return out


def run(relpaths, root):
    """The findings over the given files: the preprocessor's directives of each, the tolerances
    of their floating-point comparisons (cpp_tolerance), their unseeded draws (cpp_seeded), and
    what clang-query finds in the units that read them."""
    from lintkit.driver import CASES
    root = Path(root).resolve()
    wanted = set(relpaths)
    direct = []
    for rel in sorted(wanted):
        # (a file's tokens are read once for both: cpp_directives.logical_lines keeps the last few)
        direct += [Finding(*f) for f in cpp_directives.check([rel], root) + cpp_tolerance.check([rel], root)
                   + cpp_seeded.check([rel], root)]
    # (the lint's own cases are compiled by no build: only their directives are read)
    built = {f for f in wanted if not f.startswith(CASES)}
    return direct + (check(root, build_dir(root), built) if built else [])


def main(argv: list[str]) -> int:
    """`matcher QUERIES ROOT`, for the build: writes the queries at QUERIES (when they changed, so
    that what depends on the file is not made again for nothing) and prints the matcher's flags
    for a checkout at ROOT, one a line."""
    if len(argv) != 3 or argv[0] != "matcher":
        print("usage: python -m lintkit.cpp_rules matcher QUERIES ROOT")
        return 2
    queries, text = Path(argv[1]), query_text()
    # (the file is the build's own: a link at its name is not followed, a FIFO not waited on)
    userfile = python_face("userfile")
    try:
        unchanged = userfile.read_own(queries) == text.encode()
    except OSError:
        unchanged = False
    if not unchanged:
        userfile.write(queries, text.encode(), folders=True, own=True)
    print("\n".join(matcher_flags(str(queries), argv[2])))
    return 0


if __name__ == "__main__":
    import sys
    sys.exit(main(sys.argv[1:]))
