// corhost: a small CLAP host used by the tests, the benchmarks and the
// corvena-host demo program.
//
// Threading follows what a DAW does: Plugin::load, Instance::create, init,
// activate, deactivate and destroy run on the calling ("main") thread;
// start_processing, process and stop_processing run on the audio thread
// (AudioThread makes one; a test may also call them directly from one
// thread of its own).
//
// Lifetimes: every Instance must be gone before its Plugin; an AudioThread
// must be stopped (or destroyed) before its instances.
#pragma once

#include <clap/entry.h>
#include <clap/ext/audio-ports.h>
#include <clap/ext/latency.h>
#include <clap/ext/thread-check.h>
#include <clap/host.h>
#include <clap/factory/plugin-factory.h>
#include <clap/plugin.h>
#include <clap/process.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corhost {

// ===================================================================== audio

// Non-interleaved float audio: channels[c][frame].
struct AudioBuffer {
	uint32_t sample_rate = 48000;
	std::vector<std::vector<float>> channels;

	AudioBuffer() = default;
	AudioBuffer(uint32_t channel_count, size_t frames,
		    uint32_t rate = 48000);
	uint32_t channel_count() const
	{
		return static_cast<uint32_t>(channels.size());
	}
	size_t frames() const
	{
		return channels.empty() ? 0 : channels[0].size();
	}
};

enum class WavFormat { Pcm16, Float32 };

// Reads a RIFF/WAVE file: PCM 16-bit or IEEE float 32-bit (WAVE_FORMAT_PCM,
// WAVE_FORMAT_IEEE_FLOAT or WAVE_FORMAT_EXTENSIBLE of those), any channel
// count. Samples become floats in [-1, 1). False with *err set on failure.
bool read_wav(const std::string &path, AudioBuffer *out,
	      std::string *err = nullptr);

// Writes all channels of buf (which must have equal lengths). Pcm16 clips to
// [-1, 1] and rounds. False with *err set on failure.
bool write_wav(const std::string &path, const AudioBuffer &buf,
	       WavFormat format = WavFormat::Float32,
	       std::string *err = nullptr);

// ===================================================================== tones

// Sine generator with continuous phase across calls.
class ToneGenerator {
public:
	ToneGenerator(double freq_hz = 440.0, double amplitude = 0.5,
		      double sample_rate = 48000.0);
	void fill(float *dst, size_t frames);  // writes frames samples
	double frequency() const { return freq_; }
	double amplitude() const { return amp_; }

private:
	double freq_, amp_, rate_;
	double phase_ = 0.0;  // in cycles, [0, 1)
};

// A tone of `frames` frames, the same sine on every channel.
AudioBuffer make_tone(double freq_hz, double amplitude, uint32_t sample_rate,
		      size_t frames, uint32_t channel_count = 1);

// ================================================================== analysis

double rms(const float *x, size_t n);
double rms(const std::vector<float> &x);
double peak(const float *x, size_t n);  // max |x|
double peak(const std::vector<float> &x);
bool all_finite(const float *x, size_t n);
bool all_finite(const std::vector<float> &x);
// Power of one frequency (Goertzel), normalised so a full-scale sine at that
// frequency gives about 0.25 (amplitude^2 / 4).
double goertzel_power(const float *x, size_t n, double freq_hz,
		      double sample_rate);
// Frequency with the most energy between min_hz and max_hz (max_hz <= 0:
// Nyquist): coarse Goertzel scan, then refined. 0 for silence / empty input.
double dominant_frequency(const float *x, size_t n, double sample_rate,
			  double min_hz = 20.0, double max_hz = 0.0);
double dominant_frequency(const std::vector<float> &x, double sample_rate,
			  double min_hz = 20.0, double max_hz = 0.0);
// Estimate from rising zero crossings (good for clean single tones). 0 when
// fewer than two crossings.
double zero_crossing_frequency(const float *x, size_t n, double sample_rate);

// ==================================================================== plugin

// A loaded .clap file: dlopen + clap_entry->init + its plug-in factory.
class Plugin {
public:
	// Null with *err set when the file cannot be opened, lacks clap_entry,
	// has an incompatible CLAP version, fails init, or offers no plug-in
	// factory.
	static std::unique_ptr<Plugin> load(const std::string &path,
					    std::string *err = nullptr);
	~Plugin();  // entry->deinit, then dlclose
	Plugin(const Plugin &) = delete;
	Plugin &operator=(const Plugin &) = delete;

