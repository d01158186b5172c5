/**
 * @file webapp.cpp  The web control application's module frame: the
 * module record, start and stop of its parts in their fixed order, the
 * settings file webapp.conf, the local HTTP listener with its fallback
 * to a port the system chooses, and the opening of the page in the
 * user's browser shortly after each start.
 *
 * The line "http listening on ip: A port: P" carries no module prefix
 * and keeps its words: it is how users, their scripts and the tests find
 * the page's port, which differs between starts when the configured one
 * is taken.
 *
 * [engine-thread] all of it (module start and stop, timers).
 */
#include <cerrno>
#include <cstdio>

#include "core/base/thread_check.h"
#include "core/base/mem_ref.h"
#include "core/base/platform.h"
#include "modules/webapp/service.h"
#include "modules/webapp/webapp_accounts.h"
#include "modules/webapp/webapp_calls.h"
#include "modules/webapp/webapp_contacts.h"
#include "modules/webapp/webapp_http.h"
#include "modules/webapp/webapp_meter.h"
#include "modules/webapp/webapp_options.h"
#include "modules/webapp/webapp_records.h"
#include "modules/webapp/webapp_ws.h"

struct odict *webapp_calls;
bool cor_auto_answer;

namespace {

constexpr char kDefaultListen[] = "127.0.0.1";
constexpr uint32_t kCallsHashSize = 32;
constexpr uint64_t kBrowserDelayMs = 800;
constexpr uint64_t kReapIntervalMs = 250;
constexpr size_t kMaxOpeners = 8;
constexpr size_t kConfMax = 64 * 1024;  // webapp.conf: four short lines

struct Frame {
	struct http_sock *http;  // the listener; owned
	struct tmr browser_tmr;  // once, kBrowserDelayMs after a start
	struct tmr reap_tmr;     // while an opener runs
	char page_url[100];
	bool parts_started;  // the event handler and every part
};

Frame frame;

// The service's provisioning host, unless webapp.conf names another;
// kept from one start to the next
char provisioning_host[100];
static_assert(sizeof(service::kProvisioningHost) <= sizeof(provisioning_host));

// Openers not yet reaped; kept across starts so that one still running
// when the engine stops is reaped by a later run
int openers[kMaxOpeners];

// Reaps the openers that have ended; true while one still runs
bool reap_openers() noexcept
{
	bool running = false;

	for (int &pid : openers) {
		if (pid && corplat_reap(pid) == 0)
			pid = 0;
		running |= pid != 0;
	}

	return running;
}

void reap_tmr_handler(void *arg) noexcept
{
	(void)arg;

	if (reap_openers())
		tmr_start(&frame.reap_tmr, kReapIntervalMs, reap_tmr_handler,
			  nullptr);
}

void keep_opener(int pid) noexcept
{
	for (int &slot : openers) {
		if (!slot) {
			slot = pid;
			break;
		}
	}
	tmr_start(&frame.reap_tmr, kReapIntervalMs, reap_tmr_handler, nullptr);
}

int webapp_init() noexcept
{
	CORVENA_ENGINE_THREAD();
	int err;

	tmr_init(&frame.browser_tmr);
	tmr_init(&frame.reap_tmr);
	frame.page_url[0] = '\0';

	err = odict_alloc(&webapp_calls, kCallsHashSize);
	if (err)
		return err;

	(void)re_fprintf(stderr,
			 "Corvena Webapp %s - Effect Plugin "
			 "(web control on the loopback address)\n",
			 kWebappVersion);

	err = webapp_http_start();
	if (err)
		return err;

	// a part that cannot start says so itself; the module runs on
	frame.parts_started = true;
	(void)bevent_register(webapp_event_handler, nullptr);
	webapp_ws_init();
	(void)webapp_option_init();
	(void)webapp_account_init();
	(void)webapp_contact_init();
	(void)webapp_meter_init();
	(void)webapp_sessions_init();

	// an opener of an earlier run may still wait to be reaped
	reap_tmr_handler(nullptr);

	tmr_start(&frame.browser_tmr, kBrowserDelayMs,
		  webapp_browser_tmr_handler, nullptr);

	return 0;
}

// Also runs after a start that stopped half-way: it releases only what
// that start made and writes no file of a part that never started.
int webapp_close() noexcept
{
	CORVENA_ENGINE_THREAD();
	tmr_cancel(&frame.browser_tmr);
	tmr_cancel(&frame.reap_tmr);

	if (frame.parts_started) {
		bevent_unregister(webapp_event_handler);
		webapp_sessions_close();
		webapp_meter_close();
		webapp_account_close();
		webapp_contact_close();
		webapp_option_close();
		webapp_ws_close();
		frame.parts_started = false;
	}
	webapp_logs_close();

	// one last look: an opener that has ended leaves no zombie behind
	(void)reap_openers();

	frame.http = static_cast<struct http_sock *>(mem_deref(frame.http));
	webapp_calls = static_cast<struct odict *>(mem_deref(webapp_calls));
	frame.page_url[0] = '\0';

	return 0;
}

}  // namespace

extern "C" const struct mod_export exports_webapp = {
	.name = "webapp",
	.type = "application",
	.init = webapp_init,
	.close = webapp_close,
};

const char *webapp_provisioning_host() noexcept
{
	return provisioning_host;
}

