/**
 * @file ws_meter_line.cpp  The meter line: every 150 ms the engine thread
 * copies and clears the peak accumulators that the audio bridge feeds,
 * turns each peak into decibels and sends one line of 66 fields to every
 * open /ws_meter socket.
 *
 * [engine-thread] all of it. The accumulators are read and cleared only
 * through webapp_meter_peak_get/_set (whole relaxed atomic words).
 */
#include <cmath>
#include <cstring>

#include "core/base/mem_ref.h"
#include "modules/webapp/webapp.h"
#include "modules/webapp/webapp_meter.h"
#include "modules/webapp/webapp_ws.h"

namespace {

constexpr uint64_t kTickMs = 150;
constexpr size_t kLineSize = 4096;
constexpr size_t kValueSize = 100;

float snapshot[corvena::kMeterSlots][2];  // webapp_meter_snapshot
struct tmr meter_tmr;                     // webapp_meter_tmr

}  // namespace

size_t webapp_meter_line(char *buf, size_t size,
			 const float (*snap)[2]) noexcept
{
	char value[kValueSize];
	size_t len = 0;

	if (!buf || !size)
		return 0;
	buf[0] = '\0';

	auto append = [&](const char *s, size_t n) {
		if (len + n >= size)
			return;
		memcpy(buf + len, s, n);
		len += n;
		buf[len] = '\0';
	};

	// The page splits the line at blanks: it shows field 0 as the
	// recording time (always 0: the plug-in records nothing), skips
	// field 1, and reads slot s's left and right peaks from fields 2+2s
	// and 3+2s. Silence prints as "inf" (the engine's text for an
	// infinite value, without its sign), which the page reads as an
	// empty bar and as a track without input.
	append("0 0 ", 4);
	for (unsigned s = 0; s < corvena::kMeterSlots; ++s) {
		for (unsigned c = 0; c < 2; ++c) {
			const float db = 20.0f * log10f(snap[s][c]);
			const int n = re_snprintf(value, sizeof(value), "%.1f ",
						  static_cast<double>(db));
			if (n > 0)
				append(value, static_cast<size_t>(n));
		}
	}

	// no blank after the last field
	if (len && buf[len - 1] == ' ')
		buf[--len] = '\0';

	return len;
}

void webapp_meter_send() noexcept
{
	char line[kLineSize];

	(void)webapp_meter_line(line, sizeof(line), snapshot);
	webapp_ws_send(WebappWs::kMeter, line);
}

void webapp_meter_tmr_handler(void *arg) noexcept
{
	(void)arg;

	tmr_start(&meter_tmr, kTickMs, webapp_meter_tmr_handler, nullptr);

	// copy all, then clear all: a peak stored in between is lost for
	// this period, and the audio threads never wait
	for (unsigned s = 0; s < corvena::kMeterSlots; ++s) {
		for (unsigned c = 0; c < 2; ++c)
			snapshot[s][c] = webapp_meter_peak_get(s, c);
	}
	for (unsigned s = 0; s < corvena::kMeterSlots; ++s) {
		for (unsigned c = 0; c < 2; ++c)
			webapp_meter_peak_set(s, c, 0.0f);
	}

	webapp_meter_send();
}

int webapp_meter_init() noexcept
{
	tmr_init(&meter_tmr);
	tmr_start(&meter_tmr, kTickMs, webapp_meter_tmr_handler, nullptr);
	return 0;
}

void webapp_meter_close() noexcept
{
	tmr_cancel(&meter_tmr);
}
