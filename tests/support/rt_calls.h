// Counts, by thread, the calls into the C library that the audio thread
// must never make: allocations, frees, locks (and waits on conditions and
// semaphores) and system calls (the C library's entry points that enter
// the kernel, sleep or read the clock). Only a thread that has switched
// counting on (rtcalls::Counting) is counted, so the benchmark's and
// the test's own work around a block is left out.
//
// This header DEFINES those entry points (malloc, pthread_mutex_lock,
// write, syscall, ...): include it in exactly one file of an executable
// whose symbols are exported (CMake ENABLE_EXPORTS), so that the plug-in
// and the engine linked into it resolve them here. Each forwards to the
// C library. Calls that the C library makes internally to itself are not
// seen; every call from the plug-in's code or its engine is.
#pragma once

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <ctime>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
void *__libc_memalign(size_t, size_t);
}

namespace rtcalls {

enum Kind { kAlloc, kFree, kLock, kSyscall, kKinds };

struct Counts {
	uint64_t n[kKinds] = {};
	uint64_t operator[](Kind k) const { return n[k]; }
	uint64_t total() const { return n[0] + n[1] + n[2] + n[3]; }
};

inline thread_local bool t_counting = false;
inline thread_local Counts t_counts;

inline void count(Kind k) noexcept
{
	if (t_counting)
		++t_counts.n[k];
}

// Counting on for the calling thread while in scope
struct Counting {
	Counting() { t_counting = true; }
	~Counting() { t_counting = false; }
	Counting(const Counting &) = delete;
	Counting &operator=(const Counting &) = delete;
};

// The calling thread's counts so far, and back to zero
inline Counts take() noexcept
{
	const Counts c = t_counts;
	t_counts = Counts{};
	return c;
}

// The calling thread's voluntary context switches so far: each is a wait
// in the kernel (a futex sleep on a lock held elsewhere, a sleep, ...)
inline uint64_t voluntary_switches() noexcept
{
	struct rusage ru {};
	getrusage(RUSAGE_THREAD, &ru);
	return static_cast<uint64_t>(ru.ru_nvcsw);
}

template <typename F> F next_sym(std::atomic<void *> &slot, const char *name)
{
	void *p = slot.load(std::memory_order_acquire);
	if (!p) {
		p = dlsym(RTLD_NEXT, name);
		slot.store(p, std::memory_order_release);
	}
	return reinterpret_cast<F>(p);
}

}  // namespace rtcalls

