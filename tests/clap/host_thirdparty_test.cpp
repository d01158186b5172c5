// The project's CLAP host against real third-party plug-ins (Debian's
// zam-plugins): proves it speaks the CLAP ABI the way a DAW does.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>

#include "corhost/corhost.h"
#include "testutil.h"

namespace {

// Every zam() path is built from this folder; when a file is not there, NEED_PLUGIN makes the test
// skip instead of fail.
const char kClapDir[] = "/usr/lib/clap/";

// For example, zam("ZamComp") gives "/usr/lib/clap/ZamComp.clap".
std::string zam(const char *name)
{
	return std::string(kClapDir) + name + ".clap";
}

// The do/while(0) lets the macro stand as one statement after an if. GTEST_SKIP returns from the
// function it expands in, so the macro must sit in the test body itself for the skip to end the
// test.
#define NEED_PLUGIN(path)                                                      \
	do {                                                                   \
		if (!testutil::exists(path))                                   \
			GTEST_SKIP() << (path)                                 \
				     << " is not installed (Debian package "   \
					"zam-plugins)";                        \
	} while (0)

// Runs fn on a thread of its own, as the host's audio thread.
void on_audio_thread(const std::function<void()> &fn)
{
	// Joining before returning keeps the caller's locals, which fn captures by reference, alive
	// for the thread's whole run. An ASSERT inside fn ends only fn, not the test.
	std::thread t(fn);
	t.join();
}

// load + create + init + activate, asserting every step.
struct Loaded {
	// Members are destroyed in reverse order, so inst goes before plugin and the instance is torn
	// down while its file is still loaded.
	std::unique_ptr<corhost::Plugin> plugin;
	std::unique_ptr<corhost::Instance> inst;
};

// Its ASSERTs return only from this void function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
// Buffer options are set after init and before activate; the tests below check their effect on the
// active instance's ports and buffers.
void load_active(const std::string &path, Loaded *out, uint32_t block = 256,
		 const corhost::BufferOptions &opt = {})
{
	std::string err;
	out->plugin = corhost::Plugin::load(path, &err);
	ASSERT_TRUE(out->plugin) << err;
	ASSERT_GE(out->plugin->descriptor_count(), 1u);
	out->inst = corhost::Instance::create(*out->plugin, &err);
	ASSERT_TRUE(out->inst) << err;
	ASSERT_TRUE(out->inst->init(&err)) << err;
	out->inst->set_buffer_options(opt);
	ASSERT_TRUE(out->inst->activate(48000, 1, block, &err)) << err;
	ASSERT_EQ(out->inst->state(), corhost::Instance::State::Active);
}

// Runs `blocks` blocks of a 1 kHz tone through the instance with an
// AudioThread, as fast as possible, capturing everything.
corhost::AudioBuffer run_tone(corhost::Instance *inst, uint64_t blocks,
			      uint32_t block = 256, double amp = 0.5)
{
	// capture_frames equals the whole run, so nothing is dropped: 200 blocks of 256 keep 51200
	// frames per channel.
	corhost::AudioThreadConfig cfg;
	cfg.block_frames = block;
	cfg.realtime = false;
	cfg.max_blocks = blocks;
	cfg.capture_frames = blocks * block;
	corhost::AudioThread audio(cfg);
	audio.add(inst, corhost::InputSource::tone(1000, amp));
	std::string err;
	EXPECT_TRUE(audio.start(&err)) << err;
	EXPECT_TRUE(audio.wait_finished(120));
	audio.stop();
	// Index 0 is the first and only instance added to this AudioThread.
	EXPECT_TRUE(audio.started_processing(0));
	EXPECT_EQ(audio.errors(0), 0u);
	EXPECT_EQ(audio.blocks(), blocks);
	// start/stop_processing ran on the audio thread; the instance is active
	// again
	EXPECT_EQ(inst->state(), corhost::Instance::State::Active);
	// The capture of the first added instance; callers check its frames against blocks * block.
	return audio.captured(0);
}

void expect_plausible(const std::vector<float> &out, double min_rms,
		      double max_peak)
{
	ASSERT_FALSE(out.empty());
	EXPECT_TRUE(corhost::all_finite(out));
	// The second half skips the onset: of 51200 frames the last 25600 give the RMS and frequency.
	// The peak and the finiteness check still cover every frame.
	const std::vector<float> tail(out.begin() + out.size() / 2, out.end());
	EXPECT_GT(corhost::rms(tail), min_rms);
	EXPECT_LT(corhost::peak(out), max_peak);
	// The output's strongest frequency must lie within 5 Hz of the 1 kHz input tone at 48 kHz.
	EXPECT_NEAR(corhost::dominant_frequency(tail, 48000), 1000.0, 5.0);
}

}  // namespace

