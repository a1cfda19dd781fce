// Bounded narrow-string copy and append: a source that does not fit is not
// cut, it is not copied at all.
#include "vfs_internal.h"

#include <cstring>

int VfsBoundedCopy(char* destination, const char* source, size_t size)
{
    if (!destination || !source || size == 0)
        return 0;
    const size_t length = strlen(source);
    if (length > size - 1)
        return 0;
    memcpy(destination, source, length + 1);
    return 1;
}

int VfsBoundedAppend(char* destination, const char* source, size_t size)
{
    if (!destination || !source || size == 0)
        return 0;
    const size_t have = strlen(destination);
    const size_t length = strlen(source);
    if (have + length > size - 1)
        return 0;
    memcpy(destination + have, source, length + 1);
    return 1;
}
