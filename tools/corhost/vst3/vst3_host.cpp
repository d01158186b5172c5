/*
 * Hosts VST3 bundles through the SDK's hosting classes. Vst3Module owns a loaded module and the
 * HostApplication that is handed to every component. Vst3Instance keeps a shared_ptr to its
 * module, so the library stays loaded while the component lives. An instance moves through create,
 * init, activate, start_processing, per-block process, stop_processing, deactivate and terminate.
 * The flags inited_, active_ and processing_ gate each step, which lets the destructor unwind from
 * any point. The buffers, parameter queues, event lists and process context live in Impl and are
 * reused for every block.
 */
#include "corhost/vst3/vst3_host.h"

#include <cstring>

#include "pluginterfaces/base/funknownimpl.h"
#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "public.sdk/source/common/memorystream.h"
#include "public.sdk/source/vst/hosting/eventlist.h"
#include "public.sdk/source/vst/hosting/hostclasses.h"
#include "public.sdk/source/vst/hosting/module.h"
#include "public.sdk/source/vst/hosting/parameterchanges.h"

namespace corhost {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

// Writes msg only when the caller gave a place for it, so every err argument may be null.
void set_err(std::string *err, const std::string &msg)
{
	if (err)
		*err = msg;
}

// Every bus this host sets up is stereo: the pointer arrays, buffer allocation and channel queries
// all use this count.
constexpr uint32_t kChannels = 2;

// A class ID as 32 hexadecimal digits in the SDK's canonical order: the
// same text on every system (on Windows the ID's bytes are laid out as a
// COM GUID, so printing them in memory order would differ)
std::string cid_text(const VST3::UID &id)
{
	// Room for the 32 digits plus the terminator that toString writes.
	char8 text[33] = {};
	FUID::fromTUID(id.data()).toString(text);
	return text;
}

}  // namespace

// Each listed tresult code maps to its enum name; any other value falls back to its decimal text.
std::string vst3_result_name(int32_t result)
{
	switch (tresult(result)) {
	case kResultOk:
		return "kResultOk";
	case kResultFalse:
		return "kResultFalse";
	case kInvalidArgument:
		return "kInvalidArgument";
	case kNotImplemented:
		return "kNotImplemented";
	case kInternalError:
		return "kInternalError";
	case kNotInitialized:
		return "kNotInitialized";
	case kOutOfMemory:
		return "kOutOfMemory";
	case kNoInterface:
		return "kNoInterface";
	default:
		return std::to_string(result);
	}
}

// host is owned through IPtr and lives as long as the module; init passes it to each component's
// initialize.
struct Vst3Module::Impl {
	VST3::Hosting::Module::Ptr module;
	IPtr<HostApplication> host = owned(new HostApplication());
};

std::shared_ptr<Vst3Module> Vst3Module::load(const std::string &bundle,
					     std::string *err)
{
	std::string why;
	// On failure create leaves the reason in why and returns null.
	auto m = VST3::Hosting::Module::create(bundle, why);
	if (!m) {
		set_err(err, "cannot load " + bundle + ": " + why);
		return nullptr;
	}
	// The constructor is private, so make_shared cannot reach it.
	std::shared_ptr<Vst3Module> out(new Vst3Module());
	out->impl_ = std::make_unique<Impl>();
	out->impl_->module = std::move(m);
	return out;
}

Vst3Module::~Vst3Module() = default;

std::string Vst3Module::factory_vendor() const
{
	return impl_->module->getFactory().info().vendor();
}

std::vector<Vst3ClassInfo> Vst3Module::classes() const
{
	std::vector<Vst3ClassInfo> out;
	// One entry per factory class, in factory order, with the class ID converted by cid_text.
	for (const auto &ci : impl_->module->getFactory().classInfos())
		out.push_back({cid_text(ci.ID()), ci.category(), ci.name(),
			       ci.vendor(), ci.version(),
			       ci.subCategoriesString(), ci.sdkVersion()});
	return out;
}

struct Vst3Instance::Impl {
	std::shared_ptr<Vst3Module> module;  // outlives the component
	IPtr<IComponent> component;
	IPtr<IAudioProcessor> processor;

