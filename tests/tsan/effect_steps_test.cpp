// The cross-feed between tracks processed on different host audio threads
// at the same time: what one track's play step writes into its ring reaches
// the callers of the other tracks whole and in order, while on the engine
// side players and sources come and go, volume, channel mix and bypass
// change, and a meter reader copies and clears the peaks. Runs under
// ThreadSanitizer too, where any data race fails the test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <latch>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "core/base/engine_compat.h"
#include "modules/effect/effect_int.h"
#include "effect_module.h"
#include "modules/webapp/webapp.h"


namespace {

constexpr uint32_t kTracks = 4;  // track 1 speaks; tracks 2 to 4 listen
constexpr uint32_t kFrames = 128;
constexpr int kBlocks = 1500;  // process cycles, at least
constexpr int kRounds = 300;   // engine-side changes
constexpr int kSeqMax = 30000;

// ------------------------------------------------ the engine's handlers

// Per attached record: the handler argument
struct Record {
	uint32_t track = 0;
	std::atomic<bool> live{true};
	std::atomic<int> inside{0};
	std::atomic<uint64_t> calls{0};
};

std::atomic<uint64_t> g_after_detach{0};

void enter(Record *r)
{
	if (!r->live.load())
		g_after_detach.fetch_add(1);
	r->inside.fetch_add(1);
	r->calls.fetch_add(1);
}
void leave(Record *r)
{
	if (!r->live.load())
		g_after_detach.fetch_add(1);
	r->inside.fetch_sub(1);
}

// Track 1's call: a running frame count 1..30000 on the left, its
// negation on the right, so every frame a listener gets shows whether it
// arrived whole and in order.
int g_speaker_seq = 0;  // the speaker's audio thread only

void speaker_wh(struct auframe *af, void *arg)
{
	auto *r = static_cast<Record *>(arg);
	enter(r);
	auto *s = static_cast<int16_t *>(af->sampv);
	for (size_t i = 0; i + 1 < af->sampc; i += 2) {
		g_speaker_seq = g_speaker_seq % kSeqMax + 1;
		s[i] = static_cast<int16_t>(g_speaker_seq);
		s[i + 1] = static_cast<int16_t>(-g_speaker_seq);
	}
	leave(r);
}

// The listeners' calls are silent, so what they send is track 1 alone.
void silent_wh(struct auframe *af, void *arg)
{
	auto *r = static_cast<Record *>(arg);
	enter(r);
	leave(r);
}

struct Heard {
	std::atomic<uint64_t> blocks_with_audio{0};
	std::atomic<uint64_t> frames{0};
	std::atomic<uint64_t> torn{0};  // right is not -left
	std::atomic<uint64_t> out_of_order{
		0};  // a gap or a step back in a block
	std::atomic<uint64_t> not_silent{
		0};  // non-zero after the delivered part
};
Heard g_heard[kTracks + 1];

void listener_rh(struct auframe *af, void *arg)
{
	auto *r = static_cast<Record *>(arg);
	enter(r);
	Heard &h = g_heard[r->track];
	const auto *s = static_cast<const int16_t *>(af->sampv);
	size_t i = 0;
	int prev = 0;
	for (; i + 1 < af->sampc && s[i] != 0; i += 2) {
		if (s[i + 1] != -s[i])
			h.torn.fetch_add(1);
		if (prev && s[i] != prev % kSeqMax + 1)
			h.out_of_order.fetch_add(1);
		prev = s[i];
	}
	if (i) {
		h.blocks_with_audio.fetch_add(1);
		h.frames.fetch_add(i / 2);
	}
	for (; i < af->sampc; ++i)
		if (s[i] != 0)
			h.not_silent.fetch_add(1);
	leave(r);
}

void speaker_rh(struct auframe *af, void *arg)
{
	auto *r = static_cast<Record *>(arg);
	enter(r);
	leave(r);
}


// ----------------------------------------------------- process cycles

// The host runs one process cycle on all audio threads, then the next.
class Cycles {
public:
	explicit Cycles(int threads) : threads_(threads) {}
	void done_with(int cycle)
	{
		arrived_.fetch_add(1);
		const int need = threads_ * (cycle + 1);
		const auto until = std::chrono::steady_clock::now() +
				   std::chrono::seconds(60);
		while (arrived_.load() < need && !abort_.load()) {
			std::this_thread::yield();
			if (std::chrono::steady_clock::now() > until)
				abort_ = true;
		}
	}
	bool aborted() const { return abort_.load(); }
	// the cycle that every thread has reached
	int cycle() const { return arrived_.load() / threads_; }

private:
	const int threads_;
	std::atomic<int> arrived_{0};
	std::atomic<bool> abort_{false};
};

class CrossFeed : public effect_test::ModuleTest {
protected:
	CrossFeed() : ModuleTest(kTracks) {}

