/**
 * @file corplugin.cpp  The CLAP entry, its factory with the one plug-in
 * descriptor, the plug-in instances and their process callback.
 */
#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "core/base/thread_check.h"
#include "core/plugin/corplugin.h"
#include "modules/effect/effect.h"
#include "core/base/engine_compat.h"

#define CORPLUGIN_ID         "com.helvane.corvena"
#define CORPLUGIN_URL        "https://www.helvane.com"
#define CORPLUGIN_MANUAL_URL "https://docs.helvane.com/corvena"

namespace {

/* The CLAP version this plug-in is written against (1.x is ABI-stable) */
constexpr clap_version_t kClapVersion = {1, 2, 10};

corplugin *corplugin_of(const clap_plugin_t *plugin) noexcept
{
	return plugin ? static_cast<corplugin *>(plugin->plugin_data) : nullptr;
}

/* [main-thread] The rule of an instance callback. Judged by the host
 * where it offers CLAP's thread-check extension (the thread it calls its
 * main one becomes the known main thread), else against the thread of
 * the first instance's init. */
void corplugin_main_thread(const corplugin *cp, const char *func) noexcept
{
	const clap_host_thread_check_t *tc = cp->host_thread_check;

	if (!tc || !tc->is_main_thread) {
		corvena::thread_check_main(func);
		return;
	}
	if (tc->is_main_thread(cp->host))
		corvena::thread_set_main();
	else
		corvena::thread_rule_broken(func, corvena::kMainThreadRule);
}

/* ------------------------------------------------------------- instance */

bool corplugin_init(const clap_plugin_t *plugin) noexcept
{
	corplugin *cp = corplugin_of(plugin);

	if (!cp)
		return false;

	/* CLAP puts an instance's init on the host's main thread (the
	 * entry's init may run on any): the first one names it, unless the
	 * host says which thread it is */
	if (cp->host && cp->host->get_extension)
		cp->host_thread_check =
			static_cast<const clap_host_thread_check_t *>(
				cp->host->get_extension(cp->host,
							CLAP_EXT_THREAD_CHECK));
	corvena::thread_note_main();
	corplugin_main_thread(cp, __func__);

	/* a second init of the same instance takes no second reference:
	 * only one destroy will give it back */
	if (cp->started)
		return true;

	cp->started = corplugin_engine_start() == 0;
	if (!cp->started)
		return false;

	/* NULL when all tracks are taken: the instance then outputs
	 * silence */
	cp->session = effect_session_alloc();

	return true;
}

void corplugin_destroy(const clap_plugin_t *plugin) noexcept
{
	corplugin *cp = corplugin_of(plugin);

	if (!cp)
		return;
	corplugin_main_thread(cp, __func__);

	if (cp->started) {
		(void)effect_session_stop(cp->session);
		cp->session = nullptr;
		corplugin_engine_stop();
	}

	delete cp;
}

bool corplugin_activate(const clap_plugin_t *plugin, double sample_rate,
			uint32_t min_frames, uint32_t max_frames) noexcept
{
	const corplugin *cp = corplugin_of(plugin);
	(void)min_frames;
	(void)max_frames;

	if (cp && cp->started) {
		corplugin_main_thread(cp, __func__);
		corplugin_samplerate(sample_rate);
	}

	return true;
}

void corplugin_deactivate(const clap_plugin_t *plugin) noexcept
{
	(void)plugin;
}

bool corplugin_start_processing(const clap_plugin_t *plugin) noexcept
{
	(void)plugin;
	return true;
}

void corplugin_stop_processing(const clap_plugin_t *plugin) noexcept
{
	(void)plugin;
}

void corplugin_reset(const clap_plugin_t *plugin) noexcept
{
	(void)plugin;
}

/* [audio-thread] */
clap_process_status corplugin_process(const clap_plugin_t *plugin,
				      const clap_process_t *process) noexcept
{
	CORVENA_AUDIO_THREAD();
	const corplugin *cp = corplugin_of(plugin);

	if (!cp)
		return CLAP_PROCESS_CONTINUE;

	return corplugin_process_run(&corplugin_effect_steps, cp->started,
				     cp->session, process);
}

const void *corplugin_get_extension(const clap_plugin_t *plugin,
				    const char *id) noexcept
{
	(void)plugin;

	if (id && std::string_view(id) == CLAP_EXT_AUDIO_PORTS)
		return &corplugin_audio_ports;

	return nullptr;
}

void corplugin_on_main_thread(const clap_plugin_t *plugin) noexcept
{
	(void)plugin;
}

}  // namespace

/* ------------------------------------------------------------ descriptor */

const char *corplugin_features[] = {"audio-effect", "utility", "stereo",
				    nullptr};

const clap_plugin_descriptor_t corplugin_descriptor = {
	.clap_version = kClapVersion,
	.id = CORPLUGIN_ID,
	.name = "Corvena",
	.vendor = "Helvane",
	.url = CORPLUGIN_URL,
	.manual_url = CORPLUGIN_MANUAL_URL,
	.support_url = CORPLUGIN_URL,
	/* meant: the descriptor's own number, as hosts have stored it with
	 * their sessions, not the "v26.11.1-stable" text of the
	 * configuration, the logs and the software string */
	.version = "26.11.0",
	.description = "Corvena DAW plugin",
	.features = corplugin_features,
};

/* ----------------------------------------------------------- audio ports */

uint32_t corplugin_ports_count(const clap_plugin_t *plugin,
			       bool is_input) noexcept
{
	(void)plugin;
	(void)is_input;

	return 1;
}

