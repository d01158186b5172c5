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
int webapp_contact_add(const struct odict *rec) noexcept;
void webapp_contact_delete(const char *sip) noexcept;
struct odict *webapp_contacts_get() noexcept;
void webapp_contact_register(const struct odict *rec) noexcept;

/** The receive handler of /ws_contacts */
void webapp_ws_contacts_handler(const struct websock_hdr *hdr, struct mbuf *mb,
				void *arg) noexcept;
