// The calls the house keeps to one piece each, refused by the compiler everywhere else. The build
// includes this header first into every C++ file of the project's own targets (cmake/House.cmake):
// it includes the system headers whose names it refuses, then marks those names, so that a
// refused call fails to compile with the piece to use instead. A method or a variable that only
// shares a name (a member rename(), std::clamp, output_gain_db) is a name of its own and compiles.
//
// A piece opts out of its own rule by defining, on its target (vontra_house_piece):
//   VONTRA_OWNS_FILE_WRITES     userfile, leftover: files written, named, copied, linked
//   VONTRA_OWNS_COMMAND_LINE    cmdline: getopt, standard output
//   VONTRA_OWNS_NUMBER_TEXT     cnum: strtod and friends, printf's floating-point conversions
//   VONTRA_OWNS_MEDIA_OPEN      mediapath: avformat_open_input
//   VONTRA_OWNS_SWEEPS          leftover: a folder removed with all it holds
// and a test, benchmark or fuzz target stands outside them (VONTRA_OUTSIDE_THE_HOUSE_RULES).
// What the compiler cannot see (argv read by hand, a path shown without shown, a call through a
// pointer taken inside a system header) is scripts/lint's, on Clang's syntax tree.
#pragma once

// A statement the rules would refuse, kept where it stands for the reason written as the first
// argument (a child's standard output on the null device, a file written into a folder of the
// run's own that the piece then publishes): the rules' marks silenced for those statements alone.
#define VONTRA_HOUSE_EXCEPTION(reason, ...)                                                   \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wdeprecated-declarations\"") \
        __VA_ARGS__ _Pragma("GCC diagnostic pop")

// A test program's children end with the test (a child left running when an assertion returns
// holds the test's output open, and CTest with it): they start through test_support::start_child
// or spawn_child (src/testing/include/testing/child_of_test.h), never by fork or posix_spawn.
#if defined(__cplusplus) && defined(VONTRA_TEST_PROGRAM)
#include <sys/types.h>
#define VONTRA_HOUSE_CHILDREN \
    "start a test's child through test_support::start_child or spawn_child (testing/child_of_test.h): it ends with the test"
extern "C" {
[[deprecated(VONTRA_HOUSE_CHILDREN)]] pid_t fork() noexcept;
[[deprecated(VONTRA_HOUSE_CHILDREN)]] pid_t vfork() noexcept;
}
#include <spawn.h>
// (marked after their header, whose types they take: GCC keeps the mark, clang 14 drops it)
extern "C" {
[[deprecated(VONTRA_HOUSE_CHILDREN)]] int posix_spawn(pid_t* __restrict, const char* __restrict,
                                                      const posix_spawn_file_actions_t* __restrict,
                                                      const posix_spawnattr_t* __restrict, char* const[],
                                                      char* const[]);
[[deprecated(VONTRA_HOUSE_CHILDREN)]] int posix_spawnp(pid_t*, const char*, const posix_spawn_file_actions_t*,
                                                       const posix_spawnattr_t*, char* const[], char* const[]);
}
#pragma GCC diagnostic error "-Wdeprecated-declarations"
#endif

