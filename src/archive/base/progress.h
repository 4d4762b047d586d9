// The status line of a long run on a terminal: what is done of the total,
// the rate and the time left, once a second on standard error.
#ifndef LOTSPLIT_ARCHIVE_PROGRESS_H
#define LOTSPLIT_ARCHIVE_PROGRESS_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <pthread.h>

// Shows the status line from progress_start until it goes (or
// progress_stop), when standard error is a terminal; else nothing.
struct progress {
	std::atomic<int64_t> bytes{0};
	std::atomic<size_t> archives{0};
	int64_t total_bytes = 0;
	size_t total_archives = 0;
	struct timespec start = {};
	std::mutex lock;
	std::condition_variable wake;
	bool stop = false;
	bool running = false;
	pthread_t thread{};

	progress() = default;
	progress(const progress &) = delete;
	progress &operator=(const progress &) = delete;
	~progress();
};

// Starts the line for a run of this many archives and bytes.
void progress_start(progress &p, size_t archives, int64_t bytes);
// Stops and clears the line; done by the destructor too.
void progress_stop(progress &p);

// What the workers have done, added to the line that is shown, if any.
void progress_add(int64_t bytes);
void progress_archive_done();

#endif
