// The CLAP face of the plug-in without a running engine: entry, factory,
// descriptor, audio ports, extensions and the process algorithm.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/plugin/corplugin.h"
#include "host_buffers.h"

namespace {

// Builds a minimal host record whose CLAP major version the caller picks; major 0 is the case the
// factory must refuse, and the other fields only need to be non-null strings.
clap_host_t make_host(uint32_t major = 1)
{
	clap_host_t h{};
	h.clap_version = {major, 2, 0};
	h.name = "unit";
	h.vendor = "test";
	h.url = "";
	h.version = "1";
	return h;
}

// Recovers the plug-in's own record from the opaque plugin_data pointer; this is only meaningful
// for instances made by corplugin_factory.
struct corplugin *record_of(const clap_plugin_t *p)
{
	return static_cast<struct corplugin *>(p->plugin_data);
}

// ---------------------------------------------------------------- entry

TEST(CorpluginEntry, EntryTable)
{
	// a version every CLAP 1.x host accepts (the headers' revision is not
	// part of the promise)
	EXPECT_TRUE(clap_version_is_compatible(clap_entry.clap_version));
	// Pins the major version to the headers' major, while the check above lets any minor or
	// revision pass.
	EXPECT_EQ(clap_entry.clap_version.major, CLAP_VERSION_MAJOR);
	ASSERT_TRUE(clap_entry.init && clap_entry.deinit &&
		    clap_entry.get_factory);

	// init must succeed with a path and with a null path alike, so nothing may depend on the path
	// being present.
	EXPECT_TRUE(clap_entry.init("/some/where/Corvena.clap"));
	EXPECT_TRUE(clap_entry.init(nullptr));
	// the entry starts nothing
	EXPECT_EQ(corplugin_engine_refs(), 0);
	clap_entry.deinit();
}

TEST(CorpluginEntry, FactoryLookup)
{
	// Only the exact plug-in factory id is served; the loop below shows the match is exact and
	// case-sensitive, rejecting a longer id, upper case, a truncated prefix, another factory and
	// the empty string.
	EXPECT_EQ(clap_entry.get_factory("clap.plugin-factory"),
		  &corplugin_factory);

	for (const char *id :
	     {"clap.plugin-factory.v2", "CLAP.PLUGIN-FACTORY",
	      "clap.plugin-factor", "clap.preset-discovery-factory", ""}) {
		EXPECT_EQ(clap_entry.get_factory(id), nullptr) << id;
	}
	// A null id must yield null as well, not a crash.
	EXPECT_EQ(clap_entry.get_factory(nullptr), nullptr);
}

// -------------------------------------------------------------- factory

TEST(CorpluginFactory, OneDescriptor)
{
	const clap_plugin_factory_t *f = &corplugin_factory;
	// Exactly one plug-in is listed, at index 0; index 1 and UINT32_MAX both yield null, so the
	// bound is checked rather than wrapping.
	EXPECT_EQ(f->get_plugin_count(f), 1u);
	EXPECT_EQ(f->get_plugin_descriptor(f, 0), &corplugin_descriptor);
	EXPECT_EQ(f->get_plugin_descriptor(f, 1), nullptr);
	EXPECT_EQ(f->get_plugin_descriptor(f, UINT32_MAX), nullptr);
}

TEST(CorpluginFactory, Descriptor)
{
	const clap_plugin_descriptor_t &d = corplugin_descriptor;
	// a version every CLAP 1.x host accepts (the headers' revision is not
	// part of the promise)
	EXPECT_TRUE(clap_version_is_compatible(d.clap_version));
	EXPECT_EQ(d.clap_version.major, CLAP_VERSION_MAJOR);
	EXPECT_STREQ(d.id, "com.helvane.corvena");
	EXPECT_STREQ(d.name, "Corvena");
	EXPECT_STREQ(d.vendor, "Helvane");
	ASSERT_NE(d.url, nullptr);
	ASSERT_NE(d.support_url, nullptr);
	ASSERT_NE(d.manual_url, nullptr);
	// url and support_url must be the same text; rfind with start position 0 below is a
	// starts-with test for the https scheme.
	EXPECT_STREQ(d.url, d.support_url);
	EXPECT_EQ(std::string(d.url).rfind("https://", 0), 0u);
	EXPECT_EQ(std::string(d.manual_url).rfind("https://", 0), 0u);
	EXPECT_STREQ(d.version, "26.11.0");
	EXPECT_STREQ(d.description, "Corvena DAW plugin");

	std::vector<std::string> features;
	// features is a null-terminated array; the walk stops at the terminator and the collected list
	// must match in content and order.
	for (const char *const *f = d.features; *f; ++f)
		features.push_back(*f);
	EXPECT_EQ(features, (std::vector<std::string>{"audio-effect", "utility",
						      "stereo"}));
}

TEST(CorpluginFactory, CreateRefusals)
{
	const clap_plugin_factory_t *f = &corplugin_factory;
	clap_host_t host = make_host();
	clap_host_t host_v0 = make_host(0);

	// Each case names why create_plugin must return null: a host with major version 0, an id that
	// is not exactly the plug-in's (suffix, other case, empty, null), or no host at all.
	struct Case {
		const char *what;
		const clap_host_t *host;
		const char *id;
	} cases[] = {
		{"CLAP major 0", &host_v0, "com.helvane.corvena"},
		{"other plug-in id", &host, "com.helvane.other"},
		{"id with a suffix", &host, "com.helvane.corvena2"},
		{"id in other case", &host, "COM.HELVANE.CORVENA"},
		{"empty id", &host, ""},
		{"no id", &host, nullptr},
		{"no host", nullptr, "com.helvane.corvena"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(f->create_plugin(f, c.host, c.id), nullptr) << c.what;
}

TEST(CorpluginFactory, CreateFillsTheInstance)
{
	const clap_plugin_factory_t *f = &corplugin_factory;
	clap_host_t host = make_host();

	const clap_plugin_t *p =
		f->create_plugin(f, &host, "com.helvane.corvena");
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p->desc, &corplugin_descriptor);
	// The record embeds the clap_plugin_t, so &cp->plugin must be the very pointer handed out, and
	// the host pointer is stored as given, not copied.
	struct corplugin *cp = record_of(p);
	ASSERT_NE(cp, nullptr);
	EXPECT_EQ(&cp->plugin, p);
	EXPECT_EQ(cp->host, &host);
	EXPECT_FALSE(cp->started);
	EXPECT_EQ(cp->session, nullptr);
	// Every callback in the table must be set, so the host can call any of them on this instance.
	for (const void *fn :
	     {(const void *)p->init, (const void *)p->destroy,
	      (const void *)p->activate, (const void *)p->deactivate,
	      (const void *)p->start_processing,
	      (const void *)p->stop_processing, (const void *)p->reset,
	      (const void *)p->process, (const void *)p->get_extension,
	      (const void *)p->on_main_thread})
		EXPECT_NE(fn, nullptr);

	// create does no engine work; an instance that never started accepts
	// the host's calls and is only freed
	EXPECT_EQ(corplugin_engine_refs(), 0);
	// Host lifecycle order: activate at 44100 Hz with 32 to 4096 frames, start, stop, reset,
	// deactivate, main-thread call, destroy; an instance whose engine never started must accept
	// each call and take no engine reference.
	EXPECT_TRUE(p->activate(p, 44100.0, 32, 4096));
	EXPECT_TRUE(p->start_processing(p));
	p->stop_processing(p);
	p->reset(p);
	p->deactivate(p);
	p->on_main_thread(p);
	p->destroy(p);
	EXPECT_EQ(corplugin_engine_refs(), 0);
}

// ----------------------------------------------------------- extensions

TEST(CorpluginExtensions, OnlyAudioPorts)
{
	clap_host_t host = make_host();
	const clap_plugin_t *p = corplugin_factory.create_plugin(
		&corplugin_factory, &host, "com.helvane.corvena");
	ASSERT_NE(p, nullptr);

	// The audio-ports table comes back only for the exact id; a trailing space, upper case or a
	// related id such as audio-ports-config all yield null.
	EXPECT_EQ(p->get_extension(p, "clap.audio-ports"),
		  &corplugin_audio_ports);
	for (const char *id :
	     {"clap.state", "clap.params", "clap.gui", "clap.latency",
	      "clap.note-ports", "clap.audio-ports-config", "CLAP.AUDIO-PORTS",
	      "clap.audio-ports ", ""})
		EXPECT_EQ(p->get_extension(p, id), nullptr) << id;
	EXPECT_EQ(p->get_extension(p, nullptr), nullptr);

	p->destroy(p);
}

TEST(CorpluginExtensions, AudioPorts)
{
	const clap_plugin_audio_ports_t &ap = corplugin_audio_ports;
	// count and get are called with a null plug-in, so they do not use it; there is one port each
	// way.
	EXPECT_EQ(ap.count(nullptr, true), 1u);
	EXPECT_EQ(ap.count(nullptr, false), 1u);

	for (bool is_input : {true, false}) {
		clap_audio_port_info_t info;
		// Filling info with 0xab before get shows that every checked field is written, including a
		// terminator within the name array.
		std::memset(&info, 0xab, sizeof(info));
		ASSERT_TRUE(ap.get(nullptr, 0, is_input, &info));
		EXPECT_EQ(info.id, 0u);
		EXPECT_STREQ(info.name, is_input ? "Input" : "Output");
		EXPECT_EQ(info.name[sizeof(info.name) - 1], '\0');
		EXPECT_EQ(info.flags, (uint32_t)CLAP_AUDIO_PORT_IS_MAIN);
		EXPECT_EQ(info.channel_count, 2u);
		EXPECT_STREQ(info.port_type, "stereo");
		EXPECT_EQ(info.in_place_pair, 0u);

		// Out-of-range indices must return false and leave the struct byte for byte as it was,
		// checked against a copy taken before the call.
		for (uint32_t index : {1u, 2u, UINT32_MAX}) {
			clap_audio_port_info_t untouched, before;
			std::memset(&untouched, 0x5a, sizeof(untouched));
			before = untouched;
			EXPECT_FALSE(
				ap.get(nullptr, index, is_input, &untouched));
			EXPECT_EQ(std::memcmp(&untouched, &before,
					      sizeof(before)),
				  0);
		}
	}
	// A null info pointer is refused rather than written through.
	EXPECT_FALSE(ap.get(nullptr, 0, true, nullptr));
}

// -------------------------------------------------------------- process

using Buffers = testutil::HostBuffers;

class CorpluginProcess : public ::testing::Test {
protected:
	// Each process test gets a fresh instance that never started; the ASSERT ends the test if
	// creation fails, and TearDown destroys only what was created.
	void SetUp() override
	{
		p_ = corplugin_factory.create_plugin(&corplugin_factory, &host_,
						     "com.helvane.corvena");
		ASSERT_NE(p_, nullptr);
	}
	void TearDown() override
	{
		if (p_)
			p_->destroy(p_);
	}
	clap_host_t host_ = make_host();
	const clap_plugin_t *p_ = nullptr;
};

// An instance whose engine did not start passes its input through,
// whatever the buffer length.
TEST_F(CorpluginProcess, NotStartedPassesThrough)
{
	// Lengths around 4096 straddle the block size of the started path; the passthrough of a
	// not-started instance must not depend on it.
	for (uint32_t frames : {1u, 4095u, 4096u, 4097u, 10000u}) {
		Buffers b(2, 2, frames);
		EXPECT_EQ(p_->process(p_, &b.proc), CLAP_PROCESS_CONTINUE);
		EXPECT_EQ(b.out_channel(0), b.in[0]) << frames;
		EXPECT_EQ(b.out_channel(1), b.in[1]) << frames;
	}
}

TEST_F(CorpluginProcess, NotStartedChannelLayouts)
{
	const uint32_t frames = 5000;
	{  // mono input feeds both outputs
		Buffers b(1, 2, frames);
		EXPECT_EQ(p_->process(p_, &b.proc), CLAP_PROCESS_CONTINUE);
		EXPECT_EQ(b.out_channel(0), b.in[0]);
		EXPECT_EQ(b.out_channel(1), b.in[0]);
	}
	{  // mono output gets the left input only
		Buffers b(2, 1, frames);
		EXPECT_EQ(p_->process(p_, &b.proc), CLAP_PROCESS_CONTINUE);
		EXPECT_EQ(b.out_channel(0), b.in[0]);
	}
	{  // channels beyond the second are ignored
		Buffers b(3, 3, frames);
		EXPECT_EQ(p_->process(p_, &b.proc), CLAP_PROCESS_CONTINUE);
		EXPECT_EQ(b.out_channel(0), b.in[0]);
		EXPECT_EQ(b.out_channel(1), b.in[1]);
		// The third output channel keeps its -7.0f fill, showing it was never written.
		EXPECT_EQ(b.out[2], std::vector<float>(frames, -7.0f));
	}
	{  // in place: the same memory comes out unchanged
		Buffers b(2, 2, frames, /*in_place=*/true);
		// Copies are taken first, because in place the outputs share this memory and comparing it
		// with itself would prove nothing.
		std::vector<float> l = b.in[0], r = b.in[1];
		EXPECT_EQ(p_->process(p_, &b.proc), CLAP_PROCESS_CONTINUE);
		EXPECT_EQ(b.in[0], l);
		EXPECT_EQ(b.in[1], r);
	}
}

// Missing or empty buffers: nothing is touched and processing goes on.
TEST_F(CorpluginProcess, EarlyReturnsTouchNothing)
{
	// Each case spoils one field of a valid 2-in, 2-out, 512-frame setup; process must still
	// return CONTINUE and leave both outputs at their -7.0f fill.
	struct Case {
		const char *what;
		void (*spoil)(Buffers &);
	} cases[] = {
		{"no input ports",
		 [](Buffers &b) { b.proc.audio_inputs_count = 0; }},
		{"no output ports",
		 [](Buffers &b) { b.proc.audio_outputs_count = 0; }},
		{"input data32 NULL",
		 [](Buffers &b) { b.in_buf.data32 = nullptr; }},
		{"output data32 NULL",
		 [](Buffers &b) { b.out_buf.data32 = nullptr; }},
		{"input without channels",
		 [](Buffers &b) { b.in_buf.channel_count = 0; }},
		{"output without channels",
		 [](Buffers &b) { b.out_buf.channel_count = 0; }},
		{"zero frames", [](Buffers &b) { b.proc.frames_count = 0; }},
		{"64-bit buffers only",
		 [](Buffers &b) {
			 // static so the array outlives the lambda; with data32 null on both sides the call
			 // must return early, and these 64-bit channel pointers are all null, so they must not
			 // be used.
			 static double *none[2] = {nullptr, nullptr};
			 b.in_buf.data32 = nullptr;
			 b.in_buf.data64 = none;
			 b.out_buf.data32 = nullptr;
			 b.out_buf.data64 = none;
		 }},
	};
	for (const Case &c : cases) {
		Buffers b(2, 2, 512);
		c.spoil(b);
		EXPECT_EQ(p_->process(p_, &b.proc), CLAP_PROCESS_CONTINUE)
			<< c.what;
		EXPECT_EQ(b.out[0], std::vector<float>(512, -7.0f)) << c.what;
		EXPECT_EQ(b.out[1], std::vector<float>(512, -7.0f)) << c.what;
	}
	// A null process record is also answered with CONTINUE.
	EXPECT_EQ(p_->process(p_, nullptr), CLAP_PROCESS_CONTINUE);
}

// ------------------------------------------------- the started algorithm

// Records every step call of a started instance.
struct StepCall {
	char step;  // 'p'lay, 's'rc, 'o'utput
	struct effect_session *sess;
	const float *a, *b, *c, *d;
	uint32_t n;
};
// Shared log of the recording steps; each test clears it before a run and reads calls back by
// position.
std::vector<StepCall> g_calls;

void rec_play(struct effect_session *s, float *oL, float *oR, uint32_t n)
{
	g_calls.push_back({'p', s, oL, oR, nullptr, nullptr, n});
}
void rec_src(struct effect_session *s, const float *iL, const float *iR,
	     uint32_t n)
{
	g_calls.push_back({'s', s, iL, iR, nullptr, nullptr, n});
}
void rec_output(struct effect_session *s, float *oL, float *oR, const float *iL,
		const float *iR, uint32_t n)
{
	g_calls.push_back({'o', s, oL, oR, iL, iR, n});
}
// Step table in field order play, src, output, matching the order the run calls them in within a
// block.
const corplugin_steps kRecorder = {rec_play, rec_src, rec_output};

struct BlockCase {
	uint32_t frames;
	std::vector<std::pair<uint32_t, uint32_t>> blocks;  // offset, length
};

TEST(CorpluginProcessRun, BlocksOfAtMost4096)
{
	// Worked example: 10000 frames split at offsets 0, 4096 and 8192 into 4096, 4096 and 1808
	// frames; an exact multiple such as 8192 gives no empty trailing block.
	const BlockCase cases[] = {
		{10000, {{0, 4096}, {4096, 4096}, {8192, 1808}}},
		{4096, {{0, 4096}}},
		{4097, {{0, 4096}, {4096, 1}}},
		{1, {{0, 1}}},
		{8192, {{0, 4096}, {4096, 4096}}},
	};
	// A made-up non-null session address; the recorder only stores it, so it is never
	// dereferenced.
	auto *sess = reinterpret_cast<struct effect_session *>(0x1000);

	for (const BlockCase &c : cases) {
		Buffers b(2, 2, c.frames);
		g_calls.clear();
		EXPECT_EQ(
			corplugin_process_run(&kRecorder, true, sess, &b.proc),
			CLAP_PROCESS_CONTINUE);
		// Each block yields exactly three step calls, so the log is three times the block count
		// long.
		ASSERT_EQ(g_calls.size(), 3 * c.blocks.size()) << c.frames;
		for (size_t k = 0; k < c.blocks.size(); ++k) {
			const uint32_t off = c.blocks[k].first,
				       n = c.blocks[k].second;
			// Expected pointers are the host's channel bases advanced by the block offset; the run
			// passes no copies.
			const float *iL = b.in_ptrs[0] + off,
				    *iR = b.in_ptrs[1] + off;
			const float *oL = b.out_ptrs[0] + off,
				    *oR = b.out_ptrs[1] + off;
			const StepCall &play = g_calls[3 * k],
				       &src = g_calls[3 * k + 1],
				       &out = g_calls[3 * k + 2];
			SCOPED_TRACE(testing::Message()
				     << c.frames << " frames, block " << k);
			EXPECT_EQ(play.step, 'p');
			EXPECT_EQ(src.step, 's');
			EXPECT_EQ(out.step, 'o');
			for (const StepCall *s : {&play, &src, &out}) {
				EXPECT_EQ(s->sess, sess);
				EXPECT_EQ(s->n, n);
			}
			// play gets the output channels, src the input channels, and the output step both, all
			// for the same block.
			EXPECT_EQ(play.a, oL);
			EXPECT_EQ(play.b, oR);
			EXPECT_EQ(src.a, iL);
			EXPECT_EQ(src.b, iR);
			EXPECT_EQ(out.a, oL);
			EXPECT_EQ(out.b, oR);
			EXPECT_EQ(out.c, iL);
			EXPECT_EQ(out.d, iR);
		}
		// the started path never copies by itself
		EXPECT_EQ(b.out[0], std::vector<float>(c.frames, -7.0f));
	}
}

// The largest buffer a host can announce ends after its last block (the
// offset must not wrap around). The counting steps never touch memory,
// so the host's pointers only need to exist.
uint64_t g_blocks, g_frames;
// The counting steps only tally blocks and frames and never touch memory, so a 1-frame buffer may
// claim UINT32_MAX frames.
void count_play(struct effect_session *, float *, float *, uint32_t n)
{
	++g_blocks;
	g_frames += n;
}
void count_src(struct effect_session *, const float *, const float *, uint32_t)
{}
void count_output(struct effect_session *, float *, float *, const float *,
		  const float *, uint32_t)
{}

TEST(CorpluginProcessRun, LargestBufferEnds)
{
	const corplugin_steps counter = {count_play, count_src, count_output};
	Buffers b(2, 2, 1);
	b.proc.frames_count = UINT32_MAX;
	g_blocks = g_frames = 0;
	EXPECT_EQ(corplugin_process_run(&counter, true, nullptr, &b.proc),
		  CLAP_PROCESS_CONTINUE);
	// 4294967295 frames make 1048575 full blocks of 4096 plus one of 4095, so 1048576 in all; the
	// frame total is summed in 64 bits and must equal UINT32_MAX exactly.
	EXPECT_EQ(g_blocks, (uint64_t(UINT32_MAX) + 4095) / 4096);
	EXPECT_EQ(g_frames, uint64_t(UINT32_MAX));
}

TEST(CorpluginProcessRun, MonoSidesShareOnePointer)
{
	{
		// With one input channel, both input sides of src and of the output step get that
		// channel's pointer, while the two output pointers stay distinct.
		Buffers b(1, 2, 100);
		g_calls.clear();
		corplugin_process_run(&kRecorder, true, nullptr, &b.proc);
		ASSERT_EQ(g_calls.size(), 3u);
		EXPECT_EQ(g_calls[1].a, b.in_ptrs[0]);
		EXPECT_EQ(g_calls[1].b, b.in_ptrs[0]);
		EXPECT_EQ(g_calls[2].c, b.in_ptrs[0]);
		EXPECT_EQ(g_calls[2].d, b.in_ptrs[0]);
		EXPECT_NE(g_calls[2].a, g_calls[2].b);
	}
	{
		// With one output channel, play and the output step get that one pointer for both sides,
		// while the inputs stay distinct.
		Buffers b(2, 1, 100);
		g_calls.clear();
		corplugin_process_run(&kRecorder, true, nullptr, &b.proc);
		ASSERT_EQ(g_calls.size(), 3u);
		EXPECT_EQ(g_calls[0].a, b.out_ptrs[0]);
		EXPECT_EQ(g_calls[0].b, b.out_ptrs[0]);
		EXPECT_EQ(g_calls[2].a, b.out_ptrs[0]);
		EXPECT_EQ(g_calls[2].b, b.out_ptrs[0]);
		EXPECT_NE(g_calls[1].a, g_calls[1].b);
	}
}

// Input is read before output is written, so in-place buffers give the
// result of separate ones: here the steps send the input and write its
// negation back.
std::vector<float> g_sent;
void neg_play(struct effect_session *, float *, float *, uint32_t) {}
// Only the left input is recorded, which is enough to compare what src saw in both runs.
void neg_src(struct effect_session *, const float *iL, const float *,
	     uint32_t n)
{
	g_sent.insert(g_sent.end(), iL, iL + n);
}
void neg_output(struct effect_session *, float *oL, float *oR, const float *iL,
		const float *iR, uint32_t n)
{
	for (uint32_t i = 0; i < n; ++i) {
		// Both samples are read into locals before either output is written, so this step stays
		// correct when outputs alias inputs.
		float l = iL[i], r = iR[i];
		oL[i] = -l;
		oR[i] = -r;
	}
}

TEST(CorpluginProcessRun, InPlaceMatchesSeparateBuffers)
{
	const corplugin_steps steps = {neg_play, neg_src, neg_output};
	// 9000 frames make three blocks (4096, 4096, 808), so the comparison also spans block
	// boundaries.
	Buffers sep(2, 2, 9000), inplace(2, 2, 9000, true);

	g_sent.clear();
	corplugin_process_run(&steps, true, nullptr, &sep.proc);
	std::vector<float> sent_sep = g_sent;
	g_sent.clear();
	corplugin_process_run(&steps, true, nullptr, &inplace.proc);

	// Because src runs before the output step in each block, src sees the untouched input even
	// when the buffers are shared.
	EXPECT_EQ(g_sent, sent_sep);
	EXPECT_EQ(inplace.out_channel(0), sep.out_channel(0));
	EXPECT_EQ(inplace.out_channel(1), sep.out_channel(1));
}

// A started instance without a track session gets silence from the
// audio bridge's steps.
TEST(CorpluginProcessRun, StartedWithoutSessionIsSilent)
{
	// 256 frames fit one block, and 10000 take three.
	for (uint32_t frames : {256u, 10000u}) {
		Buffers b(2, 2, frames);
		// The bridge's real steps with a null session must write zeros, replacing both the -7.0f
		// fill and any passthrough of the input.
		EXPECT_EQ(corplugin_process_run(&corplugin_effect_steps, true,
						nullptr, &b.proc),
			  CLAP_PROCESS_CONTINUE);
		EXPECT_EQ(b.out_channel(0), std::vector<float>(frames, 0.0f));
		EXPECT_EQ(b.out_channel(1), std::vector<float>(frames, 0.0f));
	}
}

}  // namespace
