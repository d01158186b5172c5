/**
 * @file engine_compat.h  What the call engine (libre and baresip 4.10.0)
 * still lacks for Corvena, under the names Corvena's code uses.
 */
#ifndef CORVENA_ENGINE_COMPAT_H
#define CORVENA_ENGINE_COMPAT_H

#include <re.h>
#include <rem.h>
#include <baresip.h>

/** Put the engine's process-wide configuration back to its built-in
 *  defaults before a start reads the file: the engine keeps it in one
 *  static record that a new read only overwrites key by key, so a key
 *  removed from the file, and the growing DNS fallback list, would
 *  otherwise outlive the run that read them. [engine-thread, starts
 *  serialised] */
void compat_config_reset() noexcept;

/** Close the application modules in load order: the logging module and
 * network roaming first, then the rest (the engine unloads them in
 * reverse order) [engine-thread] */
void compat_module_app_unload() noexcept;

/** Lines the engine needs beyond the built-in template for the same
 * behaviour; appended to the template when the file is written */
extern const char compat_config_extra[];

#endif
