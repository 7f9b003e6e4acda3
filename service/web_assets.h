// The page's files (service/web/), embedded at build time by web/embed.cmake.
#pragma once

#include <cstddef>

namespace ondrel::web {

struct Asset {
    const char* path;  // "/index.html"
    const char* contentType;
    const unsigned char* data;
    size_t size;
};

extern const Asset kAssets[];
extern const size_t kAssetCount;

}  // namespace ondrel::web
