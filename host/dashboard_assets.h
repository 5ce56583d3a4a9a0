// The dashboard's files (host/dashboard/), built into the program by
// cmake/embed_files.cmake as byte arrays.
#pragma once

#include <cstddef>

struct dashboard_asset {
    const char *path; // "/index.html", "/app.js", ...
    const char *type; // its Content-Type
    const unsigned char *data;
    size_t size;
};
extern const dashboard_asset DASHBOARD_ASSETS[];
extern const size_t DASHBOARD_ASSET_COUNT;