// ---------------------------------------------------------------------------------------------
// A C file of the house: the same refused names, marked as C marks them (what only C++ can say,
// a stream's mode, a format's conversions, scripts/lint reads on Clang's syntax tree).
#if !defined(__cplusplus) && !defined(VONTRA_OUTSIDE_THE_HOUSE_RULES)
#include <bits/types/FILE.h>
#include <stdarg.h>
#include <sys/types.h>
#define VONTRA_HOUSE_C_REFUSED(piece) __attribute__((deprecated(piece)))
#ifndef VONTRA_OWNS_FILE_WRITES
#define VONTRA_HOUSE_WRITES "write a user's file through userfile (userfile::Outputs, rename_exclusive)"
VONTRA_HOUSE_C_REFUSED(VONTRA_HOUSE_WRITES) int rename(const char*, const char*);
VONTRA_HOUSE_C_REFUSED(VONTRA_HOUSE_WRITES) int renameat(int, const char*, int, const char*);
VONTRA_HOUSE_C_REFUSED(VONTRA_HOUSE_WRITES) int renameat2(int, const char*, int, const char*, unsigned int);
VONTRA_HOUSE_C_REFUSED(VONTRA_HOUSE_WRITES) int link(const char*, const char*);
VONTRA_HOUSE_C_REFUSED(VONTRA_HOUSE_WRITES) int linkat(int, const char*, int, const char*, int);
VONTRA_HOUSE_C_REFUSED(VONTRA_HOUSE_WRITES) int symlink(const char*, const char*);
VONTRA_HOUSE_C_REFUSED(VONTRA_HOUSE_WRITES) int symlinkat(const char*, int, const char*);
VONTRA_HOUSE_C_REFUSED(VONTRA_HOUSE_WRITES) int creat(const char*, mode_t);
#endif
#ifndef VONTRA_OWNS_COMMAND_LINE
#define VONTRA_HOUSE_STDOUT "print on standard output through cmdline (cmdline::say, cmdline::Stream)"
VONTRA_HOUSE_C_REFUSED(VONTRA_HOUSE_STDOUT) extern FILE* stdout;
VONTRA_HOUSE_C_REFUSED(VONTRA_HOUSE_STDOUT) int printf(const char*, ...);
VONTRA_HOUSE_C_REFUSED(VONTRA_HOUSE_STDOUT) int vprintf(const char*, __gnuc_va_list);
VONTRA_HOUSE_C_REFUSED(VONTRA_HOUSE_STDOUT) int puts(const char*);
VONTRA_HOUSE_C_REFUSED(VONTRA_HOUSE_STDOUT) int putchar(int);
VONTRA_HOUSE_C_REFUSED(VONTRA_HOUSE_STDOUT) int getopt(int, char* const*, const char*);
#endif
#ifndef VONTRA_OWNS_NUMBER_TEXT
#define VONTRA_HOUSE_NUMBERS "number text follows the locale: use cnum::strtod or cnum::format (or fmt)"
VONTRA_HOUSE_C_REFUSED(VONTRA_HOUSE_NUMBERS) double strtod(const char*, char**);
VONTRA_HOUSE_C_REFUSED(VONTRA_HOUSE_NUMBERS) float strtof(const char*, char**);
VONTRA_HOUSE_C_REFUSED(VONTRA_HOUSE_NUMBERS) long double strtold(const char*, char**);
VONTRA_HOUSE_C_REFUSED(VONTRA_HOUSE_NUMBERS) double atof(const char*);
#endif
#ifndef VONTRA_OWNS_MEDIA_OPEN
struct AVFormatContext;
struct AVInputFormat;
struct AVDictionary;
VONTRA_HOUSE_C_REFUSED("open a media file through mediapath::open_input (a relative path is read as a file)")
int avformat_open_input(struct AVFormatContext**, const char*, const struct AVInputFormat*, struct AVDictionary**);
#endif
#pragma GCC diagnostic error "-Wdeprecated-declarations"
#endif  // C

#if defined(__cplusplus) && !defined(VONTRA_OUTSIDE_THE_HOUSE_RULES)

#include <bits/types/FILE.h>
#include <stdarg.h>
#include <sys/types.h>

// The C library's refused functions, marked before its headers declare them (clang keeps only a
// mark its first declaration carries, and the C++ headers' std:: names are that one).
extern "C" {
#ifndef VONTRA_OWNS_FILE_WRITES
#define VONTRA_HOUSE_WRITES "write a user's file through userfile (userfile::Outputs, rename_exclusive)"
[[deprecated(VONTRA_HOUSE_WRITES)]] int rename(const char*, const char*) noexcept;
[[deprecated(VONTRA_HOUSE_WRITES)]] int renameat(int, const char*, int, const char*) noexcept;
[[deprecated(VONTRA_HOUSE_WRITES)]] int renameat2(int, const char*, int, const char*, unsigned int) noexcept;
[[deprecated(VONTRA_HOUSE_WRITES)]] int link(const char*, const char*) noexcept;
[[deprecated(VONTRA_HOUSE_WRITES)]] int linkat(int, const char*, int, const char*, int) noexcept;
[[deprecated(VONTRA_HOUSE_WRITES)]] int symlink(const char*, const char*) noexcept;
[[deprecated(VONTRA_HOUSE_WRITES)]] int symlinkat(const char*, int, const char*) noexcept;
[[deprecated(VONTRA_HOUSE_WRITES)]] int creat(const char*, mode_t);
#endif
#ifndef VONTRA_OWNS_COMMAND_LINE
#define VONTRA_HOUSE_STDOUT "print on standard output through cmdline (cmdline::say, cmdline::Stream)"
[[deprecated(VONTRA_HOUSE_STDOUT)]] extern FILE* stdout;
[[deprecated(VONTRA_HOUSE_STDOUT)]] int printf(const char*, ...);
[[deprecated(VONTRA_HOUSE_STDOUT)]] int vprintf(const char*, __gnuc_va_list);
[[deprecated(VONTRA_HOUSE_STDOUT)]] int puts(const char*);
[[deprecated(VONTRA_HOUSE_STDOUT)]] int putchar(int);
#endif
#ifndef VONTRA_OWNS_NUMBER_TEXT
#define VONTRA_HOUSE_NUMBERS "number text follows the locale: use cnum::strtod or cnum::format (or fmt)"
[[deprecated(VONTRA_HOUSE_NUMBERS)]] double strtod(const char*, char**) noexcept;
[[deprecated(VONTRA_HOUSE_NUMBERS)]] float strtof(const char*, char**) noexcept;
[[deprecated(VONTRA_HOUSE_NUMBERS)]] long double strtold(const char*, char**) noexcept;
[[deprecated(VONTRA_HOUSE_NUMBERS)]] double atof(const char*) noexcept;
#endif
}

