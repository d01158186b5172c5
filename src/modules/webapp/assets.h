/**
 * @file assets.h  The page's files, compiled into the plug-in as
 * read-only byte arrays (generated from assets/assets.list).
 */
#pragma once

#include <cstddef>

struct WebappAsset {
	const char *path;  /* route, compared ignoring case */
	const char *ctype; /* Content-Type                   */
	const unsigned char *data;
	size_t size;
};

extern const WebappAsset webapp_assets[];
extern const size_t webapp_asset_count;
