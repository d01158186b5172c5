/**
 * @file corplugin.c  The CLAP entry, its factory with the one plug-in
 * descriptor, the plug-in instances and their process callback.
 */
#include <stdlib.h>
#include <string.h>
#include "engine_compat.h"
#include "effect.h"
#include "corplugin.h"


#define CORPLUGIN_ID          "com.helvane.corvena"
#define CORPLUGIN_URL         "https://www.helvane.com"
#define CORPLUGIN_MANUAL_URL  "https://docs.helvane.com/corvena"

/* The CLAP version this plug-in is written against (1.x is ABI-stable) */
#define CORPLUGIN_CLAP_VERSION {1, 2, 10}


/* ------------------------------------------------------------ descriptor */

const char *corplugin_features[] = {
	"audio-effect",
	"utility",
	"stereo",
	NULL
};

const clap_plugin_descriptor_t corplugin_descriptor = {
	.clap_version = CORPLUGIN_CLAP_VERSION,
	.id           = CORPLUGIN_ID,
	.name         = "Corvena",
	.vendor       = "Helvane",
	.url          = CORPLUGIN_URL,
	.manual_url   = CORPLUGIN_MANUAL_URL,
	.support_url  = CORPLUGIN_URL,
	.version      = "26.11.0",
	.description  = "Corvena DAW plugin",
	.features     = corplugin_features,
};


/* ----------------------------------------------------------- audio ports */

uint32_t corplugin_ports_count(const clap_plugin_t *plugin, bool is_input)
{
	(void)plugin;
	(void)is_input;

	/* The count is one in each direction, so a host sees exactly one stereo input and one stereo
	   output port. */
	return 1;
}


bool corplugin_ports_get(const clap_plugin_t *plugin, uint32_t index,
			 bool is_input, clap_audio_port_info_t *info)
{
	const char *name = is_input ? "Input" : "Output";
	(void)plugin;

	/* Only port index 0 exists in either direction, matching the count above; a null info pointer
	   is refused instead of written. */
	if (index != 0 || !info)
		return false;

	info->id = 0;
	/* strncpy leaves the text unterminated when the name fills the field, so the last byte is set
	   to NUL explicitly. */
	strncpy(info->name, name, sizeof(info->name) - 1);
	info->name[sizeof(info->name) - 1] = '\0';
	info->flags = CLAP_AUDIO_PORT_IS_MAIN;
	info->channel_count = 2;
	info->port_type = CLAP_PORT_STEREO;
	info->in_place_pair = 0;  /* the main port of the other direction */

	return true;
}


const clap_plugin_audio_ports_t corplugin_audio_ports = {
	.count = corplugin_ports_count,
	.get   = corplugin_ports_get,
};


/* --------------------------------------------------------------- process */

const struct corplugin_steps corplugin_effect_steps = {
	.play   = effect_play_step,
	.src    = effect_src_step,
	.output = effect_output_step,
};


