// Placeholder for the container driver (format id 1) while it is being
// built: registers, but recognises nothing.
#include "vfs_internal.h"

namespace {

uint32_t getLastError() { return VFS_OK; }
int shutdown() { return 1; }
int identify(VfsHandle, VfsOpenInfo*, const uint8_t*, uint32_t) { return 0; }

}  // namespace

int VfsContainerRegister(int slot)
{
    VfsDriver d = {};
    d.formatId = VFS_DRIVER_CONTAINER;
    d.getLastError = getLastError;
    d.shutdown = shutdown;
    d.identify = identify;
    vfsDrivers[slot] = d;
    return 1;
}
