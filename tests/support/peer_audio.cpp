/*
 * Reads 16-bit PCM WAV recordings and measures the tones in fixed-length stretches of their first
 * channel. read_wav walks the RIFF chunks into a Wav, and tone_spans cuts its samples into
 * stretches. Each stretch goes to analyse, which windows it, zero-pads it to a power of two, runs
 * fft and fills a ToneSpan with its level, its power per bin and a refined dominant frequency.
 * share, max_share and spans_with_tone judge those spans against one frequency; wav_seconds_so_far
 * needs only the 44-byte header and the file size, so it works while a writer still appends.
 */
#include "peer_audio.h"

#include <sys/stat.h>

#include <cmath>
#include <complex>
#include <fstream>

#include "testutil.h"

namespace peers {

namespace {

constexpr size_t kWavHeader = 44;  // the canonical header that writers use
constexpr int kLobeBins = 3;       // a Hann window's main lobe is +-2 bins

uint32_t le32(const std::string &s, size_t at)
{
	// Little-endian; the top byte is cast to uint32_t before the shift by 24, so a byte of 0x80 or
	// more cannot overflow a signed int.
	return (uint8_t)s[at] | (uint8_t)s[at + 1] << 8 |
	       (uint8_t)s[at + 2] << 16 | (uint32_t)(uint8_t)s[at + 3] << 24;
}

uint16_t le16(const std::string &s, size_t at)
{
	return (uint16_t)((uint8_t)s[at] | (uint8_t)s[at + 1] << 8);
}

// In-place radix-2 transform, so a.size() must be a power of two (analyse pads to one). First
// comes the bit-reversal permutation, with j holding i's reversed index; then come butterflies of
// doubling length, whose twiddle w steps by e^(-2*pi*i/len).
void fft(std::vector<std::complex<double>> &a)
{
	const size_t n = a.size();
	for (size_t i = 1, j = 0; i < n; ++i) {
		size_t bit = n >> 1;
		for (; j & bit; bit >>= 1)
			j ^= bit;
		j ^= bit;
		if (i < j)
			std::swap(a[i], a[j]);
	}
	for (size_t len = 2; len <= n; len <<= 1) {
		const double ang = -2.0 * M_PI / (double)len;
		const std::complex<double> wl(std::cos(ang), std::sin(ang));
		for (size_t i = 0; i < n; i += len) {
			std::complex<double> w(1.0);
			for (size_t k = 0; k < len / 2; ++k) {
				const auto u = a[i + k],
					   v = a[i + k + len / 2] * w;
				a[i + k] = u + v;
				a[i + k + len / 2] = u - v;
				w *= wl;
			}
		}
	}
}

ToneSpan analyse(const int16_t *x, size_t n, unsigned rate)
{
	ToneSpan s;
	// Smallest power of two not below n: 250 ms at 48 kHz is n = 12000, which gives size 16384, so
	// the last 4384 entries stay zero.
	size_t size = 1;
	while (size < n)
		size <<= 1;
	std::vector<std::complex<double>> a(size);
	double acc = 0;
	for (size_t i = 0; i < n; ++i) {
		acc += (double)x[i] * x[i];
		// Hann window over the n real samples; rms comes from the samples before windowing.
		const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * (double)i /
						      (double)(n - 1));
		a[i] = w * x[i];
	}
	s.rms = n ? std::sqrt(acc / (double)n) : 0.0;
	fft(a);
	// For example, 48000 / 16384 gives about 2.93 Hz per bin.
	s.bin_hz = (double)rate / (double)size;
	s.power.resize(size / 2);
	// Bin 0 (DC) is never the peak: best starts at 1 and the comparison skips k = 0.
	size_t best = 1;
	for (size_t k = 0; k < size / 2; ++k) {
		s.power[k] = std::norm(a[k]);
		if (k >= 1 && s.power[k] > s.power[best])
			best = k;
	}
	// Below 1 sample unit of rms the stretch counts as silent, and dominant_hz keeps its 0.
	if (s.rms < 1.0)
		return s;
	// parabola through the log powers around the peak
	double offset = 0;
	// best is at least 1, so best - 1 exists, and this check makes sure best + 1 does. The 1e-9
	// keeps log off zero; when l equals r the offset is 0.
	if (best + 1 < s.power.size()) {
		const double l = std::log(s.power[best - 1] + 1e-9),
			     c = std::log(s.power[best] + 1e-9),
			     r = std::log(s.power[best + 1] + 1e-9);
		const double den = l - 2 * c + r;
		if (den < 0)
			offset = 0.5 * (l - r) / den;
	}
	s.dominant_hz = ((double)best + offset) * s.bin_hz;
	return s;
}

}  // namespace

