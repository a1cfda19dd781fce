// Directory search record of the host build's platform layer.
#pragma once

#include <stdint.h>

struct _finddata32_t {
    unsigned attrib;
    int32_t time_create;
    int32_t time_access;
    int32_t time_write;
    uint32_t size;
    char name[260];
};
