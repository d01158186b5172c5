// Players and sources come and go on the engine side while audio threads
// run the audio steps of several tracks. A destructor must never return
// while a step still uses its record, a step must never reach a record
// that was detached, and nothing may race (this test also runs under
// ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "core/base/engine_compat.h"
#include "modules/effect/effect_int.h"
#include "effect_module.h"


namespace {

constexpr uint32_t kAudioTracks = 4;  // tracks 1 to 4 carry audio
constexpr int kCycles = 150;          // attach/detach cycles per track
constexpr uint32_t kFrames = 256;

// What the engine's handlers see: the record's handler argument. The
// engine side marks it dead once the record's destructor has returned.
struct Record {
	std::atomic<bool> live{true};
	std::atomic<int> inside{0};
	std::atomic<uint64_t> calls{0};
};

std::atomic<uint64_t> g_use_after_detach{0};
std::atomic<uint64_t> g_bad_frames{0};

void enter(Record *r)
{
	if (!r->live.load())
		g_use_after_detach.fetch_add(1);
	r->inside.fetch_add(1);
	r->calls.fetch_add(1);
}

void leave(Record *r)
{
	// stay inside a little, so that detaching often meets a step in here
	volatile int spin = 0;
	for (int i = 0; i < 200; ++i)
		spin = i;
	(void)spin;
	if (!r->live.load())
		g_use_after_detach.fetch_add(1);
	r->inside.fetch_sub(1);
}

void test_wh(struct auframe *af, void *arg)
{
	auto *r = static_cast<Record *>(arg);
	enter(r);
	if (!af || !af->sampv || af->sampc != 2 * kFrames)
		g_bad_frames.fetch_add(1);
	int16_t *s = static_cast<int16_t *>(af->sampv);
	for (size_t i = 0; af && i < af->sampc; ++i)
		s[i] = static_cast<int16_t>(i);
	leave(r);
}

void test_rh(struct auframe *af, void *arg)
{
	auto *r = static_cast<Record *>(arg);
	enter(r);
	if (!af || !af->sampv || af->sampc != 2 * kFrames)
		g_bad_frames.fetch_add(1);
	const int16_t *s = static_cast<const int16_t *>(af->sampv);
	volatile int32_t sum = 0;
	for (size_t i = 0; af && i < af->sampc; ++i)
		sum = sum + s[i];
	leave(r);
}

class EffectAttach : public effect_test::ModuleTest {
protected:
	EffectAttach() : ModuleTest(kAudioTracks) {}
};

// One host audio thread processing some of the tracks, block by block.
void audio_thread(std::vector<effect_session *> tracks,
		  const std::atomic<bool> *stop)
{
	std::vector<float> inL(kFrames, 0.25f), inR(kFrames, -0.25f);
	std::vector<float> outL(kFrames), outR(kFrames);
	while (!stop->load()) {
		for (effect_session *s : tracks) {
			effect_play_step(s, outL.data(), outR.data(), kFrames);
			effect_src_step(s, inL.data(), inR.data(), kFrames);
			effect_output_step(s, outL.data(), outR.data(),
					   inL.data(), inR.data(), kFrames);
		}
	}
}

TEST_F(EffectAttach, DetachWaitsForTheStepsAndNothingRaces)
{
	std::atomic<bool> stop{false};
	std::vector<std::thread> audio;
	audio.emplace_back(
		audio_thread,
		std::vector<effect_session *>{sessions_[0], sessions_[1]},
		&stop);
	audio.emplace_back(
		audio_thread,
		std::vector<effect_session *>{sessions_[2], sessions_[3]},
		&stop);

	// The host's main thread meanwhile takes and releases other tracks,
	// whose owner word the audio threads' cross-feed reads.
	std::atomic<bool> main_stop{false};
	std::thread host_main([&] {
		while (!main_stop.load()) {
			effect_session *a = effect_session_alloc();
			effect_session *b = effect_session_alloc();
			effect_session_stop(b);
			effect_session_stop(a);
		}
	});

	std::vector<std::unique_ptr<Record>> records;  // kept to the end
	uint64_t detached_inside = 0, waited_for_use = 0;
	std::mt19937 rng(12345);

	const struct auplay *ap = auplay_find(baresip_auplayl(), "effect");
	const struct ausrc *as = ausrc_find(baresip_ausrcl(), "effect");
	ASSERT_NE(nullptr, ap);
	ASSERT_NE(nullptr, as);

	// The engine thread: attach a player and a source per track, let the
	// audio run a little (or not at all), detach in either order.
	std::thread engine([&] {
		for (int cycle = 0; cycle < kCycles; ++cycle) {
			for (uint32_t t = 1; t <= kAudioTracks; ++t) {
				char dev[4];
				snprintf(dev, sizeof(dev), "%u", t);
				auto pr = std::make_unique<Record>();
				auto sr = std::make_unique<Record>();
				auplay_prm pp{48000, 2, 20, AUFMT_S16LE};
				ausrc_prm sp{48000, 2, 20, AUFMT_S16LE, 0};
				auplay_st *play = nullptr;
				ausrc_st *src = nullptr;

				re_thread_enter();
				int e1 = ap->alloch(&play, ap, &pp, dev,
						    test_wh, pr.get());
				int e2 = as->alloch(&src, as, &sp, dev, test_rh,
						    nullptr, sr.get());
				re_thread_leave();
				if (e1 || e2) {
					ADD_FAILURE()
						<< "attach failed on track "
						<< t << ": " << e1 << " " << e2;
					mem_deref(play);
					mem_deref(src);
					return;
				}

				// every other cycle: wait (with a generous
				// guard) until the steps have used both
				// records, so detaching meets running steps
				if (cycle % 2 == 0) {
					auto until = std::chrono::steady_clock::
							     now() +
						     std::chrono::seconds(20);
					while ((pr->calls.load() < 2 ||
						sr->calls.load() < 2) &&
					       std::chrono::steady_clock::
							       now() < until)
						std::this_thread::yield();
					if (pr->calls.load() >= 2 &&
					    sr->calls.load() >= 2)
						++waited_for_use;
				} else if (rng() % 2) {
					std::this_thread::sleep_for(
						std::chrono::microseconds(
							rng() % 300));
				}

				re_thread_enter();
				if (rng() % 2) {
					mem_deref(play);
					if (pr->inside.load())
						++detached_inside;  // must
								    // never
								    // happen
					pr->live = false;
					mem_deref(src);
					if (sr->inside.load())
						++detached_inside;
					sr->live = false;
				} else {
					mem_deref(src);
					if (sr->inside.load())
						++detached_inside;
					sr->live = false;
					mem_deref(play);
					if (pr->inside.load())
						++detached_inside;
					pr->live = false;
				}
				re_thread_leave();

				records.push_back(std::move(pr));
				records.push_back(std::move(sr));
			}
		}
	});

	engine.join();
	main_stop = true;
	host_main.join();
	stop = true;
	for (auto &th : audio)
		th.join();

	EXPECT_EQ(0u, detached_inside);
	EXPECT_EQ(0u, g_use_after_detach.load());
	EXPECT_EQ(0u, g_bad_frames.load());
	// the steps really ran against attached records
	EXPECT_EQ(static_cast<uint64_t>(kCycles / 2 + kCycles % 2) *
			  kAudioTracks,
		  waited_for_use);

	for (effect_session *s : sessions_) {
		EXPECT_EQ(nullptr, s->play);
		EXPECT_EQ(nullptr, s->src);
		EXPECT_FALSE(s->play_active || s->src_active);
		const effect_audio &a = effect_audiov[s->track - 1];
		EXPECT_EQ(0, a.play_attached.load(std::memory_order_seq_cst));
		EXPECT_EQ(0, a.src_attached.load(std::memory_order_seq_cst));
		EXPECT_EQ(0, a.busy.load(std::memory_order_seq_cst));
	}
}

}  // namespace
