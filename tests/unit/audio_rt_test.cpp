// Real-time safety of the process callback and the audio steps: the
// plug-in's own code on the audio thread allocates nothing, takes no lock, logs
// nothing and makes no system call.
//
// This executable defines the C library's allocation, locking, sleeping,
// I/O and system-call entry points itself. Each definition forwards to the
// C library, but first trips a wire when the calling thread is "armed".
// The audio thread is armed around the steps (also as the instance's
// process callback runs them) and disarmed inside the
// engine's write and read handlers (test doubles here), which may do more.
// The engine's and the real-time library's log handlers trip the wire too.
// Calls that the C library makes internally to itself are not seen; every
// call from the plug-in's code or the statically linked engine is.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "core/plugin/corplugin.h"
#include "effect_rig.h"
#include "host_buffers.h"
#define DEBUG_MODULE "audio_rt_test"
#define DEBUG_LEVEL  0
#include "re_dbg.h"

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
void *__libc_memalign(size_t, size_t);
}

namespace {

__thread bool t_armed;
std::atomic<int> g_trips{0};
std::atomic<const char *> g_first{nullptr};

void trip(const char *what)
{
	if (!t_armed)
		return;
	g_trips.fetch_add(1, std::memory_order_relaxed);
	const char *none = nullptr;
	g_first.compare_exchange_strong(none, what);
}

// Arms the calling thread for its lifetime; disarming nests.
struct Armed {
	bool was;
	Armed() : was(t_armed) { t_armed = true; }
	~Armed() { t_armed = was; }
};
struct Disarmed {
	bool was;
	Disarmed() : was(t_armed) { t_armed = false; }
	~Disarmed() { t_armed = was; }
};

template <typename F> F next_sym(std::atomic<void *> &slot, const char *name)
{
	void *p = slot.load(std::memory_order_acquire);
	if (!p) {
		p = dlsym(RTLD_NEXT, name);
		slot.store(p, std::memory_order_release);
	}
	return reinterpret_cast<F>(p);
}

#define FORWARD(ret, name, params, args)                                       \
	extern "C" ret name params                                             \
	{                                                                      \
		static std::atomic<void *> slot{nullptr};                      \
		trip(#name);                                                   \
		using fn_t = ret(*) params;                                    \
		return next_sym<fn_t>(slot, #name) args;                       \
	}

}  // namespace

// ------------------------------------------------------------ allocation

extern "C" void *malloc(size_t n)
{
	trip("malloc");
	return __libc_malloc(n);
}
extern "C" void *calloc(size_t a, size_t b)
{
	trip("calloc");
	return __libc_calloc(a, b);
}
extern "C" void *realloc(void *p, size_t n)
{
	trip("realloc");
	return __libc_realloc(p, n);
}
extern "C" void free(void *p)
{
	if (p)
		trip("free");
	__libc_free(p);
}
extern "C" void *memalign(size_t al, size_t n)
{
	trip("memalign");
	return __libc_memalign(al, n);
}
extern "C" void *aligned_alloc(size_t al, size_t n)
{
	trip("aligned_alloc");
	return __libc_memalign(al, n);
}
extern "C" int posix_memalign(void **out, size_t al, size_t n)
{
	trip("posix_memalign");
	void *p = __libc_memalign(al, n);
	if (!p)
		return ENOMEM;
	*out = p;
	return 0;
}

// --------------------------------------------------------------- locking

FORWARD(int, pthread_mutex_lock, (pthread_mutex_t * m), (m))
FORWARD(int, pthread_mutex_trylock, (pthread_mutex_t * m), (m))
FORWARD(int, pthread_mutex_timedlock,
	(pthread_mutex_t * m, const struct timespec *t), (m, t))
FORWARD(int, pthread_rwlock_rdlock, (pthread_rwlock_t * l), (l))
FORWARD(int, pthread_rwlock_wrlock, (pthread_rwlock_t * l), (l))
FORWARD(int, pthread_rwlock_tryrdlock, (pthread_rwlock_t * l), (l))
FORWARD(int, pthread_rwlock_trywrlock, (pthread_rwlock_t * l), (l))
FORWARD(int, pthread_spin_lock, (pthread_spinlock_t * l), (l))
FORWARD(int, pthread_spin_trylock, (pthread_spinlock_t * l), (l))
FORWARD(int, pthread_cond_wait, (pthread_cond_t * c, pthread_mutex_t *m),
	(c, m))
FORWARD(int, pthread_cond_timedwait,
	(pthread_cond_t * c, pthread_mutex_t *m, const struct timespec *t),
	(c, m, t))
FORWARD(int, sem_wait, (sem_t * s), (s))
FORWARD(int, sem_trywait, (sem_t * s), (s))
FORWARD(int, sem_timedwait, (sem_t * s, const struct timespec *t), (s, t))

// ------------------------------------------------ system calls and time

FORWARD(ssize_t, write, (int fd, const void *b, size_t n), (fd, b, n))
FORWARD(ssize_t, writev, (int fd, const struct iovec *v, int n), (fd, v, n))
FORWARD(ssize_t, read, (int fd, void *b, size_t n), (fd, b, n))
FORWARD(int, open, (const char *p, int f, mode_t m), (p, f, m))
FORWARD(int, openat, (int d, const char *p, int f, mode_t m), (d, p, f, m))
FORWARD(int, close, (int fd), (fd))
FORWARD(int, nanosleep, (const struct timespec *a, struct timespec *b), (a, b))
FORWARD(int, clock_nanosleep,
	(clockid_t c, int f, const struct timespec *a, struct timespec *b),
	(c, f, a, b))
FORWARD(int, usleep, (useconds_t u), (u))
FORWARD(unsigned, sleep, (unsigned s), (s))
FORWARD(int, sched_yield, (void), ())
FORWARD(int, poll, (struct pollfd * f, nfds_t n, int t), (f, n, t))
FORWARD(int, select,
	(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *t),
	(n, r, w, e, t))
FORWARD(int, clock_gettime, (clockid_t c, struct timespec *t), (c, t))
FORWARD(int, gettimeofday, (struct timeval * tv, void *tz), (tv, tz))
FORWARD(time_t, time, (time_t * t), (t))

extern "C" long syscall(long nr, ...)
{
	static std::atomic<void *> slot{nullptr};
	trip("syscall");
	va_list ap;
	va_start(ap, nr);
	long a[6];
	for (long &x : a)
		x = va_arg(ap, long);
	va_end(ap);
	using fn_t = long (*)(long, ...);
	return next_sym<fn_t>(slot, "syscall")(nr, a[0], a[1], a[2], a[3], a[4],
					       a[5]);
}

// ----------------------------------------------------- text output, logs

FORWARD(size_t, fwrite, (const void *p, size_t s, size_t n, FILE *f),
	(p, s, n, f))
FORWARD(int, fputs, (const char *s, FILE *f), (s, f))
FORWARD(int, puts, (const char *s), (s))
FORWARD(int, fflush, (FILE * f), (f))
FORWARD(int, vfprintf, (FILE * f, const char *fmt, va_list ap), (f, fmt, ap))
FORWARD(int, vprintf, (const char *fmt, va_list ap), (fmt, ap))

extern "C" int fprintf(FILE *f, const char *fmt, ...)
{
	trip("fprintf");
	va_list ap;
	va_start(ap, fmt);
	Disarmed quiet;  // counted once
	const int r = vfprintf(f, fmt, ap);
	va_end(ap);
	return r;
}
extern "C" int printf(const char *fmt, ...)
{
	trip("printf");
	va_list ap;
	va_start(ap, fmt);
	Disarmed quiet;
	const int r = vfprintf(stdout, fmt, ap);
	va_end(ap);
	return r;
}

namespace {

void engine_log(uint32_t, const char *)
{
	trip("engine log");
}
struct log g_log = {LE_INIT, engine_log};

void re_dbg(int, const char *, size_t, void *)
{
	trip("re dbg");
}

using namespace effect_rig;

// The engine's handlers: may do anything, so the wire is off inside.
void rt_wh(struct auframe *af, void *arg)
{
	Disarmed off;
	player_wh(af, arg);
}
void rt_rh(struct auframe *af, void *arg)
{
	Disarmed off;
	source_rh(af, arg);
}

class AudioRt : public ::testing::Test {
protected:
	std::unique_ptr<Rig> rig = std::make_unique<Rig>();

	void SetUp() override
	{
		g_trips = 0;
		g_first = nullptr;
		log_enable_stdout(false);
		log_register_handler(&g_log);
		dbg_handler_set(re_dbg, nullptr);
	}
	void TearDown() override
	{
		dbg_handler_set(nullptr, nullptr);
		log_unregister_handler(&g_log);
	}

	void carry(uint32_t t) { rig->carry(t, rt_wh, rt_rh); }

	// Runs fn on a fresh thread standing in for the host's audio thread,
	// with every buffer made beforehand.
	template <typename Fn> void on_audio_thread(Fn fn)
	{
		std::thread th([&] { fn(); });
		th.join();
	}

	static std::string first()
	{
		const char *f = g_first.load();
		return f ? f : "";
	}
};

TEST_F(AudioRt, TheWireCatchesAllocationLockingSyscallsAndLogs)
{
	pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
	struct timespec ts {};
	on_audio_thread([&] {
		{
			Armed on;
			void *volatile p = malloc(16);
			free(p);
			pthread_mutex_lock(&mu);
			pthread_mutex_unlock(&mu);
			clock_gettime(CLOCK_MONOTONIC, &ts);
			syscall(SYS_getpid);
			warning("rt: a log line\n");
			{
				Disarmed off;
				void *volatile q = malloc(16);  // not counted
				free(q);
			}
		}
		void *volatile r = malloc(16);  // not armed
		free(r);
	});
	EXPECT_EQ(6, g_trips.load());
	EXPECT_EQ("malloc", first());
}

TEST_F(AudioRt, StepsTakeNoLockAllocateNothingLogNothingAndMakeNoSyscall)
{
	for (uint32_t t = 1; t <= 6; ++t) {
		carry(t);
		rig->player(t).left0 = static_cast<int16_t>(1000 * t);
		rig->player(t).right0 =
			static_cast<int16_t>(-500 * static_cast<int>(t));
		rig->player(t).step = 1;
	}
	rig->s(3)->volume = 0.5;
	rig->s(4)->chmix = ChannelMix::kLeftOnBoth;
	rig->s(5)->chmix = ChannelMix::kRightOnBoth;
	rig->s(5)->volume = 3.0;
	// track 7: owned, source only, bypass; track 8 owned, nothing attached
	rig->own(7);
	rig->attach_source(7, 48000, rt_rh);
	rig->s(7)->bypass = true;
	rig->own(8);

	const uint32_t kMax = 5000;  // beyond one 4096-frame block
	std::vector<float> inL(kMax), inR(kMax), outL(kMax), outR(kMax);
	for (uint32_t i = 0; i < kMax; ++i) {
		inL[i] = static_cast<float>(i % 200) / 100.0f - 1.0f;
		inR[i] = (i % 7 == 0) ?
				 std::numeric_limits<float>::quiet_NaN() :
				 -inL[i];
	}
	const uint32_t sizes[] = {128, 1, 511, 4096, kMax, 64, 256};

	on_audio_thread([&] {
		Armed on;
		for (int round = 0; round < 20; ++round) {
			for (uint32_t n : sizes) {
				for (uint32_t t = 1; t <= 8; ++t)
					rig->process(t, inL.data(), inR.data(),
						     outL.data(), outR.data(),
						     n);
				// track 9's session is free: owned by no
				// instance, nothing attached
				rig->process(9, inL.data(), inR.data(),
					     outL.data(), outR.data(), n);
				// an instance without a session
				effect_play_step(nullptr, outL.data(),
						 outR.data(), n);
				effect_src_step(nullptr, inL.data(), inR.data(),
						n);
				effect_output_step(nullptr, outL.data(),
						   outR.data(), inL.data(),
						   inR.data(), n);
				// one processing in place
				rig->process(2, outL.data(), outR.data(),
					     outL.data(), outR.data(), n);
			}
		}
	});

	EXPECT_EQ(0, g_trips.load()) << "first: " << first();
	// the steps did run, with the cross-feed
	EXPECT_GT(rig->source(1).calls, 100u);
	EXPECT_GT(rig->player(6).calls, 100u);
	EXPECT_EQ(1, track_audio(1).mix_synced[5]);
	EXPECT_EQ(0u, rig->source(7).calls);
}

// The host's view: the instance's CLAP process callback, which checks the
// buffers, cuts them into blocks and runs the steps (or passes the input
// through), with separate, in-place and mono buffers beyond one block.
TEST_F(AudioRt, TheProcessCallbackTakesNoLockAllocatesNothingAndLogsNothing)
{
	carry(1);
	carry(2);
	rig->player(1).left0 = 1200;
	rig->player(2).right0 = -800;

	clap_host_t host{};
	host.clap_version = CLAP_VERSION;
	const clap_plugin_t *started = corplugin_factory.create_plugin(
		&corplugin_factory, &host, corplugin_descriptor.id);
	const clap_plugin_t *passing = corplugin_factory.create_plugin(
		&corplugin_factory, &host, corplugin_descriptor.id);
	ASSERT_NE(nullptr, started);
	ASSERT_NE(nullptr, passing);
	// what init does once the engine runs, without starting one here
	auto *cp = static_cast<struct corplugin *>(started->plugin_data);
	cp->started = true;
	cp->session = rig->s(1);

	// made beforehand: separate and in-place buffers, stereo and mono,
	// of three blocks, a short one and exactly one
	std::vector<std::unique_ptr<testutil::HostBuffers>> buffers;
	for (const uint32_t channels : {2u, 1u})
		for (const uint32_t n : {9000u, 64u, 4096u})
			for (const bool in_place : {false, true})
				buffers.push_back(
					std::make_unique<testutil::HostBuffers>(
						channels, channels, n,
						in_place));

	const uint32_t before = rig->source(1).calls;
	on_audio_thread([&] {
		Armed on;
		for (auto &b : buffers) {
			(void)started->process(started, &b->proc);
			(void)passing->process(passing, &b->proc);
		}
		// the other track's instance, for the cross-feed
		(void)corplugin_process_run(&corplugin_effect_steps, true,
					    rig->s(2), &buffers[0]->proc);
		// an instance that holds no track
		(void)corplugin_process_run(&corplugin_effect_steps, true,
					    nullptr, &buffers[0]->proc);
	});

	cp->started = false;
	cp->session = nullptr;
	started->destroy(started);
	passing->destroy(passing);

	EXPECT_EQ(0, g_trips.load()) << "first: " << first();
	// the steps ran, a block at a time
	EXPECT_GE(rig->source(1).calls - before, 3u * 2u + 2u * 2u);
}

TEST_F(AudioRt, DetachedRecordsAreSkippedWithoutLockOrAllocation)
{
	carry(1);
	carry(2);
	std::vector<float> in(256, 0.25f), out(256);
	std::atomic<bool> stop{false};
	std::atomic<int> blocks{0};

	std::thread audio([&] {
		Armed on;
		while (!stop.load(std::memory_order_relaxed)) {
			rig->process(1, in.data(), in.data(), out.data(),
				     out.data(), 256);
			rig->process(2, in.data(), in.data(), out.data(),
				     out.data(), 256);
			blocks.fetch_add(1, std::memory_order_relaxed);
		}
	});
	// the engine side attaches and detaches meanwhile (not armed)
	for (int i = 0; i < 200; ++i) {
		rig->detach_player(2);
		rig->detach_source(1);
		const int seen = blocks.load();
		while (blocks.load() < seen + 2)
			std::this_thread::yield();
		rig->attach_player(2, 48000, rt_wh);
		rig->attach_source(1, 48000, rt_rh);
	}
	stop = true;
	audio.join();
	EXPECT_EQ(0, g_trips.load()) << "first: " << first();
}

}  // namespace
