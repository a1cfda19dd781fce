// Symbol names as the linker sees them (for -Wl,--wrap counters): 32-bit
// names carry a leading underscore.
#pragma once

#if defined(__i386__)
#define QV_LINKER_NAME(name) "_" name
#else
#define QV_LINKER_NAME(name) name
#endif