	// in_ptrs and out_ptrs point into these vectors, and in_bus and out_bus point at those arrays,
	// so any reallocation of the vectors must be followed by taking the pointers again, as
	// activate does.
	std::vector<std::vector<float>> in_mem, out_mem;
	float *in_ptrs[kChannels] = {};
	float *out_ptrs[kChannels] = {};
	AudioBusBuffers in_bus{}, out_bus{};
	ParameterChanges in_params, out_params;
	EventList in_events, out_events;
	// This code sets only sampleRate and the two sample counters; process advances the counters.
	ProcessContext context{};
	double rate = 0;
};

std::unique_ptr<Vst3Instance>
Vst3Instance::create(std::shared_ptr<Vst3Module> module, std::string *err)
{
	if (!module) {
		set_err(err, "no module");
		return nullptr;
	}
	const auto &factory = module->impl().module->getFactory();
	// Only the first audio-effect class is used: if its instance cannot be made, later classes are
	// not tried.
	for (const auto &ci : factory.classInfos()) {
		if (ci.category() != kVstAudioEffectClass)
			continue;
		auto component = factory.createInstance<IComponent>(ci.ID());
		if (!component) {
			set_err(err, "the factory created no component");
			return nullptr;
		}
		std::unique_ptr<Vst3Instance> inst(new Vst3Instance());
		inst->impl_ = std::make_unique<Impl>();
		// Moving the module in keeps the bundle loaded for the instance's whole life.
		inst->impl_->module = std::move(module);
		inst->impl_->component = component;
		return inst;
	}
	set_err(err, "the bundle has no audio-effect class");
	return nullptr;
}

Vst3Instance::~Vst3Instance()
{
	if (processing_)
		stop_processing();
	deactivate();
	terminate();
	// Both pointers refer to the same object through different interfaces; each IPtr drops its own
	// reference here, before the module member is destroyed.
	if (impl_) {
		impl_->processor = nullptr;
		impl_->component = nullptr;
	}
}

bool Vst3Instance::init(std::string *err)
{
	// A second init after success is a no-op.
	if (inited_)
		return true;
	Impl &m = *impl_;
	if (m.component->initialize(m.module->impl().host) != kResultOk) {
		set_err(err, "the component refused initialize");
		return false;
	}
	// Set before the processor cast, so a component without an audio processor still gets
	// terminate later; activate checks processor separately.
	inited_ = true;
	m.processor = U::cast<IAudioProcessor>(m.component);
	if (!m.processor) {
		set_err(err, "the component has no audio processor");
		return false;
	}
	return true;
}

