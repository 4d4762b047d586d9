// The one program-wide run state. The walk hands the entry handler no context
// of its own, so the handler reaches everything through these names.
#ifndef LOTSPLIT_RUN_STATE_H
#define LOTSPLIT_RUN_STATE_H

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

struct FTW;

// Wide enough for the sizes of every entry a file system can hold: entries of
// up to 2^63 - 1 bytes each, as many as there are inodes, pass 64 bits.
__extension__ typedef unsigned __int128 total_bytes;

extern int verbose;
extern char output_template[256];
extern int64_t MAX_CHUNK_SIZE;
extern total_bytes g_size;
extern int64_t f_size;
extern int chunk;
extern int output;
extern int outlist;
// Bytes of whole lines in the current list and in the master list: where a
// line that could not be written whole is cut back to.
extern off_t output_bytes;
extern off_t outlist_bytes;

// Reports the current error under `what` and ends the run with status 1.
[[noreturn]] void fail(const char *what);

// The chunk list writer.
void reopen_output();
int display_info(const char *fpath, const struct stat *sb, int tflag, struct FTW *ftwbuf);
void write_line(int fd, off_t &whole, const char *text, size_t len);
void close_list(int fd);

// The verbose listing.
void print_entry(const char *fpath, int64_t size, int tflag);
void print_chunk_summary();
void print_total();
// The decimal digits of `value`, formed at the end of `buf`.
const char *decimal(total_bytes value, char (&buf)[40]);

// The run.
int lotsplit_main(int argc, char *argv[]);

#endif