#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <bits/fs_fwd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>

// A refused name is a deprecated one, made an error here whatever the warning options: every
// use is diagnosed where it is written (also a function's address taken, or a call in a
// template), never only where a call survives the optimiser.
#pragma GCC diagnostic error "-Wdeprecated-declarations"

// Functions the system headers define inline: GCC keeps the mark given after the definition,
// clang 14 drops it (with a warning, silenced here); under clang scripts/lint finds their calls.
#ifdef __clang__
#define VONTRA_HOUSE_INLINE_BEGIN \
    _Pragma("clang diagnostic push") _Pragma("clang diagnostic ignored \"-Wignored-attributes\"")
#define VONTRA_HOUSE_INLINE_END _Pragma("clang diagnostic pop")
#else
#define VONTRA_HOUSE_INLINE_BEGIN
#define VONTRA_HOUSE_INLINE_END
#endif

namespace vontra_house {

// Whether a printf or scanf format holds a floating-point conversion (%f %F %e %E %g %G %a %A),
// whose text follows the process's locale ("12,5" under it_IT.UTF-8).
consteval bool has_float_conversion(const char* f) {
    for (; *f; ++f) {
        if (*f != '%') continue;
        ++f;
        if (*f == '\0') break;
        if (*f == '%') continue;
        while (*f && !((*f >= 'a' && *f <= 'z') || (*f >= 'A' && *f <= 'Z'))) ++f;
        while (*f == 'h' || *f == 'l' || *f == 'L' || *f == 'q' || *f == 'j' || *f == 'z' || *f == 't') ++f;
        switch (*f) {
            case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A': return true;
            case '\0': return false;
            default: break;
        }
    }
    return false;
}

// Whether fopen's mode only reads ("r", "rb", "re": no "+", "w", "a" or "x").
consteval bool reads_only(const char* mode) {
    if (*mode != 'r') return false;
    for (; *mode; ++mode)
        if (*mode == '+' || *mode == 'w' || *mode == 'a' || *mode == 'x') return false;
    return true;
}

// `first` unchanged, once the format beside it is known to hold no floating-point conversion.
template <bool NoFloat, typename T>
constexpr T&& printf_format_without_floats__else_use_cnum_format(T&& first) noexcept {
    static_assert(NoFloat, "a floating-point conversion in a printf or scanf format follows the locale: "
                           "use cnum::format (or fmt, whose {} ignores the locale)");
    return static_cast<T&&>(first);
}

// `first` unchanged, once the mode beside it is known to only read.
template <bool ReadsOnly, typename T>
constexpr T&& fopen_mode_read_only__else_write_through_userfile(T&& first) noexcept {
    static_assert(ReadsOnly, "a file opened for writing (or with a mode not written out): write a user's file "
                             "through userfile");
    return static_cast<T&&>(first);
}

}  // namespace vontra_house

// ---------------------------------------------------------------------------------------------
// Files: written, named, copied and linked through userfile only.
#ifndef VONTRA_OWNS_FILE_WRITES

