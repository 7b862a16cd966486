// A C file's streams and formats: the compiler cannot read a literal's characters in C, so the
// mode and the format are read on the syntax tree.
#include <stdarg.h>
#include <stdio.h>

#define LOG_MODE "a"

void ways_around(const char* out, const char* mode, double gain, int fd, FILE* log) {
    FILE* f = fopen(out, "w");  // finds: stream-opened-for-writing
    fclose(f);
    f = fopen(out, "rb+");  // finds: stream-opened-for-writing
    fclose(f);
    f = fopen(out, mode);  // finds: stream-opened-for-writing
    fclose(f);
    f = fopen(out, LOG_MODE);  // finds: stream-opened-for-writing
    fclose(f);
    f = fdopen(fd, "ab");  // finds: stream-opened-for-writing
    freopen(out, "wx", f);  // finds: stream-opened-for-writing
    fprintf(stderr, "gain %.2f dB\n", gain);  // finds: float-in-format
    fprintf(log, "took %d ms, "  // finds: float-in-format
                 "%g left\n", 3, gain);
    char text[32];
    snprintf(text, sizeof text, "%+08.3le", gain);  // finds: float-in-format
    sscanf(text, "%lf", &gain);  // finds: float-in-format
}

void legitimate(const char* in, int count, const char* name) {
    FILE* f = fopen(in, "rb");
    fclose(f);
    f = fopen(in, "re");
    fclose(f);
    fprintf(stderr, "100%% of %d takes, from %s\n", count, name);
    char text[32];
    snprintf(text, sizeof text, "%zu", sizeof text);
    sscanf(name, "%d", &count);
}

void message(FILE* to, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(to, format, args);
    va_end(args);
}
