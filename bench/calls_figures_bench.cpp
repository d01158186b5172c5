// Calls through the real Corvena.clap in the project's host, on 127.0.0.1:
//
//   audio_block/*       the DAW audio thread's cost per block (128 and 256
//                       frames) of ten instances (the plug-in's steps with
//                       the engine's read and write handlers they call):
//                       ten idle tracks beside the same ten tracks each
//                       holding an established Opus call to a bare Debian
//                       baresip. Counters: the share of one core, blocks
//                       over 100 us per minute, blocks over 500 us per
//                       minute by the thread's CPU time and by wall time
//                       (a block that waits for another thread is slow
//                       only by wall time), per block the allocations,
//                       frees, lock calls, system calls and waits in the
//                       kernel (voluntary context switches) made on the
//                       audio thread inside the blocks, Opus encodings
//                       and socket sends made on the audio thread (none)
//                       and on other threads.
//   engine_cpu/*        the CPU of the engine's own threads for those ten
//                       calls with a page open (calls, meter and statistics
//                       pushed), beside the bare baresip process holding
//                       the other ends in the same run, and their ratio.
//   loop_delay/*        the delay from the DAW input of track 1 to the DAW
//                       output of track 2 through a real call over loopback
//                       (the engine calls itself; an impulse every 1.5
//                       seconds), in samples and ms, beside the jitter and
//                       audio buffers the configuration asks for; each
//                       repetition is a call of its own, so the aggregates
//                       give the median and spread over calls.
//                       .../loaded: the same with every core kept busy by
//                       spinning threads for the first 10 seconds (the
//                       figure under load: delay_loaded_ms), with a spike
//                       in them: the DAW's thread held up for 300 ms. Then
//                       the load ends: the highest delay after the spike,
//                       the settled delay (delay_ms: the last five
//                       impulses, 20 s after the spike), and the seconds
//                       from the spike until every later impulse is back
//                       within 10 ms of the lowest delay before it.
//                       Both: what the audio buffers of the call's two
//                       ends did (the engine's line at each end of the
//                       call), per end and minute of the call: removals
//                       that brought a level back (cuts_per_min, the
//                       largest in ms) and underruns, on the receive side
//                       (rx_) and the send side (tx_).
//
// Blocks are processed at the audio rate on the benchmark's thread, which
// plays the DAW's audio thread.
//
// CORVENA_BENCH_OTHER_CLAP=<path> runs every figure a second time, in the
// same run, with another build of the plug-in (".../other" in the names),
// for instance one with an older engine. Its configuration then has the
// older engine's keys, or CORVENA_BENCH_OTHER_CONFIG (empty: none, for a
// build with the same engine, whose "\n" stand for new lines).
// CORVENA_BENCH_OTHER_FIRST=1 takes the other build's figures first, so
// that runs repeated in turn, one in each order, share out the machine's
// changing load.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "calls_rig.h"
#include "peer_process.h"
#include "rt_calls.h"

// ------------------------------------------------------ who encodes, who sends

namespace {

thread_local bool t_audio = false;  // set on the thread that plays the DAW's
std::atomic<uint64_t> g_enc_audio{0}, g_enc_other{0}, g_send_audio{0},
	g_send_other{0};

void count(std::atomic<uint64_t> &audio, std::atomic<uint64_t> &other)
{
	(t_audio ? audio : other).fetch_add(1, std::memory_order_relaxed);
}

void count_send(std::atomic<uint64_t> &audio, std::atomic<uint64_t> &other)
{
	rtcalls::count(rtcalls::kSyscall);
	count(audio, other);
}

}  // namespace

// The plug-in's engine reaches these through the program's symbols
// (exported): each call is counted by the thread that makes it.
extern "C" int opus_encode(void *st, const int16_t *pcm, int frame_size,
			   unsigned char *data, int32_t max)
{
	count(g_enc_audio, g_enc_other);
	using fn =
		int (*)(void *, const int16_t *, int, unsigned char *, int32_t);
	static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "opus_encode"));
	return real(st, pcm, frame_size, data, max);
}

