// A test rig for the audio steps: ten track sessions built by the test
// (no engine, no module init) in the bridge's session list, with
// scripted players and recording sources standing in for the engine's
// write and read handlers. Attaching and detaching follow the same
// handshake as the bridge's own source and player records.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>

#include "core/base/engine_compat.h"
#include "modules/effect/effect_int.h"
#include "modules/webapp/webapp.h"

namespace effect_rig {

constexpr uint32_t kTracks = corvena::kTracks;

// DAW float whose conversion to 16 bits is exactly v (|v| well below
// full scale)
inline float in_val(int v)
{
	return static_cast<float>(v) / 32767.0f;
}

// ------------------------------------------------------------ player

// Writes, in block b (counted from 0), the samples
//   left  = left0  + b * step,  right = right0 + b * step
// or, when pattern is set, pattern[i % pattern_len] for sample i.
struct Player {
	int16_t left0 = 0;
	int16_t right0 = 0;
	int16_t step = 0;
	const int16_t *pattern = nullptr;
	size_t pattern_len = 0;
	bool fill = true;

	const std::atomic<int32_t> *busy =
		nullptr;        // the track's busy word, set by the rig
	bool busy_held = true;  // busy was 1 in every call
	uint32_t calls = 0;
	size_t last_sampc = 0;
	int last_fmt = -1;
	const void *last_sampv = nullptr;
};

inline void player_wh(struct auframe *af, void *arg)
{
	auto *p = static_cast<Player *>(arg);
	auto *s = static_cast<int16_t *>(af->sampv);
	if (p->busy && p->busy->load(std::memory_order_relaxed) != 1)
		p->busy_held = false;
	p->last_sampc = af->sampc;
	p->last_fmt = af->fmt;
	p->last_sampv = af->sampv;
	if (p->fill) {
		if (p->pattern && p->pattern_len) {
			for (size_t i = 0; i < af->sampc; ++i)
				s[i] = p->pattern[i % p->pattern_len];
		} else {
			const int16_t l = static_cast<int16_t>(
				p->left0 +
				p->step * static_cast<int>(p->calls));
			const int16_t r = static_cast<int16_t>(
				p->right0 +
				p->step * static_cast<int>(p->calls));
			for (size_t i = 0; i + 1 < af->sampc; i += 2) {
				s[i] = l;
				s[i + 1] = r;
			}
		}
	}
	++p->calls;
}

// ------------------------------------------------------------ source

// Keeps a copy of the latest frame and the time stamps of the first 64.
struct Source {
	static constexpr size_t kMaxSamples = 2 * corvena::kBlockFrames;
	int16_t samples[kMaxSamples];
	size_t sampc = 0;
	int fmt = -1;
	uint64_t timestamp = 0;
	uint32_t calls = 0;
	uint64_t timestamps[64] = {};
	const std::atomic<int32_t> *busy = nullptr;
	bool busy_held = true;
};

inline void source_rh(struct auframe *af, void *arg)
{
	auto *s = static_cast<Source *>(arg);
	if (s->busy && s->busy->load(std::memory_order_relaxed) != 1)
		s->busy_held = false;
	s->sampc = af->sampc;
	s->fmt = af->fmt;
	s->timestamp = af->timestamp;
	if (s->calls < 64)
		s->timestamps[s->calls] = af->timestamp;
	const size_t c = af->sampc < Source::kMaxSamples ? af->sampc :
							   Source::kMaxSamples;
	std::memcpy(s->samples, af->sampv, c * sizeof(int16_t));
	++s->calls;
}

// ------------------------------------------------------------- words

inline int32_t load_seq(const std::atomic<int32_t> *p)
{
	return p->load(std::memory_order_seq_cst);
}
inline void xchg_seq(std::atomic<int32_t> *p, int32_t v)
{
	(void)p->exchange(v, std::memory_order_seq_cst);
}

inline effect_audio &track_audio(uint32_t track)
{
	return effect_audiov[track - 1];
}

// --------------------------------------------------------------- rig

class Rig {
public:
	effect_session sess[kTracks]{};
	auplay_st play[kTracks]{};
	ausrc_st src[kTracks]{};
	Player players[kTracks];
	Source sources[kTracks];

