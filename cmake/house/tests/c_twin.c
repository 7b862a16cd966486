// Each case below is compiled on its own as C with the house rules: a refused one must fail
// naming its piece, an allowed one must compile cleanly (-Werror).
// @refused rename
#include <stdio.h>
int publish(const char* from, const char* to) { return rename(from, to); }
// @refused a hard link
#include <unistd.h>
int publish(const char* from, const char* to) { return link(from, to); }
// @refused creat
#include <fcntl.h>
int make(const char* path) { return creat(path, 0644); }
// @refused rename through a pointer to it
#include <stdio.h>
int (*mv)(const char*, const char*) = rename;
// @refused printf on standard output
#include <stdio.h>
void say(void) { printf("x\n"); }
// @refused standard output named
#include <stdio.h>
void say(void) { fputs("x\n", stdout); }
// @refused strtod
#include <stdlib.h>
double read_number(const char* s) { return strtod(s, 0); }
// @refused atof
#include <stdlib.h>
double read_number(const char* s) { return atof(s); }
// @refused avformat_open_input
struct AVFormatContext;
struct AVInputFormat;
struct AVDictionary;
int avformat_open_input(struct AVFormatContext**, const char*, const struct AVInputFormat*, struct AVDictionary**);
int open_it(struct AVFormatContext** c, const char* p) { return avformat_open_input(c, p, 0, 0); }
// @allowed reading a file and telling standard error
#include <stdio.h>
int show(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) { fputs("cannot read\n", stderr); return 1; }
    return fclose(f);
}