extern "C" int opus_encode_float(void *st, const float *pcm, int frame_size,
				 unsigned char *data, int32_t max)
{
	count(g_enc_audio, g_enc_other);
	using fn =
		int (*)(void *, const float *, int, unsigned char *, int32_t);
	static fn real =
		reinterpret_cast<fn>(dlsym(RTLD_NEXT, "opus_encode_float"));
	return real(st, pcm, frame_size, data, max);
}

extern "C" ssize_t sendto(int fd, const void *buf, size_t len, int flags,
			  const struct sockaddr *to, socklen_t tolen)
{
	count_send(g_send_audio, g_send_other);
	using fn = ssize_t (*)(int, const void *, size_t, int,
			       const struct sockaddr *, socklen_t);
	static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "sendto"));
	return real(fd, buf, len, flags, to, tolen);
}

extern "C" ssize_t sendmsg(int fd, const struct msghdr *msg, int flags)
{
	count_send(g_send_audio, g_send_other);
	using fn = ssize_t (*)(int, const struct msghdr *, int);
	static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "sendmsg"));
	return real(fd, msg, flags);
}

extern "C" ssize_t send(int fd, const void *buf, size_t len, int flags)
{
	count_send(g_send_audio, g_send_other);
	using fn = ssize_t (*)(int, const void *, size_t, int);
	static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "send"));
	return real(fd, buf, len, flags);
}