/* Example: 10000 frames run as blocks of 4096, 4096 and 1808, with offsets 0, 4096 and 8192. */
clap_process_status corplugin_process_run(const struct corplugin_steps *steps,
					  bool started,
					  struct effect_session *sess,
					  const clap_process_t *process)
{
	const clap_audio_buffer_t *in, *out;
	const float *inL, *inR;
	float *outL, *outR;
	uint32_t frames, offset, n;

	if (!process)
		return CLAP_PROCESS_CONTINUE;

	/* A host may call process without ports; the call then touches nothing and still reports
	   CONTINUE. */
	if (!process->audio_inputs_count || !process->audio_outputs_count)
		return CLAP_PROCESS_CONTINUE;

	in  = &process->audio_inputs[0];
	out = &process->audio_outputs[0];

	if (!in->data32 || !out->data32)
		return CLAP_PROCESS_CONTINUE;
	if (!in->channel_count || !out->channel_count)
		return CLAP_PROCESS_CONTINUE;

	frames = process->frames_count;
	if (!frames)
		return CLAP_PROCESS_CONTINUE;

	/* a mono buffer serves as both sides */
	inL  = in->data32[0];
	/* With mono buffers both sides point at the same channel, so the steps can always take left
	   and right. */
	inR  = in->channel_count > 1 ? in->data32[1] : inL;
	outL = out->data32[0];
	outR = out->channel_count > 1 ? out->data32[1] : outL;

	/* the offset moves on by the block length, which is the full block
	 * size for every block but the last: stepping by the block size
	 * after the last one could wrap around near UINT32_MAX frames */
	for (offset = 0; offset < frames; offset += n) {

		const uint32_t left = frames - offset;
		const float *bInL = inL + offset, *bInR = inR + offset;
		float *bOutL = outL + offset, *bOutR = outR + offset;

		/* The last block is shorter: with 1808 frames left, n is 1808 rather than
		   CORPLUGIN_BLOCK_FRAMES. */
		n = left < CORPLUGIN_BLOCK_FRAMES ? left : CORPLUGIN_BLOCK_FRAMES;

		if (started) {
			/* the input is read before the outputs are written,
			 * so in-place buffers are safe */
			steps->play(sess, bOutL, bOutR, n);
			steps->src(sess, bInL, bInR, n);
			steps->output(sess, bOutL, bOutR, bInL, bInR, n);
		}
		else {
			/* memmove copes with a host that hands the same buffer as input and output. */
			memmove(bOutL, bInL, n * sizeof(float));
			/* With a mono output, outR equals outL, and a second copy would overwrite the left
			   result with the right input. */
			if (bOutR != bOutL)
				memmove(bOutR, bInR, n * sizeof(float));
		}
	}

	return CLAP_PROCESS_CONTINUE;
}


/* -------------------------------------------------------------- instance */

static struct corplugin *corplugin_of(const clap_plugin_t *plugin)
{
	/* plugin_data is set to the instance itself in corplugin_factory_create, which lets every
	   callback recover its struct corplugin. */
	return plugin ? plugin->plugin_data : NULL;
}


static bool corplugin_init(const clap_plugin_t *plugin)
{
	struct corplugin *cp = corplugin_of(plugin);

	if (!cp)
		return false;

	/* started records whether this instance holds an engine reference; destroy drops one only when
	   it is set, so start and stop calls stay paired. */
	cp->started = corplugin_engine_start() == 0;
	if (!cp->started)
		return false;

	/* NULL when all tracks are taken: the instance then outputs
	 * silence */
	cp->session = effect_session_alloc();

	return true;
}


static void corplugin_destroy(const clap_plugin_t *plugin)
{
	struct corplugin *cp = corplugin_of(plugin);

	if (!cp)
		return;

	/* The session is stopped before the engine reference is dropped, because the last reference
	   stops the engine thread. */
	if (cp->started) {
		(void)effect_session_stop(cp->session);
		cp->session = NULL;
		corplugin_engine_stop();
	}

	/* Frees the calloc from corplugin_factory_create, after the engine side has been released. */
	free(cp);
}


static bool corplugin_activate(const clap_plugin_t *plugin,
			       double sample_rate, uint32_t min_frames,
			       uint32_t max_frames)
{
	struct corplugin *cp = corplugin_of(plugin);
	(void)min_frames;
	(void)max_frames;

	/* The host rate is passed on only for an instance whose engine start succeeded; the return is
	   true either way. */
	if (cp && cp->started)
		corplugin_samplerate(sample_rate);

	return true;
}


static void corplugin_deactivate(const clap_plugin_t *plugin)
{
	(void)plugin;
}


static bool corplugin_start_processing(const clap_plugin_t *plugin)
{
	(void)plugin;
	return true;
}


static void corplugin_stop_processing(const clap_plugin_t *plugin)
{
	(void)plugin;
}


static void corplugin_reset(const clap_plugin_t *plugin)
{
	(void)plugin;
}