	Rig()
	{
		for (effect_audio &a : effect_audiov)
			new (&a) effect_audio();
		for (auto &slot : webapp_meter_peaks) {
			for (std::atomic<float> &peak : slot)
				peak.store(0.0f, std::memory_order_relaxed);
		}
		for (uint32_t i = 0; i < kTracks; ++i) {
			sess[i].track = i + 1;
			sess[i].ch = -1;
			sess[i].volume = 1.0;
			players[i].busy = &effect_audiov[i].busy;
			sources[i].busy = &effect_audiov[i].busy;
			list_append(effect_session_list(), &sess[i].le,
				    &sess[i]);
		}
	}
	~Rig() { list_clear(effect_session_list()); }
	Rig(const Rig &) = delete;
	Rig &operator=(const Rig &) = delete;

	effect_session *s(uint32_t track) { return &sess[track - 1]; }
	Player &player(uint32_t track) { return players[track - 1]; }
	Source &source(uint32_t track) { return sources[track - 1]; }

	// What an instance's take does: the track's meter slot pair
	void own(uint32_t track)
	{
		effect_ch_store(s(track), static_cast<int8_t>(2 * (track - 1)));
	}
	void release(uint32_t track)
	{
		effect_ch_store(s(track), static_cast<int8_t>(-1));
	}

	// Pointer first, attached word last
	void attach_player(uint32_t track, uint32_t srate = 48000,
			   auplay_write_h *wh = player_wh)
	{
		auplay_st &st = play[track - 1];
		st.wh = wh;
		st.arg = &players[track - 1];
		st.prm.srate = srate;
		st.prm.ch = 2;
		st.prm.fmt = AUFMT_S16LE;
		st.sess = s(track);
		s(track)->play = &st;
		s(track)->play_active = true;
		xchg_seq(&track_audio(track).play_attached, 1);
	}
	void attach_source(uint32_t track, uint32_t srate = 48000,
			   ausrc_read_h *rh = source_rh)
	{
		ausrc_st &st = src[track - 1];
		st.rh = rh;
		st.arg = &sources[track - 1];
		st.prm.srate = srate;
		st.prm.ch = 2;
		st.prm.fmt = AUFMT_S16LE;
		st.sess = s(track);
		st.nframes = 0;
		s(track)->src = &st;
		s(track)->src_active = true;
		xchg_seq(&track_audio(track).src_attached, 1);
	}

	// Attached word to 0, wait until no step is inside, then clear
	void detach_player(uint32_t track)
	{
		xchg_seq(&track_audio(track).play_attached, 0);
		while (load_seq(&track_audio(track).busy))
			std::this_thread::yield();
		s(track)->play = nullptr;
		s(track)->play_active = false;
	}
	void detach_source(uint32_t track)
	{
		xchg_seq(&track_audio(track).src_attached, 0);
		while (load_seq(&track_audio(track).busy))
			std::this_thread::yield();
		s(track)->src = nullptr;
		s(track)->src_active = false;
	}

	// Owned, with player and source
	void carry(uint32_t track, auplay_write_h *wh = player_wh,
		   ausrc_read_h *rh = source_rh)
	{
		own(track);
		attach_player(track, 48000, wh);
		attach_source(track, 48000, rh);
	}

	// One process block of the track's instance: the three steps in order
	void process(uint32_t track, const float *inL, const float *inR,
		     float *outL, float *outR, uint32_t n)
	{
		effect_play_step(s(track), outL, outR, n);
		effect_src_step(s(track), inL, inR, n);
		effect_output_step(s(track), outL, outR, inL, inR, n);
	}
};

}  // namespace effect_rig
