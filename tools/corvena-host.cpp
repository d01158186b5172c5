// corvena-host: loads a CLAP plug-in (or, with --vst3, a VST3 bundle, where
// the host is built with its VST3 side), runs N instances of it on a
// real-time audio thread until interrupted (or for a set time), optionally
// writing each instance's main output to a WAV file.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "corhost/corhost.h"
#include "corhost/sys.h"
#ifdef CORVENA_HOST_VST3
#include "corhost/vst3/vst3_host.h"
#endif

namespace {

std::atomic<bool> g_stop{false};
void on_stop()
{
	g_stop = true;
}

void usage(FILE *f)
{
	std::fprintf(f,
		     "usage: corvena-host [--plugin PATH | --vst3 BUNDLE] "
		     "[--instances N]\n"
		     "                    [--rate HZ] [--block FRAMES]\n"
		     "                    [--input "
		     "silence|tone:HZ[:AMP]|wav:PATH|wav-once:PATH]\n"
		     "                    [--output-dir DIR] [--seconds S] "
		     "[--stop-file PATH]\n"
		     "                    [--load-thread] [--careless]\n"
		     "Runs until SIGINT/SIGTERM, or for S seconds when given, "
		     "or until a file\nappears at the stop file's path.\n"
		     "--load-thread loads and unloads the plug-in file on a "
		     "thread of its own (as\nhosts that scan on a loader "
		     "thread do); instances stay on this one.\n"
		     "--careless goes on with a VST3 instance whose "
		     "initialize failed, calling\nevery entry point of it "
		     "anyway (as some hosts do).\n");
}

std::string default_plugin()
{
	const std::string d = corhost::sys::exe_dir();
	const char *sep = corhost::sys::kSep;
	for (const std::string &c :
	     {d + sep + "Corvena.clap", d + sep + ".." + sep + "Corvena.clap",
	      d + sep + "build" + sep + "Corvena.clap"})
		if (corhost::sys::file_exists(c))
			return corhost::sys::real_path(c);
	return d + sep + ".." + sep + "Corvena.clap";
}

// Corvena's web control page: its listener logs the port it took in this
// run ("http listening on ip: <addr> port: <port>") to the current log
// file of the configuration folder; the page is always at 127.0.0.1.
void print_page_address()
{
	const std::string home = corhost::sys::app_data_dir();
	if (home.empty())
		return;
	const char *sep = corhost::sys::kSep;
	FILE *f = corhost::sys::open_file(home + sep + ".corvena-plugin" + sep +
					  "logs" + sep + "corvena.0.log");
	if (!f)
		return;
	char line[1024];
	long port = 0;
	while (std::fgets(line, sizeof line, f)) {
		const char *at = std::strstr(line, "http listening on ip: ");
		const char *p = at ? std::strstr(at, " port: ") : nullptr;
		if (p)
			port = std::strtol(p + 7, nullptr, 10);
	}
	std::fclose(f);
	if (port > 0)
		std::printf("corvena-host: web control page: "
			    "http://127.0.0.1:%ld/\n",
			    port);
}

bool parse_number(const char *s, double lo, double hi, double *out)
{
	char *end = nullptr;
	errno = 0;
	const double v = std::strtod(s, &end);
	if (errno || end == s || *end != '\0' || !(v >= lo && v <= hi))
		return false;
	*out = v;
	return true;
}

// What the command line asks for
struct Options {
	std::string plugin_path, vst3_bundle, input_spec = "silence", out_dir;
	// a driving program (a test, also one running the host under wine)
	// asks for a clean stop by creating this file
	std::string stop_file;
	int instances = 1;
	double rate = 48000;
	uint32_t block = 256;
	double seconds = 0;
	// the file loaded and unloaded on a thread of its own; a VST3
	// instance whose initialize failed driven on all the same
	bool load_thread = false, careless = false;
};

// The file's load and unload, on this thread or a loader thread
template <class F> void loading(const Options &o, F f)
{
	if (o.load_thread)
		std::thread(f).join();
	else
		f();
}

// One option and its value into *o; false for an unknown option or a bad
// value (said on stderr)
bool set_option(const std::string &a, const char *v, Options *o)
{
	double num = 0;
	bool ok = true;
	if (a == "--plugin")
		o->plugin_path = v;
	else if (a == "--vst3")
		o->vst3_bundle = v;
	else if (a == "--input")
		o->input_spec = v;
	else if (a == "--output-dir")
		o->out_dir = v;
	else if (a == "--stop-file")
		o->stop_file = v;
	else if (a == "--instances") {
		ok = parse_number(v, 1, 64, &num) && num == (int)num;
		o->instances = static_cast<int>(num);
	} else if (a == "--rate")
		ok = parse_number(v, 8000, 384000, &o->rate);
	else if (a == "--block") {
		ok = parse_number(v, 1, 65536, &num) && num == (int)num;
		o->block = static_cast<uint32_t>(num);
	} else if (a == "--seconds")
		ok = parse_number(v, 0, 1e7, &o->seconds);
	else {
		std::fprintf(stderr, "corvena-host: unknown option %s\n",
			     a.c_str());
		usage(stderr);
		return false;
	}
	if (!ok)
		std::fprintf(stderr, "corvena-host: bad value for %s: %s\n",
			     a.c_str(), v);
	return ok;
}

// The command line into *o: -1 to go on, else the exit status (0 after
// the help, 2 for a bad command line)
int parse_options(int argc, char **argv, Options *o)
{
	for (int i = 1; i < argc; i++) {
		const std::string a = argv[i];
		if (a == "-h" || a == "--help") {
			usage(stdout);
			return 0;
		}
		if (a == "--load-thread" || a == "--careless") {
			(a == "--careless" ? o->careless : o->load_thread) =
				true;
			continue;
		}
		if (i + 1 >= argc) {
			std::fprintf(stderr,
				     "corvena-host: %s needs a value (or is "
				     "unknown)\n",
				     a.c_str());
			usage(stderr);
			return 2;
		}
		if (!set_option(a, argv[++i], o))
			return 2;
	}
#ifndef CORVENA_HOST_VST3
	if (!o->vst3_bundle.empty()) {
		std::fprintf(stderr, "corvena-host: built without its VST3 "
				     "side (--vst3)\n");
		return 2;
	}
#endif
	if (o->plugin_path.empty() && o->vst3_bundle.empty())
		o->plugin_path = default_plugin();
	return -1;
}

// The input the options name, and the output folder made: false (said on
// stderr) when either fails
bool prepare(const Options &o, corhost::InputSource *source)
{
	std::string err;
	if (!corhost::InputSource::parse(o.input_spec, source, &err)) {
		std::fprintf(stderr, "corvena-host: %s\n", err.c_str());
		return false;
	}
	if (source->kind == corhost::InputSource::Kind::Buffer &&
	    source->audio.sample_rate != (uint32_t)o.rate)
		std::printf("corvena-host: note: input file is %u Hz, host "
			    "runs at %.0f Hz (played unconverted)\n",
			    source->audio.sample_rate, o.rate);
	if (!o.out_dir.empty()) {
		const int e = corhost::sys::make_dir(o.out_dir);
		if (e && e != EEXIST) {
			std::fprintf(stderr,
				     "corvena-host: cannot create %s: %s\n",
				     o.out_dir.c_str(), std::strerror(e));
			return false;
		}
	}
	return true;
}

// The instances a run processes, of the CLAP file or of the VST3 bundle
struct Loaded {
	std::unique_ptr<corhost::Plugin> plugin;
	std::vector<std::unique_ptr<corhost::Instance>> insts;
#ifdef CORVENA_HOST_VST3
	std::shared_ptr<corhost::Vst3Module> vst3_module;
	std::vector<std::unique_ptr<corhost::Vst3Instance>> vst3_insts;
#endif
	// what the audio thread runs: the CLAP instances or the VST3 ones
	std::vector<corhost::Processor *> procs;
	const Options &opts;