	void SetUp() override
	{
		ModuleTest::SetUp();
		if (HasFatalFailure())
			return;
		ap_ = auplay_find(baresip_auplayl(), "effect");
		as_ = ausrc_find(baresip_ausrcl(), "effect");
		ASSERT_NE(nullptr, ap_);
		ASSERT_NE(nullptr, as_);
	}


	// The engine thread's side, inside the thread lock
	auplay_st *attach_player(uint32_t t, auplay_write_h *wh, Record *r)
	{
		char dev[4];
		snprintf(dev, sizeof(dev), "%u", t);
		auplay_prm prm{48000, 2, 20, AUFMT_S16LE};
		auplay_st *st = nullptr;
		re_thread_enter();
		const int err = ap_->alloch(&st, ap_, &prm, dev, wh, r);
		re_thread_leave();
		EXPECT_EQ(0, err) << "player on track " << t;
		return st;
	}
	ausrc_st *attach_source(uint32_t t, ausrc_read_h *rh, Record *r)
	{
		char dev[4];
		snprintf(dev, sizeof(dev), "%u", t);
		ausrc_prm prm{48000, 2, 20, AUFMT_S16LE, 0};
		ausrc_st *st = nullptr;
		re_thread_enter();
		const int err =
			as_->alloch(&st, as_, &prm, dev, rh, nullptr, r);
		re_thread_leave();
		EXPECT_EQ(0, err) << "source on track " << t;
		return st;
	}
	// Drops the record; the destructor must not return while a step uses it
	void detach(void *st, Record *r)
	{
		re_thread_enter();
		mem_deref(st);
		re_thread_leave();
		if (r->inside.load())
			++detached_inside_;
		r->live = false;
	}

