// The few system types and calls the archive library names, for its host
// (Linux) build. Locks are pthread mutexes; narrow text is taken as Latin-1.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <wchar.h>

typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef int BOOL;

typedef struct {
    pthread_mutex_t mutex;
} CRITICAL_SECTION;

#define CP_ACP 0

// Converts a wide string (count -1: up to and with its terminator) into at
// most size bytes; characters above 0xFF become '?'. Returns the bytes
// written, or 0 when they do not fit.
int WideCharToMultiByte(UINT codePage, DWORD flags, const wchar_t* wide, int count, char* narrow,
                        int size, const char* defaultChar, BOOL* usedDefault);