	explicit Loaded(const Options &o) : opts(o) {}
	Loaded(const Loaded &) = delete;
	Loaded &operator=(const Loaded &) = delete;

	// DAW order: deactivate every instance, then destroy them, then
	// unload
	~Loaded()
	{
		for (corhost::Processor *in : procs)
			in->deactivate();
		procs.clear();
		for (auto &in : insts)
			in->destroy();
		insts.clear();
		loading(opts, [&] { plugin.reset(); });
#ifdef CORVENA_HOST_VST3
		// each instance terminates and releases its component; the
		// module then unloads the bundle
		vst3_insts.clear();
		loading(opts, [&] { vst3_module.reset(); });
#endif
	}
};

void print_ports(const corhost::Instance &in, int i)
{
	std::printf("corvena-host: instance %d active: %zu input port(s) [", i,
		    in.input_ports().size());
	for (size_t p = 0; p < in.input_ports().size(); p++)
		std::printf("%s%u ch", p ? ", " : "",
			    in.input_channels(static_cast<uint32_t>(p)));
	std::printf("], %zu output port(s) [", in.output_ports().size());
	for (size_t p = 0; p < in.output_ports().size(); p++)
		std::printf("%s%u ch", p ? ", " : "",
			    in.output_channels(static_cast<uint32_t>(p)));
	std::printf("]\n");
}

// Loads the CLAP file and makes, initialises and activates the
// instances: 0, or 1 (said on stderr)
int load_clap(const Options &o, Loaded *l)
{
	std::string err;
	loading(o, [&] {
		l->plugin = corhost::Plugin::load(o.plugin_path, &err);
	});
	if (!l->plugin) {
		std::fprintf(stderr, "corvena-host: %s\n", err.c_str());
		return 1;
	}
	const clap_plugin_descriptor_t *desc = l->plugin->descriptor(0);
	std::printf("corvena-host: loaded %s: %s (%s) %s\n",
		    o.plugin_path.c_str(),
		    desc && desc->name ? desc->name : "?",
		    desc && desc->id ? desc->id : "?",
		    desc && desc->version ? desc->version : "");

	for (int i = 0; i < o.instances && !g_stop; i++) {
		auto in = corhost::Instance::create(*l->plugin, &err);
		if (!in || !in->init(&err) ||
		    !in->activate(o.rate, 1, o.block, &err)) {
			std::fprintf(stderr, "corvena-host: instance %d: %s\n",
				     i, err.c_str());
			return 1;
		}
		print_ports(*in, i);
		l->procs.push_back(in.get());
		l->insts.push_back(std::move(in));
	}
	return 0;
}

#ifdef CORVENA_HOST_VST3
// An instance whose initialize failed, driven on as a careless host
// would: every entry point called, each answer printed; 1
int drive_failed(corhost::Vst3Instance &in, int i, const std::string &err)
{
	std::fprintf(stderr,
		     "corvena-host: instance %d: %s; going on with it\n", i,
		     err.c_str());
	size_t calls = 0;
	for (const auto &[name, result] : in.call_every_entry_point()) {
		std::printf("corvena-host: %s -> %s\n", name.c_str(),
			    corhost::vst3_result_name(result).c_str());
		++calls;
	}
	std::printf("corvena-host: after the failed initialize %zu entry "
		    "points answered\n",
		    calls);
	return 1;
}

// The same through the VST3 bundle
int load_vst3(const Options &o, Loaded *l)
{
	std::string err;
	loading(o, [&] {
		l->vst3_module = corhost::Vst3Module::load(o.vst3_bundle, &err);
	});
	const auto classes = l->vst3_module ?
				     l->vst3_module->classes() :
				     std::vector<corhost::Vst3ClassInfo>{};
	if (classes.empty()) {
		std::fprintf(stderr, "corvena-host: %s\n",
			     l->vst3_module ? "the bundle offers no class" :
					      err.c_str());
		return 1;
	}
	std::printf("corvena-host: loaded %s: %s (%s) %s\n",
		    o.vst3_bundle.c_str(), classes[0].name.c_str(),
		    classes[0].cid.c_str(), classes[0].version.c_str());
	for (int i = 0; i < o.instances && !g_stop; i++) {
		auto in = corhost::Vst3Instance::create(l->vst3_module, &err);
		if (in && o.careless && !in->init(&err))
			return drive_failed(*in, i, err);
		if (!in || !in->init(&err) ||
		    !in->activate(o.rate, 1, o.block, &err)) {
			std::fprintf(stderr, "corvena-host: instance %d: %s\n",
				     i, err.c_str());
			return 1;
		}
		std::printf("corvena-host: instance %d active: %u input ch, "
			    "%u output ch\n",
			    i, in->input_channels(0), in->output_channels(0));
		l->procs.push_back(in.get());
		l->vst3_insts.push_back(std::move(in));
	}
	return 0;
}
#endif

// Until Ctrl-C, the stop file, or the set time
void wait_for_stop(const Options &o)
{
	const auto t0 = std::chrono::steady_clock::now();
	while (!g_stop) {
		if (!o.stop_file.empty() &&
		    corhost::sys::file_exists(o.stop_file))
			return;
		if (o.seconds > 0 &&
		    std::chrono::steady_clock::now() - t0 >=
			    std::chrono::duration<double>(o.seconds))
			return;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
}

// What each instance did, and its output written: 0, or 1 when an
// output could not be written
int report(const Options &o, const corhost::AudioThread &audio)
{
	int rc = 0;
	std::printf("corvena-host: stopped after %llu blocks (%llu late), "
		    "audio thread at %s\n",
		    (unsigned long long)audio.blocks(),
		    (unsigned long long)audio.late_blocks(),
		    audio.priority().c_str());
	for (size_t i = 0; i < audio.instance_count(); i++) {
		if (!audio.started_processing(i))
			std::printf("corvena-host: instance %zu refused "
				    "start_processing\n",
				    i);
		if (audio.errors(i))
			std::printf("corvena-host: instance %zu: %llu process "
				    "errors\n",
				    i, (unsigned long long)audio.errors(i));
		if (o.out_dir.empty())
			continue;
		const std::string path =
			o.out_dir + "/instance-" + std::to_string(i) + ".wav";
		std::string err;
		if (audio.write_capture(i, path, corhost::WavFormat::Float32,
					&err))
			std::printf("corvena-host: wrote %s\n", path.c_str());
		else {
			std::fprintf(stderr, "corvena-host: %s\n", err.c_str());
			rc = 1;
		}
	}
	return rc;
}

// Processes the instances on the audio thread until a stop: 0, or 1
int process(const Options &o, const corhost::InputSource &source,
	    const std::vector<corhost::Processor *> &procs)
{
	corhost::AudioThreadConfig cfg;
	cfg.sample_rate = o.rate;
	cfg.block_frames = o.block;
	cfg.realtime = true;
	if (!o.out_dir.empty()) {
		// Bounded memory: a timed run keeps up to its first 2
		// minutes, an open-ended one its last minute.
		const double keep =
			o.seconds > 0 ? std::min(o.seconds, 120.0) : 60.0;
		cfg.capture_frames = static_cast<size_t>(keep * o.rate);
		cfg.capture_latest = o.seconds <= 0;
	}
	corhost::AudioThread audio(cfg);
	for (corhost::Processor *in : procs)
		audio.add(in, source);
	std::string err;
	if (!audio.start(&err)) {
		std::fprintf(stderr, "corvena-host: %s\n", err.c_str());
		return 1;
	}
	std::printf("corvena-host: processing %zu instance(s) at %.0f Hz, "
		    "%u-frame blocks, input %s%s\n",
		    procs.size(), o.rate, cfg.block_frames,
		    o.input_spec.c_str(),
		    o.seconds > 0 ? "" : " (Ctrl-C to stop)");
	std::fflush(stdout);
	wait_for_stop(o);
	audio.stop();
	return report(o, audio);
}

}  // namespace

int main(int argc, char **argv)
{
	// First of all, so an early Ctrl-C is not lost (a shell may have
	// started us with SIGINT ignored).
	corhost::sys::on_stop_request(on_stop);

	Options o;
	const int parsed = parse_options(argc, argv, &o);
	if (parsed >= 0)
		return parsed;
	corhost::InputSource source;
	if (!prepare(o, &source))
		return 2;

	const auto load_start = std::chrono::steady_clock::now();
	int rc = 0;
	{
		Loaded l(o);
#ifdef CORVENA_HOST_VST3
		if (!o.vst3_bundle.empty())
			rc = load_vst3(o, &l);
		else
#endif
			rc = load_clap(o, &l);
		if (rc == 0 && !l.procs.empty()) {
			// what a DAW waits for: the file loaded, every
			// instance made, initialised (the first one starts the
			// engine) and activated
			const std::chrono::duration<double, std::milli> took =
				std::chrono::steady_clock::now() - load_start;
			std::printf("corvena-host: load and init took %.1f "
				    "ms\n",
				    took.count());
			print_page_address();
		}
		if (rc == 0 && !g_stop)
			rc = process(o, source, l.procs);
	}
	std::printf("corvena-host: %s\n",
		    g_stop ? "interrupted, shut down cleanly" : "done");
	return rc;
}
