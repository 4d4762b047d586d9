// The worker pool: a count of jobs done on a number of threads, the calling
// one among them.
#ifndef LOTSPLIT_ARCHIVE_POOL_H
#define LOTSPLIT_ARCHIVE_POOL_H

#include <cstddef>
#include <type_traits>

// Runs work(i, ctx) for every i below count on `threads` threads. Every
// thread is started before any work is done, so that a limit on processes
// fails the run before anything is written: false, and reported, when they
// could not all be started.
bool run_pool(unsigned threads, size_t count, void (*work)(size_t, void *), void *ctx);

// The same with a callable, work(i).
template <typename F> bool run_pool(unsigned threads, size_t count, F &&work)
{
	using fn = std::remove_reference_t<F>;
	return run_pool(
	    threads, count, [](size_t i, void *ctx) { (*static_cast<fn *>(ctx))(i); },
	    const_cast<void *>(static_cast<const void *>(&work)));
}

#endif
