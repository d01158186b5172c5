// corhost_vst3: the project's host for VST3 bundles, through the VST 3
// SDK's own hosting code (module loader, host application). A Vst3Module
// is a loaded bundle with its factory; a Vst3Instance is one component of
// its first audio-effect class, driven like a DAW drives it: created and
// initialised, its main buses activated as stereo, set up for real-time
// 32-bit processing, activated, then processed block by block. It is a
// corhost::Processor, so an AudioThread runs it as it runs CLAP instances.
//
// Threading as for corhost's CLAP side: load, create, init, activate and
// destroy on the calling ("main") thread; start_processing, process and
// stop_processing on the audio thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corhost/corhost.h"

namespace corhost {

// What the bundle's factory says of one class.
struct Vst3ClassInfo {
	std::string cid;  // 32 hexadecimal digits
	std::string category;
	std::string name;
	std::string vendor;
	std::string version;
	std::string sub_categories;  // "Fx|Tools"
	std::string sdk_version;
};

// The name of a VST3 result ("kResultOk", "kNotInitialized", ...), or its
// number when it has none of the common names
std::string vst3_result_name(int32_t result);

class Vst3Module {
public:
	// Loads the bundle (ModuleEntry, GetPluginFactory); null with *err set
	// when it cannot be loaded or has no factory.
	static std::shared_ptr<Vst3Module> load(const std::string &bundle,
						std::string *err = nullptr);
	~Vst3Module();  // ModuleExit, then the library is unloaded
	Vst3Module(const Vst3Module &) = delete;
	Vst3Module &operator=(const Vst3Module &) = delete;

	std::string factory_vendor() const;
	std::vector<Vst3ClassInfo> classes() const;

	struct Impl;
	Impl &impl() { return *impl_; }

private:
	Vst3Module() = default;
	std::unique_ptr<Impl> impl_;
};

class Vst3Instance : public Processor {
public:
	// Creates a component of the module's first audio-effect class. The
	// instance keeps the module loaded. Null with *err set on failure.
	static std::unique_ptr<Vst3Instance>
	create(std::shared_ptr<Vst3Module> module, std::string *err = nullptr);
	// Winds down from whatever state in DAW order (processing off,
	// inactive, terminate), then releases the component.
	~Vst3Instance() override;
	Vst3Instance(const Vst3Instance &) = delete;
	Vst3Instance &operator=(const Vst3Instance &) = delete;

	// ---- main thread
	// IComponent::initialize with the host application; false (with *err)
	// when the component refuses.
	bool init(std::string *err = nullptr);
	bool activatable() const override { return inited_ && !active_; }
	bool active() const override { return active_; }
	// Main buses on as stereo, setupProcessing, setActive(true).
	bool activate(double sample_rate, uint32_t min_frames,
		      uint32_t max_frames, std::string *err = nullptr) override;
	void deactivate() override;
	// terminate (after deactivate); the component is released by the
	// destructor.
	void terminate();
	uint32_t max_frames() const override { return max_frames_; }
	// What a careless host does after a failed init: calls every entry
	// point of the component, its audio processor and its edit
	// controller anyway, in a DAW's order up to terminate. Each call's
	// name ("setActive(true)") with its result.
	std::vector<std::pair<std::string, int32_t>> call_every_entry_point();
	// The audio buses the component reports: {inputs, outputs}
	std::pair<int32_t, int32_t> audio_bus_counts() const;
	std::string bus_name(bool input, int32_t index) const;

	// ---- audio thread
	bool start_processing() override;
	void stop_processing() override;
	clap_process_status process(uint32_t frames) override;

	// ---- buffers (valid after activate): the main stereo buses
	uint32_t input_port_count() const override { return 1; }
	uint32_t input_channels(uint32_t port) const override;
	uint32_t output_channels(uint32_t port) const override;
	float *input(uint32_t port, uint32_t channel) override;
	float *output(uint32_t port, uint32_t channel) override;

	struct Impl;

private:
	Vst3Instance() = default;
	std::unique_ptr<Impl> impl_;
	bool inited_ = false;
	bool active_ = false;
	bool processing_ = false;
	uint32_t max_frames_ = 0;
};

}  // namespace corhost
