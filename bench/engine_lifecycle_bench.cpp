// Engine bring-up and teardown: the first instance's init and the last
// instance's destroy through the real plug-in file, beside a bare start
// and stop of the same engine modules in this process.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "corhost/corhost.h"
#include "engine_compat.h"

#include <cstdlib>
#include <sys/stat.h>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0)
{
	return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One home folder for the whole run (left in /tmp): after the first
// iteration the configuration file exists and is only checked, as on a
// user's machine.
const std::string &bench_home()
{
	static std::string home = [] {
		char tmpl[] = "/tmp/engine-bench-XXXXXX";
		std::string path = mkdtemp(tmpl) ? tmpl : "/tmp";
		setenv("HOME", path.c_str(), 1);
		return path;
	}();
	return home;
}

// ------------------------------------------------ through the plug-in file

struct ClapRun {
	std::unique_ptr<corhost::Plugin> plugin;
	ClapRun()
	{
		bench_home();
		std::string err;
		plugin = corhost::Plugin::load(CORVENA_CLAP_PATH, &err);
		if (!plugin)
			fprintf(stderr, "load failed: %s\n", err.c_str());
	}
};

ClapRun &clap()
{
	static ClapRun run;
	return run;
}

void BM_ClapFirstInit(benchmark::State &state)
{
	ClapRun &run = clap();
	if (!run.plugin)
		return state.SkipWithError("plug-in not loaded");
	for (auto _ : state) {
		std::string err;
		auto inst = corhost::Instance::create(*run.plugin, &err);
		const auto t0 = Clock::now();
		const bool ok = inst && inst->init(&err);
		state.SetIterationTime(seconds_since(t0));
		if (!ok)
			return state.SkipWithError(
				("init failed: " + err).c_str());
		inst.reset();
	}
}

void BM_ClapLastDestroy(benchmark::State &state)
{
	ClapRun &run = clap();
	if (!run.plugin)
		return state.SkipWithError("plug-in not loaded");
	for (auto _ : state) {
		std::string err;
		auto inst = corhost::Instance::create(*run.plugin, &err);
		if (!inst || !inst->init(&err))
			return state.SkipWithError(
				("init failed: " + err).c_str());
		const auto t0 = Clock::now();
		inst.reset();
		state.SetIterationTime(seconds_since(t0));
	}
}

// --------------------------------------------------- the bare engine here

// The configuration's engine modules only (no modules of our own).
const char kBareConfig[] = "audio_buffer\t\t20-160\n"
			   "ausrc_srate\t\t48000\n"
			   "auplay_srate\t\t48000\n"
			   "ausrc_channels\t\t2\n"
			   "auplay_channels\t\t2\n"
			   "module\t\t\topus.so\n"
			   "module\t\t\tg711.so\n"
			   "module\t\t\tstun.so\n"
			   "module\t\t\tturn.so\n"
			   "module\t\t\tice.so\n"
			   "module\t\t\tdtls_srtp.so\n"
			   "module\t\t\tuuid.so\n";

char g_bare_path[512];

}  // namespace

// The plug-in's static module table (the engine modules are found there)
extern "C" const struct mod_export *mod_table[];

namespace {

int bare_start()
{
	int err = libre_init();
	if (err)
		return err;
	log_enable_stdout(false);
	conf_path_set(g_bare_path);
	conf_config()->net.nsc = 0;
	err = conf_configure_buf(reinterpret_cast<const uint8_t *>(kBareConfig),
				 strlen(kBareConfig));
	if (!err)
		err = config_parse_conf(conf_config(), conf_cur());
	if (!err)
		err = baresip_init(conf_config());
	if (!err)
		err = ua_init("bench", true, true, true);
	if (!err)
		err = conf_modules();
	return err;
}

void bare_stop()
{
	ua_stop_all(false);
	ua_close();
	module_app_unload();
	conf_close();
	baresip_close();
	mod_close();
	libre_close();
}

// True when every engine module of kBareConfig is in the table.
bool engine_modules_present()
{
	for (const char *name :
	     {"opus", "g711", "stun", "turn", "ice", "dtls_srtp", "uuid"}) {
		bool found = false;
		for (const struct mod_export *const *m = mod_table; *m; ++m)
			found = found || 0 == strcmp((*m)->name, name);
		if (!found)
			return false;
	}
	return true;
}

void bare_setup()
{
	std::string folder = bench_home() + "/bare";
	mkdir(folder.c_str(), 0700);
	snprintf(g_bare_path, sizeof(g_bare_path), "%s", folder.c_str());
}

void BM_BareStart(benchmark::State &state)
{
	if (!engine_modules_present())
		return state.SkipWithError("engine module missing");
	bare_setup();
	for (auto _ : state) {
		const auto t0 = Clock::now();
		const int err = bare_start();
		state.SetIterationTime(seconds_since(t0));
		bare_stop();
		if (err)
			return state.SkipWithError("bare start failed");
	}
}

void BM_BareStop(benchmark::State &state)
{
	if (!engine_modules_present())
		return state.SkipWithError("engine module missing");
	bare_setup();
	for (auto _ : state) {
		if (bare_start()) {
			bare_stop();
			return state.SkipWithError("bare start failed");
		}
		const auto t0 = Clock::now();
		bare_stop();
		state.SetIterationTime(seconds_since(t0));
	}
}

}  // namespace

BENCHMARK(BM_ClapFirstInit)
	->UseManualTime()
	->Unit(benchmark::kMillisecond)
	->Iterations(20);
BENCHMARK(BM_BareStart)
	->UseManualTime()
	->Unit(benchmark::kMillisecond)
	->Iterations(20);
BENCHMARK(BM_ClapLastDestroy)
	->UseManualTime()
	->Unit(benchmark::kMillisecond)
	->Iterations(20);
BENCHMARK(BM_BareStop)
	->UseManualTime()
	->Unit(benchmark::kMillisecond)
	->Iterations(20);

BENCHMARK_MAIN();
