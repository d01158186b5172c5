/**
 * @file http_routes.cpp  Every HTTP request to the listener: the checks
 * that keep other web sites out, the six websocket endpoints with their
 * first push, the page's files from memory, the version and variant, the
 * status and the log download.
 *
 * [engine-thread] all of it.
 */
#include <cstring>

#include "core/base/thread_check.h"
#include "modules/webapp/assets.h"
#include "core/base/mem_ref.h"
#include "core/base/platform.h"
#include "modules/webapp/webapp_accounts.h"
#include "modules/webapp/webapp_calls.h"
#include "modules/webapp/webapp_contacts.h"
#include "modules/webapp/webapp_http.h"
#include "modules/webapp/webapp_options.h"
#include "modules/webapp/webapp_ws.h"

namespace {

constexpr char kVariant[] = "plugin";

struct Endpoint {
	const char *path;
	WebappWs type;
	websock_recv_h *recvh;
};

// in the order the router tests them; /ws_audio and /ws_meter take no
// command (a frame is decoded and dropped)
constexpr Endpoint kEndpoints[] = {
	{"/ws_baresip", WebappWs::kBaresip, webapp_ws_baresip_handler},
	{"/ws_contacts", WebappWs::kContacts, webapp_ws_contacts_handler},
	{"/ws_audio", WebappWs::kAudio, webapp_ws_drop_handler},
	{"/ws_meter", WebappWs::kMeter, webapp_ws_drop_handler},
	{"/ws_calls", WebappWs::kCalls, webapp_ws_calls_handler},
	{"/ws_options", WebappWs::kOptions, webapp_ws_options_handler},
};

// After the state, a store whose file another program held is named:
// the page shows what this engine has until the file is read
void first_push(WebappWs type) noexcept
{
	switch (type) {
	case WebappWs::kBaresip:
		webapp_accounts_push();
		if (webapp_accounts_unread())
			webapp_ws_not_read(type, "the accounts");
		break;
	case WebappWs::kContacts:
		webapp_ws_send_json(type, webapp_contacts_get());
		if (webapp_contacts_unread())
			webapp_ws_not_read(type, "the contacts");
		break;
	case WebappWs::kCalls:
		webapp_ws_send_json(type, webapp_calls);
		break;
	case WebappWs::kOptions:
		webapp_ws_send_json(type, webapp_options_get());
		if (webapp_options_unread())
			webapp_ws_not_read(type, "the options");
		break;
	case WebappWs::kMeter:
	case WebappWs::kAudio:
		break;
	}
}

bool all_digits(const char *p, size_t n) noexcept
{
	for (size_t i = 0; i < n; ++i) {
		if (p[i] < '0' || p[i] > '9')
			return false;
	}
	return true;
}

const struct http_hdr *only_host(const struct http_msg *msg) noexcept
{
	const struct http_hdr *host = nullptr;

	for (struct le *le = msg->hdrl.head; le; le = le->next) {
		const auto *h = static_cast<const struct http_hdr *>(le->data);
		if (h->id != HTTP_HDR_HOST)
			continue;
		if (host)
			return nullptr;  // two Host headers name nothing
		host = h;
	}

	return host;
}

void status_reply(struct http_conn *conn) noexcept
{
	char addr[16] = "";
	char body[255];

	const struct sa *laddr = net_laddr_af(baresip_network(), AF_INET);
	if (!laddr || sa_ntop(laddr, addr, sizeof(addr)))
		addr[0] = '\0';

	const int n = re_snprintf(body, sizeof(body),
				  "[{ \"name\": \"IPv4\", \t\t\t\t\"value\": "
				  "\"%s\", \"label\": \"default\"}]",
				  addr);
	if (n < 0)
		return;

	webapp_reply_mem(conn, "application/json", body, strlen(body));
}

}  // namespace

