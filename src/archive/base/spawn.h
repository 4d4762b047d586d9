// Running other programs for the engines. No engine is part of the
// companion: each is looked for on PATH when asked for, and given only
// argument vectors, so that no list name, path or option can change what a
// shell runs.
#ifndef LOTSPLIT_ARCHIVE_SPAWN_H
#define LOTSPLIT_ARCHIVE_SPAWN_H

#include <string>
#include <sys/types.h>
#include <vector>

// Where PATH has an executable `name`, or "" when nowhere.
std::string find_program(const char *name);

// Starts argv[0], a full path, with standard input from `in` and standard
// output to `out` (-1: this process's own); standard error stays ours.
pid_t start_program(const std::vector<std::string> &argv, int in, int out);

// The exit status of a started program, or -1 when it ended by a signal or
// cannot be waited for (reported).
int wait_program(pid_t pid, const std::string &name);

// Runs a program to its end and keeps its standard output. `first_line`,
// when given, is called once with the first line as soon as it is there
// (sbatch --wait names the job long before it ends).
int run_reading(const std::vector<std::string> &argv, std::string &out,
                void (*first_line)(const std::string &, void *) = nullptr, void *data = nullptr);

// The path of this very program, run by every engine on every host: the
// companion must stand under the same path everywhere, as the tree and the
// lists do.
bool own_path(std::string &path);

// The current folder under the name the user knows (PWD, when it is this
// folder), not only its physical path: on other hosts the shared folder is
// reached by the same name, which need not resolve the same way.
bool current_folder(std::string &dir);

// A word as a POSIX shell reads it back, for the commands shown to the user.
std::string shell_word(const std::string &word);

// A name relative to the current folder that no engine can take for one of
// its own special names ("-", "..", a leading dash).
std::string plain_path(const std::string &path);

#endif
