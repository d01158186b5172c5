/**
 * @file account_parts.h  What the account files (account_*.cpp) share
 * among themselves and nothing else includes: the record's fields, its
 * key in the store, the checks, the held record and the user agents of
 * stored records. The rest of the module uses webapp_accounts.h.
 *
 * [engine-thread] all of it.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/base/engine_compat.h"
#include "modules/webapp/webapp_text.h"

/* ------------------------------------------ records (account_records) */

inline constexpr uint32_t kAccountsHashSize = 32;
inline constexpr size_t kAccountTransportSize = 4;  // 3
inline constexpr char kAccountPasswordKey[] = "password";

/** A record's texts that make its account string, each cut as it is used */
struct AccountFields {
	char user[kWebappFieldSize] = "";
	char password[kWebappFieldSize] = "";
	char domain[kWebappFieldSize] = "";
	char transport[kAccountTransportSize] = "udp";
	char params[kWebappParamsSize] = "";  // ";key=value" of the others
	char quick[kWebappParamsSize] = "";
	bool quick_mark = false;  // the record has a "quick" entry
};

/** The record's string entries as fields (the caller wipes the password) */
void account_read_fields(AccountFields *f, const struct odict *rec) noexcept;

/** A mark the page or the store adds ("command", "status", "update"),
 * which is no text of the account */
bool account_is_mark(const char *key) noexcept;

/** The record's "user" and "domain" texts, each cut to the given sizes;
 * false when either is missing or not a string */
bool account_record_names(const struct odict *rec, char *user, size_t usize,
			  char *domain, size_t dsize) noexcept;

/** "sip:USER@DOMAIN" of a record in size bytes; false when it has no
 * names or the address does not fit */
bool account_record_address(const struct odict *rec, char *addr,
			    size_t size) noexcept;

/** The number of one of the store's keys ("0" to "99", no leading zero),
 * -1 for any other text */
int account_key_index(const char *key) noexcept;

/** The key number of a stored record, -1 when rec is not one */
int account_stored_index(const struct odict *rec) noexcept;

/* ------------------------------------------------- checks (account_check) */

/** The name of the first text of the record that goes into SIP messages
 * and holds a control character (its key when the key holds one), else
 * NULL */
const char *account_control_field(const struct odict *rec) noexcept;

/** The same account where a password is concerned: user, domain,
 * transport, outbound proxies and authentication user, for the account
 * and its quick user agent */
bool account_same(const struct odict *a, const struct odict *b) noexcept;

/* ---------------------------------------- public copy (account_public) */

/** One entry added to od under its own key with its own value
 * (containers shared, not copied) */
int account_entry_copy(struct odict *od, const struct odict_entry *e) noexcept;

/* ---------------------------------- the held record (account_password) */

/** Hold the record of e, which "deletesip" removes, with its password
 * and where it stands (next: the list element after it, or NULL);
 * current: its user agent is the one that dials */
void account_edit_hold(const struct odict_entry *e, const struct le *next,
		       bool current) noexcept;

/** The "addsip" right after the hold is added: the held password goes
 * to rec when it has none and is the same account; the hold ends */
void account_edit_give(struct odict *rec) noexcept;

/** The "addsip" right after the hold was refused: the held record is
 * stored again (account_store_put_back); the hold ends */
void account_edit_put_back() noexcept;

/* ------------------------------------------ user agents (account_ua) */

/** The user agent of the stored record under key number index, or NULL */
struct ua *account_record_ua(int index) noexcept;
void account_record_ua_set(int index, struct ua *ua) noexcept;

/** After the store read the file again (before: the accounts object it
 * replaced): each record's user agent follows it to its key, and the
 * user agents of records that are gone are freed */
void account_uas_follow(const struct odict *before) noexcept;

/** The close: every user agent pointer forgotten (the engine frees them) */
void account_uas_forget() noexcept;

/* --------------------------------------------- the store (account_store) */

/** A record's "update" entries go; a version other than "false" arms the
 * page's UPDATE notice */
void account_take_update(struct odict *rec) noexcept;

/** Store rec again under key (another free key when it is taken or no
 * store key) before the record under next (at the end when next is "" or
 * gone), with a user agent of its own (*uap, may be NULL); 0, or ENOSPC
 * or ENOMEM (logged, nothing stored) */
int account_store_put_back(struct odict *rec, const char *key, const char *next,
			   struct ua **uap) noexcept;