TEST(HostThirdParty, AutoSatProcessesAToneInDawOrder)
{
	const std::string path = zam("ZamAutoSat");
	NEED_PLUGIN(path);
	Loaded l;
	ASSERT_NO_FATAL_FAILURE(load_active(path, &l));
	const clap_plugin_descriptor_t *d = l.inst->descriptor();
	ASSERT_NE(d, nullptr);
	EXPECT_STREQ(d->id, "com.zamaudio.ZamAutoSat");
	ASSERT_EQ(l.inst->input_ports().size(), 1u);
	ASSERT_EQ(l.inst->output_ports().size(), 1u);
	EXPECT_EQ(l.inst->input_channels(0),
		  l.inst->input_ports()[0].channel_count);
	EXPECT_EQ(l.inst->output_channels(0),
		  l.inst->output_ports()[0].channel_count);

	// 200 blocks of 256 frames: the steady time below must reach the same 51200.
	const corhost::AudioBuffer out = run_tone(l.inst.get(), 200);
	ASSERT_EQ(out.frames(), 200u * 256u);
	ASSERT_EQ(out.channel_count(), l.inst->output_channels(0));
	for (const auto &ch : out.channels)
		expect_plausible(ch, 0.05, 2.0);
	EXPECT_EQ(l.inst->steady_time(), 200u * 256u);

	l.inst->deactivate();
	// Each step moves the instance back one state: deactivate returns it to Initialised, and
	// destroy moves it on to Destroyed.
	EXPECT_EQ(l.inst->state(), corhost::Instance::State::Initialised);
	l.inst->destroy();
	EXPECT_EQ(l.inst->state(), corhost::Instance::State::Destroyed);
	// After destroy the instance object can still be queried, but it no longer holds a plug-in
	// pointer.
	EXPECT_EQ(l.inst->plugin(), nullptr);
	l.inst.reset();
	l.plugin.reset();
}

TEST(HostThirdParty, InPlaceBuffersGiveTheSameOutputAsSeparateOnes)
{
	const std::string path = zam("ZamAutoSat");
	NEED_PLUGIN(path);
	corhost::BufferOptions in_place;
	in_place.in_place = true;
	Loaded a, b;
	ASSERT_NO_FATAL_FAILURE(load_active(path, &a, 128));
	// Both instances use the same file and block size; only b shares one buffer for input and
	// output.
	ASSERT_NO_FATAL_FAILURE(load_active(path, &b, 128, in_place));
	ASSERT_NE(a.inst->input(0, 0), a.inst->output(0, 0));
	ASSERT_EQ(b.inst->input(0, 0), b.inst->output(0, 0));

	std::vector<float> out_a, out_b;
	// start_processing, process and stop_processing run on a thread apart from the one that
	// activated, as a host's audio thread would.
	on_audio_thread([&] {
		ASSERT_TRUE(a.inst->start_processing());
		ASSERT_TRUE(b.inst->start_processing());
		corhost::ToneGenerator ga(700, 0.7, 48000), gb(700, 0.7, 48000);
		for (int blk = 0; blk < 100; blk++) {
			// For b, fill writes into the very buffer the last block's output sat in, so each
			// block's output must be copied out before the next fill.
			ga.fill(a.inst->input(0, 0), 128);
			gb.fill(b.inst->input(0, 0), 128);
			ASSERT_NE(a.inst->process(128), CLAP_PROCESS_ERROR);
			ASSERT_NE(b.inst->process(128), CLAP_PROCESS_ERROR);
			out_a.insert(out_a.end(), a.inst->output(0, 0),
				     a.inst->output(0, 0) + 128);
			out_b.insert(out_b.end(), b.inst->output(0, 0),
				     b.inst->output(0, 0) + 128);
		}
		a.inst->stop_processing();
		b.inst->stop_processing();
	});
	// 100 blocks of 128 frames make 12800 samples.
	ASSERT_EQ(out_a.size(), 12800u);
	EXPECT_GT(corhost::rms(out_a), 0.05);
	// The comparison is bit-exact: both generators start at the same phase and both instances
	// start from a fresh state.
	EXPECT_EQ(out_a, out_b);
	EXPECT_EQ(a.inst->steady_time(), 12800u);
}