bool corplugin_ports_get(const clap_plugin_t *plugin, uint32_t index,
			 bool is_input, clap_audio_port_info_t *info) noexcept
{
	const char *name = is_input ? "Input" : "Output";
	(void)plugin;

	if (index != 0 || !info)
		return false;

	info->id = 0;
	strncpy(info->name, name, sizeof(info->name) - 1);
	info->name[sizeof(info->name) - 1] = '\0';
	info->flags = CLAP_AUDIO_PORT_IS_MAIN;
	info->channel_count = corvena::kChannels;
	info->port_type = CLAP_PORT_STEREO;
	info->in_place_pair = 0;  // the main port of the other direction

	return true;
}

const clap_plugin_audio_ports_t corplugin_audio_ports = {
	.count = corplugin_ports_count,
	.get = corplugin_ports_get,
};

/* --------------------------------------------------------------- process */

const corplugin_steps corplugin_effect_steps = {
	.play = effect_play_step,
	.src = effect_src_step,
	.output = effect_output_step,
};

clap_process_status
corplugin_process_run(const corplugin_steps *steps, bool started,
		      struct effect_session *sess,
		      const clap_process_t *process) noexcept
{
	if (!process)
		return CLAP_PROCESS_CONTINUE;

	if (!process->audio_inputs_count || !process->audio_outputs_count)
		return CLAP_PROCESS_CONTINUE;

	const clap_audio_buffer_t &in = process->audio_inputs[0];
	const clap_audio_buffer_t &out = process->audio_outputs[0];

	if (!in.data32 || !out.data32)
		return CLAP_PROCESS_CONTINUE;
	if (!in.channel_count || !out.channel_count)
		return CLAP_PROCESS_CONTINUE;

	const uint32_t frames = process->frames_count;
	if (!frames)
		return CLAP_PROCESS_CONTINUE;

	/* a mono buffer serves as both sides */
	const float *inL = in.data32[0];
	const float *inR = in.channel_count > 1 ? in.data32[1] : inL;
	float *outL = out.data32[0];
	float *outR = out.channel_count > 1 ? out.data32[1] : outL;

	/* the offset moves on by the block length, which is the full block
	 * size for every block but the last: stepping by the block size
	 * after the last one could wrap around near UINT32_MAX frames */
	uint32_t n = 0;
	for (uint32_t offset = 0; offset < frames; offset += n) {
		n = std::min(frames - offset, corvena::kBlockFrames);

		const float *bInL = inL + offset, *bInR = inR + offset;
		float *bOutL = outL + offset, *bOutR = outR + offset;

		if (started) {
			/* the input is read before the outputs are written,
			 * so in-place buffers are safe */
			steps->play(sess, bOutL, bOutR, n);
			steps->src(sess, bInL, bInR, n);
			steps->output(sess, bOutL, bOutR, bInL, bInR, n);
		} else {
			memmove(bOutL, bInL, n * sizeof(float));
			if (bOutR != bOutL)
				memmove(bOutR, bInR, n * sizeof(float));
		}
	}

	return CLAP_PROCESS_CONTINUE;
}

/* --------------------------------------------------------------- factory */

uint32_t corplugin_factory_count(const clap_plugin_factory_t *factory) noexcept
{
	(void)factory;
	return 1;
}

const clap_plugin_descriptor_t *
corplugin_factory_descriptor(const clap_plugin_factory_t *factory,
			     uint32_t index) noexcept
{
	(void)factory;

	return index == 0 ? &corplugin_descriptor : nullptr;
}

const clap_plugin_t *
corplugin_factory_create(const clap_plugin_factory_t *factory,
			 const clap_host_t *host,
			 const char *plugin_id) noexcept
{
	(void)factory;

	if (!host || !plugin_id)
		return nullptr;

	if (!clap_version_is_compatible(host->clap_version))
		return nullptr;

	if (std::string_view(plugin_id) != corplugin_descriptor.id)
		return nullptr;

	auto *cp = new (std::nothrow) corplugin{};
	if (!cp)
		return nullptr;

	cp->plugin = {
		.desc = &corplugin_descriptor,
		.plugin_data = cp,
		.init = corplugin_init,
		.destroy = corplugin_destroy,
		.activate = corplugin_activate,
		.deactivate = corplugin_deactivate,
		.start_processing = corplugin_start_processing,
		.stop_processing = corplugin_stop_processing,
		.reset = corplugin_reset,
		.process = corplugin_process,
		.get_extension = corplugin_get_extension,
		.on_main_thread = corplugin_on_main_thread,
	};
	cp->host = host;

	return &cp->plugin;
}

const clap_plugin_factory_t corplugin_factory = {
	.get_plugin_count = corplugin_factory_count,
	.get_plugin_descriptor = corplugin_factory_descriptor,
	.create_plugin = corplugin_factory_create,
};

/* ----------------------------------------------------------------- entry */

/* any thread (CLAP): not the host's main thread's mark */
bool corplugin_entry_init(const char *plugin_path) noexcept
{
	(void)plugin_path;
	return true;
}

void corplugin_entry_deinit() noexcept {}

const void *corplugin_entry_get_factory(const char *factory_id) noexcept
{
	if (factory_id &&
	    std::string_view(factory_id) == CLAP_PLUGIN_FACTORY_ID)
		return &corplugin_factory;

	return nullptr;
}

const clap_plugin_entry_t clap_entry = {
	.clap_version = kClapVersion,
	.init = corplugin_entry_init,
	.deinit = corplugin_entry_deinit,
	.get_factory = corplugin_entry_get_factory,
};
