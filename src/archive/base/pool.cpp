// The worker pool: plain threads, each taking the next job until none is
// left.
#include "pool.h"

#include "report.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <vector>

namespace
{
// The workers of run_pool, and what they share.
struct pool {
	std::mutex lock;
	std::condition_variable start;
	bool go = false;
	bool abandon = false;
	std::atomic<size_t> next{0};
	size_t count = 0;
	void (*work)(size_t, void *) = nullptr;
	void *ctx = nullptr;
};
} // namespace

static void pool_loop(pool &p)
{
	{
		std::unique_lock<std::mutex> hold(p.lock);
		p.start.wait(hold, [&] { return p.go || p.abandon; });
		if (p.abandon)
			return;
	}
	for (;;) {
		size_t i = p.next++;
		if (i >= p.count)
			return;
		p.work(i, p.ctx);
	}
}

static void *pool_thread(void *arg)
{
	pool_loop(*static_cast<pool *>(arg));
	return nullptr;
}

bool run_pool(unsigned threads, size_t count, void (*work)(size_t, void *), void *ctx)
{
	unsigned jobs = threads;
	pool p;
	p.count = count;
	p.work = work;
	p.ctx = ctx;
	if (threads > count)
		threads = count > 0 ? static_cast<unsigned>(count) : 1;
	std::vector<pthread_t> started;
	int err = 0;
	pthread_attr_t attr;
	err = pthread_attr_init(&attr);
	// The workers' own frames are small and their buffers on the heap; a
	// MiB leaves room for the thread-local storage glibc puts there too.
	if (!err)
		err = pthread_attr_setstacksize(&attr, 1 << 20);
	for (unsigned t = 1; t < threads && !err; t++) {
		pthread_t id;
		err = pthread_create(&id, &attr, pool_thread, &p);
		if (!err)
			started.push_back(id);
	}
	pthread_attr_destroy(&attr);
	{
		std::lock_guard<std::mutex> hold(p.lock);
		if (err)
			p.abandon = true;
		else
			p.go = true;
	}
	p.start.notify_all();
	if (err)
		report("cannot start %u threads (-j %u): %s; nothing done", threads - 1, jobs,
		       strerror(err));
	else
		pool_loop(p);
	for (pthread_t id : started)
		pthread_join(id, nullptr);
	return !err;
}