namespace std::filesystem {
[[deprecated(VONTRA_HOUSE_WRITES)]] void copy(const path&, const path&);
[[deprecated(VONTRA_HOUSE_WRITES)]] void copy(const path&, const path&, error_code&);
[[deprecated(VONTRA_HOUSE_WRITES)]] void copy(const path&, const path&, copy_options);
[[deprecated(VONTRA_HOUSE_WRITES)]] void copy(const path&, const path&, copy_options, error_code&);
[[deprecated(VONTRA_HOUSE_WRITES)]] bool copy_file(const path&, const path&);
[[deprecated(VONTRA_HOUSE_WRITES)]] bool copy_file(const path&, const path&, error_code&);
[[deprecated(VONTRA_HOUSE_WRITES)]] bool copy_file(const path&, const path&, copy_options);
[[deprecated(VONTRA_HOUSE_WRITES)]] bool copy_file(const path&, const path&, copy_options, error_code&);
[[deprecated(VONTRA_HOUSE_WRITES)]] void copy_symlink(const path&, const path&);
[[deprecated(VONTRA_HOUSE_WRITES)]] void copy_symlink(const path&, const path&, error_code&) noexcept;
[[deprecated(VONTRA_HOUSE_WRITES)]] void create_hard_link(const path&, const path&);
[[deprecated(VONTRA_HOUSE_WRITES)]] void create_hard_link(const path&, const path&, error_code&) noexcept;
[[deprecated(VONTRA_HOUSE_WRITES)]] void create_symlink(const path&, const path&);
[[deprecated(VONTRA_HOUSE_WRITES)]] void create_symlink(const path&, const path&, error_code&) noexcept;
[[deprecated(VONTRA_HOUSE_WRITES)]] void create_directory_symlink(const path&, const path&);
[[deprecated(VONTRA_HOUSE_WRITES)]] void create_directory_symlink(const path&, const path&, error_code&) noexcept;
[[deprecated(VONTRA_HOUSE_WRITES)]] void rename(const path&, const path&);
[[deprecated(VONTRA_HOUSE_WRITES)]] void rename(const path&, const path&, error_code&) noexcept;
[[deprecated(VONTRA_HOUSE_WRITES)]] void resize_file(const path&, uintmax_t);
[[deprecated(VONTRA_HOUSE_WRITES)]] void resize_file(const path&, uintmax_t, error_code&) noexcept;
}  // namespace std::filesystem
#endif  // VONTRA_OWNS_FILE_WRITES

// A folder removed with everything in it through leftover only (it respects a live run's hold).
#ifndef VONTRA_OWNS_SWEEPS
namespace std::filesystem {
[[deprecated("remove a folder through leftover::remove_unless_held (a live run holds what it writes)")]]
uintmax_t remove_all(const path&);
[[deprecated("remove a folder through leftover::remove_unless_held (a live run holds what it writes)")]]
uintmax_t remove_all(const path&, error_code&);
}  // namespace std::filesystem
#endif  // VONTRA_OWNS_SWEEPS

#include <filesystem>

#ifndef VONTRA_OWNS_FILE_WRITES

// The open flags that write, as constants of their own that carry the rule.
namespace vontra_house {
[[deprecated(VONTRA_HOUSE_WRITES)]] inline constexpr int o_wronly = O_WRONLY;
[[deprecated(VONTRA_HOUSE_WRITES)]] inline constexpr int o_rdwr = O_RDWR;
[[deprecated(VONTRA_HOUSE_WRITES)]] inline constexpr int o_creat = O_CREAT;
[[deprecated(VONTRA_HOUSE_WRITES)]] inline constexpr int o_trunc = O_TRUNC;
[[deprecated(VONTRA_HOUSE_WRITES)]] inline constexpr int o_append = O_APPEND;
}  // namespace vontra_house
#undef O_WRONLY
#undef O_RDWR
#undef O_CREAT
#undef O_TRUNC
#undef O_APPEND
#define O_WRONLY (::vontra_house::o_wronly)
#define O_RDWR (::vontra_house::o_rdwr)
#define O_CREAT (::vontra_house::o_creat)
#define O_TRUNC (::vontra_house::o_trunc)
#define O_APPEND (::vontra_house::o_append)

// A stream opened with a mode: only one that reads, written out where it is opened.
#define fopen(path, mode) fopen(::vontra_house::fopen_mode_read_only__else_write_through_userfile<::vontra_house::reads_only(mode)>(path), mode)
#define fdopen(fd, mode) fdopen(::vontra_house::fopen_mode_read_only__else_write_through_userfile<::vontra_house::reads_only(mode)>(fd), mode)
#define freopen(path, mode, stream) \
    freopen(::vontra_house::fopen_mode_read_only__else_write_through_userfile<::vontra_house::reads_only(mode)>(path), mode, stream)

// The writing file streams have no other use: their names spell the rule in the error.
#define ofstream ofstream_refused__write_a_users_file_through_userfile
#define wofstream wofstream_refused__write_a_users_file_through_userfile
#define basic_ofstream basic_ofstream_refused__write_a_users_file_through_userfile
#define fstream fstream_refused__write_a_users_file_through_userfile
#define wfstream wfstream_refused__write_a_users_file_through_userfile
#define basic_fstream basic_fstream_refused__write_a_users_file_through_userfile