std::optional<Wav> read_wav(const std::string &path)
{
	const std::string s = testutil::read_file(path);
	if (s.size() < 12 || s.compare(0, 4, "RIFF") || s.compare(8, 4, "WAVE"))
		return std::nullopt;
	Wav w;
	unsigned bits = 0;
	for (size_t at = 12; at + 8 <= s.size();) {
		const std::string id = s.substr(at, 4);
		size_t size = le32(s, at + 4);
		const size_t body = at + 8;
		// fmt chunk: format tag 1 means PCM, with channels at +2, the rate at +4 and bits per
		// sample at +14.
		if (id == "fmt " && body + 16 <= s.size()) {
			if (le16(s, body) != 1)
				return std::nullopt;  // PCM only
			w.channels = le16(s, body + 2);
			w.rate = le32(s, body + 4);
			bits = le16(s, body + 14);
		} else if (id == "data") {
			// A size of 0, or one that runs past the file, is read to the file's end. A data chunk
			// met before fmt fails the checks below.
			if (size == 0 || body + size > s.size())
				size = s.size() - body;
			if (bits != 16 || w.channels == 0 || w.rate == 0)
				return std::nullopt;
			// A frame is 2 * channels bytes of interleaved samples, and only each frame's first
			// sample is kept: for stereo, the bytes at 0, 4, 8 and on.
			const size_t frames = size / (2 * w.channels);
			w.mono.resize(frames);
			for (size_t i = 0; i < frames; ++i)
				w.mono[i] = (int16_t)le16(
					s, body + i * 2 * w.channels);
			return w;
		}
		// Odd-sized chunks are followed by one pad byte.
		at = body + size + (size & 1);
	}
	return std::nullopt;
}

double wav_seconds_so_far(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::string head(kWavHeader, '\0');
	if (!f.read(head.data(), (std::streamsize)head.size()))
		return 0;
	if (head.compare(0, 4, "RIFF") || head.compare(8, 4, "WAVE"))
		return 0;
	// Offsets in the canonical 44-byte header, with the data assumed to start at byte 44.
	const unsigned channels = le16(head, 22), rate = le32(head, 24),
		       bits = le16(head, 34);
	struct stat st;
	if (stat(path.c_str(), &st) != 0 || channels == 0 || rate == 0 ||
	    bits != 16)
		return 0;
	if ((size_t)st.st_size <= kWavHeader)
		return 0;
	// For example, 96044 bytes of mono at 48 kHz: (96044 - 44) / 2 = 48000 frames, which is 1.0 s.
	return (double)(((size_t)st.st_size - kWavHeader) / (2 * channels)) /
	       rate;
}

double ToneSpan::share(double freq) const
{
	double total = 0, near = 0;
	// For example, 440 Hz at 2.93 Hz per bin puts the centre near bin 150.2, so bins 148..153
	// count as near; bin 0 is left out of both sums.
	const double centre = freq / bin_hz;
	for (size_t k = 1; k < power.size(); ++k) {
		total += power[k];
		if (std::fabs((double)k - centre) <= kLobeBins)
			near += power[k];
	}
	return total > 0 ? near / total : 0.0;
}

std::vector<ToneSpan> tone_spans(const Wav &w, double span_s, double skip_s)
{
	std::vector<ToneSpan> out;
	// No spans are made when a stretch is under 16 samples. Stretches start after the skip and
	// never overlap, and a last piece shorter than len is dropped.
	const size_t len = (size_t)std::lround(span_s * w.rate);
	if (len < 16)
		return out;
	for (size_t at = (size_t)std::lround(skip_s * w.rate);
	     at + len <= w.mono.size(); at += len) {
		ToneSpan s = analyse(&w.mono[at], len, w.rate);
		s.start_s = (double)at / w.rate;
		out.push_back(std::move(s));
	}
	return out;
}

double max_share(const Wav &w, double freq, double span_s, double min_rms)
{
	double most = 0;
	for (const auto &s : tone_spans(w, span_s))
		if (s.rms > min_rms)
			most = std::max(most, s.share(freq));
	return most;
}

size_t spans_with_tone(const Wav &w, double freq, double tolerance,
		       double min_share, double span_s)
{
	size_t n = 0;
	for (const auto &s : tone_spans(w, span_s))
		if (std::fabs(s.dominant_hz - freq) <= tolerance &&
		    s.share(freq) >= min_share)
			++n;
	return n;
}

}  // namespace peers
