// Level-meter peak accumulators and their feed from the audio steps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/base/engine_compat.h"
#include "modules/webapp/webapp.h"

namespace {

// Stores a relaxed zero into every accumulator of the global webapp_meter_peaks table. The fixture
// calls it before each test, and the long-block test calls it before each position, so no peak
// left over from an earlier feed can be read back.
void clear_peaks()
{
	for (auto &slot : webapp_meter_peaks) {
		for (std::atomic<float> &peak : slot)
			peak.store(0.0f, std::memory_order_relaxed);
	}
}

class Meter : public ::testing::Test {
protected:
	void SetUp() override { clear_peaks(); }

	// Reads through webapp_meter_peak_get rather than the array, so every check also goes through
	// the getter's slot and channel bounds.
	static float peak(unsigned slot, unsigned chan)
	{
		return webapp_meter_peak_get(slot, chan);
	}
	static bool all_zero()
	{
		// Checks both channels of all kMeterSlots slots; any nonzero value anywhere makes the
		// table count as not silent.
		for (unsigned s = 0; s < corvena::kMeterSlots; ++s)
			for (unsigned c = 0; c < 2; ++c)
				if (peak(s, c) != 0.0f)
					return false;
		return true;
	}
};

TEST_F(Meter, ThirtyTwoSlotsOfTwoChannelsStartAtZero)
{
	EXPECT_EQ(32, corvena::kMeterSlots);
	// Shows that the table of atomics takes no more room than plain floats: 32 slots × 2 channels
	// × sizeof(float), which is 256 bytes when a float is four bytes.
	EXPECT_EQ(32u * 2u * sizeof(float), sizeof(webapp_meter_peaks));
	EXPECT_TRUE(all_zero());
}

TEST_F(Meter, FeedRaisesThePeaksOfItsSlotToTheLargestMagnitude)
{
	const float L[] = {0.1f, -1.5f, 0.2f};
	const float R[] = {-0.25f, 0.125f, -0.0f};
	// Each channel keeps the largest magnitude with its sign dropped: the left takes |-1.5| over
	// 0.1 and 0.2, the right takes |-0.25| over 0.125 and -0.0.
	webapp_meter_feed(3, L, R, 3);
	EXPECT_EQ(1.5f, peak(3, 0));
	EXPECT_EQ(0.25f, peak(3, 1));
	EXPECT_EQ(1.5f, webapp_meter_peaks[3][0]);
	// 20·log10(1.5) ≈ 3.52 dB, the figure the meter line later cuts to "3.5".
	EXPECT_FLOAT_EQ(3.5218251f, 20.0f * std::log10(peak(3, 0)));

	// a quieter block does not lower a peak; a louder one raises it
	const float quiet[] = {0.01f};
	const float loud[] = {-0.5f};
	// The feed keeps a running maximum. The left stays at 1.5 because 0.01 is lower, and the right
	// rises from 0.25 to 0.5.
	webapp_meter_feed(3, quiet, loud, 1);
	EXPECT_EQ(1.5f, peak(3, 0));
	EXPECT_EQ(0.5f, peak(3, 1));

	// A feed touches only its own slot; the other 31 slots stay at zero.
	for (unsigned s = 0; s < corvena::kMeterSlots; ++s) {
		if (s == 3)
			continue;
		ASSERT_EQ(0.0f, peak(s, 0)) << s;
		ASSERT_EQ(0.0f, peak(s, 1)) << s;
	}
}

TEST_F(Meter, LongBlocksFindThePeakInAnyPosition)
{
	const float nan = std::numeric_limits<float>::quiet_NaN();
	// Moves the left peak through each of the 11 positions, so the maximum is found wherever it
	// sits in the block.
	for (size_t pos = 0; pos < 11; ++pos) {
		SCOPED_TRACE(pos);
		clear_peaks();
		std::vector<float> L(11, 0.125f), R(11, -0.0f);
		L[pos] = -1.5f;
		R[pos] = nan;
		// The right channel gets a NaN at the left peak's index and 0.2 three places later,
		// wrapping modulo 11; its peak must be 0.2 with the NaN skipped.
		R[(pos + 3) % 11] = 0.2f;
		webapp_meter_feed(7, L.data(), R.data(), 11);
		EXPECT_EQ(1.5f, peak(7, 0));
		EXPECT_EQ(0.2f, peak(7, 1));
	}
	// NaN everywhere leaves the peaks alone; infinity is a peak
	std::vector<float> N(9, nan), I(9, 0.0f);
	// The left is all NaN and keeps its zero; the right holds one -infinity, whose magnitude
	// +infinity becomes the peak.
	I[6] = -std::numeric_limits<float>::infinity();
	webapp_meter_feed(8, N.data(), I.data(), 9);
	EXPECT_EQ(0.0f, peak(8, 0));
	EXPECT_EQ(std::numeric_limits<float>::infinity(), peak(8, 1));
}

TEST_F(Meter, IgnoredFeedsChangeNothing)
{
	const float L[] = {0.9f};
	// Each call here is dropped: a null left buffer even with a right one, slot 32 (one past the
	// last), slots far beyond it, and a zero sample count.
	webapp_meter_feed(0, nullptr, L, 1);
	webapp_meter_feed(32, L, L, 1);
	webapp_meter_feed(1000, L, L, 1);
	webapp_meter_feed(0xFFFFFFFFu, L, L, 1);  // a free session's slot
	webapp_meter_feed(5, L, L, 0);
	EXPECT_TRUE(all_zero());
}

TEST_F(Meter, NullRightTakesTheRightPeakFromTheLeftSamples)
{
	const float L[] = {0.3f, -0.6f};
	// With a null right buffer, the right accumulator takes the left samples' peak as well.
	webapp_meter_feed(31, L, nullptr, 2);
	EXPECT_EQ(0.6f, peak(31, 0));
	EXPECT_EQ(0.6f, peak(31, 1));
}

TEST_F(Meter, NotANumberNeverBecomesAPeakAndMinusZeroCountsAsZero)
{
	const float nan = std::numeric_limits<float>::quiet_NaN();
	const float L[] = {nan, 0.25f, nan};
	const float R[] = {-0.0f, nan};
	webapp_meter_feed(2, L, R, 2);
	EXPECT_EQ(0.25f, peak(2, 0));
	EXPECT_EQ(0.0f, peak(2, 1));
	// EXPECT_EQ cannot tell -0.0 from 0.0, so signbit shows that a -0.0 sample leaves a positive
	// zero stored.
	EXPECT_FALSE(std::signbit(peak(2, 1)));
	const float only_nan[] = {nan};
	webapp_meter_feed(2, only_nan, only_nan, 1);
	EXPECT_EQ(0.25f, peak(2, 0));
	EXPECT_EQ(0.0f, peak(2, 1));
}

TEST_F(Meter, AReaderCanClearThePeaksWhole)
{
	const float L[] = {0.7f};
	webapp_meter_feed(9, L, L, 1);
	// Clears only the left channel of slot 9. The next feed refills it from zero to 0.1, while the
	// right keeps 0.7 because 0.1 is lower.
	webapp_meter_peak_set(9, 0, 0.0f);
	EXPECT_EQ(0.0f, peak(9, 0));
	EXPECT_EQ(0.7f, peak(9, 1));
	const float lower[] = {0.1f};
	webapp_meter_feed(9, lower, lower, 1);
	EXPECT_EQ(0.1f, peak(9, 0));
	EXPECT_EQ(0.7f, peak(9, 1));
	// A slot or channel out of range reads as 0.
	EXPECT_EQ(0.0f, webapp_meter_peak_get(32, 0));
	EXPECT_EQ(0.0f, webapp_meter_peak_get(0, 2));
}

}  // namespace