namespace {

using callstest::CallsRig;
using callstest::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t kBlock = 256;  // the largest block processed
constexpr double kRate = 48000.0;
constexpr size_t kTracks = 10;

double thread_cpu_s()
{
	timespec ts{};
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double process_cpu_s()
{
	timespec ts{};
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
	return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// utime + stime of another process, in seconds
double other_cpu_s(pid_t pid)
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
	std::string s((std::istreambuf_iterator<char>(f)),
		      std::istreambuf_iterator<char>());
	const size_t close = s.rfind(')');
	if (close == std::string::npos)
		return 0;
	std::vector<std::string> fields;
	std::string cur;
	for (size_t i = close + 2; i < s.size(); ++i) {
		if (s[i] == ' ') {
			fields.push_back(cur);
			cur.clear();
		} else {
			cur += s[i];
		}
	}
	if (fields.size() < 13)
		return 0;
	const double tick = double(sysconf(_SC_CLK_TCK));
	return (std::stod(fields[11]) + std::stod(fields[12])) / tick;
}

// A bare Debian baresip holding the other ends: Opus, and per call an
// account of its own whose player feeds its source (module aubridge, at
// the packet rate), so it decodes and encodes every call as the plug-in
// does; calls answered by themselves
class BarePeer {
public:
	bool start()
	{
		const std::string port = std::to_string(ports_[0]);
		const std::string cfg =
			"sip_listen\t127.0.0.1:" + port +
			"\nnet_interface\t127.0.0.1\ndns_server\t127.0.0.1:" +
			std::to_string(ports_[2]) + "\nrtp_ports\t" +
			std::to_string(ports_[4]) + "-" +
			std::to_string(ports_[31]) + "\ncall_max_calls\t" +
			std::to_string(kTracks) +
			"\nausrc_srate\t48000\nausrc_channels\t2\nauplay_"
			"srate\t48000\nauplay_channels\t2\n"
			"module_path\t/usr/lib/baresip/modules\n"
			"module\topus.so\nmodule\taubridge.so\nmodule_"
			"app\taccount.so\n"
			"statmode_default\toff\nringback_disabled\tyes\n";
		std::string accounts;
		for (size_t k = 1; k <= kTracks; ++k) {
			const std::string n = std::to_string(k);
			accounts += "<sip:bob" + n + "@127.0.0.1:" + port +
				    ">;regint=0;answermode=auto;"
				    "audio_source=aubridge,d" +
				    n + ";audio_player=aubridge,d" + n + "\n";
		}
		if (!testutil::write_file(dir_ / "config", cfg) ||
		    !testutil::write_file(dir_ / "accounts", accounts) ||
		    !testutil::write_file(dir_ / "contacts", ""))
			return false;
		if (!proc_.start({.argv = {"baresip", "-f", dir_.path()},
				  .dir = dir_.path()}))
			return false;
		return peers::wait_until(
			[&] { return peers::sip_answers(ports_[0]); }, 30s);
	}
	std::string uri(size_t k) const
	{
		return "sip:bob" + std::to_string(k) +
		       "@127.0.0.1:" + std::to_string(ports_[0]);
	}
	pid_t pid() const { return proc_.pid(); }
	std::string log() const { return proc_.output(); }

private:
	testutil::TempDir dir_{"bench-baresip"};
	peers::PortBlock ports_;
	peers::ChildProcess proc_;
};

// The instances of a rig processed at the audio rate on this thread
class Daw {
public:
	explicit Daw(CallsRig &rig) : rig_(rig)
	{
		for (size_t i = 0; i < rig.instance_count(); ++i) {
			std::string err;
			rig.instance(i)->activate(kRate, kBlock, kBlock, &err);
			rig.instance(i)->start_processing();
		}
		next_ = Clock::now();
	}
	~Daw()
	{
		for (size_t i = 0; i < rig_.instance_count(); ++i) {
			rig_.instance(i)->stop_processing();
			rig_.instance(i)->deactivate();
		}
	}

	// What a block took besides its thread CPU time
	struct Extra {
		double wall_s = 0;   // wall time
		uint64_t waits = 0;  // waits in the kernel
	};

	// One block of every instance; inputs from fill(i, left, right); the
	// thread CPU time the block took (the calls into the C library made
	// inside it are counted on this thread: rtcalls::take())
	template <class Fill> double block(Fill fill, uint32_t frames = kBlock,
					   Extra *extra = nullptr)
	{
		for (size_t i = 0; i < rig_.instance_count(); ++i) {
			auto *in = rig_.instance(i);
			fill(i, in->input(0, 0), in->input(0, 1));
		}
		const uint64_t v0 = extra ? rtcalls::voluntary_switches() : 0;
		const auto w0 = Clock::now();
		const double t0 = thread_cpu_s();
		{
			rtcalls::Counting on;
			for (size_t i = 0; i < rig_.instance_count(); ++i)
				rig_.instance(i)->process(frames);
		}
		const double t = thread_cpu_s() - t0;
		if (extra) {
			extra->wall_s =
				std::chrono::duration<double>(Clock::now() - w0)
					.count();
			extra->waits = rtcalls::voluntary_switches() - v0;
		}
		next_ += std::chrono::microseconds(
			int64_t(frames * 1e6 / kRate));
		std::this_thread::sleep_until(next_);
		return t;
	}
	// The DAW's thread held up (a load spike): the time is lost, as an
	// audio device that missed its deadlines goes on from now
	void stall(std::chrono::milliseconds d)
	{
		std::this_thread::sleep_for(d);
		next_ = Clock::now();
	}
	// Runs blocks for a while with silent inputs
	void run(double seconds)
	{
		const auto end =
			Clock::now() +
			std::chrono::milliseconds(int64_t(seconds * 1000));
		while (Clock::now() < end)
			block(silence);
	}
	static void silence(size_t, float *l, float *r)
	{
		std::fill(l, l + kBlock, 0.f);
		std::fill(r, r + kBlock, 0.f);
	}

private:
	CallsRig &rig_;
	Clock::time_point next_;
};

// Tones on every input, one frequency per track
struct Tones {
	double phase[kTracks] = {};
	void operator()(size_t i, float *l, float *r)
	{
		const double f = 300.0 + 100.0 * double(i);
		for (uint32_t k = 0; k < kBlock; ++k) {
			l[k] = r[k] = float(0.3 * std::sin(phase[i]));
			phase[i] += 2 * M_PI * f / kRate;
		}
	}
};

struct TenCalls {
	std::string clap_path;
	std::string config_extra;
	bool placed = false;
	std::unique_ptr<BarePeer> peer;
	std::unique_ptr<CallsRig> rig;
	std::unique_ptr<callstest::Page> calls, baresip, meter;
	std::unique_ptr<Daw> daw;
	std::string error;
};

bool place_ten_calls(TenCalls &t);
void set_up_ten_calls(TenCalls &t);
void tear_down(TenCalls &t);

// The build whose figures are taken now: one plug-in, one engine at a time
TenCalls *g_current = nullptr;

TenCalls &use(TenCalls &t)
{
	if (g_current != &t) {
		if (g_current)
			tear_down(*g_current);
		g_current = &t;
		set_up_ten_calls(t);
	}
	return t;
}

void BM_AudioBlock(benchmark::State &state, TenCalls *tp, bool with_calls,
		   uint32_t frames)
{
	TenCalls &t = use(*tp);
	if (with_calls && !t.placed && t.error.empty()) {
		t.placed = true;
		if (!place_ten_calls(t))
			t.error = "the ten calls did not come up";
		else
			t.daw->run(2.0);
	}
	if (!t.error.empty())
		return state.SkipWithError(t.error.c_str());
	Tones tones;
	t_audio = true;
	g_enc_audio = g_enc_other = g_send_audio = g_send_other = 0;
	(void)rtcalls::take();
	uint64_t waits = 0;
	double cpu = 0;
	uint64_t over = 0, over_cpu = 0, over_wall = 0, blocks = 0;
	for (auto _ : state) {
		Daw::Extra x;
		const double b = t.daw->block(tones, frames, &x);
		waits += x.waits;
		cpu += b;
		over += b > 100e-6;
		over_cpu += b > 500e-6;
		over_wall += x.wall_s > 500e-6;
		++blocks;
		state.SetIterationTime(b);
	}
	t_audio = false;
	const rtcalls::Counts calls = rtcalls::take();
	const double audio_s = double(blocks) * frames / kRate;
	const double nb = blocks ? double(blocks) : 1.0;
	state.counters["calls"] = with_calls ? double(kTracks) : 0.0;
	state.counters["core_share_pct"] =
		audio_s > 0 ? 100 * cpu / audio_s : 0;
	state.counters["over_100us_per_min"] =
		audio_s > 0 ? double(over) * 60 / audio_s : 0;
	state.counters["over_500us_cpu_per_min"] =
		audio_s > 0 ? double(over_cpu) * 60 / audio_s : 0;
	state.counters["over_500us_wall_per_min"] =
		audio_s > 0 ? double(over_wall) * 60 / audio_s : 0;
	state.counters["allocs_per_block"] =
		double(calls[rtcalls::kAlloc]) / nb;
	state.counters["frees_per_block"] = double(calls[rtcalls::kFree]) / nb;
	state.counters["locks_per_block"] = double(calls[rtcalls::kLock]) / nb;
	state.counters["syscalls_per_block"] =
		double(calls[rtcalls::kSyscall]) / nb;
	state.counters["waits_per_block"] = double(waits) / nb;
	state.counters["enc_audio_thread"] = double(g_enc_audio.load());
	state.counters["send_audio_thread"] = double(g_send_audio.load());
	state.counters["enc_other_threads"] = double(g_enc_other.load());
	state.counters["block_us_budget"] = frames * 1e6 / kRate;
}

// The engine's threads: this process's CPU less the thread playing the
// DAW and the thread reading the page
void BM_EngineCpu(benchmark::State &state, TenCalls *tp)
{
	TenCalls &t = use(*tp);
	if (!t.error.empty())
		return state.SkipWithError(t.error.c_str());
	std::atomic<bool> done{false};
	std::atomic<double> reader_cpu{0};
	std::thread reader([&] {
		const double c0 = thread_cpu_s();
		while (!done.load()) {
			t.calls->drain();
			t.meter->drain();
			std::this_thread::sleep_for(50ms);
		}
		reader_cpu = thread_cpu_s() - c0;
	});
	Tones tones;
	double ours = 0, bare = 0;
	for (auto _ : state) {
		const double p0 = process_cpu_s(), m0 = thread_cpu_s(),
			     b0 = other_cpu_s(t.peer->pid());
		const auto w0 = Clock::now();
		const auto end = w0 + 10s;
		while (Clock::now() < end)
			t.daw->block(tones);
		const double wall =
			std::chrono::duration<double>(Clock::now() - w0)
				.count();
		done = true;
		reader.join();
		ours = (process_cpu_s() - p0) - (thread_cpu_s() - m0) -
		       reader_cpu.load();
		bare = other_cpu_s(t.peer->pid()) - b0;
		state.SetIterationTime(wall);
		ours /= wall;
		bare /= wall;
	}
	state.counters["engine_core_share"] = ours;
	state.counters["bare_baresip_core_share"] = bare;
	state.counters["ratio"] = bare > 0 ? ours / bare : 0;
}

// ---------------------------------------------------------------- delay

// Every core kept busy by spinning threads while in scope
class Load {
public:
	Load()
	{
		const unsigned n =
			std::max(1u, std::thread::hardware_concurrency());
		for (unsigned i = 0; i < n; ++i)
			threads_.emplace_back([this] {
				volatile uint64_t x = 0;
				while (!stop_.load(std::memory_order_relaxed))
					x = x + 1;
			});
	}
	~Load()
	{
		stop_ = true;
		for (auto &th : threads_)
			th.join();
	}

private:
	std::atomic<bool> stop_{false};
	std::vector<std::thread> threads_;
};

// One side's figures in the engine's line at a call's end
struct BufferSide {
	double cuts = 0, largest_ms = 0, underruns = 0;
};

// Reads "<side> N cuts (largest X ms, Y ms in all), U underruns" out of
// each "audio: buffers at the end" line of the log, summed over the lines
// (the largest cut: the largest of them); the number of lines read
size_t buffer_figures(const std::string &log, const char *side, BufferSide *out)
{
	size_t lines = 0;
	const std::string key = "audio: buffers at the end: ";
	for (size_t at = log.find(key); at != std::string::npos;
	     at = log.find(key, at + 1)) {
		const size_t eol = log.find('\n', at);
		const std::string line = log.substr(at, eol - at);
		const size_t p = line.find(side);
		double cuts = 0, largest = 0, all = 0, under = 0;
		if (p == std::string::npos ||
		    std::sscanf(line.c_str() + p + std::strlen(side),
				" %lf cuts (largest %lf ms, %lf ms in all),"
				" %lf underruns",
				&cuts, &largest, &all, &under) != 4)
			continue;
		out->cuts += cuts;
		out->largest_ms = std::max(out->largest_ms, largest);
		out->underruns += under;
		++lines;
	}
	return lines;
}

double median_of(std::vector<double> v)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

void BM_LoopDelay(benchmark::State &state, TenCalls *tp, bool loaded)
{
	// the ten calls' engine goes first: one plug-in, one engine at a time
	if (g_current)
		tear_down(*g_current);
	g_current = nullptr;

	CallsRig rig({.auto_answer = true,
		      .clap_path = tp->clap_path,
		      .config_extra = tp->config_extra});
	std::string err;
	if (!rig.add_tracks(2, &err))
		return state.SkipWithError(err.c_str());
	auto calls = rig.page("/ws_calls");
	auto baresip = rig.page("/ws_baresip");
	if (!calls || !baresip)
		return state.SkipWithError("no page");
	baresip->send(callstest::addsip("self", "x", "127.0.0.1:9",
					",\"regint\":\"0\""));
	if (!baresip->wait_object([](const Json &j) { return j.has("0"); }))
		return state.SkipWithError("no account");
	Daw daw(rig);
	baresip->send("{\"command\":\"call\",\"dial\":\"sip:self@127.0.0.1:" +
		      std::to_string(rig.sip_port()) + "\",\"track\":1}");
	bool up = false;
	for (int i = 0; i < 2000 && !up;
	     ++i) {  // blocks run while the call comes up
		daw.run(0.05);
		calls->drain();
		for (const auto &text : calls->texts()) {
			auto j = Json::parse(text);
			up |= j &&
			      j->get("1").get("state").str() == "Established" &&
			      j->get("2").get("state").str() == "Established";
		}
	}
	if (!up)
		return state.SkipWithError("the call did not come up");
	const auto call_up = std::chrono::steady_clock::now();
	// The two ends of one call on two tracks make a loop through the
	// cross-feed (track 2's call audio goes out again with track 1's
	// input): track 1 plays its end silent and track 2 at half level, so
	// every round through the loop halves an echo
	calls->send("{\"command\":\"volume\",\"key\":\"1\",\"value\":\"0\"}");
	calls->send("{\"command\":\"volume\",\"key\":\"2\",\"value\":\"0.5\"}");
	daw.run(2.0);

	std::unique_ptr<Load> load;
	if (loaded)
		load = std::make_unique<Load>();

	// 1.5 s and a bit: the impulses fall at every place of a 20 ms packet
	const size_t period = size_t(kRate * 1.5) + 101;
	const size_t periods = loaded ? 24 : 14;
	const size_t spike_at = 4;    // loaded: the period that starts late
	const size_t load_until = 7;  // loaded: the period the load ends
	// each period's delay in samples (-1: no impulse came through)
	std::vector<double> delay(periods, -1);
	for (auto _ : state) {
		std::vector<float> out;
		size_t pos = 0;
		const size_t total = period * periods;
		while (pos < total) {
			if (loaded && pos / period == spike_at &&
			    pos % period < kBlock)
				daw.stall(300ms);
			if (pos / period == load_until)
				load.reset();
			daw.block([&](size_t i, float *l, float *r) {
				for (uint32_t k = 0; k < kBlock; ++k)
					l[k] = r[k] =
						(i == 0 &&
						 (pos + k) % period == 0) ?
							0.9f :
							0.f;
			});
			const float *o = rig.instance(1)->output(0, 0);
			out.insert(out.end(), o, o + kBlock);
			pos += kBlock;
		}
		// each impulse's arrival: the first sample above half of the
		// loudest one in its period (the direct path; its echoes
		// through the cross-feed come later, each at half the level)
		for (size_t p = 1; p < periods; ++p) {
			const size_t a = p * period, b = a + period;
			float peak = 0;
			for (size_t k = a; k < b; ++k)
				peak = std::max(peak, std::fabs(out[k]));
			if (peak < 0.05f)
				continue;
			for (size_t k = a; k < b; ++k)
				if (std::fabs(out[k]) >= 0.5f * peak) {
					delay[p] = double(k - a);
					break;
				}
		}
		state.SetIterationTime(double(total) / kRate);
	}
	load.reset();

	const double ms = 1000.0 / kRate;
	auto collect = [&](size_t from, size_t to) {
		std::vector<double> v;
		for (size_t p = from; p < to && p < periods; ++p)
			if (delay[p] >= 0)
				v.push_back(delay[p]);
		return v;
	};
	// quiet: every impulse after the first; loaded: the last five
	const std::vector<double> settled =
		loaded ? collect(periods - 5, periods) : collect(2, periods);
	if (settled.empty())
		return state.SkipWithError("no impulse came through");
	const double median = median_of(settled);
	state.counters["delay_samples"] = median;
	state.counters["delay_ms"] = median * ms;
	state.counters["delay_min_ms"] =
		*std::min_element(settled.begin(), settled.end()) * ms;
	state.counters["delay_max_ms"] =
		*std::max_element(settled.begin(), settled.end()) * ms;
	state.counters["impulses"] = double(settled.size());
	// where track 2's end of the call holds its delay at the end: its
	// receive buffer and its jitter buffer's playout delay (the page's
	// latest statistics)
	calls->drain();
	for (auto it = calls->texts().rbegin(); it != calls->texts().rend();
	     ++it) {
		auto j = Json::parse(*it);
		if (!j || j->get("callback").str() != "STATS")
			continue;
		for (const auto &e : j->get("tracks").items())
			if (e.get("track").number() == 2) {
				state.counters["end_rx_audio_buffer_ms"] =
					e.get("buffer").number();
				state.counters["end_jitter_buffer_delay_ms"] =
					e.get("jbuf").get("delay").number();
			}
		break;
	}
	if (loaded) {
		const std::vector<double> before = collect(1, spike_at);
		const std::vector<double> after = collect(spike_at, periods);
		const double base =
			before.empty() ?
				0 :
				*std::min_element(before.begin(), before.end());
		state.counters["delay_loaded_ms"] = median_of(before) * ms;
		state.counters["delay_peak_after_spike_ms"] =
			after.empty() ?
				0 :
				*std::max_element(after.begin(), after.end()) *
					ms;
		// the first period from which every impulse is back within
		// 10 ms of the delay before the spike
		size_t back = periods;
		for (size_t p = periods; p-- > spike_at;) {
			if (delay[p] < 0)
				continue;
			if (std::fabs(delay[p] - base) * ms > 10.0)
				break;
			back = p;
		}
		state.counters["back_within_10ms_after_s"] =
			back < periods ?
				double((back - spike_at) * period) / kRate :
				-1;
	}
	// the call's end: each end's audio buffers, per end and minute
	calls->send("{\"command\":\"hangup\",\"key\":\"1\"}");
	(void)rig.wait_log("audio: buffers at the end", 2);
	const double minutes =
		std::chrono::duration<double>(std::chrono::steady_clock::now() -
					      call_up)
			.count() /
		60.0;
	for (const char *side : {"receive", "send"}) {
		BufferSide b;
		const size_t ends = buffer_figures(rig.log(), side, &b);
		const std::string pre = side[0] == 'r' ? "rx_" : "tx_";
		const double per = ends && minutes > 0 ? ends * minutes : 1;
		state.counters[pre + "cuts_per_min"] = b.cuts / per;
		state.counters[pre + "largest_cut_ms"] = b.largest_ms;
		state.counters[pre + "underruns_per_min"] = b.underruns / per;
	}
	// what the configuration asks for
	state.counters["jitter_buffer_min_ms"] = 20;
	state.counters["jitter_buffer_max_ms"] = 300;
	state.counters["audio_buffer_min_ms"] = 20;
	state.counters["audio_buffer_max_ms"] = 160;
	state.counters["ptime_ms"] = 20;
}

void tear_down(TenCalls &t)
{
	t.daw.reset();
	t.calls.reset();
	t.baresip.reset();
	t.meter.reset();
	t.rig.reset();
	t.peer.reset();
	t.placed = false;
}

void set_up_ten_calls(TenCalls &t)
{
	t.peer = std::make_unique<BarePeer>();
	if (!t.peer->start())
		return void(t.error = "the bare baresip did not start");
	t.rig = std::make_unique<CallsRig>(callstest::RigOptions{
		.clap_path = t.clap_path, .config_extra = t.config_extra});
	std::string err;
	if (!t.rig->add_tracks(kTracks, &err))
		return void(t.error = err);
	t.calls = t.rig->page("/ws_calls");
	t.baresip = t.rig->page("/ws_baresip");
	t.meter = t.rig->page("/ws_meter");
	if (!t.calls || !t.baresip || !t.meter)
		return void(t.error = "no page");
	t.baresip->send(callstest::addsip("bench", "x", "127.0.0.1:9",
					  ",\"regint\":\"0\""));
	if (!t.baresip->wait_object([](const Json &j) { return j.has("0"); }))
		return void(t.error = "no account");
	t.daw = std::make_unique<Daw>(*t.rig);
}

bool place_ten_calls(TenCalls &t)
{
	for (size_t k = 1; k <= kTracks; ++k)
		t.baresip->send("{\"command\":\"call\",\"dial\":\"" +
				t.peer->uri(k) +
				"\",\"track\":" + std::to_string(k) + "}");
	for (int i = 0; i < 2000; ++i) {
		t.daw->run(0.05);
		t.calls->drain();
		size_t up = 0;
		for (const auto &text : t.calls->texts()) {
			auto j = Json::parse(text);
			if (!j || j->has("callback"))
				continue;
			size_t n = 0;
			for (const auto &[key, e] : j->members())
				n += e.get("state").str() == "Established";
			up = std::max(up, n);
		}
		if (up == kTracks)
			return true;
	}
	return false;
}

// Calls per loop-delay figure (CORVENA_BENCH_DELAY_RUNS, default 5)
int loop_delay_runs()
{
	const char *v = std::getenv("CORVENA_BENCH_DELAY_RUNS");
	const int n = v ? std::atoi(v) : 0;
	return n > 0 ? n : 5;
}

void register_build(TenCalls *t, const std::string &suffix)
{
	// in this order: ten idle tracks, the same ten with their calls, the
	// engine's CPU for those calls, then the delay through a call of its
	// own
	for (const uint32_t frames : {128u, 256u}) {
		const std::string n = std::to_string(frames);
		benchmark::RegisterBenchmark(
			("audio_block/ten_idle_tracks/" + n + suffix).c_str(),
			BM_AudioBlock, t, false, frames)
			->UseManualTime()
			->Iterations(2000)
			->Unit(benchmark::kMicrosecond);
	}
	for (const uint32_t frames : {128u, 256u}) {
		const std::string n = std::to_string(frames);
		benchmark::RegisterBenchmark(
			("audio_block/ten_opus_calls/" + n + suffix).c_str(),
			BM_AudioBlock, t, true, frames)
			->UseManualTime()
			->Iterations(frames == 128 ? 9000 : 4500)
			->Unit(benchmark::kMicrosecond);
	}
	benchmark::RegisterBenchmark(
		("engine_cpu/ten_opus_calls_with_page" + suffix).c_str(),
		BM_EngineCpu, t)
		->UseManualTime()
		->Iterations(1)
		->Unit(benchmark::kMillisecond);
	for (const bool loaded : {false, true})
		benchmark::RegisterBenchmark(
			("loop_delay/track1_input_to_track2_output" +
			 std::string(loaded ? "/loaded" : "") + suffix)
				.c_str(),
			BM_LoopDelay, t, loaded)
			->UseManualTime()
			->Iterations(1)
			->Repetitions(loop_delay_runs())
			->Unit(benchmark::kMillisecond);
}

// A configuration given in one line: "\n" for each new line
std::string unescape_lines(const std::string &s)
{
	std::string out;
	for (size_t i = 0; i < s.size(); ++i) {
		const bool nl =
			s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n';
		out += nl ? '\n' : s[i];
		i += nl;
	}
	return out;
}

}  // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	TenCalls ours, other;
	ours.clap_path = CORVENA_BENCH_CLAP_PATH;
	if (const char *o = std::getenv("CORVENA_BENCH_OTHER_CLAP")) {
		other.clap_path = o;
		// an older engine's keys for the same behaviour (it ignores
		// the newer ones): a transmit thread per call, and the same
		// jitter-buffer range in its 20 ms frames
		other.config_extra = "audio_txmode\tthread\n"
				     "jitter_buffer_type\tfixed\n"
				     "jitter_buffer_delay\t1-15\n";
		if (const char *c = std::getenv("CORVENA_BENCH_OTHER_CONFIG"))
			other.config_extra = unescape_lines(c);
	}
	const char *first = std::getenv("CORVENA_BENCH_OTHER_FIRST");
	const bool other_first =
		!other.clap_path.empty() && first && std::string(first) == "1";
	if (other_first)
		register_build(&other, "/other");
	register_build(&ours, "");
	if (!other.clap_path.empty() && !other_first)
		register_build(&other, "/other");
	benchmark::RunSpecifiedBenchmarks();
	if (g_current)
		tear_down(*g_current);
	benchmark::Shutdown();
	return 0;
}