int webapp_http_listen(const struct sa *laddr) noexcept
{
	corplat_socket fd = RE_BAD_SOCK;

	// exclusive, with the largest backlog, non-blocking
	int err = corplat_listen_socket(&laddr->u, laddr->len, &fd);
	if (err)
		return err;

	// from here on the HTTP server owns the descriptor (it closes it
	// when it refuses it)
	return http_listen_fd(&frame.http, fd, webapp_http_handler, nullptr);
}

namespace {

// What the listener is started with, from webapp.conf or the defaults
struct HttpSettings {
	char path[256];  // webapp.conf, written again after a start
	char listen[256];
	uint32_t port = 0;  // 0: a port the system chooses
};

// The settings in webapp.conf: the listener's address and port here, the
// auto answer and provisioning host in their globals
int read_settings(HttpSettings *s) noexcept
{
	char folder[256];

	str_ncpy(s->listen, kDefaultListen, sizeof(s->listen));
	if (!provisioning_host[0])
		str_ncpy(provisioning_host, service::kProvisioningHost,
			 sizeof(provisioning_host));

	int err = conf_path_get(folder, sizeof(folder));
	if (err)
		return err;

	if (re_snprintf(s->path, sizeof(s->path),
			"%s" CORPLAT_SEP "webapp.conf", folder) < 0)
		return ENOMEM;

	// only a regular file, read without blocking and bounded (a FIFO or
	// a device at the name must not hold the engine's start)
	Ref<struct conf> conf;
	Ref<struct mbuf> text(mbuf_alloc(1024));
	if (!text)
		return ENOMEM;
	err = corplat_read_file(text.get(), s->path, kConfMax);
	if (err == kCorplatNotRegular)
		warning("webapp: %s is not a regular file; its settings are "
			"not used\n",
			s->path);
	else if (err == EFBIG)
		warning("webapp: %s is larger than %zu bytes; its settings "
			"are not used\n",
			s->path, kConfMax);
	else if (err && err != ENOENT)
		warning("webapp: %s could not be read (%m)\n", s->path, err);

	if (!err && 0 == conf_alloc_buf(conf.out(), text->buf, text->end)) {
		(void)conf_get_str(conf.get(), "cor_listen", s->listen,
				   sizeof(s->listen));
		(void)conf_get_u32(conf.get(), "cor_port", &s->port);
		(void)conf_get_bool(conf.get(), "cor_auto_answer",
				    &cor_auto_answer);
		(void)conf_get_str(conf.get(), "cor_provisioning_host",
				   provisioning_host,
				   sizeof(provisioning_host));
	}

	info("webapp.conf/provisioning_host: %s\n", provisioning_host);

	return 0;
}

// The listener on the settings' address and port; a port in use gives
// way to one the system chooses. *first_ok: the settings' own port.
int listen_with_fallback(const HttpSettings &s, bool *first_ok) noexcept
{
	struct sa laddr;

	int err = sa_set_str(&laddr, s.listen,
			     static_cast<uint16_t>(s.port & 0xffff));
	if (err)
		return err;

	err = webapp_http_listen(&laddr);
	*first_ok = err == 0;
	if (!err)
		return 0;

	if (s.port == 0)
		return err;

	warning("webapp: port %u is in use (%m), maybe another "
		"Corvena process (DAW plugin sandbox?) -- using a new "
		"port\n",
		s.port, err);

	sa_set_port(&laddr, 0);
	return webapp_http_listen(&laddr);
}

// The page's address from the port bound, and webapp.conf written with
// it, but only when the first listen worked (after the
// fallback the file keeps the port it names)
int record_listener(const HttpSettings &s, bool first_ok) noexcept
{
	char port_text[10];
	struct sa bound;

	const int err = tcp_sock_local_get(http_sock_tcp(frame.http), &bound);
	if (err)
		return err;

	(void)re_snprintf(port_text, sizeof(port_text), "%d", sa_port(&bound));
	(void)re_snprintf(frame.page_url, sizeof(frame.page_url),
			  "http://127.0.0.1:%s/", port_text);

	info("http listening on ip: %s port: %s\n", s.listen, port_text);

	if (first_ok) {
		char text[512];

		(void)re_snprintf(text, sizeof(text),
				  "cor_listen\t%s\ncor_port\t%s\n"
				  "cor_auto_answer\t%d\n"
				  "cor_provisioning_host\t%s\n",
				  s.listen, port_text, cor_auto_answer ? 1 : 0,
				  provisioning_host);
		(void)webapp_write_file(text, s.path);
	}

	return 0;
}

}  // namespace

int webapp_http_start() noexcept
{
	HttpSettings settings;
	bool first_ok = false;

	int err = read_settings(&settings);
	if (err)
		return err;

	err = listen_with_fallback(settings, &first_ok);
	if (err)
		return err;

	return record_listener(settings, first_ok);
}

int webapp_browser_open() noexcept
{
	int pid = 0;

	if (!frame.page_url[0])
		return EINVAL;

	if (corplat_open_url(frame.page_url, &pid))
		return EIO;

	keep_opener(pid);
	return 0;
}

void webapp_browser_tmr_handler(void *arg) noexcept
{
	(void)arg;

	if (webapp_browser_open())
		warning("webapp: could not open %s\n", frame.page_url);
}
