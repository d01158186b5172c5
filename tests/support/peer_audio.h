// Reading the peers' recordings and finding the tones in them.
//
//   auto wav = peers::read_wav(peer.received_path());   // 16-bit PCM WAV
//   for (const auto& span : peers::tone_spans(*wav))    // 250 ms stretches
//     if (span.rms > 300) EXPECT_NEAR(1000, span.dominant_hz, 10);
//   EXPECT_LT(peers::max_share(*wav, 440), 0.05);        // never its own
//
// Each stretch is Hann-windowed and transformed (zero-padded FFT); the
// dominant frequency is the strongest bin refined by a parabola through
// its neighbours, and share(f) is the part of the stretch's power within
// a few bins of f (1.0 for a pure tone at f, near 0 when f is absent).
// A recording whose writer did not finish (no valid data size) is read
// up to its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace peers {

struct Wav {
	unsigned rate = 0;
	unsigned channels = 0;
	std::vector<int16_t> mono;  // the first channel
	double seconds() const
	{
		return rate ? (double)mono.size() / rate : 0.0;
	}
};

std::optional<Wav> read_wav(const std::string &path);
// The seconds of sound a 16-bit PCM WAV file holds so far, from its size
// (while its writer still runs); 0 when it is missing or not yet a WAV.
double wav_seconds_so_far(const std::string &path);

struct ToneSpan {
	double start_s = 0;      // where the stretch starts in the recording
	double rms = 0;          // level, in 16-bit sample units
	double dominant_hz = 0;  // 0 for a silent stretch
	double bin_hz = 0;
	std::vector<double> power;  // per FFT bin up to half the rate

	// The part of this stretch's power at `freq` (within the window's main
	// lobe), from 0 to 1.
	double share(double freq) const;
};

// The recording in stretches of `span_s` seconds, after `skip_s` seconds
// (the first packets of a stream may be silence or a ramp).
std::vector<ToneSpan> tone_spans(const Wav &w, double span_s = 0.25,
				 double skip_s = 0.0);

// The largest share of `freq` in any stretch with sound (rms above
// `min_rms`): to show that a tone never reaches a recording.
double max_share(const Wav &w, double freq, double span_s = 0.25,
		 double min_rms = 50.0);

// The number of stretches whose dominant frequency is within `tolerance`
// of `freq` with at least `min_share` of the power: to show that a tone
// is heard, for how long.
size_t spans_with_tone(const Wav &w, double freq, double tolerance = 10.0,
		       double min_share = 0.5, double span_s = 0.25);

}  // namespace peers