#define RTCALLS_FORWARD(kind, ret, name, params, args)                         \
	extern "C" ret name params                                             \
	{                                                                      \
		static std::atomic<void *> slot{nullptr};                      \
		rtcalls::count(rtcalls::kind);                                 \
		using fn_t = ret(*) params;                                    \
		return rtcalls::next_sym<fn_t>(slot, #name) args;              \
	}

// ------------------------------------------------------------ allocation

extern "C" void *malloc(size_t n)
{
	rtcalls::count(rtcalls::kAlloc);
	return __libc_malloc(n);
}
extern "C" void *calloc(size_t a, size_t b)
{
	rtcalls::count(rtcalls::kAlloc);
	return __libc_calloc(a, b);
}
extern "C" void *realloc(void *p, size_t n)
{
	rtcalls::count(rtcalls::kAlloc);
	return __libc_realloc(p, n);
}
extern "C" void free(void *p)
{
	if (p)
		rtcalls::count(rtcalls::kFree);
	__libc_free(p);
}
extern "C" void *memalign(size_t al, size_t n)
{
	rtcalls::count(rtcalls::kAlloc);
	return __libc_memalign(al, n);
}
extern "C" void *aligned_alloc(size_t al, size_t n)
{
	rtcalls::count(rtcalls::kAlloc);
	return __libc_memalign(al, n);
}
extern "C" int posix_memalign(void **out, size_t al, size_t n)
{
	rtcalls::count(rtcalls::kAlloc);
	void *p = __libc_memalign(al, n);
	if (!p)
		return ENOMEM;
	*out = p;
	return 0;
}

// --------------------------------------------------------------- locking

RTCALLS_FORWARD(kLock, int, pthread_mutex_lock, (pthread_mutex_t * m), (m))
RTCALLS_FORWARD(kLock, int, pthread_mutex_trylock, (pthread_mutex_t * m), (m))
RTCALLS_FORWARD(kLock, int, pthread_mutex_timedlock,
		(pthread_mutex_t * m, const struct timespec *t), (m, t))
RTCALLS_FORWARD(kLock, int, pthread_rwlock_rdlock, (pthread_rwlock_t * l), (l))
RTCALLS_FORWARD(kLock, int, pthread_rwlock_wrlock, (pthread_rwlock_t * l), (l))
RTCALLS_FORWARD(kLock, int, pthread_rwlock_tryrdlock, (pthread_rwlock_t * l),
		(l))
RTCALLS_FORWARD(kLock, int, pthread_rwlock_trywrlock, (pthread_rwlock_t * l),
		(l))
RTCALLS_FORWARD(kLock, int, pthread_spin_lock, (pthread_spinlock_t * l), (l))
RTCALLS_FORWARD(kLock, int, pthread_spin_trylock, (pthread_spinlock_t * l), (l))
RTCALLS_FORWARD(kLock, int, pthread_cond_wait,
		(pthread_cond_t * c, pthread_mutex_t *m), (c, m))
RTCALLS_FORWARD(kLock, int, pthread_cond_timedwait,
		(pthread_cond_t * c, pthread_mutex_t *m,
		 const struct timespec *t),
		(c, m, t))
RTCALLS_FORWARD(kLock, int, sem_wait, (sem_t * s), (s))
RTCALLS_FORWARD(kLock, int, sem_trywait, (sem_t * s), (s))
RTCALLS_FORWARD(kLock, int, sem_timedwait,
		(sem_t * s, const struct timespec *t), (s, t))

// ------------------------------------------------ system calls and time

RTCALLS_FORWARD(kSyscall, ssize_t, write, (int fd, const void *b, size_t n),
		(fd, b, n))
RTCALLS_FORWARD(kSyscall, ssize_t, writev,
		(int fd, const struct iovec *v, int n), (fd, v, n))
RTCALLS_FORWARD(kSyscall, ssize_t, read, (int fd, void *b, size_t n),
		(fd, b, n))
RTCALLS_FORWARD(kSyscall, int, open, (const char *p, int f, mode_t m),
		(p, f, m))
RTCALLS_FORWARD(kSyscall, int, openat, (int d, const char *p, int f, mode_t m),
		(d, p, f, m))
RTCALLS_FORWARD(kSyscall, int, close, (int fd), (fd))
RTCALLS_FORWARD(kSyscall, int, nanosleep,
		(const struct timespec *a, struct timespec *b), (a, b))
RTCALLS_FORWARD(kSyscall, int, clock_nanosleep,
		(clockid_t c, int f, const struct timespec *a,
		 struct timespec *b),
		(c, f, a, b))
RTCALLS_FORWARD(kSyscall, int, usleep, (useconds_t u), (u))
RTCALLS_FORWARD(kSyscall, int, sched_yield, (void), ())
RTCALLS_FORWARD(kSyscall, int, poll, (struct pollfd * f, nfds_t n, int t),
		(f, n, t))
RTCALLS_FORWARD(kSyscall, int, select,
		(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *t),
		(n, r, w, e, t))
RTCALLS_FORWARD(kSyscall, int, epoll_wait,
		(int e, struct epoll_event *ev, int n, int t), (e, ev, n, t))
RTCALLS_FORWARD(kSyscall, ssize_t, recv, (int fd, void *b, size_t n, int f),
		(fd, b, n, f))
RTCALLS_FORWARD(kSyscall, ssize_t, recvfrom,
		(int fd, void *b, size_t n, int f, struct sockaddr *a,
		 socklen_t *l),
		(fd, b, n, f, a, l))
RTCALLS_FORWARD(kSyscall, int, clock_gettime, (clockid_t c, struct timespec *t),
		(c, t))
RTCALLS_FORWARD(kSyscall, int, gettimeofday, (struct timeval * tv, void *tz),
		(tv, tz))

extern "C" long syscall(long nr, ...)
{
	static std::atomic<void *> slot{nullptr};
	rtcalls::count(rtcalls::kSyscall);
	va_list ap;
	va_start(ap, nr);
	long a[6];
	for (long &x : a)
		x = va_arg(ap, long);
	va_end(ap);
	using fn_t = long (*)(long, ...);
	return rtcalls::next_sym<fn_t>(slot, "syscall")(nr, a[0], a[1], a[2],
							a[3], a[4], a[5]);
}
