// The status line: a thread of its own that wakes once a second.
#include "progress.h"

#include "report.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <unistd.h>

// Null until progress_start finds a terminal, and null again after progress_stop; meanwhile the
// two counting calls do nothing. The pointer is not atomic, so no worker may be counting while it
// changes.
static progress *live_progress; // while a status line is shown

void progress_add(int64_t bytes)
{
	if (live_progress)
		live_progress->bytes += bytes;
}

void progress_archive_done()
{
	if (live_progress)
		live_progress->archives++;
}

static std::string human_bytes(double n)
{
	static const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
	int u = 0;
	// 1536 comes out as "1.5 KiB"; from PiB on there is no larger unit and the number just grows.
	while (n >= 1024 && u < 5) {
		n /= 1024;
		u++;
	}
	char text[32];
	snprintf(text, sizeof text, u ? "%.1f %s" : "%.0f %s", n, units[u]);
	return text;
}

static void progress_update(progress &p)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	double secs = (now.tv_sec - p.start.tv_sec) + (now.tv_nsec - p.start.tv_nsec) / 1e9;
	int64_t done = p.bytes;
	double rate = secs > 0 ? done / secs : 0;
	std::string left = "?";
	// With no rate yet, or more done than the total, the time left stays "?". 3725 seconds come
	// out as 1:02:05.
	if (rate > 0 && p.total_bytes >= done) {
		long s = static_cast<long>((p.total_bytes - done) / rate);
		char text[32];
		snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
		left = text;
	}
	char line[256];
	snprintf(line, sizeof line, "%zu of %zu %s, %s of %s, %s/s, %s left", p.archives.load(),
	         p.total_archives, counted(p.total_archives, "archive", "archives"),
	         human_bytes(done).c_str(), human_bytes(p.total_bytes).c_str(),
	         human_bytes(rate).c_str(), left.c_str());
	show_progress(line);
}

static void *progress_thread(void *arg)
{
	progress &p = *static_cast<progress *>(arg);
	// Held except inside wait_for, so progress_stop cannot set stop between the test and the wait
	// and have its wake-up lost. A spurious wake only redraws early.
	std::unique_lock<std::mutex> hold(p.lock);
	while (!p.stop) {
		progress_update(p);
		p.wake.wait_for(hold, std::chrono::seconds(1));
	}
	return nullptr;
}

void progress_start(progress &p, size_t archives, int64_t bytes)
{
	p.total_archives = archives;
	p.total_bytes = bytes;
	if (!isatty(2))
		return;
	clock_gettime(CLOCK_MONOTONIC, &p.start);
	live_progress = &p;
	int err = pthread_create(&p.thread, nullptr, progress_thread, &p);
	if (err) {
		// running stays false here, so progress_stop does not join a thread that never started.
		live_progress = nullptr;
		report_errno(err, "no status line");
		return;
	}
	p.running = true;
}

void progress_stop(progress &p)
{
	if (!p.running)
		return;
	{
		std::lock_guard<std::mutex> hold(p.lock);
		p.stop = true;
	}
	p.wake.notify_all();
	pthread_join(p.thread, nullptr);
	p.running = false;
	live_progress = nullptr;
	// Cleared only after the join, or the thread could draw the line once more.
	show_progress("");
}

progress::~progress()
{
	progress_stop(*this);
}