TEST(HostThirdParty, SideChainPluginGetsEveryReportedInputPort)
{
	const std::string path = zam("ZamComp");
	NEED_PLUGIN(path);
	Loaded l;
	ASSERT_NO_FATAL_FAILURE(load_active(path, &l));
	const auto &ins = l.inst->input_ports();
	ASSERT_GE(ins.size(), 2u) << "expected a side-chain input";
	// Every reported input port, the side chain included, gets a buffer of the port's channel
	// count. Only 32-bit data is handed over, with no channel marked constant.
	for (uint32_t p = 0; p < ins.size(); p++) {
		const clap_audio_buffer_t &b = l.inst->input_buffers()[p];
		EXPECT_EQ(b.channel_count, ins[p].channel_count)
			<< "port " << p;
		EXPECT_EQ(b.data64, nullptr);
		EXPECT_EQ(b.constant_mask, 0u);
		for (uint32_t c = 0; c < b.channel_count; c++)
			EXPECT_NE(b.data32[c], nullptr);
	}
	for (uint32_t p = 0; p < l.inst->output_ports().size(); p++)
		EXPECT_EQ(l.inst->output_buffers()[p].channel_count,
			  l.inst->output_ports()[p].channel_count);

	const corhost::AudioBuffer out = run_tone(l.inst.get(), 100);
	for (const auto &ch : out.channels)
		expect_plausible(ch, 0.01, 2.0);
	l.inst->deactivate();
	l.inst->destroy();
}

TEST(HostThirdParty, MaximizerUsesTheHostLatencyExtension)
{
	const std::string path = zam("ZaMaximX2");
	NEED_PLUGIN(path);
	Loaded l;
	ASSERT_NO_FATAL_FAILURE(load_active(path, &l));
	EXPECT_EQ(l.inst->input_channels(0), 2u);
	// A positive latency is what makes the deactivate below worth checking for a latency report.
	EXPECT_GT(l.inst->plugin_latency(), 0u);  // its look-ahead
	const corhost::AudioBuffer out = run_tone(l.inst.get(), 100, 256, 0.3);
	ASSERT_EQ(out.channel_count(), 2u);
	for (const auto &ch : out.channels) {
		EXPECT_TRUE(corhost::all_finite(ch));
		// The last 4800 frames are the final 0.1 s at 48 kHz, well past the look-ahead delay.
		EXPECT_GT(corhost::rms(std::vector<float>(ch.end() - 4800,
							  ch.end())),
			  0.01);
	}
	const int before = l.inst->latency_changed_calls();
	l.inst->deactivate();  // reports its latency through the host's
			       // clap.latency
	EXPECT_GT(l.inst->latency_changed_calls(), before);
	l.inst->destroy();
	// The list of queried extensions can still be read after destroy, and it must name
	// clap.latency.
	const auto q = l.inst->queried_host_extensions();
	EXPECT_NE(std::find(q.begin(), q.end(), CLAP_EXT_LATENCY), q.end());
}

