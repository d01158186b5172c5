/**
 * @file engine_compat.cpp  Fills for what the engine lacks.
 */
#include "core/base/engine_compat.h"

namespace {

/* unload a module by name only when it is loaded (the engine logs an
 * error line for a name it does not know) */
void module_unload_loaded(const char *name) noexcept
{
	char file[64];

	if (re_snprintf(file, sizeof(file), "%s" MOD_EXT, name) < 0)
		return;

	if (mod_find(file))
		module_unload(name);
}

}  // namespace

void compat_config_reset() noexcept
{
	static struct config defaults;
	static bool saved;  // starts are serialised: no lock needed

	/* the first start in the process sees the built-in defaults */
	if (!saved) {
		defaults = *conf_config();
		saved = true;
		return;
	}

	*conf_config() = defaults;
}

void compat_module_app_unload() noexcept
{
	module_unload_loaded("corlogging");
	module_unload_loaded("netroam");
	module_app_unload();
}

/*
 * Configuration lines appended after the built-in template (which stays
 * as it is). The engine takes the first line of a key, so only keys the
 * template does not have can be set here:
 *
 * - sip_verify_server yes: without a CA file in the configuration the
 *   engine does not verify SIP TLS servers; the built-in certificate
 *   authorities added at start are then what servers are checked against.
 */
const char compat_config_extra[] =
	"# Engine settings (keys of the engine for the lines above)\n"
	"sip_verify_server\tyes\n";
