/**
 * @file provisioning.cpp  One second after the start: the stored
 * accounts' user agents, then the service account of this installation
 * from the provisioning host over HTTPS. The reply replaces the stored
 * service accounts and the quick user agent and becomes the current
 * account; a reply naming a newer version gives the page an UPDATE notice
 * eight seconds later (an account naming one before the start's run is
 * over gets its notice eight seconds after that run).
 *
 * [engine-thread] all of it (timers and the HTTP client's handler).
 */
#include <cstring>

#include "core/config/corcacert.h"
#include "core/base/mem_ref.h"
#include "modules/webapp/service.h"
#include "modules/webapp/webapp_accounts.h"
#include "modules/webapp/webapp_http.h"
#include "modules/webapp/webapp_records.h"
#include "modules/webapp/webapp_text.h"
#include "modules/webapp/webapp_ws.h"

namespace {

constexpr size_t kUrlSize = 256;
constexpr size_t kBodySize = 8192;
constexpr size_t kNoticeSize = 512;

}  // namespace

void webapp_account_start_handler(void *arg) noexcept
{
	(void)arg;

	struct odict *accounts = webapp_accounts_get();
	if (accounts) {
		for (struct le *le = list_head(&accounts->lst); le;
		     le = le->next) {
			const struct odict_entry *e = webapp_entry_of(le);
			if (odict_entry_type(e) == ODICT_OBJECT)
				webapp_account_ua_add(odict_entry_object(e));
		}
	}

	(void)webapp_account_provisioning();
	webapp_account_start_done();
}

int webapp_account_provisioning() noexcept
{
	char url[kUrlSize];

	info("webapp/account: start provisioning\n");

	if (re_snprintf(url, sizeof(url),
			"https://%s/%s/%s?version=%s"
			"&type=plugin",
			webapp_provisioning_host(), kProvisioningPath,
			conf_config()->sip.uuid, kWebappVersion) < 0)
		return ENOMEM;

	webapp_account_request = static_cast<struct http_req *>(
		mem_deref(webapp_account_request));
	webapp_account_client = static_cast<struct http_cli *>(
		mem_deref(webapp_account_client));

	(void)corcacert_http_client_alloc(&webapp_account_client,
					  net_dnsc(baresip_network()));

	if (!webapp_account_client)
		return EINVAL;

	return http_request(&webapp_account_request, webapp_account_client,
			    "GET", url, webapp_account_provisioning_handler,
			    nullptr, nullptr, nullptr, nullptr);
}

void webapp_account_provisioning_handler(int err, const struct http_msg *msg,
					 void *arg) noexcept
{
	(void)arg;

	if (err || !msg) {
		warning("webapp/account: provisioning failed (%m)\n", err);
		return;
	}

	if (msg->scode != 200) {
		warning("webapp/account: provisioning failed: %u %r\n",
			msg->scode, &msg->reason);
		return;
	}

	webapp_account_provisioning_reply(msg->mb);
}

void webapp_account_provisioning_reply(const struct mbuf *body) noexcept
{
	char text[kBodySize] = "";
	char user[kWebappFieldSize] = "";
	char domain[kWebappFieldSize] = "";
	char quick[kWebappAddressSize];

	// a body that does not fit leaves the text empty: ignored below
	const size_t len =
		body && body->end > body->pos ? body->end - body->pos : 0;
	if (len && len < sizeof(text)) {
		memcpy(text, body->buf + body->pos, len);
		text[len] = '\0';
	}

	// the first "{" through the first "}": one flat object, whatever
	// stands around it
	const char *open = strchr(text, '{');
	const char *close = strchr(text, '}');
	if (!open || !close || close < open)
		return;

	// decoded strictly: text between the braces that is not one JSON
	// object does not decode (this library's own decoder would take
	// it as an empty object, which would remove the service accounts)
	Ref<struct odict> reply;
	if (webapp_json_decode(reply.out(), open, close - open + 1))
		return;

	const char *u = odict_string(reply.get(), "user");
	const char *d = odict_string(reply.get(), "domain");
	str_ncpy(user, u ? u : "", sizeof(user));
	str_ncpy(domain, d ? d : "", sizeof(domain));
	const bool has_domain = odict_lookup(reply.get(), "domain") != nullptr;

	info("webapp/account: add user: %s\n", user);

	// the old quick user agent, found by its address
	if (re_snprintf(quick, sizeof(quick), "sip:quick-%s@%s", user,
			domain) >= 0)
		webapp_account_ua_free(uag_find_aor(quick));

	webapp_account_delete(user, domain);
	for (const char *service_domain : service::kDomains)
		webapp_account_delete(nullptr, service_domain);

	if (has_domain && !webapp_account_refused(reply.get())) {
		struct ua *ua = webapp_account_ua_add(reply.get());
		(void)webapp_account_store(reply.get(), ua);
	}

	webapp_account_current_service();
	webapp_account_current_mark();
}

void webapp_account_update_handler(void *arg) noexcept
{
	char notice[kNoticeSize];
	Ref<char> version;
	(void)arg;

	// The page answers this notice with its "Please update to <version>"
	// dialog: "callback" and "version" are the keys it reads.
	// The version is the content of a JSON string: escaped, and made
	// valid UTF-8 for the text frame
	if (webapp_utf8_dup(version.out(), webapp_account_update_version))
		return;

	const int n = re_snprintf(notice, sizeof(notice),
				  "{\t\t\t\"callback\": \"UPDATE\",\t\t\t"
				  "\"version\": \"%H\"\t\t\t}",
				  utf8_encode, version.get());

	if (n >= 0)
		webapp_ws_send(WebappWs::kBaresip, notice);
}
