// The host's audio thread: feeds inputs, calls process block by block,
// captures the main outputs.
#include "corhost/corhost.h"
#include "corhost/sys.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace corhost {

namespace {
void set_err(std::string *err, const std::string &msg)
{
	if (err)
		*err = msg;
}
}  // namespace

// ============================================================== InputSource

InputSource InputSource::silence()
{
	// A default InputSource is silence.
	return InputSource();
}

InputSource InputSource::tone(double freq_hz, double amplitude)
{
	InputSource s;
	s.kind = Kind::Tone;
	s.freq_hz = freq_hz;
	s.amplitude = amplitude;
	return s;
}

InputSource InputSource::buffer(AudioBuffer audio, bool loop)
{
	InputSource s;
	s.kind = Kind::Buffer;
	s.audio = std::move(audio);
	s.loop = loop;
	return s;
}

bool InputSource::wav(const std::string &path, bool loop, InputSource *out,
		      std::string *err)
{
	AudioBuffer b;
	if (!read_wav(path, &b, err))
		return false;
	*out = buffer(std::move(b), loop);
	return true;
}

bool InputSource::parse(const std::string &spec, InputSource *out,
			std::string *err)
{
	if (spec == "silence") {
		*out = silence();
		return true;
	}
	// rfind at position 0 is a prefix test. "tone:440:0.25" splits into hz "440" and amplitude
	// "0.25"; without a second colon the whole rest is the frequency and the amplitude stays 0.5.
	if (spec.rfind("tone:", 0) == 0) {
		const std::string rest = spec.substr(5);
		const size_t colon = rest.find(':');
		const std::string hz = rest.substr(0, colon);
		char *end = nullptr;
		const double f = std::strtod(hz.c_str(), &end);
		// *end must be the terminator, so trailing text such as "440Hz" fails; !(f > 0) rejects
		// NaN as well as zero and negatives.
		if (hz.empty() || *end != '\0' || !(f > 0.0)) {
			set_err(err, "bad tone frequency in '" + spec + "'");
			return false;
		}
		double amp = 0.5;
		if (colon != std::string::npos) {
			const std::string a = rest.substr(colon + 1);
			amp = std::strtod(a.c_str(), &end);
			if (a.empty() || *end != '\0' ||
			    !(amp >= 0.0 && amp <= 1.0)) {
				set_err(err, "bad tone amplitude in '" + spec +
						     "' (0..1)");
				return false;
			}
		}
		*out = tone(f, amp);
		return true;
	}
	// The file is read at parse time; "wav:" loops it, "wav-once:" plays it once and then silence.
	if (spec.rfind("wav:", 0) == 0)
		return wav(spec.substr(4), true, out, err);
	if (spec.rfind("wav-once:", 0) == 0)
		return wav(spec.substr(9), false, out, err);
	set_err(err,
		"unknown input '" + spec +
			"' (silence, tone:HZ[:AMP], wav:PATH, wav-once:PATH)");
	return false;
}

// ============================================================== AudioThread

AudioThread::AudioThread(const AudioThreadConfig &cfg) : cfg_(cfg) {}

AudioThread::~AudioThread()
{
	// Joins the thread so run() never outlives the slots it reads.
	stop();
}

size_t AudioThread::add(Processor *inst, InputSource source)
{
	// Slot holds a mutex and atomics, which cannot be moved, so each lives behind a unique_ptr and
	// keeps its address as slots_ grows.
	auto s = std::make_unique<Slot>();
	s->inst = inst;
	s->source = std::move(source);
	// Built for every kind at the configured rate; only Kind::Tone uses it.
	s->tone = ToneGenerator(s->source.freq_hz, s->source.amplitude,
				cfg_.sample_rate);
	slots_.push_back(std::move(s));
	return slots_.size() - 1;
}

