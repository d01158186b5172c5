/**
 * @file webapp_contacts.h  The page's contacts (contacts.json) and the
 * /ws_contacts endpoint.
 *
 * [engine-thread] all of it.
 */
#pragma once

#include "core/base/engine_compat.h"

int webapp_contact_init() noexcept;
void webapp_contact_close() noexcept;

/** Add a contact: registered, stored, saved. Returns 0 or the errno
 * value of the save; ENOSPC with *refused set when all 100 keys are in
 * use (nothing is added) */
int webapp_contact_add(const struct odict *rec,
		       bool *refused = nullptr) noexcept;

/** Remove the first contact whose "sip" (cut to 99 bytes) is sip; 0 or
 * the errno value of the save */
int webapp_contact_delete(const char *sip) noexcept;
struct odict *webapp_contacts_get() noexcept;
/** True while contacts.json could not be read (another program held it) */
bool webapp_contacts_unread() noexcept;
void webapp_contact_register(const struct odict *rec) noexcept;

/** The receive handler of /ws_contacts */
void webapp_ws_contacts_handler(const struct websock_hdr *hdr, struct mbuf *mb,
				void *arg) noexcept;
