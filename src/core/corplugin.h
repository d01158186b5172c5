/**
 * @file corplugin.h  The plug-in runtime: the CLAP entry with its factory,
 * descriptor and instances, and the shared engine thread that all
 * instances of one loaded plug-in file start and stop.
 */
#ifndef CORVENA_CORPLUGIN_H
#define CORVENA_CORPLUGIN_H

#include <stdbool.h>
#include <stdint.h>
#include <clap/entry.h>
#include <clap/plugin-factory.h>
#include <clap/ext/audio-ports.h>

#ifdef __cplusplus
extern "C" {
#endif

struct effect_session;

/* ------------------------------------------------------- CLAP side */

/** One plug-in instance; allocated zeroed by create, freed by destroy */
struct corplugin {
	clap_plugin_t plugin;            /* the table handed to the host    */
	const clap_host_t *host;         /* the creating host (kept only)   */
	bool started;                    /* this instance's engine start ok */
	struct effect_session *session;  /* track session, NULL if none     */
};

/** Most frames handed to the audio steps at once */
#define CORPLUGIN_BLOCK_FRAMES 4096u

extern const clap_plugin_entry_t clap_entry;
extern const clap_plugin_factory_t corplugin_factory;
extern const clap_plugin_descriptor_t corplugin_descriptor;
extern const clap_plugin_audio_ports_t corplugin_audio_ports;
extern const char *corplugin_features[];

bool corplugin_entry_init(const char *plugin_path);
void corplugin_entry_deinit(void);
const void *corplugin_entry_get_factory(const char *factory_id);

uint32_t corplugin_factory_count(const clap_plugin_factory_t *factory);
const clap_plugin_descriptor_t *corplugin_factory_descriptor(
	const clap_plugin_factory_t *factory, uint32_t index);
const clap_plugin_t *corplugin_factory_create(
	const clap_plugin_factory_t *factory, const clap_host_t *host,
	const char *plugin_id);

uint32_t corplugin_ports_count(const clap_plugin_t *plugin, bool is_input);
bool corplugin_ports_get(const clap_plugin_t *plugin, uint32_t index,
			 bool is_input, clap_audio_port_info_t *info);

/**
 * The three audio steps a started instance runs per block, in this
 * order: take the call audio, send the input, write the outputs.
 * Production uses corplugin_effect_steps (the audio bridge).
 */
struct corplugin_steps {
	void (*play)(struct effect_session *sess, float *outL, float *outR,
		     uint32_t n);
	void (*src)(struct effect_session *sess, const float *inL,
		    const float *inR, uint32_t n);
	void (*output)(struct effect_session *sess, float *outL, float *outR,
		       const float *inL, const float *inR, uint32_t n);
};

extern const struct corplugin_steps corplugin_effect_steps;

/**
 * The process algorithm: checks the buffers, then works through them in
 * blocks of at most CORPLUGIN_BLOCK_FRAMES, running the steps when
 * started and passing the input through otherwise. Always returns
 * CLAP_PROCESS_CONTINUE. Takes no lock and allocates nothing.
 */
clap_process_status corplugin_process_run(const struct corplugin_steps *steps,
					  bool started,
					  struct effect_session *sess,
					  const clap_process_t *process);

/* ---------------------------------------------------- engine thread */

/** The host sample rate the system runs at */
#define CORPLUGIN_SRATE 48000u

/** Message ids of the engine's message queue */
enum {
	CORPLUGIN_MSG_STOP = 0,
};

/** Start the shared engine, or join the one that runs; 0 or errno.
 *  Host main thread; blocks until the engine reported ready or failed */
int  corplugin_engine_start(void);

/** Drop one reference; the last one stops and joins the engine thread */
void corplugin_engine_stop(void);

/** Report the host sample rate (warning unless 48000 Hz, and the module
 *  event "corplugin,samplerate,<hz>"); nothing while no engine runs */
void corplugin_samplerate(double rate);

/** Number of started instances holding the engine (diagnostics) */
int  corplugin_engine_refs(void);

#ifdef __cplusplus
}
#endif

#endif
