// Sine generation and dominant-frequency search for audio tests.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tone {

// n mono samples of a sine of freq Hz at srate Hz, starting at phase
// index `start` (so consecutive blocks join without a jump).
inline std::vector<int16_t> sine(double freq, unsigned srate, size_t n,
				 double amplitude = 10000.0, size_t start = 0)
{
	std::vector<int16_t> v(n);
	for (size_t i = 0; i < n; ++i)
		v[i] = (int16_t)std::lround(
			amplitude * std::sin(2.0 * M_PI * freq *
					     (double)(start + i) / srate));
	return v;
}

// Power of one frequency in a block (Goertzel), normalised by length.
inline double goertzel_power(const int16_t *x, size_t n, unsigned srate,
			     double freq)
{
	const double w = 2.0 * M_PI * freq / srate;
	const double c = 2.0 * std::cos(w);
	double s1 = 0, s2 = 0;
	for (size_t i = 0; i < n; ++i) {
		const double s0 = x[i] + c * s1 - s2;
		s2 = s1;
		s1 = s0;
	}
	return (s1 * s1 + s2 * s2 - c * s1 * s2) / ((double)n * (double)n);
}

// The frequency between lo and hi (in steps of `step` Hz) whose power is
// the largest in the block.
inline double dominant_frequency(const int16_t *x, size_t n, unsigned srate,
				 double lo, double hi, double step = 5.0)
{
	double best_f = 0, best_p = -1;
	for (double f = lo; f <= hi; f += step) {
		const double p = goertzel_power(x, n, srate, f);
		if (p > best_p) {
			best_p = p;
			best_f = f;
		}
	}
	return best_f;
}

inline double rms(const int16_t *x, size_t n)
{
	double acc = 0;
	for (size_t i = 0; i < n; ++i)
		acc += (double)x[i] * x[i];
	return n ? std::sqrt(acc / n) : 0.0;
}

}  // namespace tone
