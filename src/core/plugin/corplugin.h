/**
 * @file corplugin.h  The plug-in runtime: the CLAP entry with its factory,
 * descriptor and instances, and the shared engine thread that all
 * instances of one loaded plug-in file start and stop.
 *
 * Every function that the host calls through the CLAP tables is noexcept;
 * the core library is built without exceptions, so none can leave it.
 */
#ifndef CORVENA_CORPLUGIN_H
#define CORVENA_CORPLUGIN_H

#include <cstdint>

#include <clap/entry.h>
#include <clap/ext/audio-ports.h>
#include <clap/ext/thread-check.h>
#include <clap/factory/plugin-factory.h>

#include "core/base/constants.h"

struct effect_session;

/* ------------------------------------------------------- CLAP side */

/** One plug-in instance; made by create, freed by destroy. The host
 * calls init, activate and destroy on its main thread and process on its
 * audio thread, never both at once for one instance. */
struct corplugin {
	clap_plugin_t plugin{};             // the table handed to the host
	const clap_host_t *host = nullptr;  // the creating host
	// the host's thread-check extension, asked for at init; null when
	// it offers none
	const clap_host_thread_check_t *host_thread_check = nullptr;
	bool started = false;  // this instance holds the engine
	struct effect_session *session = nullptr;  // track session, or none
};

/* The tables the host reads: C linkage, clap_entry exported */
extern "C" {
CLAP_EXPORT extern const clap_plugin_entry_t clap_entry;
extern const clap_plugin_factory_t corplugin_factory;
extern const clap_plugin_descriptor_t corplugin_descriptor;
extern const clap_plugin_audio_ports_t corplugin_audio_ports;
extern const char *corplugin_features[];
}

bool corplugin_entry_init(const char *plugin_path) noexcept;
void corplugin_entry_deinit() noexcept;
const void *corplugin_entry_get_factory(const char *factory_id) noexcept;

uint32_t corplugin_factory_count(const clap_plugin_factory_t *factory) noexcept;
const clap_plugin_descriptor_t *
corplugin_factory_descriptor(const clap_plugin_factory_t *factory,
			     uint32_t index) noexcept;
const clap_plugin_t *
corplugin_factory_create(const clap_plugin_factory_t *factory,
			 const clap_host_t *host,
			 const char *plugin_id) noexcept;

uint32_t corplugin_ports_count(const clap_plugin_t *plugin,
			       bool is_input) noexcept;
bool corplugin_ports_get(const clap_plugin_t *plugin, uint32_t index,
			 bool is_input, clap_audio_port_info_t *info) noexcept;

/**
 * The three audio steps a started instance runs per block, in this
 * order: take the call audio, send the input, write the outputs.
 * Production uses corplugin_effect_steps (the audio bridge).
 * [audio-thread]
 */
struct corplugin_steps {
	void (*play)(struct effect_session *sess, float *outL, float *outR,
		     uint32_t n);
	void (*src)(struct effect_session *sess, const float *inL,
		    const float *inR, uint32_t n);
	void (*output)(struct effect_session *sess, float *outL, float *outR,
		       const float *inL, const float *inR, uint32_t n);
};

extern const corplugin_steps corplugin_effect_steps;

/**
 * The process algorithm: checks the buffers, then works through them in
 * blocks of at most corvena::kBlockFrames, running the steps when
 * started and passing the input through otherwise. Always returns
 * CLAP_PROCESS_CONTINUE. Takes no lock and allocates nothing.
 * [audio-thread]
 */
clap_process_status
corplugin_process_run(const corplugin_steps *steps, bool started,
		      struct effect_session *sess,
		      const clap_process_t *process) noexcept;

/* ---------------------------------------------------- engine thread */


/** Start the shared engine, or join the one that runs; 0 or errno.
 *  Blocks until the engine reported ready or failed. Starts and stops
 *  from several threads at once are serialised: one engine thread at a
 *  time, and a start that finds another start's bring-up under way waits
 *  for its outcome. [main-thread, or any host thread: the engine's
 *  mutex serialises them] */
int corplugin_engine_start() noexcept;

/** Drop one reference; the last one stops and joins the engine thread.
 *  A stop without a reference does nothing. [main-thread, or any host
 *  thread, as the start] */
void corplugin_engine_stop() noexcept;

/** Report the host sample rate (warning unless 48000 Hz, and the module
 *  event "corplugin,samplerate,<hz>"); nothing while no engine runs
 *  [main-thread] */
void corplugin_samplerate(double rate) noexcept;

/** Number of started instances holding the engine (diagnostics) */
int corplugin_engine_refs() noexcept;

/** Number of starts waiting for another start's bring-up or for the last
 *  stop's join to end (diagnostics) */
int corplugin_engine_waiting() noexcept;

#endif