static clap_process_status corplugin_process(const clap_plugin_t *plugin,
					     const clap_process_t *process)
{
	const struct corplugin *cp = corplugin_of(plugin);

	if (!cp)
		return CLAP_PROCESS_CONTINUE;

	/* A failed init leaves started false, so the input is passed through unchanged. */
	return corplugin_process_run(&corplugin_effect_steps, cp->started,
				     cp->session, process);
}


static const void *corplugin_get_extension(const clap_plugin_t *plugin,
					   const char *id)
{
	(void)plugin;

	/* Audio ports is the only extension offered; any other id yields NULL. */
	if (id && 0 == strcmp(id, CLAP_EXT_AUDIO_PORTS))
		return &corplugin_audio_ports;

	return NULL;
}


static void corplugin_on_main_thread(const clap_plugin_t *plugin)
{
	(void)plugin;
}


/* --------------------------------------------------------------- factory */

uint32_t corplugin_factory_count(const clap_plugin_factory_t *factory)
{
	(void)factory;
	return 1;
}


const clap_plugin_descriptor_t *corplugin_factory_descriptor(
	const clap_plugin_factory_t *factory, uint32_t index)
{
	(void)factory;

	/* Only index 0 is valid, in line with corplugin_factory_count returning 1. */
	return index == 0 ? &corplugin_descriptor : NULL;
}


const clap_plugin_t *corplugin_factory_create(
	const clap_plugin_factory_t *factory, const clap_host_t *host,
	const char *plugin_id)
{
	struct corplugin *cp;
	(void)factory;

	if (!host || !plugin_id)
		return NULL;

	/* Hosts whose CLAP version is not compatible get no instance. */
	if (!clap_version_is_compatible(host->clap_version))
		return NULL;

	/* The requested id must equal the descriptor's id, the only plug-in this factory makes. */
	if (0 != strcmp(plugin_id, corplugin_descriptor.id))
		return NULL;

	/* calloc returns zeroed memory; started and session are still set explicitly below. */
	cp = calloc(1, sizeof(*cp));
	if (!cp)
		return NULL;

	cp->plugin.desc             = &corplugin_descriptor;
	cp->plugin.plugin_data      = cp;
	cp->plugin.init             = corplugin_init;
	cp->plugin.destroy          = corplugin_destroy;
	cp->plugin.activate         = corplugin_activate;
	cp->plugin.deactivate       = corplugin_deactivate;
	cp->plugin.start_processing = corplugin_start_processing;
	cp->plugin.stop_processing  = corplugin_stop_processing;
	cp->plugin.reset            = corplugin_reset;
	cp->plugin.process          = corplugin_process;
	cp->plugin.get_extension    = corplugin_get_extension;
	cp->plugin.on_main_thread   = corplugin_on_main_thread;
	/* The host pointer is only stored; nothing in these callbacks uses it. */
	cp->host    = host;
	cp->started = false;
	cp->session = NULL;

	return &cp->plugin;
}


const clap_plugin_factory_t corplugin_factory = {
	.get_plugin_count      = corplugin_factory_count,
	.get_plugin_descriptor = corplugin_factory_descriptor,
	.create_plugin         = corplugin_factory_create,
};


/* ----------------------------------------------------------------- entry */

bool corplugin_entry_init(const char *plugin_path)
{
	(void)plugin_path;
	return true;
}


void corplugin_entry_deinit(void)
{
}


const void *corplugin_entry_get_factory(const char *factory_id)
{
	/* Only the plug-in factory id is answered; other factory ids yield NULL. */
	if (factory_id && 0 == strcmp(factory_id, CLAP_PLUGIN_FACTORY_ID))
		return &corplugin_factory;

	return NULL;
}


/* The exported clap_entry table is the one symbol a host looks up when it loads the file; its
   version is the same as the descriptor's. */
CLAP_EXPORT const clap_plugin_entry_t clap_entry = {
	.clap_version = CORPLUGIN_CLAP_VERSION,
	.init         = corplugin_entry_init,
	.deinit       = corplugin_entry_deinit,
	.get_factory  = corplugin_entry_get_factory,
};