TEST(HostThirdParty, BufferOptionsSetTheMainPortChannelCounts)
{
	const std::string path = zam("ZaMaximX2");
	NEED_PLUGIN(path);
	corhost::BufferOptions mono;
	mono.main_input_channels = 1;
	mono.main_output_channels = 1;
	Loaded l;
	ASSERT_NO_FATAL_FAILURE(load_active(path, &l, 64, mono));
	// The port still reports 2 channels, while the buffers carry only the 1 channel the options
	// asked for, so the second channel pointer is null.
	EXPECT_EQ(l.inst->input_ports()[0].channel_count,
		  2u);                             // what the plug-in reports
	EXPECT_EQ(l.inst->input_channels(0), 1u);  // what the host hands over
	EXPECT_EQ(l.inst->output_channels(0), 1u);
	EXPECT_EQ(l.inst->input_buffers()[0].channel_count, 1u);
	EXPECT_EQ(l.inst->input(0, 1), nullptr);
}

TEST(HostThirdParty, WavInputPlayedOnceThenSilence)
{
	const std::string path = zam("ZamAutoSat");
	NEED_PLUGIN(path);
	testutil::TempDir dir("corhost");
	ASSERT_TRUE(corhost::write_wav(
		dir / "in.wav", corhost::make_tone(1000, 0.5, 48000, 4096, 1),
		corhost::WavFormat::Pcm16));
	corhost::InputSource src;
	std::string err;
	ASSERT_TRUE(corhost::InputSource::parse("wav-once:" + dir / "in.wav",
						&src, &err))
		<< err;

	Loaded l;
	ASSERT_NO_FATAL_FAILURE(load_active(path, &l));
	corhost::AudioThreadConfig cfg;
	cfg.realtime = false;
	cfg.block_frames = 256;
	// 64 blocks of 256 make 16384 frames. The file gives only the first 4096, and the capture
	// below keeps the last 8192 (frames 8192 to 16383), all of them silence.
	cfg.max_blocks = 64;  // 16384 frames: 4096 of tone, then silence
	cfg.capture_frames = 8192;
	cfg.capture_latest = true;
	corhost::AudioThread audio(cfg);
	audio.add(l.inst.get(), src);
	ASSERT_TRUE(audio.start(&err)) << err;
	ASSERT_TRUE(audio.wait_finished(120));
	audio.stop();
	ASSERT_TRUE(audio.write_capture(0, dir / "out.wav",
					corhost::WavFormat::Float32, &err))
		<< err;
	corhost::AudioBuffer out;
	ASSERT_TRUE(corhost::read_wav(dir / "out.wav", &out, &err)) << err;
	ASSERT_EQ(out.frames(),
		  8192u);  // the latest 8192 frames: long after the file ended
	EXPECT_LT(corhost::rms(out.channels[0]), 1e-3);

	// The same file looped keeps the tone going.
	Loaded m;
	// A fresh instance keeps the looped run from starting with the first run's plug-in state.
	ASSERT_NO_FATAL_FAILURE(load_active(path, &m));
	// With loop set, the 4096-frame file repeats, so the 8192 latest frames hold two full passes
	// of tone.
	src.loop = true;
	corhost::AudioThread looped(cfg);
	looped.add(m.inst.get(), src);
	ASSERT_TRUE(looped.start(&err)) << err;
	ASSERT_TRUE(looped.wait_finished(120));
	looped.stop();
	const corhost::AudioBuffer lo = looped.captured(0);
	ASSERT_EQ(lo.frames(), 8192u);
	EXPECT_GT(corhost::rms(lo.channels[0]), 0.05);
}

TEST(HostThirdParty, LatestCaptureKeepsTheMostRecentFramesInOrder)
{
	const std::string path = zam("ZamAutoSat");
	NEED_PLUGIN(path);
	Loaded a, b;
	ASSERT_NO_FATAL_FAILURE(load_active(path, &a));
	ASSERT_NO_FATAL_FAILURE(load_active(path, &b));
	// Both instances are fed the same tone from frame 0, so this full capture of one is the
	// reference for the other's latest frames.
	const corhost::AudioBuffer all =
		run_tone(a.inst.get(), 10);  // 2560 frames, all kept

	corhost::AudioThreadConfig cfg;
	cfg.realtime = false;
	cfg.block_frames = 256;
	cfg.max_blocks = 10;
	// 1000 is not a multiple of 256, so the ring wraps inside a block. The result must be frames
	// 1560 to 2559 of the full run, in order.
	cfg.capture_frames = 1000;  // the ring wraps mid-block
	cfg.capture_latest = true;
	corhost::AudioThread audio(cfg);
	audio.add(b.inst.get(), corhost::InputSource::tone(1000, 0.5));
	std::string err;
	ASSERT_TRUE(audio.start(&err)) << err;
	ASSERT_TRUE(audio.wait_finished(120));
	audio.stop();
	const corhost::AudioBuffer latest = audio.captured(0);
	ASSERT_EQ(all.frames(), 2560u);
	ASSERT_EQ(latest.frames(), 1000u);
	const std::vector<float> expect(all.channels[0].end() - 1000,
					all.channels[0].end());
	EXPECT_EQ(latest.channels[0], expect);
}