	const std::string &path() const { return path_; }
	const clap_plugin_entry_t *entry() const { return entry_; }
	const clap_plugin_factory_t *factory() const { return factory_; }
	uint32_t descriptor_count() const;
	const clap_plugin_descriptor_t *
	descriptor(uint32_t index) const;  // null out of range
	std::vector<const clap_plugin_descriptor_t *> descriptors() const;
	const clap_plugin_descriptor_t *
	find(const std::string &plugin_id) const;

private:
	Plugin() = default;
	std::string path_;
	void *handle_ = nullptr;
	const clap_plugin_entry_t *entry_ = nullptr;
	const clap_plugin_factory_t *factory_ = nullptr;
};

// One audio port as the plug-in reports it.
struct PortInfo {
	clap_id id = CLAP_INVALID_ID;
	std::string name;
	uint32_t flags = 0;
	uint32_t channel_count = 0;
	std::string port_type;
	clap_id in_place_pair = CLAP_INVALID_ID;
	bool is_main() const { return (flags & CLAP_AUDIO_PORT_IS_MAIN) != 0; }
};

// How the host lays out the buffers it hands to process. Set before
// activate (buffers are allocated there).
struct BufferOptions {
	// Output port i shares the memory of input port i (for the channels
	// both have): the plug-in gets the same pointers for input and output.
	bool in_place = false;
	// 0: every port gets the channel count the plug-in reports. Otherwise
	// the main (first) port of that direction gets this many channels
	// instead (e.g. 1 to hand a stereo plug-in a mono buffer).
	uint32_t main_input_channels = 0;
	uint32_t main_output_channels = 0;
};

// What an AudioThread drives: the audio side of one plug-in instance of
// any format (a CLAP Instance, or a VST3 instance of corhost_vst3).
class Processor {
public:
	virtual ~Processor() = default;

	// ---- main thread
	// Initialised and not yet active: start() activates it.
	virtual bool activatable() const = 0;
	virtual bool active() const = 0;
	virtual bool activate(double sample_rate, uint32_t min_frames,
			      uint32_t max_frames,
			      std::string *err = nullptr) = 0;
	virtual void deactivate() = 0;
	virtual uint32_t max_frames() const = 0;

	// ---- audio thread
	virtual bool start_processing() = 0;
	virtual void stop_processing() = 0;
	// One block over the instance's own buffers; CLAP_PROCESS_ERROR when
	// the plug-in reports an error.
	virtual clap_process_status process(uint32_t frames) = 0;

	// ---- buffers (valid after activate)
	virtual uint32_t input_port_count() const = 0;
	virtual uint32_t input_channels(uint32_t port) const = 0;
	virtual uint32_t output_channels(uint32_t port) const = 0;
	virtual float *input(uint32_t port, uint32_t channel) = 0;
	virtual float *output(uint32_t port, uint32_t channel) = 0;
};

class Instance : public Processor {
public:
	enum class State {
		Created,
		Initialised,
		Active,
		Processing,
		Destroyed
	};

	// factory->create_plugin with this instance's own host table. plugin_id
	// empty: the first descriptor. Null with *err set on failure.
	static std::unique_ptr<Instance>
	create(Plugin &plugin, std::string *err = nullptr,
	       const std::string &plugin_id = "");
	// Winds down from whatever state in DAW order (stop_processing,
	// deactivate, destroy). stop_processing then runs on the destroying
	// thread; stop processing on the audio thread first to keep CLAP rules.
	~Instance() override;
	Instance(const Instance &) = delete;
	Instance &operator=(const Instance &) = delete;