std::vector<std::pair<std::string, int32_t>>
Vst3Instance::call_every_entry_point()
{
	// Makes its calls whatever inited_ says and records each result in call order.
	std::vector<std::pair<std::string, int32_t>> out;
	Impl &m = *impl_;
	IComponent *c = m.component;
	// Either cast may yield null; the processor and controller steps are then skipped.
	auto proc = U::cast<IAudioProcessor>(m.component);
	auto ctrl = U::cast<IEditController>(m.component);
	auto note = [&out](const char *name, tresult r) {
		out.emplace_back(name, int32_t(r));
	};

	TUID cid = {};
	note("getControllerClassId", c->getControllerClassId(cid));
	note("setIoMode", c->setIoMode(kRealtime));
	note("getBusCount", c->getBusCount(kAudio, kInput));
	BusInfo bus{};
	note("getBusInfo", c->getBusInfo(kAudio, kInput, 0, bus));
	RoutingInfo in{}, routed{};
	note("getRoutingInfo", c->getRoutingInfo(in, routed));
	note("activateBus", c->activateBus(kAudio, kInput, 0, true));
	if (proc) {
		SpeakerArrangement stereo = SpeakerArr::kStereo, a = stereo,
				   b = stereo, got = 0;
		note("setBusArrangements",
		     proc->setBusArrangements(&a, 1, &b, 1));
		note("getBusArrangement",
		     proc->getBusArrangement(kOutput, 0, got));
		note("canProcessSampleSize",
		     proc->canProcessSampleSize(kSample32));
		// The sample count itself is recorded in place of a result code.
		note("getLatencySamples", tresult(proc->getLatencySamples()));
		ProcessSetup setup{kRealtime, kSample32, 256, 48000.0};
		note("setupProcessing", proc->setupProcessing(setup));
	}
	note("setActive(true)", c->setActive(true));
	if (proc) {
		note("setProcessing(true)", proc->setProcessing(true));
		// 256 frames, matching the setup above; one buffer serves as both input and output.
		float l[256] = {}, r[256] = {};
		float *ch[2] = {l, r};
		AudioBusBuffers bufs{};
		bufs.numChannels = 2;
		bufs.channelBuffers32 = ch;
		ProcessData data;
		data.processMode = kRealtime;
		data.symbolicSampleSize = kSample32;
		data.numSamples = 256;
		data.numInputs = 1;
		data.numOutputs = 1;
		data.inputs = &bufs;
		data.outputs = &bufs;
		note("process", proc->process(data));
		note("getTailSamples", tresult(proc->getTailSamples()));
		note("setProcessing(false)", proc->setProcessing(false));
	}
	{
		IPtr<MemoryStream> state = owned(new MemoryStream());
		note("getState", c->getState(state));
		// Rewinds so that setState reads from the start what getState wrote.
		state->seek(0, IBStream::kIBSeekSet, nullptr);
		note("setState", c->setState(state));
	}
	if (ctrl) {
		note("getParameterCount", ctrl->getParameterCount());
		String128 text = {};
		note("getParamStringByValue",
		     ctrl->getParamStringByValue(0, 0.5, text));
		ParamValue value = 0;
		note("getParamValueByString",
		     ctrl->getParamValueByString(0, text, value));
		IPlugView *view = ctrl->createView(ViewType::kEditor);
		// createView returns a view or null, so this result is made up; a view is released at
		// once.
		note("createView", view ? kResultOk : kResultFalse);
		if (view)
			view->release();
	}
	note("setActive(false)", c->setActive(false));
	// Calls the component directly, without the inited_ check that terminate() uses.
	note("terminate", c->terminate());
	return out;
}

std::pair<int32_t, int32_t> Vst3Instance::audio_bus_counts() const
{
	// No bus queries are made before initialize.
	if (!inited_)
		return {0, 0};
	return {impl_->component->getBusCount(kAudio, kInput),
		impl_->component->getBusCount(kAudio, kOutput)};
}

std::string Vst3Instance::bus_name(bool input, int32_t index) const
{
	BusInfo info{};
	if (!inited_ ||
	    impl_->component->getBusInfo(kAudio, input ? kInput : kOutput,
					 index, info) != kResultOk)
		return {};
	std::string name;
	// The name is NUL-terminated UTF-16; units below 128 are kept and every other unit becomes
	// '?', so "Über" gives "?ber".
	for (const char16 *c = info.name; *c; ++c)
		name += char(*c < 128 ? *c : '?');
	return name;
}

bool Vst3Instance::activate(double sample_rate, uint32_t min_frames,
			    uint32_t max_frames, std::string *err)
{
	(void)min_frames;
	// min_frames is unused. The call is refused when init has not run, there is no processor, or
	// the instance is already active.
	if (!inited_ || !impl_->processor || active_) {
		set_err(err, "not initialised, or already active");
		return false;
	}
	Impl &m = *impl_;
	SpeakerArrangement stereo = SpeakerArr::kStereo;
	SpeakerArrangement in_arr = stereo, out_arr = stereo;
	const auto [ins, outs] = audio_bus_counts();
	if (ins < 1 || outs < 1) {
		set_err(err, "the component has no main audio buses");
		return false;
	}
	(void)m.processor->setBusArrangements(&in_arr, 1, &out_arr, 1);
	if (m.component->activateBus(kAudio, kInput, 0, true) != kResultOk ||
	    m.component->activateBus(kAudio, kOutput, 0, true) != kResultOk) {
		set_err(err, "the main buses cannot be activated");
		return false;
	}
	// max_frames becomes the maximum block size; process rejects any larger block.
	ProcessSetup setup{kRealtime, kSample32, int32(max_frames),
			   sample_rate};
	if (m.processor->setupProcessing(setup) != kResultOk) {
		set_err(err, "setupProcessing refused");
		return false;
	}
	// Zero-filled per channel; for example, max_frames 256 gives two 256-float vectors on each
	// side.
	m.in_mem.assign(kChannels, std::vector<float>(max_frames, 0.0f));
	m.out_mem.assign(kChannels, std::vector<float>(max_frames, 0.0f));
	for (uint32_t c = 0; c < kChannels; ++c) {
		m.in_ptrs[c] = m.in_mem[c].data();
		m.out_ptrs[c] = m.out_mem[c].data();
	}
	m.in_bus.numChannels = kChannels;
	m.in_bus.channelBuffers32 = m.in_ptrs;
	m.out_bus.numChannels = kChannels;
	m.out_bus.channelBuffers32 = m.out_ptrs;
	m.rate = sample_rate;
	m.context.sampleRate = sample_rate;
	// If this is refused, active_ stays false, although the buses stay activated and the buffers
	// stay allocated.
	if (m.component->setActive(true) != kResultOk) {
		set_err(err, "setActive(true) refused");
		return false;
	}
	// max_frames_ is set only on full success.
	max_frames_ = max_frames;
	active_ = true;
	return true;
}

