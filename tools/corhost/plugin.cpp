// Loading a .clap file and driving plug-in instances through their life.
#include "corhost/corhost.h"

#include "corhost/sys.h"

#include <algorithm>
#include <cstring>

namespace corhost {

namespace {

// Opens a CLAP plug-in file and walks plug-in instances through create, init, activate, process
// and teardown. Plugin::load resolves clap_entry, checks its version and functions, calls init and
// takes the factory; the Plugin then owns the library, calling deinit and unloading it when
// destroyed, so each Instance made from it has to be destroyed first. Instance hands the plug-in a
// clap_host_t whose host_data points back at the Instance, counts the plug-in's requests, records
// each extension it asks for, and keeps a state field that each transition checks before calling
// into the plug-in. Buffers are sized from the ports read at activation, and process passes event
// lists that are always empty.
void set_err(std::string *err, const std::string &msg)
{
	if (err)
		*err = msg;
}

// Empty event lists: nothing goes in; whatever the plug-in sends out is
// accepted and dropped.
uint32_t in_events_size(const clap_input_events_t *)
{
	return 0;
}
const clap_event_header_t *in_events_get(const clap_input_events_t *, uint32_t)
{
	return nullptr;
}
bool out_events_push(const clap_output_events_t *, const clap_event_header_t *)
{
	return true;
}

// Shared by every process call that brings no events of its own; ctx is null since none of the
// callbacks reads its first argument.
const clap_input_events_t kEmptyIn = {nullptr, in_events_size, in_events_get};
const clap_output_events_t kEmptyOut = {nullptr, out_events_push};

}  // namespace

// ==================================================================== Plugin

std::unique_ptr<Plugin> Plugin::load(const std::string &path, std::string *err)
{
	// Each failure after the library opens unloads it again, and a failure after a successful init
	// also calls deinit, so a nullptr return leaves nothing loaded.
	std::string why;
	void *h = sys::load_library(path, &why);
	if (!h) {
		set_err(err, why);
		return nullptr;
	}
	auto *entry = static_cast<const clap_plugin_entry_t *>(
		sys::symbol(h, "clap_entry"));
	if (!entry) {
		set_err(err, path + ": no clap_entry symbol");
		sys::unload_library(h);
		return nullptr;
	}
	// The version is checked before any entry function is called; the message spells it out as
	// major.minor.revision, e.g. 0.9.0.
	if (!clap_version_is_compatible(entry->clap_version)) {
		set_err(err,
			path + ": incompatible CLAP version " +
				std::to_string(entry->clap_version.major) +
				"." +
				std::to_string(entry->clap_version.minor) +
				"." +
				std::to_string(entry->clap_version.revision));
		sys::unload_library(h);
		return nullptr;
	}
	if (!entry->init || !entry->deinit || !entry->get_factory) {
		set_err(err, path + ": clap_entry lacks init, deinit or "
				    "get_factory");
		sys::unload_library(h);
		return nullptr;
	}
	if (!entry->init(path.c_str())) {
		set_err(err, path + ": clap_entry init failed");
		sys::unload_library(h);
		return nullptr;
	}
	auto *factory = static_cast<const clap_plugin_factory_t *>(
		entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
	if (!factory || !factory->get_plugin_count ||
	    !factory->get_plugin_descriptor || !factory->create_plugin) {
		set_err(err, path + ": no usable plug-in factory");
		entry->deinit();
		sys::unload_library(h);
		return nullptr;
	}
	// Fields are filled only once every step has succeeded, so the destructor's deinit and unload
	// run only for a fully loaded file.
	std::unique_ptr<Plugin> p(new Plugin());
	p->path_ = path;
	p->handle_ = h;
	p->entry_ = entry;
	p->factory_ = factory;
	return p;
}

// deinit goes before unloading, since entry_ points into the library's memory.
Plugin::~Plugin()
{
	if (entry_)
		entry_->deinit();
	if (handle_)
		sys::unload_library(handle_);
}

uint32_t Plugin::descriptor_count() const
{
	return factory_->get_plugin_count(factory_);
}

const clap_plugin_descriptor_t *Plugin::descriptor(uint32_t index) const
{
	// The factory is asked for its count on every call; an index at or past it gives nullptr
	// without asking for the descriptor.
	if (index >= descriptor_count())
		return nullptr;
	return factory_->get_plugin_descriptor(factory_, index);
}

// The vector can hold nullptr where the factory gave no descriptor; find skips such entries.
std::vector<const clap_plugin_descriptor_t *> Plugin::descriptors() const
{
	std::vector<const clap_plugin_descriptor_t *> v;
	const uint32_t n = descriptor_count();
	for (uint32_t i = 0; i < n; i++)
		v.push_back(factory_->get_plugin_descriptor(factory_, i));
	return v;
}

// Ids are compared as exact strings and the first match wins if two descriptors share one.
const clap_plugin_descriptor_t *Plugin::find(const std::string &plugin_id) const
{
	for (auto *d : descriptors())
		if (d && d->id && plugin_id == d->id)
			return d;
	return nullptr;
}

// ================================================================== Instance

Instance *Instance::self(const clap_host_t *h)
{
	// Only valid for hosts built by create, which stores the Instance's address in host_data.
	return static_cast<Instance *>(h->host_data);
}

// Records every id asked for, a null one as an empty string, under ext_mu_ so queued ids and
// queried_host_extensions do not race. The tables are static so the pointers handed out stay valid
// for the program's life; their callbacks find the Instance through the host argument.
const void *Instance::host_get_extension(const clap_host_t *h, const char *id)
{
	static const clap_host_latency_t latency = {host_latency_changed};
	static const clap_host_thread_check_t thread_check = {
		host_is_main_thread, host_is_audio_thread};
	Instance *in = self(h);
	{
		std::lock_guard<std::mutex> g(in->ext_mu_);
		in->queried_ext_.emplace_back(id ? id : "");
	}
	// Latency is offered to every plug-in; thread check only when offer_thread_check_ is set.
	if (id && std::strcmp(id, CLAP_EXT_LATENCY) == 0)
		return &latency;
	if (id && std::strcmp(id, CLAP_EXT_THREAD_CHECK) == 0 &&
	    in->offer_thread_check_)
		return &thread_check;
	return nullptr;
}

bool Instance::host_is_main_thread(const clap_host_t *h)
{
	// Since host_is_audio_thread is the negation of this, every thread other than main_thread_,
	// workers included, is reported as the audio thread.
	return std::this_thread::get_id() == self(h)->main_thread_;
}

bool Instance::host_is_audio_thread(const clap_host_t *h)
{
	return !host_is_main_thread(h);
}

void Instance::host_request_restart(const clap_host_t *h)
{
	// These counters only record that a request came; nothing in this file acts on them.
	self(h)->restart_req_++;
}
void Instance::host_request_process(const clap_host_t *h)
{
	self(h)->process_req_++;
}
void Instance::host_request_callback(const clap_host_t *h)
{
	self(h)->callback_req_++;
}
void Instance::host_latency_changed(const clap_host_t *h)
{
	self(h)->latency_changed_++;
}

std::unique_ptr<Instance> Instance::create(Plugin &plugin, std::string *err,
					   const std::string &plugin_id)
{
	// An empty plugin_id picks the factory's first descriptor.
	const clap_plugin_descriptor_t *desc = plugin_id.empty() ?
						       plugin.descriptor(0) :
						       plugin.find(plugin_id);
	if (!desc || !desc->id) {
		set_err(err,
			plugin_id.empty() ?
				plugin.path() + ": factory offers no plug-in" :
				plugin.path() + ": no plug-in with id " +
					plugin_id);
		return nullptr;
	}
	// The Instance is built before create_plugin so host_data can already point at it; host_ lives
	// inside the Instance, so the Instance has to outlive the plug-in that keeps a pointer to it.
	std::unique_ptr<Instance> in(new Instance());
	in->owner_ = &plugin;
	clap_host_t &h = in->host_;
	h.clap_version = CLAP_VERSION;
	h.host_data = in.get();
	h.name = "corvena-host";
	h.vendor = "Corvena";
	h.url = "";
	h.version = "1.0.0";
	h.get_extension = host_get_extension;
	h.request_restart = host_request_restart;
	h.request_process = host_request_process;
	h.request_callback = host_request_callback;

	in->plugin_ = plugin.factory()->create_plugin(plugin.factory(),
						      &in->host_, desc->id);
	if (!in->plugin_) {
		set_err(err, plugin.path() +
				     ": create_plugin returned NULL for " +
				     desc->id);
		// Marked Destroyed with plugin_ still null, so the destructor's destroy returns at once.
		in->state_ = State::Destroyed;
		return nullptr;
	}
	return in;
}

Instance::~Instance()
{
	destroy();
}

const clap_plugin_descriptor_t *Instance::descriptor() const
{
	return plugin_ ? plugin_->desc : nullptr;
}

bool Instance::init(std::string *err)
{
	// A repeat call is refused; a failed plug-in init leaves state Created and inited_ false, so
	// init may be tried again.
	if (!plugin_ || state_ != State::Created || inited_) {
		set_err(err, "init: instance is not freshly created");
		return false;
	}
	if (!plugin_->init(plugin_)) {
		set_err(err, "plug-in init failed");
		return false;
	}
	inited_ = true;
	state_ = State::Initialised;
	// Ports are read here because extension answers only once inited_ is set.
	scan_ports();
	return true;
}

const void *Instance::extension(const char *id) const
{
	// Port and latency queries therefore yield nothing before init succeeds.
	if (!plugin_ || !inited_ || !plugin_->get_extension)
		return nullptr;
	return plugin_->get_extension(plugin_, id);
}

void Instance::scan_ports()
{
	// Called again at activate, so the lists always match what the plug-in reports at that moment.
	in_ports_.clear();
	out_ports_.clear();
	auto *ap = static_cast<const clap_plugin_audio_ports_t *>(
		extension(CLAP_EXT_AUDIO_PORTS));
	if (!ap || !ap->count || !ap->get)
		return;
	for (int dir = 0; dir < 2; dir++) {
		const bool is_input = dir == 0;
		auto &ports = is_input ? in_ports_ : out_ports_;
		const uint32_t n = ap->count(plugin_, is_input);
		for (uint32_t i = 0; i < n; i++) {
			clap_audio_port_info_t info;
			// Zeroing and the invalid ids mean fields a successful get leaves unset read as zero
			// or CLAP_INVALID_ID; a failed get keeps a default PortInfo.
			std::memset(&info, 0, sizeof info);
			info.id = CLAP_INVALID_ID;
			info.in_place_pair = CLAP_INVALID_ID;
			PortInfo p;
			if (ap->get(plugin_, i, is_input, &info)) {
				p.id = info.id;
				p.name.assign(
					info.name,
					strnlen(info.name, sizeof info.name));
				p.flags = info.flags;
				p.channel_count = info.channel_count;
				p.port_type =
					info.port_type ? info.port_type : "";
				p.in_place_pair = info.in_place_pair;
			}
			// A port whose info cannot be read still gets a
			// (zero-channel) buffer: the plug-in counted it.
			ports.push_back(std::move(p));
		}
	}
}

void Instance::alloc_buffers()
{
	// Builds one float block per channel, max_frames_ long (at least 1 before activation), plus
	// the clap_audio_buffer_t arrays process hands over.
	in_mem_.clear();
	out_mem_.clear();
	in_ptrs_.assign(in_ports_.size(), {});
	out_ptrs_.assign(out_ports_.size(), {});
	const size_t frames = max_frames_ ? max_frames_ : 1;
	for (size_t i = 0; i < in_ports_.size(); i++) {
		// A non-zero opts_.main_input_channels overrides the channel count of port 0 only; other
		// ports use what the plug-in reported.
		const uint32_t ch = (i == 0 && opts_.main_input_channels) ?
					    opts_.main_input_channels :
					    in_ports_[i].channel_count;
		for (uint32_t c = 0; c < ch; c++) {
			in_mem_.emplace_back(frames, 0.0f);
			in_ptrs_[i].push_back(in_mem_.back().data());
		}
	}
	for (size_t i = 0; i < out_ports_.size(); i++) {
		const uint32_t ch = (i == 0 && opts_.main_output_channels) ?
					    opts_.main_output_channels :
					    out_ports_[i].channel_count;
		for (uint32_t c = 0; c < ch; c++) {
			// With in_place an output channel reuses the input channel of the same port and index:
			// port 0 with 2 inputs and 3 outputs shares channels 0 and 1 and allocates only
			// channel 2.
			if (opts_.in_place && i < in_ptrs_.size() &&
			    c < in_ptrs_[i].size()) {
				out_ptrs_[i].push_back(in_ptrs_[i][c]);
			} else {
				out_mem_.emplace_back(frames, 0.0f);
				out_ptrs_[i].push_back(out_mem_.back().data());
			}
		}
	}
	// data32 points into the ptrs vectors, so in_ptrs_ and out_ptrs_ must not change afterwards
	// without rebuilding in_bufs_ and out_bufs_. Only 32-bit float buffers are offered.
	auto make = [](std::vector<std::vector<float *>> &ptrs) {
		std::vector<clap_audio_buffer_t> v(ptrs.size());
		for (size_t i = 0; i < ptrs.size(); i++) {
			v[i].data32 = ptrs[i].data();
			v[i].data64 = nullptr;
			v[i].channel_count =
				static_cast<uint32_t>(ptrs[i].size());
			v[i].latency = 0;
			v[i].constant_mask = 0;
		}
		return v;
	};
	in_bufs_ = make(in_ptrs_);
	out_bufs_ = make(out_ptrs_);
}

bool Instance::activate(double sample_rate, uint32_t min_frames,
			uint32_t max_frames, std::string *err)
{
	// Both checks come before anything changes, so a refused call leaves the instance as it was.
	if (state_ != State::Initialised) {
		set_err(err,
			"activate: instance is not initialised and inactive");
		return false;
	}
	// A min above the max is refused, e.g. min 64 with max 32; a min of 0 passes.
	if (sample_rate <= 0 || max_frames == 0 || min_frames > max_frames) {
		set_err(err, "activate: bad rate or frame counts");
		return false;
	}
	rate_ = sample_rate;
	max_frames_ = max_frames;
	// Rate, ports and buffers are settled before the plug-in's activate, so they match what it is
	// told. If the plug-in refuses, the state stays Initialised while the new buffers remain.
	scan_ports();
	alloc_buffers();
	if (!plugin_->activate(plugin_, sample_rate, min_frames, max_frames)) {
		set_err(err, "plug-in activate failed");
		return false;
	}
	state_ = State::Active;
	return true;
}

void Instance::deactivate()
{
	// Does nothing unless Processing or Active; stopping first brings a processing instance to
	// Active.
	if (state_ == State::Processing)
		stop_processing();
	if (state_ != State::Active)
		return;
	plugin_->deactivate(plugin_);
	state_ = State::Initialised;
}

void Instance::destroy()
{
	if (!plugin_)
		return;
	deactivate();  // stops processing first
	// Reached in any state, after deactivate has brought an active instance back to Initialised.
	plugin_->destroy(plugin_);
	plugin_ = nullptr;
	state_ = State::Destroyed;
}

uint32_t Instance::plugin_latency() const
{
	auto *lat = static_cast<const clap_plugin_latency_t *>(
		extension(CLAP_EXT_LATENCY));
	// Gives 0 without the latency extension or before init.
	if (!lat || !lat->get)
		return 0;
	return lat->get(plugin_);
}

bool Instance::start_processing()
{
	// A repeat call while processing returns true without calling the plug-in; a plug-in refusal
	// leaves the state Active.
	if (state_ == State::Processing)
		return true;
	if (state_ != State::Active)
		return false;
	if (!plugin_->start_processing(plugin_))
		return false;
	state_ = State::Processing;
	return true;
}

void Instance::stop_processing()
{
	if (state_ != State::Processing)
		return;
	plugin_->stop_processing(plugin_);
	state_ = State::Active;
}

clap_process_status Instance::process(uint32_t frames)
{
	// Blocks longer than the buffers are refused, e.g. 1024 frames when activated with a max of
	// 512.
	if (state_ != State::Processing || frames > max_frames_)
		return CLAP_PROCESS_ERROR;
	clap_process_t p;
	std::memset(&p, 0, sizeof p);
	// steady_time is the total of frames processed so far; it advances after every call whatever
	// status the plug-in returns.
	p.steady_time =
		static_cast<int64_t>(steady_.load(std::memory_order_relaxed));
	p.frames_count = frames;
	p.transport = nullptr;
	p.audio_inputs = in_bufs_.empty() ? nullptr : in_bufs_.data();
	p.audio_outputs = out_bufs_.empty() ? nullptr : out_bufs_.data();
	p.audio_inputs_count = static_cast<uint32_t>(in_bufs_.size());
	p.audio_outputs_count = static_cast<uint32_t>(out_bufs_.size());
	p.in_events = &kEmptyIn;
	p.out_events = &kEmptyOut;
	const clap_process_status st = plugin_->process(plugin_, &p);
	steady_.fetch_add(frames, std::memory_order_relaxed);
	return st;
}

clap_process_status Instance::process_raw(const clap_process_t &given)
{
	// The caller's buffers and frame count go through as given, with no check against max_frames_;
	// only missing event lists are filled in. steady_ still advances by frames_count, while the
	// caller's steady_time is passed unchanged.
	if (state_ != State::Processing)
		return CLAP_PROCESS_ERROR;
	clap_process_t p = given;
	if (!p.in_events)
		p.in_events = &kEmptyIn;
	if (!p.out_events)
		p.out_events = &kEmptyOut;
	const clap_process_status st = plugin_->process(plugin_, &p);
	steady_.fetch_add(p.frames_count, std::memory_order_relaxed);
	return st;
}

uint32_t Instance::input_channels(uint32_t port) const
{
	// Counts come from the pointer tables built at activation, so they include the option
	// overrides; a port out of range gives 0.
	return port < in_ptrs_.size() ?
		       static_cast<uint32_t>(in_ptrs_[port].size()) :
		       0;
}
uint32_t Instance::output_channels(uint32_t port) const
{
	return port < out_ptrs_.size() ?
		       static_cast<uint32_t>(out_ptrs_[port].size()) :
		       0;
}
float *Instance::input(uint32_t port, uint32_t channel)
{
	// nullptr for a port or channel out of range; with in_place an output pointer can equal an
	// input one.
	if (port >= in_ptrs_.size() || channel >= in_ptrs_[port].size())
		return nullptr;
	return in_ptrs_[port][channel];
}
float *Instance::output(uint32_t port, uint32_t channel)
{
	if (port >= out_ptrs_.size() || channel >= out_ptrs_[port].size())
		return nullptr;
	return out_ptrs_[port][channel];
}
void Instance::clear_inputs()
{
	// Only in_mem_ is zeroed: with in_place the shared output channels are cleared too, but
	// separately allocated outputs keep their samples.
	for (auto &m : in_mem_)
		std::fill(m.begin(), m.end(), 0.0f);
}

std::vector<std::string> Instance::queried_host_extensions() const
{
	std::lock_guard<std::mutex> g(ext_mu_);
	// Returns a copy taken under the lock, so the caller can read it while the plug-in keeps
	// querying.
	return queried_ext_;
}

}  // namespace corhost