#endif  // VONTRA_OWNS_FILE_WRITES

// ---------------------------------------------------------------------------------------------
// The command line read, and standard output written, through cmdline only.
#ifndef VONTRA_OWNS_COMMAND_LINE

// (GCC keeps the silence of stdio.h's own macro `stdout` at every use, where clang refuses it;
// scripts/lint finds it for both.)
namespace std {
[[deprecated(VONTRA_HOUSE_STDOUT)]] extern ostream cout;
[[deprecated(VONTRA_HOUSE_STDOUT)]] extern wostream wcout;
}  // namespace std

// Options are read by cmdline::read, never by getopt.
#define getopt getopt_refused__read_options_through_cmdline_read
#define getopt_long getopt_long_refused__read_options_through_cmdline_read
#define getopt_long_only getopt_long_only_refused__read_options_through_cmdline_read
#define optarg optarg_refused__read_options_through_cmdline_read
#define optind optind_refused__read_options_through_cmdline_read

#endif  // VONTRA_OWNS_COMMAND_LINE

// ---------------------------------------------------------------------------------------------
// Number text in the C locale's form through cnum only.
#ifndef VONTRA_OWNS_NUMBER_TEXT

VONTRA_HOUSE_INLINE_BEGIN
namespace std {
inline namespace __cxx11 {
[[deprecated(VONTRA_HOUSE_NUMBERS)]] string to_string(float);
[[deprecated(VONTRA_HOUSE_NUMBERS)]] string to_string(double);
[[deprecated(VONTRA_HOUSE_NUMBERS)]] string to_string(long double);
}  // namespace __cxx11
}  // namespace std
VONTRA_HOUSE_INLINE_END
#define stod stod_refused__read_numbers_through_cnum_strtod
#define stof stof_refused__read_numbers_through_cnum_strtod
#define stold stold_refused__read_numbers_through_cnum_strtod

// The printf and scanf family: a format written out, with no floating-point conversion.
#define snprintf(s, n, format, ...) \
    snprintf(::vontra_house::printf_format_without_floats__else_use_cnum_format<!::vontra_house::has_float_conversion(format)>(s), n, \
             format __VA_OPT__(, ) __VA_ARGS__)
#define sprintf(s, format, ...) \
    sprintf(::vontra_house::printf_format_without_floats__else_use_cnum_format<!::vontra_house::has_float_conversion(format)>(s), \
            format __VA_OPT__(, ) __VA_ARGS__)
#define fprintf(stream, format, ...) \
    fprintf(::vontra_house::printf_format_without_floats__else_use_cnum_format<!::vontra_house::has_float_conversion(format)>(stream), \
            format __VA_OPT__(, ) __VA_ARGS__)
#define dprintf(fd, format, ...) \
    dprintf(::vontra_house::printf_format_without_floats__else_use_cnum_format<!::vontra_house::has_float_conversion(format)>(fd), \
            format __VA_OPT__(, ) __VA_ARGS__)
#define sscanf(s, format, ...) \
    sscanf(::vontra_house::printf_format_without_floats__else_use_cnum_format<!::vontra_house::has_float_conversion(format)>(s), \
           format __VA_OPT__(, ) __VA_ARGS__)
#define vsnprintf(s, n, format, args) \
    vsnprintf(::vontra_house::printf_format_without_floats__else_use_cnum_format<!::vontra_house::has_float_conversion(format)>(s), n, \
              format, args)

#endif  // VONTRA_OWNS_NUMBER_TEXT

// ---------------------------------------------------------------------------------------------
// A media file opened by libavformat through mediapath only.
#ifndef VONTRA_OWNS_MEDIA_OPEN
extern "C" {
struct AVFormatContext;
struct AVInputFormat;
struct AVDictionary;
[[deprecated("open a media file through mediapath::open_input (a relative path is read as a file)")]]
int avformat_open_input(AVFormatContext**, const char*, const AVInputFormat*, AVDictionary**);
}
#endif  // VONTRA_OWNS_MEDIA_OPEN

// ---------------------------------------------------------------------------------------------
// A folder removed with everything in it through leftover only (it respects a live run's hold).
// (Marked with the writes, before the library defines them: see there.)

#include <filesystem>

#endif  // __cplusplus && !VONTRA_OUTSIDE_THE_HOUSE_RULES
