// Engine bring-up and teardown: the first instance's init and the last
// instance's destroy through the real plug-in file, beside a bare start
// and stop of the engine in this process with the same configuration,
// so the same modules in the same order: the ratio of the two is the
// plug-in's own cost (its thread, the configuration file, the built-in
// certificate authorities, the message queue).
//
// CORVENA_BENCH_OTHER_CLAP=<path> adds the same two measurements for
// another build of the plug-in file in the same run (a side-by-side of
// two builds).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "core/config/corconf.h"
#include "corhost/corhost.h"
#include "core/base/engine_compat.h"
#include "core/base/mem_ref.h"
#include "testutil.h"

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
// user's machine. The bare engine gets a home of its own below it. Both
// point provisioning at a port of this machine where nothing listens.
const std::string &bench_home()
{
	static std::string home = [] {
		char tmpl[] = "/tmp/engine-bench-XXXXXX";
		std::string path = mkdtemp(tmpl) ? tmpl : "/tmp";
		setenv("HOME", path.c_str(), 1);
		testutil::keep_provisioning_local(path);
		const std::string bare = path + "/bare";
		mkdir(bare.c_str(), 0700);
		testutil::keep_provisioning_local(bare);
		return path;
	}();
	return home;
}

// ------------------------------------------------ through the plug-in file

struct ClapRun {
	std::unique_ptr<corhost::Plugin> plugin;
	explicit ClapRun(const std::string &path)
	{
		bench_home();
		std::string err;
		plugin = corhost::Plugin::load(path, &err);
		if (!plugin)
			fprintf(stderr, "load failed: %s\n", err.c_str());
	}
};

void clap_first_init(benchmark::State &state, ClapRun *run)
{
	if (!run->plugin)
		return state.SkipWithError("plug-in not loaded");
	for (auto _ : state) {
		std::string err;
		auto inst = corhost::Instance::create(*run->plugin, &err);
		const auto t0 = Clock::now();
		const bool ok = inst && inst->init(&err);
		state.SetIterationTime(seconds_since(t0));
		if (!ok)
			return state.SkipWithError(
				("init failed: " + err).c_str());
		inst.reset();
	}
}

void clap_last_destroy(benchmark::State &state, ClapRun *run)
{
	if (!run->plugin)
		return state.SkipWithError("plug-in not loaded");
	for (auto _ : state) {
		std::string err;
		auto inst = corhost::Instance::create(*run->plugin, &err);
		if (!inst || !inst->init(&err))
			return state.SkipWithError(
				("init failed: " + err).c_str());
		const auto t0 = Clock::now();
		inst.reset();
		state.SetIterationTime(seconds_since(t0));
	}
}

// --------------------------------------------------- the bare engine here

// The configuration file the plug-in writes: the template, then the keys
// this engine needs beyond it. The same modules load in the same order.
const std::string &bare_config()
{
	static const std::string text = [] {
		Ref<char> t;
		if (re_sdprintf(t.out(), "%H%s", corconf_template_print,
				nullptr, compat_config_extra))
			return std::string();
		return std::string(t.get());
	}();
	return text;
}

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
	compat_config_reset();
	const std::string &text = bare_config();
	err = conf_configure_buf(reinterpret_cast<const uint8_t *>(text.data()),
				 text.size());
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

// True when every module of the configuration is in the table.
bool modules_present()
{
	const std::string &text = bare_config();
	size_t pos = 0;
	while ((pos = text.find("\nmodule\t", pos)) != std::string::npos) {
		pos = text.find_first_not_of('\t', pos + 8);
		const std::string name =
			text.substr(pos, text.find(".so", pos) - pos);
		bool found = false;
		for (const struct mod_export *const *m = mod_table; *m; ++m)
			found = found || name == (*m)->name;
		if (!found)
			return false;
	}
	return !text.empty();
}

void bare_setup()
{
	const std::string folder = bench_home() + "/bare/.corvena-plugin";
	snprintf(g_bare_path, sizeof(g_bare_path), "%s", folder.c_str());
}

void BM_BareStart(benchmark::State &state)
{
	if (!modules_present())
		return state.SkipWithError("module missing");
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
	if (!modules_present())
		return state.SkipWithError("module missing");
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

template <class Fn> void add(const std::string &name, Fn fn)
{
	benchmark::RegisterBenchmark(name.c_str(), fn)
		->UseManualTime()
		->Unit(benchmark::kMillisecond)
		->Iterations(20);
}

}  // namespace

int main(int argc, char **argv)
{
	static ClapRun self(CORVENA_BENCH_CLAP_PATH);
	std::unique_ptr<ClapRun> other;
	if (const char *path = getenv("CORVENA_BENCH_OTHER_CLAP"))
		other = std::make_unique<ClapRun>(path);

	add("BM_ClapFirstInit",
	    [](benchmark::State &st) { clap_first_init(st, &self); });
	if (other)
		add("BM_ClapFirstInit/other", [&other](benchmark::State &st) {
			clap_first_init(st, other.get());
		});
	add("BM_BareStart", BM_BareStart);
	add("BM_ClapLastDestroy",
	    [](benchmark::State &st) { clap_last_destroy(st, &self); });
	if (other)
		add("BM_ClapLastDestroy/other", [&other](benchmark::State &st) {
			clap_last_destroy(st, other.get());
		});
	add("BM_BareStop", BM_BareStop);

	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
