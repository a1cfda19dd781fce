// In-memory files of the host build: a name registered here opens, through
// the library's native driver, as a read-only file over the given bytes.
#pragma once

#include <stdint.h>

// The bytes are not copied and must stay valid while the file is open. A
// second call with the same name replaces the first; size 0 with a null
// data pointer removes the name.
void VfsMemoryFileSet(const char* name, const uint8_t* data, uint32_t size);
