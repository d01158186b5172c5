// WAV files, tone generation and the analysis helpers.
#include "corhost/corhost.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace corhost {

namespace {

// Stores msg only when the caller passed a place for it, so every error path below may run with
// err null.
void set_err(std::string *err, const std::string &msg)
{
	if (err)
		*err = msg;
}

// Little-endian reads, the byte order RIFF uses for all integers; the caller must make sure two
// (or four) bytes are readable.
uint16_t rd16(const unsigned char *p)
{
	return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t rd32(const unsigned char *p)
{
	return static_cast<uint32_t>(p[0]) |
	       (static_cast<uint32_t>(p[1]) << 8) |
	       (static_cast<uint32_t>(p[2]) << 16) |
	       (static_cast<uint32_t>(p[3]) << 24);
}
// Little-endian writers that match rd16/rd32; write_wav builds the whole file in a string with
// them before opening the output.
void wr16(std::string &s, uint16_t v)
{
	s.push_back(static_cast<char>(v & 0xff));
	s.push_back(static_cast<char>(v >> 8));
}
void wr32(std::string &s, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

constexpr uint16_t kFmtPcm = 1;
constexpr uint16_t kFmtFloat = 3;
constexpr uint16_t kFmtExtensible = 0xFFFE;

}  // namespace

// Every channel gets `frames` zeroed samples, so all channels start equal in length and frames()
// can read channel 0 alone.
AudioBuffer::AudioBuffer(uint32_t channel_count, size_t frames, uint32_t rate)
    : sample_rate(rate),
      channels(channel_count, std::vector<float>(frames, 0.0f))
{}

// ------------------------------------------------------------------ WAV read

bool read_wav(const std::string &path, AudioBuffer *out, std::string *err)
{
	// The whole file is read into memory first, so chunk parsing below works on bytes with every
	// offset checked against size.
	FILE *f = std::fopen(path.c_str(), "rb");
	if (!f) {
		set_err(err, path + ": " + std::strerror(errno));
		return false;
	}
	std::string data;
	char chunk[65536];
	size_t n;
	while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
		data.append(chunk, n);
	std::fclose(f);

	const auto *p = reinterpret_cast<const unsigned char *>(data.data());
	const size_t size = data.size();
	// The 12-byte header is "RIFF", a 32-bit size that is not checked, and "WAVE"; the first chunk
	// starts at offset 12.
	if (size < 12 || std::memcmp(p, "RIFF", 4) != 0 ||
	    std::memcmp(p + 8, "WAVE", 4) != 0) {
		set_err(err, path + ": not a RIFF/WAVE file");
		return false;
	}
	bool have_fmt = false;
	uint16_t format = 0, channels = 0, bits = 0, block_align = 0;
	uint32_t rate = 0;
	const unsigned char *samples = nullptr;
	size_t sample_bytes = 0;
	size_t off = 12;
	// Each chunk is an 8-byte header (id, 32-bit length) plus len bytes of body; unknown chunks
	// are skipped, and a repeated fmt or data chunk overrides the earlier one.
	while (off + 8 <= size) {
		const unsigned char *ck = p + off;
		const uint32_t len = rd32(ck + 4);
		const size_t body = off + 8;
		const size_t avail = size - body;
		if (std::memcmp(ck, "fmt ", 4) == 0) {
			// The fields read below reach byte 24 of the chunk (8 header + 16 body), so at least
			// 16 body bytes must lie inside the file.
			if (len < 16 || len > avail) {
				set_err(err, path + ": bad fmt chunk");
				return false;
			}
			format = rd16(ck + 8);
			channels = rd16(ck + 10);
			rate = rd32(ck + 12);
			block_align = rd16(ck + 20);
			bits = rd16(ck + 22);
			// An extensible chunk carries the real tag in its sub-format, so an extensible 16-bit
			// PCM file ends up with format 1 and takes the plain PCM path.
			if (format == kFmtExtensible) {
				if (len < 40) {
					set_err(err, path + ": bad extensible "
							    "fmt chunk");
					return false;
				}
				format = rd16(ck + 8 +
					      24);  // first two bytes of the
						    // sub-format GUID
			}
			have_fmt = true;
		} else if (std::memcmp(ck, "data", 4) == 0) {
			samples = p + body;
			sample_bytes = std::min<size_t>(
				len, avail);  // tolerate a truncated data chunk
		}
		// Bodies are padded to even length: a 7-byte chunk whose body starts at 20 moves off to
		// 28. A length near SIZE_MAX can wrap this sum, which the next check catches.
		off = body + len + (len & 1);
		if (off < body)
			break;  // overflow guard
	}
	if (!have_fmt) {
		set_err(err, path + ": no fmt chunk");
		return false;
	}
	if (!samples) {
		set_err(err, path + ": no data chunk");
		return false;
	}
	if (channels == 0 || rate == 0) {
		set_err(err, path + ": no channels or no sample rate");
		return false;
	}
	const bool pcm16 = format == kFmtPcm && bits == 16;
	const bool f32 = format == kFmtFloat && bits == 32;
	if (!pcm16 && !f32) {
		set_err(err,
			path + ": unsupported sample format " +
				std::to_string(format) + "/" +
				std::to_string(bits) +
				" bit (16-bit PCM and 32-bit float are read)");
		return false;
	}
	const size_t bytes_per = bits / 8;
	// Also makes block_align nonzero before the division below, since channels and bytes_per are
	// both nonzero here: stereo 16-bit needs 4, stereo float needs 8.
	if (block_align != channels * bytes_per) {
		set_err(err, path + ": inconsistent block alignment");
		return false;
	}
	// A trailing partial frame is dropped: 10 bytes of stereo 16-bit give 2 frames.
	const size_t frames = sample_bytes / block_align;
	AudioBuffer buf(channels, frames, rate);
	for (size_t i = 0; i < frames; i++) {
		const unsigned char *fr = samples + i * block_align;
		for (uint16_t c = 0; c < channels; c++) {
			const unsigned char *s = fr + c * bytes_per;
			if (pcm16) {
				// Dividing the signed value by 32768 maps -32768 to -1.0 and 32767 to about
				// 0.99997.
				buf.channels[c][i] =
					static_cast<int16_t>(rd16(s)) /
					32768.0f;
			} else {
				uint32_t u = rd32(s);
				float v;
				// The float's bit pattern is copied as is, so NaN or values beyond ±1 pass through
				// unchanged.
				std::memcpy(&v, &u, sizeof v);
				buf.channels[c][i] = v;
			}
		}
	}
	*out = std::move(buf);
	return true;
}

// ----------------------------------------------------------------- WAV write

bool write_wav(const std::string &path, const AudioBuffer &buf,
	       WavFormat format, std::string *err)
{
	const uint32_t ch = buf.channel_count();
	// The channel count has to fit the 16-bit field of the fmt chunk.
	if (ch == 0 || ch > 0xffff) {
		set_err(err, "write_wav: need 1..65535 channels");
		return false;
	}
	const size_t frames = buf.frames();
	for (const auto &c : buf.channels) {
		if (c.size() != frames) {
			set_err(err, "write_wav: channels differ in length");
			return false;
		}
	}
	const uint16_t bytes_per = format == WavFormat::Pcm16 ? 2 : 4;
	const uint64_t data_len =
		static_cast<uint64_t>(frames) * ch * bytes_per;
	// Keeps the RIFF size field (36 + data_len + pad byte) within 32 bits.
	if (data_len > 0xFFFFFFFFull - 64) {
		set_err(err, "write_wav: too long for a WAV file");
		return false;
	}
	std::string s;
	s.reserve(44 + data_len);
	s += "RIFF";
	// 36 covers "WAVE" (4), the fmt header and body (8 + 16) and the data header (8); an odd data
	// length adds the pad byte appended after the samples.
	wr32(s, static_cast<uint32_t>(36 + data_len + (data_len & 1)));
	s += "WAVEfmt ";
	wr32(s, 16);
	wr16(s, format == WavFormat::Pcm16 ? kFmtPcm : kFmtFloat);
	wr16(s, static_cast<uint16_t>(ch));
	wr32(s, buf.sample_rate);
	// Byte rate, then block align: 48000 Hz stereo float gives 384000 and 8.
	wr32(s, buf.sample_rate * ch * bytes_per);
	wr16(s, static_cast<uint16_t>(ch * bytes_per));
	wr16(s, static_cast<uint16_t>(bytes_per * 8));
	s += "data";
	wr32(s, static_cast<uint32_t>(data_len));
	for (size_t i = 0; i < frames; i++) {
		for (uint32_t c = 0; c < ch; c++) {
			float v = buf.channels[c][i];
			if (format == WavFormat::Pcm16) {
				// Non-finite samples become silence so the clamp and cast below always get a
				// finite number.
				if (!std::isfinite(v))
					v = 0.0f;
				// Scaled by 32768 and rounded: 0.5 gives 16384, 1.0 gives 32768, which clamps to
				// 32767, and -1.0 stays -32768.
				double d = std::round(static_cast<double>(v) *
						      32768.0);
				d = std::clamp(d, -32768.0, 32767.0);
				wr16(s, static_cast<uint16_t>(
						static_cast<int16_t>(d)));
			} else {
				uint32_t u;
				std::memcpy(&u, &v, sizeof u);
				wr32(s, u);
			}
		}
	}
	if (data_len & 1)
		s.push_back('\0');

	// The file is opened only after every argument check passed, so a rejected buffer never
	// creates or truncates it.
	FILE *f = std::fopen(path.c_str(), "wb");
	if (!f) {
		set_err(err, path + ": " + std::strerror(errno));
		return false;
	}
	const bool ok = std::fwrite(s.data(), 1, s.size(), f) == s.size();
	// The close result is checked too, since buffered data is only flushed there.
	const bool closed = std::fclose(f) == 0;
	if (!ok || !closed) {
		set_err(err, path + ": write failed");
		return false;
	}
	return true;
}

// --------------------------------------------------------------------- tones

ToneGenerator::ToneGenerator(double freq_hz, double amplitude,
			     double sample_rate)
    : freq_(freq_hz), amp_(amplitude),
      rate_(sample_rate > 0 ? sample_rate : 48000.0)
{}

void ToneGenerator::fill(float *dst, size_t frames)
{
	// step is in cycles per sample: 480 Hz at 48000 Hz gives 0.01, 100 samples per cycle. phase_
	// persists across calls so consecutive blocks join without a jump, and subtracting floor keeps
	// it in [0, 1), also for a negative step.
	const double step = freq_ / rate_;
	for (size_t i = 0; i < frames; i++) {
		dst[i] = static_cast<float>(amp_ *
					    std::sin(2.0 * M_PI * phase_));
		phase_ += step;
		phase_ -= std::floor(phase_);
	}
}

AudioBuffer make_tone(double freq_hz, double amplitude, uint32_t sample_rate,
		      size_t frames, uint32_t channel_count)
{
	// A fresh generator per channel, each starting at phase 0, makes every channel the same sine.
	AudioBuffer b(channel_count, frames, sample_rate);
	for (auto &c : b.channels) {
		ToneGenerator g(freq_hz, amplitude, sample_rate);
		g.fill(c.data(), frames);
	}
	return b;
}

// ------------------------------------------------------------------ analysis

double rms(const float *x, size_t n)
{
	// Squares are summed in double; null or empty input gives 0.
	if (!x || n == 0)
		return 0.0;
	double acc = 0.0;
	for (size_t i = 0; i < n; i++)
		acc += static_cast<double>(x[i]) * x[i];
	return std::sqrt(acc / static_cast<double>(n));
}
double rms(const std::vector<float> &x)
{
	return rms(x.data(), x.size());
}

double peak(const float *x, size_t n)
{
	// Starting at 0 makes null or empty input return 0.
	double m = 0.0;
	for (size_t i = 0; x && i < n; i++)
		m = std::max(m, std::fabs(static_cast<double>(x[i])));
	return m;
}
double peak(const std::vector<float> &x)
{
	return peak(x.data(), x.size());
}

bool all_finite(const float *x, size_t n)
{
	// Null or empty input counts as all finite.
	for (size_t i = 0; x && i < n; i++)
		if (!std::isfinite(x[i]))
			return false;
	return true;
}
bool all_finite(const std::vector<float> &x)
{
	return all_finite(x.data(), x.size());
}

double goertzel_power(const float *x, size_t n, double freq_hz,
		      double sample_rate)
{
	if (!x || n == 0 || sample_rate <= 0)
		return 0.0;
	// w is the probe frequency in radians per sample; the loop is the second-order resonator with
	// coefficient 2cos(w), and the final expression gives |X(f)|^2 from its last two states. After
	// dividing by n^2 a sine of amplitude 0.5 gives about 0.0625.
	const double w = 2.0 * M_PI * freq_hz / sample_rate;
	const double coeff = 2.0 * std::cos(w);
	double s1 = 0.0, s2 = 0.0;
	for (size_t i = 0; i < n; i++) {
		const double s0 = x[i] + coeff * s1 - s2;
		s2 = s1;
		s1 = s0;
	}
	const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
	// |X(f)|^2 of a sine of amplitude A is about (A n / 2)^2.
	return power / (static_cast<double>(n) * static_cast<double>(n));
}

double dominant_frequency(const float *x, size_t n, double sample_rate,
			  double min_hz, double max_hz)
{
	if (!x || n < 2 || sample_rate <= 0)
		return 0.0;
	// max_hz at or below 0, or above Nyquist, becomes Nyquist; an empty range or an all-zero
	// signal returns 0.
	const double nyq = sample_rate / 2.0;
	if (max_hz <= 0.0 || max_hz > nyq)
		max_hz = nyq;
	if (min_hz < 0.0)
		min_hz = 0.0;
	if (min_hz >= max_hz)
		return 0.0;
	if (peak(x, n) == 0.0)
		return 0.0;

	auto scan = [&](const float *seg, size_t len, double lo, double hi,
			double step, double *best_f) {
		// -1 lies below any power, so the first probe always wins. If clamping leaves lo above hi,
		// nothing is probed and *best_f keeps its value; the tiny tolerance lets hi itself be
		// probed despite rounding in f.
		double best_p = -1.0;
		lo = std::max(lo, min_hz);
		hi = std::min(hi, max_hz);
		for (double f = lo; f <= hi + step * 1e-6; f += step) {
			const double p =
				goertzel_power(seg, len, f, sample_rate);
			if (p > best_p) {
				best_p = p;
				*best_f = f;
			}
		}
	};

	// Coarse: a Hann-windowed short stretch from the middle, scanned at
	// half its bin width so no peak falls between two probes.
	const size_t short_len = std::min<size_t>(n, 4096);
	std::vector<float> win(short_len);
	// The stretch is centred in x. The Hann weight is 0 at both ends and 1 in the middle; a
	// one-sample stretch uses weight 1, which avoids dividing by zero.
	const float *mid = x + (n - short_len) / 2;
	for (size_t i = 0; i < short_len; i++) {
		const double w = short_len > 1 ?
					 0.5 - 0.5 * std::cos(2.0 * M_PI * i /
							      (short_len - 1)) :
					 1.0;
		win[i] = static_cast<float>(mid[i] * w);
	}
	// At 48000 Hz with 4096 samples the bin width is about 11.72 Hz, so probes fall every 5.86 Hz.
	const double coarse_res = sample_rate / static_cast<double>(short_len);
	double best = min_hz;
	scan(win.data(), short_len, min_hz, max_hz, coarse_res / 2.0, &best);

	// Fine: up to a second of signal around the coarse peak, narrowing down
	// to a small fraction of its bin width.
	const size_t len =
		std::min<size_t>(n, static_cast<size_t>(sample_rate));
	const float *seg = x + (n - len) / 2;
	const double res = sample_rate / static_cast<double>(len);
	// With a second of signal at 48000 Hz, res is 1 Hz: passes cover ±23.4 Hz at 0.5 Hz steps,
	// then ±1 Hz at 0.125, then ±0.25 Hz at 0.03125, and stop once step is at most res/16.
	double half = 2.0 * coarse_res;
	double step = std::min(res / 2.0, half / 4.0);
	for (;;) {
		double f = best;
		// f is seeded with best so a pass that probes nothing keeps the previous estimate; this
		// scan uses the unwindowed segment.
		scan(seg, len, best - half, best + half, step, &f);
		best = f;
		if (step <= res / 16.0)
			break;
		half = 2.0 * step;
		step /= 4.0;
	}
	return best;
}

double dominant_frequency(const std::vector<float> &x, double sample_rate,
			  double min_hz, double max_hz)
{
	return dominant_frequency(x.data(), x.size(), sample_rate, min_hz,
				  max_hz);
}

double zero_crossing_frequency(const float *x, size_t n, double sample_rate)
{
	if (!x || n < 2 || sample_rate <= 0)
		return 0.0;
	double first = -1.0, last = -1.0;
	size_t count = 0;
	for (size_t i = 1; i < n; i++) {
		// Only rising crossings count. The denominator is positive because x[i] >= 0 > x[i-1]: for
		// -0.2 then 0.6 the crossing lies at (i-1) + 0.25.
		if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
			// Linear interpolation of the crossing point.
			const double t =
				(i - 1) + static_cast<double>(-x[i - 1]) /
						  (x[i] - x[i - 1]);
			// -1 serves as "unset" because every t is at least 0.
			if (first < 0.0)
				first = t;
			last = t;
			count++;
		}
	}
	if (count < 2 || last <= first)
		return 0.0;
	// count-1 whole periods lie between the first and last crossing: 3 crossings 100 samples apart
	// at 48000 Hz give 2·48000/200 = 480 Hz.
	return static_cast<double>(count - 1) * sample_rate / (last - first);
}

}  // namespace corhost