void Vst3Instance::deactivate()
{
	if (!active_)
		return;
	(void)impl_->component->setActive(false);
	active_ = false;
}

void Vst3Instance::terminate()
{
	if (!inited_)
		return;
	(void)impl_->component->terminate();
	inited_ = false;
}

bool Vst3Instance::start_processing()
{
	// Returns the current state when not active or already processing. A refusal leaves
	// processing_ false.
	if (!active_ || processing_)
		return processing_;
	processing_ = impl_->processor->setProcessing(true) == kResultOk;
	return processing_;
}

void Vst3Instance::stop_processing()
{
	if (!processing_)
		return;
	(void)impl_->processor->setProcessing(false);
	processing_ = false;
}

clap_process_status Vst3Instance::process(uint32_t frames)
{
	// A block longer than the buffers allocated in activate is refused before any call.
	if (!processing_ || frames > max_frames_)
		return CLAP_PROCESS_ERROR;
	Impl &m = *impl_;
	// Cleared every block so the plug-in never sees changes or events left over from the previous
	// call.
	m.in_params.clearQueue();
	m.out_params.clearQueue();
	m.in_events.clear();
	m.out_events.clear();
	// The plug-in may set silence flags, so they are reset before each call.
	m.in_bus.silenceFlags = 0;
	m.out_bus.silenceFlags = 0;

	ProcessData data;
	data.processMode = kRealtime;
	data.symbolicSampleSize = kSample32;
	data.numSamples = int32(frames);
	data.numInputs = 1;
	data.numOutputs = 1;
	data.inputs = &m.in_bus;
	data.outputs = &m.out_bus;
	data.inputParameterChanges = &m.in_params;
	data.outputParameterChanges = &m.out_params;
	data.inputEvents = &m.in_events;
	data.outputEvents = &m.out_events;
	data.processContext = &m.context;
	const tresult r = m.processor->process(data);
	// Advances whatever the result; after three 256-frame blocks projectTimeSamples is 768.
	m.context.projectTimeSamples += frames;
	m.context.continousTimeSamples += frames;
	return r == kResultOk ? CLAP_PROCESS_CONTINUE : CLAP_PROCESS_ERROR;
}

uint32_t Vst3Instance::input_channels(uint32_t port) const
{
	// Only port 0 exists, and only while active.
	return port == 0 && active_ ? kChannels : 0;
}

uint32_t Vst3Instance::output_channels(uint32_t port) const
{
	return port == 0 && active_ ? kChannels : 0;
}

float *Vst3Instance::input(uint32_t port, uint32_t channel)
{
	// Null for any other port or channel, or before activate; the pointer stays valid until a
	// later activate reallocates the buffers.
	return port == 0 && channel < kChannels && active_ ?
		       impl_->in_ptrs[channel] :
		       nullptr;
}

float *Vst3Instance::output(uint32_t port, uint32_t channel)
{
	return port == 0 && channel < kChannels && active_ ?
		       impl_->out_ptrs[channel] :
		       nullptr;
}

}  // namespace corhost
