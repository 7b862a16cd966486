// A C file's streams, descriptors and formats: the compiler cannot read a literal's characters
// in C, nor mark a macro's constant, so the mode, the open flags and the format are read on the
// syntax tree.
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>

#define LOG_MODE "a"
#define OUT_FLAGS (O_WRONLY | O_CREAT | O_EXCL)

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

int descriptors_around(const char* out, int dir, int flags, int append) {
    int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);  // finds: file-opened-for-writing
    fd = open(out, O_RDWR);  // finds: file-opened-for-writing
    fd = openat(dir, out, O_APPEND | O_WRONLY | O_CLOEXEC);  // finds: file-opened-for-writing
    fd = open(out, OUT_FLAGS, 0600);  // finds: file-opened-for-writing
    fd = open(out, flags);  // finds: file-opened-for-writing
    int reading = O_RDONLY;
    fd = openat(dir, out, reading);  // finds: file-opened-for-writing
    fd = open(out, O_RDONLY | (append ? O_APPEND : 0));  // finds: file-opened-for-writing
    return fd;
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

int descriptors_reading(const char* in, int dir) {
    int fd = open(in, O_RDONLY | O_CLOEXEC);
    fd = openat(dir, in, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    fd = open(in, O_RDONLY | O_NOCTTY);
    return open(in, (O_RDONLY | O_NONBLOCK)) + fd;
}

void message(FILE* to, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(to, format, args);
    va_end(args);
}
