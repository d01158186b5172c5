/**
 * @file ws_meter.cpp  Level meter: the peak accumulators that the audio
 * bridge feeds on the host's audio thread.
 *
 * Every accumulator is a single-precision float that is only ever read or
 * written whole with a relaxed atomic load or store, never with a
 * read-modify-write: the audio threads raise the peaks of their own
 * track's slots, the engine thread copies and clears them. A peak stored
 * between a reader's copy and its clearing is lost for that period.
 */
#include <span>

#include "core/base/engine_compat.h"
#include "core/base/samples.h"
#include "modules/webapp/webapp.h"

std::atomic<float> webapp_meter_peaks[corvena::kMeterSlots][2];

namespace {

inline void raise_peak(std::atomic<float> &peak, float a) noexcept
{
	if (a > peak.load(std::memory_order_relaxed))
		peak.store(a, std::memory_order_relaxed);
}

}  // namespace

void webapp_meter_feed(unsigned slot, const float *left, const float *right,
		       unsigned frames) noexcept
{
	if (!left || slot >= corvena::kMeterSlots)
		return;

	if (!right)
		right = left;

	raise_peak(webapp_meter_peaks[slot][0],
		   corvena::block_peak({left, frames}));
	raise_peak(webapp_meter_peaks[slot][1],
		   corvena::block_peak({right, frames}));
}

void webapp_meter_raise(unsigned slot, float left, float right) noexcept
{
	if (slot >= corvena::kMeterSlots)
		return;

	raise_peak(webapp_meter_peaks[slot][0], left);
	raise_peak(webapp_meter_peaks[slot][1], right);
}

float webapp_meter_peak_get(unsigned slot, unsigned chan) noexcept
{
	if (slot >= corvena::kMeterSlots || chan > 1)
		return 0.0f;

	return webapp_meter_peaks[slot][chan].load(std::memory_order_relaxed);
}

void webapp_meter_peak_set(unsigned slot, unsigned chan, float v) noexcept
{
	if (slot >= corvena::kMeterSlots || chan > 1)
		return;

	webapp_meter_peaks[slot][chan].store(v, std::memory_order_relaxed);
}
