/**
 * @file webapp_accounts.h  Accounts in the web control application: the
 * stored account records (accounts.json) with their user agents, the
 * account used for dialling, the service account, and provisioning from
 * the maker's service.
 *
 * [engine-thread] everything, unless a declaration says otherwise.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/base/engine_compat.h"

/* ------------------------------------------------ accounts, user agents */

/** The accounts object (NULL while the accounts part is not started) */
struct odict *webapp_accounts_get() noexcept;
/** True while accounts.json could not be read (another program held it) */
bool webapp_accounts_unread() noexcept;

/** The accounts object as the pages get it, a new dictionary in *odp:
 * every record without its "password" (the other entries shared, not
 * copied). 0 (with *odp NULL while there is no accounts object), EINVAL
 * or ENOMEM (nothing stored). */
int webapp_accounts_public(struct odict **odp) noexcept;

/** Send webapp_accounts_public to every /ws_baresip socket; nothing when
 * it cannot be made */
void webapp_accounts_push() noexcept;

int webapp_account_init() noexcept;
void webapp_account_close() noexcept;

/** Make and register the user agent (and the quick one) of a record;
 * removes the record's "update" entry. A stored record that has its user
 * agent gets no second one. Returns the record's user agent, or NULL
 * when none could be made (a field with a control character: none) */
struct ua *webapp_account_ua_add(struct odict *rec) noexcept;

/** A field of the record that goes into SIP messages holds a control
 * character (below 0x20, or 0x7f): logged with the field's name, true */
bool webapp_account_refused(const struct odict *rec) noexcept;

/** Add an account: its user agent, the stored record, accounts.json. A
 * record whose "password" is missing, not text or empty takes the one
 * held by webapp_account_edit_delete, if any; the hold ends here.
 * Returns 0 or the errno value of the save; with *refused set, the
 * account was not added (EINVAL: a field with a control character,
 * ENOSPC: all 100 keys in use), and the record held by
 * webapp_account_edit_delete is stored again as it was, under its key
 * and in its place, with its user agent. */
int webapp_account_add(struct odict *rec, bool *refused = nullptr) noexcept;

/** Store a copy of the record (its string entries but "command") and
 * write accounts.json; nothing without an accounts object. ua is the
 * user agent made for the record (webapp_account_ua_add), or NULL. */
int webapp_account_store(const struct odict *rec,
			 struct ua *ua = nullptr) noexcept;

/** Delete the first record of user and domain, or every record of the
 * domain when user is NULL, with their user agents */
void webapp_account_delete(const char *user, const char *domain) noexcept;

/**
 * The command "deletesip": webapp_account_delete of user and domain, and
 * the record it removes (if any) held with its password for the next
 * webapp_account_add, which gives the password to a record without one
 * of its own when it is the same account: the same user, domain and
 * transport, outbound proxies and authentication user (the page's edit
 * form: it never gets the password to send it back). The hold ends with
 * that add, webapp_account_edit_forget or the close, and the password's
 * bytes are wiped; when that add is refused, the record is put back
 * instead. Returns 0 or the errno value of the save.
 */
int webapp_account_edit_delete(const char *user, const char *domain) noexcept;

/** Drop a held password (any other command of the page) */
void webapp_account_edit_forget() noexcept;

/** A record is held for the add now handled (the "deletesip" before it
 * came from the same page, marked as an edit's): that add is an edit */
bool webapp_account_edit_held() noexcept;

/** Mark "status" on every record whose address of record is aor */
void webapp_account_status(const char *aor, bool status) noexcept;

/** The engine still lists the user agent (a remembered pointer may name
 * one that is gone) */
bool webapp_ua_listed(const struct ua *ua) noexcept;

/** The user agent used for dialling, or NULL without any */
struct ua *webapp_account_current() noexcept;
void webapp_account_current_set(struct ua *ua) noexcept;
void webapp_account_current_mark() noexcept;

/**
 * The account string of a record's fields, as the engine reads it:
 * "<sip:USER@DOMAIN;transport=T>;auth_pass=PASSWORD;PARAMS", or with
 * quick set the quick user agent's "<sip:quick-USER@...>;...;rtcp_mux=yes"
 * string. masked leaves the password out (";auth_pass=" and its value),
 * for log lines. Returns the length, or -1 when it does not fit.
 */
int webapp_account_string(char *buf, size_t size, const char *user,
			  const char *domain, const char *transport,
			  const char *password, const char *params, bool quick,
			  bool masked) noexcept;

/* The accounts part's state that provisioning shares */
extern struct tmr webapp_account_tmr;
extern char webapp_account_update_version[64];
extern struct http_cli *webapp_account_client;
extern struct http_req *webapp_account_request;

/** The service user agent, or NULL */
struct ua *webapp_account_service_ua() noexcept;

/** Free a user agent made here: its calls' tracks are released first and
 * every reference that names it is cleared */
void webapp_account_ua_free(struct ua *ua) noexcept;

/** current := the service user agent (which may be none) */
void webapp_account_current_service() noexcept;

/* --------------------------------------------------------- provisioning */

/** The provisioning host (never NULL) */
const char *webapp_provisioning_host() noexcept;

/** Path and query of the provisioning request */
inline constexpr char kProvisioningPath[] = "api/v1/provisioning";

/** How long after the start the stored accounts get their user agents,
 * and how long after an account naming a new version the page hears it */
inline constexpr uint64_t kAccountStartMs = 1000;
inline constexpr uint64_t kAccountUpdateMs = 8000;

void webapp_account_start_handler(void *arg) noexcept;

/** The start's run is over (the end of webapp_account_start_handler):
 * from now on an account naming a version arms the UPDATE notice at once,
 * and a notice asked for before is armed now. Until then such an account
 * only keeps its version, so that it cannot replace the pending start. */
void webapp_account_start_done() noexcept;

int webapp_account_provisioning() noexcept;
void webapp_account_provisioning_handler(int err, const struct http_msg *msg,
					 void *arg) noexcept;
void webapp_account_update_handler(void *arg) noexcept;

/** Handle a provisioning reply body (the part after the status checks) */
void webapp_account_provisioning_reply(const struct mbuf *body) noexcept;