bool AudioThread::start(std::string *err)
{
	if (running_ || thread_.joinable()) {
		set_err(err, "audio thread already started");
		return false;
	}
	if (slots_.empty()) {
		set_err(err, "no instances to process");
		return false;
	}
	if (cfg_.block_frames == 0 || !(cfg_.sample_rate > 0)) {
		set_err(err, "bad block size or sample rate");
		return false;
	}
	for (size_t i = 0; i < slots_.size(); i++) {
		Processor *in = slots_[i]->inst;
		std::string e;
		if (!in) {
			set_err(err,
				"instance " + std::to_string(i) + " is null");
			return false;
		}
		// Initialised instances are activated here with the block size as their maximum;
		// already-active ones must already accept a whole block.
		if (in->activatable()) {
			if (!in->activate(cfg_.sample_rate, 1,
					  cfg_.block_frames, &e)) {
				set_err(err, "instance " + std::to_string(i) +
						     ": " + e);
				return false;
			}
		} else if (!in->active()) {
			set_err(err,
				"instance " + std::to_string(i) +
					" is neither initialised nor active");
			return false;
		} else if (in->max_frames() < cfg_.block_frames) {
			set_err(err, "instance " + std::to_string(i) +
					     " was activated for fewer frames "
					     "than a block");
			return false;
		}
		Slot &s = *slots_[i];
		std::lock_guard<std::mutex> g(s.cap_mu);
		// The capture buffer is sized after activation because output_channels is only valid then;
		// it is locked because captured() may read from another thread.
		s.cap = AudioBuffer(in->output_channels(0), cfg_.capture_frames,
				    static_cast<uint32_t>(cfg_.sample_rate));
		s.cap_written = 0;
	}
	// Flags are reset before the thread launches so a start after stop() does not end at once.
	stop_ = false;
	finished_ = false;
	running_ = true;
	thread_ = std::thread(&AudioThread::run, this);
	return true;
}

void AudioThread::stop()
{
	stop_ = true;
	if (thread_.joinable())
		thread_.join();
	running_ = false;
}