TEST(HostLoad, BadFilesAndMisuseGiveClearErrors)
{
	testutil::TempDir dir("corhost");
	ASSERT_TRUE(testutil::write_file(dir / "junk.clap", "not an ELF file"));
	const struct {
		std::string path;
		const char *expect;
	} cases[] = {
		{dir / "missing.clap", "dlopen failed"},
		{dir / "junk.clap", "dlopen failed"},
		{"/lib/x86_64-linux-gnu/libm.so.6", "no clap_entry"},
	};
	for (const auto &c : cases) {
		// A case whose file is absent is skipped, except the missing one, which is meant not to
		// exist.
		if (!testutil::exists(c.path) &&
		    c.path.find("missing") == std::string::npos)
			continue;
		std::string err;
		EXPECT_EQ(corhost::Plugin::load(c.path, &err), nullptr)
			<< c.path;
		EXPECT_NE(err.find(c.expect), std::string::npos)
			<< c.path << ": " << err;
	}

	const std::string path = zam("ZamAutoSat");
	NEED_PLUGIN(path);
	std::string err;
	auto plugin = corhost::Plugin::load(path, &err);
	ASSERT_TRUE(plugin) << err;
	// descriptor_count() is one past the last valid index, so it yields nullptr.
	EXPECT_EQ(plugin->descriptor(plugin->descriptor_count()), nullptr);
	// The third argument picks a descriptor by id. An unknown id yields no instance, and the error
	// names the id.
	EXPECT_EQ(corhost::Instance::create(*plugin, &err, "no.such.plugin"),
		  nullptr);
	EXPECT_NE(err.find("no.such.plugin"), std::string::npos) << err;

	auto inst = corhost::Instance::create(*plugin, &err,
					      "com.zamaudio.ZamAutoSat");
	ASSERT_TRUE(inst) << err;
	// Misuse before init: activate, start_processing and process are all refused.
	EXPECT_FALSE(
		inst->activate(48000, 1, 256, &err));  // not initialised yet
	EXPECT_FALSE(inst->start_processing());
	EXPECT_EQ(inst->process(16), CLAP_PROCESS_ERROR);
	ASSERT_TRUE(inst->init(&err)) << err;
	// A second init is refused, and so is an activation whose max_frames is 0.
	EXPECT_FALSE(inst->init(&err));
	EXPECT_FALSE(inst->activate(48000, 1, 0, &err));
	ASSERT_TRUE(inst->activate(48000, 1, 256, &err)) << err;
	on_audio_thread([&] {
		ASSERT_TRUE(inst->start_processing());
		// The activation allowed at most 256 frames per block, so 257 is an error while 256
		// passes.
		EXPECT_EQ(inst->process(257),
			  CLAP_PROCESS_ERROR);  // more than max_frames
		EXPECT_NE(inst->process(256), CLAP_PROCESS_ERROR);
		inst->stop_processing();
	});
	// An AudioThread refuses a block larger than the activation allows.
	corhost::AudioThreadConfig cfg;
	// 512 is more than the 256 frames the activation allows, so start fails with an error naming
	// "fewer frames".
	cfg.block_frames = 512;
	corhost::AudioThread audio(cfg);
	audio.add(inst.get());
	EXPECT_FALSE(audio.start(&err));
	EXPECT_NE(err.find("fewer frames"), std::string::npos) << err;
	// Destroying from Active winds down in order (deactivate, destroy).
	inst.reset();
}