bool webapp_host_allowed(const struct pl *host) noexcept
{
	if (!host || !host->p || !host->l)
		return false;

	const char *p = host->p;
	const size_t n = host->l;
	size_t name_end;

	if (p[0] == '[') {
		const char *close =
			static_cast<const char *>(memchr(p, ']', n));
		if (!close)
			return false;
		name_end = static_cast<size_t>(close - p) + 1;
	} else {
		const char *colon =
			static_cast<const char *>(memchr(p, ':', n));
		name_end = colon ? static_cast<size_t>(colon - p) : n;
	}

	if (name_end < n) {
		if (p[name_end] != ':')
			return false;
		const size_t digits = n - name_end - 1;
		if (digits < 1 || digits > 5 ||
		    !all_digits(p + name_end + 1, digits))
			return false;
	}

	if (p[0] == '[')
		return corplat_ip_literal(p + 1, name_end - 2, true);

	const struct pl name = {p, name_end};
	if (!pl_strcasecmp(&name, "localhost"))
		return true;

	return corplat_ip_literal(p, name_end, false);
}

bool webapp_origin_allowed(const struct http_msg *msg) noexcept
{
	static const char scheme[] = "http://";
	const size_t sl = sizeof(scheme) - 1;
	const struct http_hdr *host = only_host(msg);

	for (struct le *le = msg->hdrl.head; le; le = le->next) {
		const auto *h = static_cast<const struct http_hdr *>(le->data);
		if (pl_strcasecmp(&h->name, "Origin"))
			continue;

		if (!host || h->val.l != sl + host->val.l)
			return false;
		const struct pl rest = {h->val.p + sl, host->val.l};
		if (pl_strncasecmp(&h->val, scheme, sl) ||
		    (rest.l && pl_strncasecmp(&rest, host->val.p, rest.l)))
			return false;
	}

	return true;
}

void webapp_reply_mem(struct http_conn *conn, const char *ctype,
		      const void *body, size_t len) noexcept
{
	(void)http_reply(
		conn, 200, "OK",
		"Content-Type: %s\r\n"
		"Content-Length: %zu\r\n"
		"Cache-Control: no-cache, no-store, must-revalidate\r\n"
		"\r\n"
		"%b",
		ctype, len, body, len);
}

void webapp_http_handler(struct http_conn *conn, const struct http_msg *msg,
			 void *arg) noexcept
{
	CORVENA_ENGINE_THREAD();
	(void)arg;

	// Only this machine's own page may use the server: a request that
	// names another host (a DNS-rebinding page) gets nothing
	const struct http_hdr *host = only_host(msg);
	if (!host || !webapp_host_allowed(&host->val)) {
		(void)http_ereply(conn, 403, "Forbidden");
		return;
	}

	for (const Endpoint &ep : kEndpoints) {
		if (pl_strcasecmp(&msg->path, ep.path))
			continue;

		// and no other web site's page may open a websocket here
		if (!webapp_origin_allowed(msg)) {
			(void)http_ereply(conn, 403, "Forbidden");
			return;
		}

		webapp_ws_accept(conn, ep.type, msg, ep.recvh);
		first_push(ep.type);
		return;
	}

	if (!pl_strcasecmp(&msg->path, "/status.json")) {
		status_reply(conn);
		return;
	}

	if (!pl_strcasecmp(&msg->path, "/logs.txt")) {
		webapp_logs_reply(conn);
		return;
	}

	if (!pl_strcasecmp(&msg->path, "/version")) {
		webapp_reply_mem(conn, "text/html", kWebappVersion,
				 sizeof(kWebappVersion) - 1);
		return;
	}

	if (!pl_strcasecmp(&msg->path, "/swvariant")) {
		webapp_reply_mem(conn, "text/html", kVariant,
				 sizeof(kVariant) - 1);
		return;
	}

	for (size_t i = 0; i < webapp_asset_count; ++i) {
		const WebappAsset &a = webapp_assets[i];
		if (pl_strcasecmp(&msg->path, a.path))
			continue;
		webapp_reply_mem(conn, a.ctype, a.data, a.size);
		return;
	}

	(void)http_ereply(conn, 404, "Not found");
}