	// ---- main thread
	bool init(std::string *err = nullptr);
	// Reads the audio ports, allocates max_frames-long buffers, then calls
	// the plug-in's activate.
	bool activate(double sample_rate, uint32_t min_frames,
		      uint32_t max_frames, std::string *err = nullptr) override;
	bool activatable() const override
	{
		return state() == State::Initialised;
	}
	bool active() const override { return state() == State::Active; }
	void deactivate() override;
	void destroy();
	// Offers the plug-in CLAP's thread-check extension, which names `main`
	// the host's main thread and every other thread an audio thread (a
	// host that tells). Before init.
	void offer_thread_check(std::thread::id main)
	{
		main_thread_ = main;
		offer_thread_check_ = true;
	}
	void set_buffer_options(const BufferOptions &opt) { opts_ = opt; }
	const BufferOptions &buffer_options() const { return opts_; }
	// Re-reads the audio-ports extension (after init; also done by
	// activate).
	void scan_ports();
	// The plug-in's latency extension, 0 without one. Main thread, active.
	uint32_t plugin_latency() const;
	// Extension the plug-in offers (null if none), e.g.
	// CLAP_EXT_AUDIO_PORTS.
	const void *extension(const char *id) const;

	// ---- audio thread
	bool start_processing() override;
	void stop_processing() override;
	// One block of `frames` (<= max_frames) over the instance's own
	// buffers: fill input(...) first, read output(...) afterwards. Empty
	// event lists, no transport, steady_time advances by frames after each
	// call.
	clap_process_status process(uint32_t frames) override;
	// A process call over caller-made buffers, passed on as given except
	// that null in_events / out_events become the host's empty lists.
	// steady_time() advances by p.frames_count afterwards.
	clap_process_status process_raw(const clap_process_t &p);

	// ---- buffers (valid after activate)
	const std::vector<PortInfo> &input_ports() const { return in_ports_; }
	const std::vector<PortInfo> &output_ports() const { return out_ports_; }
	uint32_t input_port_count() const override
	{
		return static_cast<uint32_t>(in_ports_.size());
	}
	// as handed to process
	uint32_t input_channels(uint32_t port) const override;
	uint32_t output_channels(uint32_t port) const override;
	// null out of range
	float *input(uint32_t port, uint32_t channel) override;
	float *output(uint32_t port, uint32_t channel) override;
	void clear_inputs();
	clap_audio_buffer_t *input_buffers() { return in_bufs_.data(); }
	clap_audio_buffer_t *output_buffers() { return out_bufs_.data(); }

	// ---- state and what the plug-in asked of the host
	const clap_plugin_t *plugin() const { return plugin_; }
	const clap_host_t *host() const { return &host_; }
	const clap_plugin_descriptor_t *descriptor() const;
	State state() const { return state_.load(); }
	double sample_rate() const { return rate_; }
	uint32_t max_frames() const override { return max_frames_; }
	uint64_t steady_time() const
	{
		return steady_.load(std::memory_order_relaxed);
	}
	int latency_changed_calls() const { return latency_changed_.load(); }
	int restart_requests() const { return restart_req_.load(); }
	int process_requests() const { return process_req_.load(); }
	int callback_requests() const { return callback_req_.load(); }
	std::vector<std::string> queried_host_extensions() const;

private:
	Instance() = default;
	void alloc_buffers();
	static Instance *self(const clap_host_t *h);
	static const void *host_get_extension(const clap_host_t *h,
					      const char *id);
	static void host_request_restart(const clap_host_t *h);
	static void host_request_process(const clap_host_t *h);
	static void host_request_callback(const clap_host_t *h);
	static void host_latency_changed(const clap_host_t *h);
	static bool host_is_main_thread(const clap_host_t *h);
	static bool host_is_audio_thread(const clap_host_t *h);

	Plugin *owner_ = nullptr;
	clap_host_t host_{};
	const clap_plugin_t *plugin_ = nullptr;
	std::atomic<State> state_{State::Created};
	bool inited_ = false;
	bool offer_thread_check_ = false;
	std::thread::id main_thread_;
	double rate_ = 0;
	uint32_t max_frames_ = 0;
	std::atomic<uint64_t> steady_{0};
	BufferOptions opts_;

	std::vector<PortInfo> in_ports_, out_ports_;
	std::vector<std::vector<float>> in_mem_,
		out_mem_;  // one vector per channel
	std::vector<std::vector<float *>> in_ptrs_, out_ptrs_;  // per port
	std::vector<clap_audio_buffer_t> in_bufs_, out_bufs_;

	std::atomic<int> latency_changed_{0}, restart_req_{0}, process_req_{0},
		callback_req_{0};
	mutable std::mutex ext_mu_;
	std::vector<std::string> queried_ext_;
};

// =============================================================== audio thread