bool AudioThread::wait_finished(double timeout_s)
{
	// Polls every millisecond; returns false at the timeout or when no thread was ever started.
	const auto until =
		std::chrono::steady_clock::now() +
		std::chrono::duration_cast<std::chrono::steady_clock::duration>(
			std::chrono::duration<double>(timeout_s));
	while (!finished_) {
		if (!running_ && !thread_.joinable())
			return false;
		if (std::chrono::steady_clock::now() >= until)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

void AudioThread::feed(Slot &s, uint32_t frames)
{
	Processor &in = *s.inst;
	const uint32_t ports = in.input_port_count();
	// With in-place buffers the plug-in's output sits in the inputs: every
	// input is written anew each block.
	for (uint32_t p = 1; p < ports; p++)
		for (uint32_t c = 0; c < in.input_channels(p); c++)
			std::memset(in.input(p, c), 0, sizeof(float) * frames);
	const uint32_t ch = in.input_channels(0);
	if (ch == 0)
		return;
	float *first = in.input(0, 0);
	switch (s.source.kind) {
	case InputSource::Kind::Silence:
		for (uint32_t c = 0; c < ch; c++)
			std::memset(in.input(0, c), 0, sizeof(float) * frames);
		break;
	case InputSource::Kind::Tone:
		// The generator fills channel 0 once and the other channels copy it, so phase advances one
		// block per call whatever the channel count.
		s.tone.fill(first, frames);
		for (uint32_t c = 1; c < ch; c++)
			std::memcpy(in.input(0, c), first,
				    sizeof(float) * frames);
		break;
	case InputSource::Kind::Buffer: {
		const AudioBuffer &a = s.source.audio;
		const size_t len = a.frames();
		const uint32_t src_ch = a.channel_count();
		for (uint32_t c = 0; c < ch; c++) {
			float *dst = in.input(0, c);
			if (len == 0 || src_ch == 0) {
				std::memset(dst, 0, sizeof(float) * frames);
				continue;
			}
			// The source channel is clamped to the last one: a mono file feeds both channels of a
			// stereo input.
			const std::vector<float> &src =
				a.channels[std::min(c, src_ch - 1)];
			// Every channel starts from the same s.pos, which is advanced once after all channels.
			size_t pos = s.pos;
			for (uint32_t i = 0; i < frames; i++) {
				if (pos >= len) {
					if (!s.source.loop) {
						dst[i] = 0.0f;
						continue;
					}
					pos = 0;
				}
				dst[i] = src[pos++];
			}
		}
		// Looping with len 1000, pos 900 and 256 frames reads 900..999 then 0..155 and leaves
		// s.pos at 156. Without looping pos is pinned at len, so later blocks stay silent.
		if (len) {
			s.pos += frames;
			if (s.source.loop)
				s.pos %= len;
			else
				s.pos = std::min(s.pos, len);
		}
		break;
	}
	}
}

void AudioThread::capture(Slot &s, uint32_t frames)
{
	const size_t cap = cfg_.capture_frames;
	if (cap == 0)
		return;
	std::lock_guard<std::mutex> g(s.cap_mu);
	const uint32_t ch = s.cap.channel_count();
	for (uint32_t i = 0; i < frames; i++) {
		const size_t w = s.cap_written;
		size_t at;
		// capture_latest writes a ring indexed by w % cap; otherwise only the first cap frames are
		// kept and later ones are dropped.
		if (cfg_.capture_latest)
			at = w % cap;
		else if (w < cap)
			at = w;
		else
			return;
		for (uint32_t c = 0; c < ch; c++)
			s.cap.channels[c][at] = s.inst->output(0, c)[i];
		// In ring mode this counts every frame; otherwise it stops at cap.
		s.cap_written++;
	}
}

void AudioThread::run()
{
	using clock = std::chrono::steady_clock;
	const uint32_t n = cfg_.block_frames;
	sys::name_thread(sys::kAudioThreadName);
	if (cfg_.realtime && cfg_.raise_priority) {
		std::string got = sys::raise_audio_priority();
		std::lock_guard<std::mutex> g(priority_mu_);
		priority_ = std::move(got);
	}
	// start_processing runs on this thread; a slot where it returned false is skipped for the
	// whole run.
	for (auto &s : slots_)
		s->processing = s->inst->start_processing();

	// At 256 frames and 48000 Hz a block period is about 5.33 ms.
	const auto period = std::chrono::duration_cast<clock::duration>(
		std::chrono::duration<double>(static_cast<double>(n) /
					      cfg_.sample_rate));
	// Deadlines advance from one starting time, so sleep overshoot does not add drift.
	auto deadline = clock::now();
	while (!stop_ && (cfg_.max_blocks == 0 || blocks_ < cfg_.max_blocks)) {
		for (auto &sp : slots_) {
			Slot &s = *sp;
			if (!s.processing)
				continue;
			feed(s, n);
			const clap_process_status st = s.inst->process(n);
			s.last_status = st;
			if (st == CLAP_PROCESS_ERROR)
				s.errors++;
			capture(s, n);
		}
		blocks_++;
		if (cfg_.realtime) {
			deadline += period;
			const auto now = clock::now();
			// A block up to four periods late gets no sleep, letting the following blocks run back
			// to back and catch up.
			if (now > deadline) {
				late_++;
				// a long stall is not caught up: the blocks it
				// cost are dropped, as a driver's overrun
				// drops them, and the thread sleeps until the
				// next one (never spinning at its priority)
				if (now - deadline > 4 * period) {
					deadline = now + period;
					std::this_thread::sleep_until(deadline);
				}
			} else {
				std::this_thread::sleep_until(deadline);
			}
		}
	}
	// stop_processing runs on the same thread, and only for slots that started.
	for (auto &s : slots_) {
		if (s->processing)
			s->inst->stop_processing();
	}
	// Set last, so wait_finished only returns true after every stop_processing call.
	finished_ = true;
}

std::string AudioThread::priority() const
{
	std::lock_guard<std::mutex> g(priority_mu_);
	return priority_;
}

uint64_t AudioThread::errors(size_t index) const
{
	// An out-of-range index reads as 0 errors, and as CLAP_PROCESS_ERROR in last_status.
	return index < slots_.size() ? slots_[index]->errors.load() : 0;
}

bool AudioThread::started_processing(size_t index) const
{
	return index < slots_.size() && slots_[index]->processing.load();
}

clap_process_status AudioThread::last_status(size_t index) const
{
	return index < slots_.size() ? slots_[index]->last_status.load() :
				       CLAP_PROCESS_ERROR;
}

AudioBuffer AudioThread::captured(size_t index) const
{
	if (index >= slots_.size())
		return AudioBuffer();
	const Slot &s = *slots_[index];
	std::lock_guard<std::mutex> g(s.cap_mu);
	const size_t cap = cfg_.capture_frames;
	const size_t have = std::min(s.cap_written, cap);
	AudioBuffer out(s.cap.channel_count(), have, s.cap.sample_rate);
	// Once the ring has wrapped, the oldest frame sits at cap_written % cap: cap 1000 and 2300
	// written give start 300, copying 300..999 then 0..299 in time order. Before wrapping, the
	// second copy is empty.
	const size_t start = (cfg_.capture_latest && s.cap_written > cap) ?
				     s.cap_written % cap :
				     0;
	for (uint32_t c = 0; c < s.cap.channel_count(); c++) {
		const std::vector<float> &src = s.cap.channels[c];
		float *dst = out.channels[c].data();
		const size_t first =
			std::min(have, cap - start);  // start .. end of ring
		std::copy(src.begin() + start, src.begin() + start + first,
			  dst);
		std::copy(src.begin(), src.begin() + (have - first),
			  dst + first);
	}
	return out;
}

bool AudioThread::write_capture(size_t index, const std::string &path,
				WavFormat format, std::string *err) const
{
	AudioBuffer b = captured(index);
	// Zero channels means the index is out of range or the main output has no channels.
	if (b.channel_count() == 0) {
		set_err(err, "instance " + std::to_string(index) +
				     " has no main output to write");
		return false;
	}
	return write_wav(path, b, format, err);
}

}  // namespace corhost
