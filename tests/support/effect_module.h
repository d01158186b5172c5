// The audio bridge module started on its own, without the engine thread:
// a fixture for the tests that run the real module with real sessions.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/base/engine_compat.h"
#include "modules/effect/effect_int.h"

extern "C" const struct mod_export *mod_table[];

namespace effect_test {

// A stand-in for the call bound to a track: only its address is used.
inline struct call *fake_call(uint32_t track)
{
	static char calls[corvena::kTracks + 1];
	return reinterpret_cast<struct call *>(&calls[track]);
}

// Starts the module, takes the sessions of tracks 1 to `tracks` in order
// and binds each to a stand-in call, as the engine thread would (inside
// the thread lock). Releases everything again at the end.
class ModuleTest : public ::testing::Test {
protected:
	explicit ModuleTest(uint32_t tracks) : tracks_(tracks) {}

	void SetUp() override
	{
		ASSERT_NE(nullptr, mod_table[0]);
		ASSERT_EQ(0, libre_init());
		log_enable_stdout(false);
		ASSERT_EQ(0, exports_effect.init());
		for (uint32_t t = 1; t <= tracks_; ++t) {
			effect_session *s = effect_session_alloc();
			ASSERT_NE(nullptr, s);
			ASSERT_EQ(t, s->track);
			sessions_.push_back(s);
		}
		re_thread_enter();
		for (effect_session *s : sessions_)
			s->call = fake_call(s->track);
		re_thread_leave();
	}

	void TearDown() override
	{
		// the stand-ins are no calls: unbind them first, or stopping a
		// session would hang up through them
		re_thread_enter();
		for (effect_session *s : sessions_)
			s->call = nullptr;
		re_thread_leave();
		for (effect_session *s : sessions_)
			effect_session_stop(s);
		exports_effect.close();
		libre_close();
	}

	std::vector<effect_session *> sessions_;

private:
	const uint32_t tracks_;
};

}  // namespace effect_test