// What an AudioThread feeds into an instance's main input port (the other
// input ports get silence).
struct InputSource {
	enum class Kind { Silence, Tone, Buffer };
	Kind kind = Kind::Silence;
	double freq_hz = 440.0;
	double amplitude = 0.5;
	AudioBuffer audio;  // Kind::Buffer (e.g. a WAV file read in)
	bool loop = true;   // Kind::Buffer: start over at the end, else silence
			    // after it

	static InputSource silence();
	static InputSource tone(double freq_hz, double amplitude = 0.5);
	static InputSource buffer(AudioBuffer audio, bool loop = true);
	// Reads the file now. False with *err set when it cannot be read.
	static bool wav(const std::string &path, bool loop, InputSource *out,
			std::string *err = nullptr);
	// "silence" | "tone:HZ" | "tone:HZ:AMP" | "wav:PATH" (looped) |
	// "wav-once:PATH"
	static bool parse(const std::string &spec, InputSource *out,
			  std::string *err = nullptr);
};

struct AudioThreadConfig {
	double sample_rate = 48000.0;
	uint32_t block_frames = 256;
	bool realtime =
		true;  // sleep so blocks follow each other at the audio rate
	uint64_t max_blocks =
		0;  // stop by itself after this many blocks (0: until stop())
	size_t capture_frames =
		0;  // frames of main output kept per instance (0: none)
	bool capture_latest = false;  // keep the most recent frames rather than
				      // the first ones
	// a real-time thread asks for the priority a DAW gives its audio
	// thread (sys::raise_audio_priority)
	bool raise_priority = true;
};

// Runs process for one or more instances (CLAP or VST3) on a thread of its
// own. Instances
// not yet active when start() is called are activated there (on the calling
// thread) with the configured rate and block size; start_processing and
// stop_processing run on the audio thread. Instances stay active after
// stop(): deactivate them afterwards on the main thread.
class AudioThread {
public:
	explicit AudioThread(const AudioThreadConfig &cfg);
	~AudioThread();  // stop()
	AudioThread(const AudioThread &) = delete;
	AudioThread &operator=(const AudioThread &) = delete;

	// Before start() only. Returns the instance's index.
	size_t add(Processor *inst,
		   InputSource source = InputSource::silence());
	bool start(std::string *err = nullptr);
	void stop();  // idempotent; joins the thread
	// Waits until max_blocks have run (or stop()), at most timeout_s
	// seconds.
	bool wait_finished(double timeout_s);
	bool running() const { return running_.load(); }

	const AudioThreadConfig &config() const { return cfg_; }
	size_t instance_count() const { return slots_.size(); }
	uint64_t blocks() const { return blocks_.load(); }
	uint64_t late_blocks() const
	{
		return late_.load();
	}  // real-time deadline missed
	// What the thread's priority request got (sys::raise_audio_priority),
	// once it has run; empty when it asked for none
	std::string priority() const;
	uint64_t errors(size_t index) const;  // CLAP_PROCESS_ERROR results
	bool started_processing(size_t index)
		const;  // start_processing said true (while running)
	clap_process_status last_status(size_t index) const;
	// A copy of the captured main output (all its channels).
	AudioBuffer captured(size_t index) const;
	bool write_capture(size_t index, const std::string &path,
			   WavFormat format = WavFormat::Float32,
			   std::string *err = nullptr) const;

private:
	struct Slot {
		Processor *inst = nullptr;
		InputSource source;
		ToneGenerator tone;
		size_t pos = 0;  // Kind::Buffer read position
		std::atomic<bool> processing{
			false};  // start_processing said true
		std::atomic<uint64_t> errors{0};
		std::atomic<int> last_status{CLAP_PROCESS_CONTINUE};
		mutable std::mutex cap_mu;
		AudioBuffer cap;  // capture_latest: ring of capture_frames
		size_t cap_written = 0;  // frames ever offered to the capture
	};
	void run();
	void feed(Slot &s, uint32_t frames);
	void capture(Slot &s, uint32_t frames);

	AudioThreadConfig cfg_;
	std::vector<std::unique_ptr<Slot>> slots_;
	std::thread thread_;
	std::atomic<bool> running_{false}, stop_{false}, finished_{false};
	std::atomic<uint64_t> blocks_{0}, late_{0};
	mutable std::mutex priority_mu_;
	std::string priority_;
};

}  // namespace corhost