	const struct auplay *ap_ = nullptr;
	const struct ausrc *as_ = nullptr;
	uint64_t detached_inside_ = 0;
};

TEST_F(CrossFeed,
       ListenersGetTheSpeakersFramesWholeAndInOrderWhileRecordsComeAndGo)
{
	std::vector<std::unique_ptr<Record>> records;
	auto record = [&](uint32_t t) {
		records.push_back(std::make_unique<Record>());
		records.back()->track = t;
		return records.back().get();
	};

	// track 1: player and source for the whole run
	Record *sp = record(1);
	Record *ss = record(1);
	auplay_st *speaker_play = attach_player(1, speaker_wh, sp);
	ausrc_st *speaker_src = attach_source(1, speaker_rh, ss);
	ASSERT_TRUE(speaker_play && speaker_src);

	// listeners: players and sources, replaced again and again below
	std::vector<auplay_st *> plays(kTracks + 1, nullptr);
	std::vector<ausrc_st *> srcs(kTracks + 1, nullptr);
	std::vector<Record *> play_rec(kTracks + 1, nullptr),
		src_rec(kTracks + 1, nullptr);
	for (uint32_t t = 2; t <= kTracks; ++t) {
		play_rec[t] = record(t);
		src_rec[t] = record(t);
		plays[t] = attach_player(t, silent_wh, play_rec[t]);
		srcs[t] = attach_source(t, listener_rh, src_rec[t]);
	}

	// three host audio threads: track 1; track 2; tracks 3 and 4
	const std::vector<std::vector<uint32_t>> layout = {{1}, {2}, {3, 4}};
	Cycles cycles(static_cast<int>(layout.size()));
	std::atomic<int> last_cycle{std::numeric_limits<int>::max()};
	std::vector<std::thread> audio;
	for (const auto &tracks : layout) {
		audio.emplace_back([&, tracks] {
			std::vector<float> in(kFrames, 0.0f), outL(kFrames),
				outR(kFrames);
			for (int b = 0;
			     b < last_cycle.load() && !cycles.aborted(); ++b) {
				for (uint32_t t : tracks) {
					effect_session *s = sessions_[t - 1];
					effect_play_step(s, outL.data(),
							 outR.data(), kFrames);
					effect_src_step(s, in.data(), in.data(),
							kFrames);
					effect_output_step(
						s, outL.data(), outR.data(),
						in.data(), in.data(), kFrames);
				}
				cycles.done_with(b);
			}
		});
	}

	// the engine thread: calls on the listening tracks end and start again,
	// their volume and channel mix change, bypass toggles
	std::atomic<bool> stop{false};
	std::thread engine([&] {
		for (int round = 0; round < kRounds && !cycles.aborted();
		     ++round) {
			const uint32_t t = 2 + static_cast<uint32_t>(
						       round % (kTracks - 1));
			if (round % 2) {
				detach(plays[t], play_rec[t]);
				play_rec[t] = record(t);
				plays[t] = attach_player(t, silent_wh,
							 play_rec[t]);
			} else {
				detach(srcs[t], src_rec[t]);
				src_rec[t] = record(t);
				srcs[t] = attach_source(t, listener_rh,
							src_rec[t]);
			}
			effect_session *s = sessions_[t - 1];
			double volume = round % 3 ? 0.5 : 1.0;
			re_thread_enter();
			effect_volume_store(s, volume);
			effect_chmix_store(s,
					   static_cast<ChannelMix>(round % 3));
			effect_set_bypass(round % 2);
			re_thread_leave();
			std::this_thread::sleep_for(
				std::chrono::microseconds(200));
		}
		// the cycles go on until every listener has heard the speaker
		// in a good part of a run, however the threads were scheduled
		// so far (the guard bounds a hang; the checks below then fail)
		const auto guard = std::chrono::steady_clock::now() +
				   std::chrono::seconds(60);
		auto heard_enough = [] {
			for (uint32_t t = 2; t <= kTracks; ++t) {
				if (g_heard[t].blocks_with_audio.load() <=
				    static_cast<uint64_t>(kBlocks / 10))
					return false;
			}
			return true;
		};
		while (!heard_enough() && !cycles.aborted() &&
		       std::chrono::steady_clock::now() < guard)
			std::this_thread::yield();
		// all audio threads stop at the same cycle, which none has
		// reached yet
		last_cycle = std::max(kBlocks, cycles.cycle() + 2);
	});

	// the meter's reader: copy all peaks, then clear them
	std::thread meter([&] {
		float snapshot[corvena::kMeterSlots][2];
		while (!stop.load()) {
			for (unsigned s = 0; s < corvena::kMeterSlots; ++s)
				for (unsigned c = 0; c < 2; ++c)
					snapshot[s][c] =
						webapp_meter_peak_get(s, c);
			for (unsigned s = 0; s < corvena::kMeterSlots; ++s)
				for (unsigned c = 0; c < 2; ++c)
					webapp_meter_peak_set(s, c, 0.0f);
			(void)snapshot;
			std::this_thread::sleep_for(
				std::chrono::microseconds(300));
		}
	});

	engine.join();
	for (auto &th : audio)
		th.join();
	stop = true;
	meter.join();
	ASSERT_FALSE(cycles.aborted()) << "audio threads stalled";

	for (uint32_t t = 2; t <= kTracks; ++t) {
		detach(plays[t], play_rec[t]);
		detach(srcs[t], src_rec[t]);
	}
	detach(speaker_play, sp);
	detach(speaker_src, ss);

	EXPECT_EQ(0u, detached_inside_);
	EXPECT_EQ(0u, g_after_detach.load());
	for (uint32_t t = 2; t <= kTracks; ++t) {
		SCOPED_TRACE(t);
		const Heard &h = g_heard[t];
		EXPECT_EQ(0u, h.torn.load());
		EXPECT_EQ(0u, h.out_of_order.load());
		EXPECT_EQ(0u, h.not_silent.load());
		// the cross-feed ran for much of the time
		EXPECT_GT(h.blocks_with_audio.load(),
			  static_cast<uint64_t>(kBlocks / 10));
	}
	EXPECT_GT(sp->calls.load(), static_cast<uint64_t>(kBlocks / 2));
}


// Without a common process cycle the speaker laps the listeners' read
// positions now and then; nothing orders its ring writes after their
// earlier reads but the ring's own atomics. Frames still arrive whole.
TEST_F(CrossFeed, FreeRunningThreadsShareTheRingWithoutRaces)
{
	std::vector<std::unique_ptr<Record>> records;
	auto record = [&](uint32_t t) {
		records.push_back(std::make_unique<Record>());
		records.back()->track = t;
		return records.back().get();
	};
	// the speaker has no source, so it reads nobody's ring and nothing
	// synchronises it with the listeners
	Record *sp = record(1);
	auplay_st *speaker_play = attach_player(1, speaker_wh, sp);
	ASSERT_TRUE(speaker_play);
	std::vector<auplay_st *> plays(kTracks + 1, nullptr);
	std::vector<ausrc_st *> srcs(kTracks + 1, nullptr);
	std::vector<Record *> recs;
	for (uint32_t t = 2; t <= kTracks; ++t) {
		recs.push_back(record(t));
		plays[t] = attach_player(t, silent_wh, recs.back());
		recs.push_back(record(t));
		srcs[t] = attach_source(t, listener_rh, recs.back());
	}

	std::atomic<bool> stop{false};
	// Every thread starts at the same moment, and none of them stops
	// before the others could meet it: the listeners go on until they
	// have heard the speaker, the speaker until the listeners are done.
	// The guard only bounds a hang; the checks below then fail.
	const auto guard =
		std::chrono::steady_clock::now() + std::chrono::seconds(30);
	auto in_time = [&guard] {
		return std::chrono::steady_clock::now() < guard;
	};
	auto heard_any = [] {
		uint64_t n = 0;
		for (uint32_t t = 2; t <= kTracks; ++t)
			n += g_heard[t].blocks_with_audio.load();
		return n > 0;
	};
	std::latch start(4);  // the speaker, two listeners, the engine
	std::atomic<int> listening{2};
	auto block = [&](const std::vector<uint32_t> &tracks,
			 std::vector<float> &in, std::vector<float> &outL,
			 std::vector<float> &outR) {
		for (uint32_t t : tracks) {
			effect_session *s = sessions_[t - 1];
			effect_play_step(s, outL.data(), outR.data(), kFrames);
			effect_src_step(s, in.data(), in.data(), kFrames);
			effect_output_step(s, outL.data(), outR.data(),
					   in.data(), in.data(), kFrames);
		}
	};
	auto speak = [&](std::vector<uint32_t> tracks, int blocks) {
		std::vector<float> in(kFrames, 0.0f), outL(kFrames),
			outR(kFrames);
		start.arrive_and_wait();
		for (int b = 0; b < blocks || (listening.load() && in_time());
		     ++b)
			block(tracks, in, outL, outR);
	};
	auto listen = [&](std::vector<uint32_t> tracks, int blocks) {
		std::vector<float> in(kFrames, 0.0f), outL(kFrames),
			outR(kFrames);
		start.arrive_and_wait();
		for (int b = 0; b < blocks || (!heard_any() && in_time()); ++b)
			block(tracks, in, outL, outR);
		listening.fetch_sub(1);
	};
	// about a dozen laps of the speaker's ring, at least
	std::thread speaker(speak, std::vector<uint32_t>{1}, 6000);
	std::thread l1(listen, std::vector<uint32_t>{2}, 3000);
	std::thread l2(listen, std::vector<uint32_t>{3, 4}, 3000);
	std::thread engine([&] {
		start.arrive_and_wait();
		for (int round = 0; !stop.load(); ++round) {
			double volume = round % 2 ? 0.5 : 1.0;
			effect_volume_store(sessions_[0], volume);
			effect_set_bypass(round % 2);
			for (unsigned s = 0; s < corvena::kMeterSlots; ++s) {
				webapp_meter_peak_set(s, 0, 0.0f);
				webapp_meter_peak_set(s, 1, 0.0f);
			}
			std::this_thread::sleep_for(
				std::chrono::microseconds(200));
		}
	});
	speaker.join();
	l1.join();
	l2.join();
	stop = true;
	engine.join();

	detach(speaker_play, sp);
	for (uint32_t t = 2; t <= kTracks; ++t) {
		detach(plays[t], recs[2 * (t - 2)]);
		detach(srcs[t], recs[2 * (t - 2) + 1]);
	}
	EXPECT_EQ(0u, g_after_detach.load());
	uint64_t heard = 0;
	for (uint32_t t = 2; t <= kTracks; ++t) {
		EXPECT_EQ(0u, g_heard[t].torn.load()) << t;
		heard += g_heard[t].blocks_with_audio.load();
	}
	EXPECT_GT(heard, 0u);
}

}  // namespace
