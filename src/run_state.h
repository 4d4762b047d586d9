// The one program-wide run state. The walk hands the entry handler no context
// of its own, so the handler reaches everything through these names.
#ifndef LOTSPLIT_RUN_STATE_H
#define LOTSPLIT_RUN_STATE_H

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

struct FTW;

extern int verbose;
extern char output_template[256];
extern int64_t MAX_CHUNK_SIZE;
extern int64_t g_size;
extern int64_t f_size;
extern int chunk;
extern int output;
extern int outlist;

// Reports the current error under `what` and ends the run with status 1.
[[noreturn]] void fail(const char *what);

// The chunk list writer.
void reopen_output();
int display_info(const char *fpath, const struct stat *sb, int tflag, struct FTW *ftwbuf);
void write_line(int fd, const char *text, size_t len);
void close_list(int fd);

// The verbose listing.
void print_entry(const char *fpath, int64_t size, int tflag);
void print_chunk_summary();
void print_total();

// The run.
int lotsplit_main(int argc, char *argv[]);

#endif
