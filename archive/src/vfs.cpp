// Dispatch layer: the public functions, the object and listing tables,
// start-up and shut-down, and the open procedure with format identification.
#include "vfs_internal.h"

#include <string.h>

// Routes public calls to a format driver through the object entry behind the handle. An entry
// names two driver slots: openerDriver reads, seeks and closes the object's own bytes, while
// formatDriver lists and opens what is inside it. VfsInitialize has to come first; it registers
// the drivers, allocates both tables and reserves entry 0 as the root. An open runs the parent's
// format driver, claims an entry, then asks the notification hook and identification. Failures
// return 0 or null and leave a code in the calling thread's last error, which can be non-zero
// after a success too.
const char* vfsVersion = "KMR Library Light version 1.7.12380.0";

VfsDriver vfsDrivers[VFS_DRIVER_SLOTS];
int16_t vfsDriverSlot[VFS_DRIVER_SLOTS] = {-1, -1};
uint16_t vfsDriverCount;
VfsObjectEntry* vfsObjects;
VfsFindEntry* vfsListings;
VfsNotifyHook vfsNotifyHook;

// With 4-byte pointers the six members take 4 bytes each, 6 x 4 = 24. With wider pointers the
// first operand is true and nothing is checked.
static_assert(sizeof(void*) != 4 || sizeof(VfsNotifyRecord) == 24, "notify record layout");

namespace {

// Registration functions by driver number.
typedef int (*VfsRegister)(int slot);
// Index 0 must stay the native driver: it then gets slot 0, which identify and the root entry
// treat as the driver for plain files.
const VfsRegister registrations[VFS_DRIVER_SLOTS] = {VfsNativeRegister, VfsContainerRegister};

// Per thread: each thread reads the code of its own last operation.
thread_local uint32_t lastError;
uint32_t disableMask;
VfsLock objectLock, listingLock, optionsLock;
// Null until the options lock exists, which lets VfsReadOptions run without locking before
// VfsInitialize.
VfsLock* optionsLockRef;
bool locksCreated;
VfsOptions options;

int fail(uint32_t code)
{
    lastError = code;
    return 0;
}

uint32_t driverError(int slot)
{
    const VfsDriver& d = vfsDrivers[slot];
    return d.getLastError ? d.getLastError() : uint32_t(VFS_E_OTHER);
}

// A driver operation's result, taking over the driver's last error.
int fromDriver(int slot, int ok)
{
    // The operation ran while the arguments were evaluated, so this is the code it left. It is
    // copied on success as well.
    lastError = driverError(slot);
    return ok ? 1 : 0;
}

void clearDrivers()
{
    memset(vfsDrivers, 0, sizeof vfsDrivers);
    for (int16_t& s : vfsDriverSlot)
        s = -1;
    vfsDriverCount = 0;
}

void deleteLocks()
{
    if (!locksCreated)
        return;
    vfsPlatform.deleteLock(&objectLock);
    vfsPlatform.deleteLock(&listingLock);
    vfsPlatform.deleteLock(&optionsLock);
    locksCreated = false;
}

// Creates all three locks or none. locksCreated is set last, so deleteLocks does nothing after a
// partial failure.
bool createLocks()
{
    if (!vfsPlatform.createLock(&objectLock))
        return false;
    if (!vfsPlatform.createLock(&listingLock)) {
        vfsPlatform.deleteLock(&objectLock);
        return false;
    }
    if (!vfsPlatform.createLock(&optionsLock)) {
        vfsPlatform.deleteLock(&objectLock);
        vfsPlatform.deleteLock(&listingLock);
        return false;
    }
    locksCreated = true;
    return true;
}

// An opened object (1..100, in use), or null with last error 21.
VfsObjectEntry* openedObject(VfsHandle handle)
{
    // VfsObjectAt accepts the root, which has no data of its own, so 0 is refused here.
    if (handle < 1 || !VfsObjectAt(handle)) {
        lastError = VFS_E_BAD_HANDLE;
        return nullptr;
    }
    return &vfsObjects[handle];
}

// A listing in use (1..30), or null with last error 21.
VfsFindEntry* listingAt(VfsFindHandle find)
{
    if (!vfsListings || find < 1 || find >= VFS_MAX_LISTINGS || !vfsListings[find].inUse) {
        lastError = VFS_E_BAD_HANDLE;
        return nullptr;
    }
    return &vfsListings[find];
}

// True (last error 20) when the object or its parent is marked damaged and
// damaged objects are not allowed.
bool refusedAsDamaged(const VfsObjectEntry* e)
{
    // Testing the parent spreads damage to siblings: once VfsRead marks archive 1 because of
    // member 2, member 3 with parent 1 is refused too.
    if (!e->damaged && !vfsObjects[e->parent].damaged)
        return false;
    if (VfsReadOptions().allowDamaged)
        return false;
    lastError = VFS_E_DAMAGED_ARCHIVE;
    return true;
}

void setNone(VfsOpenInfo* info)
{
    info->typeId = VFS_TYPE_NONE;
    info->subtype = 0;
    vfsPlatform.copy(info->typeName, "None", sizeof info->typeName);
}

// Looks only at the string that kind selects; the other one may hold anything.
bool validName(const VfsName* name)
{
    if (name->kind == VFS_NAME_NARROW)
        return name->narrow && name->narrow[0];
    if (name->kind == VFS_NAME_WIDE)
        return name->wide && name->wide[0];
    return false;
}

// Claims the first free entry among 1..count-1 of a table under its lock;
// returns its index or 0.
template <typename Entry>
int claim(Entry* table, int count, VfsLock* lock)
{
    // Search and mark must share one hold of the lock, or two threads could take the same entry.
    // The caller fills the other fields afterwards.
    vfsPlatform.enterLock(lock);
    int i = 1;
    while (i < count && table[i].inUse)
        ++i;
    if (i < count)
        table[i].inUse = 1;
    vfsPlatform.leaveLock(lock);
    return i < count ? i : 0;
}

// Reads the first bytes of a new object and lets the drivers, highest slot
// first, recognise its format. Returns the slot of the driver that did.
int identify(VfsHandle handle, uint32_t openOptions, VfsOpenInfo* info)
{
    uint8_t first[7];
    uint32_t got = 0;
    int slot = -1;
    // Seek and read go through the public functions, so the entry needs its opener and driver
    // handle before identify is called.
    VfsSeek(handle, 0, VFS_SEEK_SET);
    // An object of 0 or 1 bytes is not offered to the drivers: slot stays -1 and it counts as
    // plain.
    if (VfsRead(handle, first, sizeof first, &got) && got >= 2) {
        for (slot = vfsDriverCount - 1; slot >= 0; --slot) {
            const VfsDriver& d = vfsDrivers[slot];
            // Bit formatId - 1 of the open options skips a driver, so options 1 skip format 1.
            // Format 0 has no bit, and the upper bound keeps the shift below 32.
            if (d.formatId >= 1 && d.formatId <= 32 && ((openOptions >> (d.formatId - 1)) & 1))
                continue;
            if (d.identify && d.identify(handle, info, first, got))
                break;
        }
    }
    // Covers -1, when no driver knew the bytes, and 0, when the native driver did; both mean a
    // plain object.
    if (slot <= 0) {
        slot = 0;
        setNone(info);
    }
    VfsSeek(handle, 0, VFS_SEEK_SET);
    if (slot != 0)
        info->isArchive = 1;
    return slot;
}

}  // namespace

VfsObjectEntry* VfsObjectAt(VfsHandle handle)
{
    if (!vfsObjects || handle < 0 || handle >= VFS_MAX_OBJECTS || !vfsObjects[handle].inUse)
        return nullptr;
    return &vfsObjects[handle];
}

VfsOptions VfsReadOptions(void)
{
    VfsOptions copy;
    if (optionsLockRef)
        vfsPlatform.enterLock(optionsLockRef);
    copy = options;
    if (optionsLockRef)
        vfsPlatform.leaveLock(optionsLockRef);
    return copy;
}

uintptr_t VfsDefaultNotify(uintptr_t event, uintptr_t, uintptr_t, uintptr_t, uintptr_t)
{
    // An open is event 1, so the default answer lets identification run.
    return event == 2 ? 0 : 1;
}

uintptr_t VfsNotifyOpen(VfsHandle handle, const VfsName* name, uint32_t openOptions)
{
    const bool wide = name->kind == VFS_NAME_WIDE;
    VfsNotifyRecord record = {
        sizeof(VfsNotifyRecord), handle,
        wide ? static_cast<const void*>(name->wide) : static_cast<const void*>(name->narrow),
        wide ? 1u : 0u, openOptions, 0,
    };
    uintptr_t answer = vfsNotifyHook ? vfsNotifyHook(1, 1, 0, reinterpret_cast<uintptr_t>(&record), 0) : 1;
    // The hook may have moved the position. The seek also replaces the last error, which VfsOpenEx
    // sets again before it returns.
    VfsSeek(handle, 0, VFS_SEEK_SET);
    return answer;
}

int VfsInitialize(uint32_t mask)
{
    // Non-null tables mark a running library; its drivers and options stay as they are.
    if (vfsObjects || vfsListings)
        return fail(VFS_E_ALREADY_INITIALIZED);
    // A VfsFinalize that failed keeps its locks, so they are deleted before new ones are created
    // in the same objects.
    deleteLocks();
    if (!createLocks())
        return fail(VFS_E_INIT_FAILED);
    optionsLockRef = &optionsLock;
    disableMask = mask;
    if (!vfsNotifyHook)
        vfsNotifyHook = VfsDefaultNotify;
    clearDrivers();

    for (int n = 0; n < VFS_DRIVER_SLOTS; ++n) {
        // Bit n - 1 of the mask leaves out driver n: mask 1 drops the container driver, whose slot
        // number stays -1. The native driver has no bit.
        if (n >= 1 && ((disableMask >> (n - 1)) & 1))
            continue;
        int slot = vfsDriverCount;
        if (!registrations[n](slot)) {
            // The failed driver is not counted yet, so only those before it are shut down.
            // VfsFinalize sets the last error itself, hence fail comes after it.
            VfsFinalize();
            return fail(VFS_E_INIT_FAILED);
        }
        vfsDriverSlot[n] = static_cast<int16_t>(slot);
        ++vfsDriverCount;
    }

    vfsObjects = static_cast<VfsObjectEntry*>(vfsPlatform.allocate(VFS_MAX_OBJECTS * sizeof(VfsObjectEntry)));
    vfsListings = static_cast<VfsFindEntry*>(vfsPlatform.allocate(VFS_MAX_LISTINGS * sizeof(VfsFindEntry)));
    if (!vfsObjects || !vfsListings) {
        VfsFinalize();
        return fail(VFS_E_OUT_OF_MEMORY);
    }
    memset(vfsObjects, 0, VFS_MAX_OBJECTS * sizeof(VfsObjectEntry));
    memset(vfsListings, 0, VFS_MAX_LISTINGS * sizeof(VfsFindEntry));
    // The root's zeroed formatDriver is slot 0, so names opened under handle 0 go to the native
    // driver. Being in use, the entry also resolves in VfsObjectAt.
    vfsObjects[0].inUse = 1;
    vfsObjects[0].driverHandle = -1;
    vfsListings[0].inUse = 1;

    vfsPlatform.enterLock(optionsLockRef);
    options = VfsOptions{0, 0};
    vfsPlatform.leaveLock(optionsLockRef);
    lastError = VFS_OK;
    return 1;
}

int VfsFinalize(void)
{
    bool ok = true;
    for (int slot = 0; slot < vfsDriverCount; ++slot)
        if (vfsDrivers[slot].shutdown && !vfsDrivers[slot].shutdown())
            ok = false;
    clearDrivers();
    // Objects and listings still open are dropped with the tables, without a VfsClose or
    // VfsFindClose for each.
    vfsPlatform.release(vfsObjects);
    vfsPlatform.release(vfsListings);
    vfsObjects = nullptr;
    vfsListings = nullptr;
    // The locks stay on this path; the next VfsInitialize deletes them.
    if (!ok)
        return fail(VFS_E_FINALIZE_FAILED);
    deleteLocks();
    optionsLockRef = nullptr;
    lastError = VFS_OK;
    return 1;
}

int VfsOpenA(VfsHandle* handle, VfsHandle parent, const char* name, uint32_t flags,
             uint32_t createReadOnly, uint32_t share, uint32_t openOptions, uint32_t reserved,
             VfsOpenInfo* info)
{
    VfsName n = {VFS_NAME_NARROW, name, nullptr};
    return VfsOpenEx(handle, parent, &n, flags, createReadOnly, share, openOptions, reserved, info);
}

int VfsOpenEx(VfsHandle* handle, VfsHandle parent, const VfsName* name, uint32_t flags,
              uint32_t createReadOnly, uint32_t share, uint32_t openOptions, uint32_t reserved,
              VfsOpenInfo* info)
{
    if (!handle || !name || !info || !validName(name))
        return fail(VFS_E_INVALID_PARAMETER);
    VfsObjectEntry* p = VfsObjectAt(parent);
    if (!p)
        return fail(VFS_E_BAD_HANDLE);
    memset(info, 0, sizeof *info);
    if (flags & VFS_OPEN_READWRITE)
        flags |= VFS_OPEN_WRITE;
    if (p->damaged && !VfsReadOptions().allowDamaged)
        return fail(VFS_E_DAMAGED_ARCHIVE);

    // The parent's format driver becomes the child's opener: a container's member is read by the
    // container driver, a name under the root by the native one.
    const int opener = p->formatDriver;
    const VfsDriver& d = vfsDrivers[opener];
    int32_t driverHandle = -1;
    if (!d.open)
        return fail(VFS_E_NOT_SUPPORTED);
    // A member that fails to open (its own header, an unsupported method)
    // leaves the archive usable: only damage found while reading marks it.
    if (!d.open(&driverHandle, parent, name, flags, createReadOnly, share, info, reserved))
        return fail(driverError(opener));

    // Claimed only after the driver's open, so a failed open takes no entry. With the table full,
    // the driver's handle has to be closed again here.
    const VfsHandle h = claim(vfsObjects, VFS_MAX_OBJECTS, &objectLock);
    if (!h) {
        d.close(driverHandle);
        return fail(VFS_E_NO_FREE_HANDLE);
    }
    VfsObjectEntry* e = &vfsObjects[h];
    e->damaged = 0;
    e->driverHandle = driverHandle;
    e->parent = parent;
    e->openerDriver = opener;
    e->formatDriver = opener;
    e->context = nullptr;
    e->openOptions = openOptions;
    e->name[0] = '\0';
    // The bounded copy leaves a name that is too long unstored, hence the empty string set above.
    // A failed conversion may leave part of the text, so that case empties it again.
    if (name->kind == VFS_NAME_NARROW)
        vfsPlatform.copy(e->name, name->narrow, sizeof e->name);
    else if (!WideCharToMultiByte(CP_ACP, 0, name->wide, -1, e->name, sizeof e->name, nullptr, nullptr))
        e->name[0] = '\0';
    *handle = h;

    // An object that the driver's open already marked as an archive skips hook and identification.
    // It stays with its opener, as does one for which the hook returns 0.
    if (!info->isArchive && VfsNotifyOpen(h, name, openOptions)) {
        e->formatDriver = identify(h, openOptions, info);
    } else {
        e->formatDriver = opener;
        setNone(info);
    }
    if (e->formatDriver == 0)
        e->context = &e->driverHandle;
    lastError = e->formatDriver != 0 ? VFS_OPENED_ARCHIVE : VFS_OPENED_FILE;
    return 1;
}

int VfsClose(VfsHandle handle)
{
    VfsObjectEntry* e = openedObject(handle);
    if (!e)
        return 0;
    const VfsDriver& opener = vfsDrivers[e->openerDriver];
    int ok = opener.close ? opener.close(e->driverHandle) : 0;
    uint32_t code = opener.close ? driverError(e->openerDriver) : uint32_t(VFS_E_NOT_SUPPORTED);
    const VfsDriver& format = vfsDrivers[e->formatDriver];
    // The context belongs to the format driver, which can differ from the opener: for an archive
    // on disk the native driver closes the file and the container driver gets the context.
    if (format.releaseContext)
        format.releaseContext(e->context);
    e->context = nullptr;
    // After a failed close the entry stays in use, so the handle is not given to another object.
    if (ok) {
        e->damaged = 0;
        e->inUse = 0;
    }
    lastError = code;
    return ok ? 1 : 0;
}

int VfsFindFirst(VfsFindHandle* find, VfsHandle container, VfsFindData* data)
{
    if (!find || !data)
        return fail(VFS_E_INVALID_PARAMETER);
    // The search pattern reaches the driver in data->name: an archive C:\a.zip gives C:\a.zip\*.*,
    // the root gives *.* alone.
    if (container != 0) {
        if (!VfsGetFullPath(container, data->name))
            return 0;
        vfsPlatform.append(data->name, "\\*.*", sizeof data->name);
    } else {
        vfsPlatform.copy(data->name, "*.*", sizeof data->name);
    }
    *find = 0;
    VfsObjectEntry* c = VfsObjectAt(container);
    if (!c)
        return fail(VFS_E_BAD_HANDLE);
    const int slot = c->formatDriver;
    const VfsDriver& d = vfsDrivers[slot];
    if (!d.findFirst)
        return fail(VFS_E_NOT_ALLOWED);
    int32_t driverFind = -1;
    if (!d.findFirst(&driverFind, container, data))
        return fromDriver(slot, 0);

    const VfsFindHandle f = claim(vfsListings, VFS_MAX_LISTINGS, &listingLock);
    // The driver's listing is open by now and would be lost without this close.
    if (!f) {
        d.findClose(driverFind);
        return fail(VFS_E_NO_FREE_HANDLE);
    }
    vfsListings[f].driverFind = driverFind;
    vfsListings[f].driverSlot = slot;
    *find = f;
    return fromDriver(slot, 1);
}

int VfsFindNext(VfsFindHandle find, VfsFindData* data)
{
    if (!data)
        return fail(VFS_E_INVALID_PARAMETER);
    VfsFindEntry* f = listingAt(find);
    if (!f)
        return 0;
    return fromDriver(f->driverSlot, vfsDrivers[f->driverSlot].findNext(f->driverFind, data));
}

int VfsFindClose(VfsFindHandle find)
{
    VfsFindEntry* f = listingAt(find);
    if (!f)
        return 0;
    int ok = vfsDrivers[f->driverSlot].findClose(f->driverFind);
    // Unlike in VfsClose, the entry is freed even when the driver reports a failure.
    f->inUse = 0;
    return fromDriver(f->driverSlot, ok);
}

int VfsSeek(VfsHandle handle, int32_t offset, uint32_t origin)
{
    VfsObjectEntry* e = openedObject(handle);
    if (!e || refusedAsDamaged(e))
        return 0;
    // The opener is asked, not the format driver, so seeking in an archive moves through its raw
    // bytes.
    const VfsDriver& d = vfsDrivers[e->openerDriver];
    if (!d.seek)
        return fail(VFS_E_NOT_SUPPORTED);
    return fromDriver(e->openerDriver, d.seek(e->driverHandle, offset, origin));
}

int VfsTell(VfsHandle handle, uint32_t* position)
{
    if (!position)
        return fail(VFS_E_INVALID_PARAMETER);
    VfsObjectEntry* e = openedObject(handle);
    if (!e || refusedAsDamaged(e))
        return 0;
    const VfsDriver& d = vfsDrivers[e->openerDriver];
    if (!d.tell)
        return fail(VFS_E_NOT_SUPPORTED);
    return fromDriver(e->openerDriver, d.tell(e->driverHandle, position));
}

int VfsRead(VfsHandle handle, void* buffer, int32_t count, uint32_t* bytesRead)
{
    if (!buffer || !bytesRead || count < 0)
        return fail(VFS_E_INVALID_PARAMETER);
    VfsObjectEntry* e = openedObject(handle);
    if (!e || refusedAsDamaged(e))
        return 0;
    const VfsDriver& d = vfsDrivers[e->openerDriver];
    if (!d.read)
        return fail(VFS_E_NOT_SUPPORTED);
    if (fromDriver(e->openerDriver, d.read(e->driverHandle, buffer, count, bytesRead)))
        return 1;
    // fromDriver has just set this code. Marking the parent makes later opens under it, and reads
    // of its other members, fail with 20 unless damaged objects are allowed.
    if (lastError == VFS_E_DAMAGED_ARCHIVE) {
        e->damaged = 1;
        vfsObjects[e->parent].damaged = 1;
    }
    return 0;
}

// Does not test for damage, so a damaged object can still be asked for its size.
int VfsGetSize(VfsHandle handle, uint32_t* size)
{
    if (!size)
        return fail(VFS_E_INVALID_PARAMETER);
    VfsObjectEntry* e = openedObject(handle);
    if (!e)
        return 0;
    const VfsDriver& d = vfsDrivers[e->openerDriver];
    if (!d.getSize)
        return fail(VFS_E_NOT_SUPPORTED);
    return fromDriver(e->openerDriver, d.getSize(e->driverHandle, size));
}

// The pointer leads into the table: it ends with VfsFinalize, and its text changes when the entry
// is reused. Success leaves the last error alone.
const char* VfsGetName(VfsHandle handle)
{
    VfsObjectEntry* e = VfsObjectAt(handle);
    if (!e) {
        lastError = VFS_E_BAD_HANDLE;
        return nullptr;
    }
    return e->name;
}

int VfsGetFullPath(VfsHandle handle, char* buffer)
{
    if (!buffer)
        return fail(VFS_E_INVALID_PARAMETER);
    const VfsObjectEntry* e = VfsObjectAt(handle);
    if (!e)
        return fail(VFS_E_BAD_HANDLE);
    // One block holds two buffers: path, the result so far, and joined, where the next parent is
    // put in front of it.
    char* path = static_cast<char*>(vfsPlatform.allocate(2 * (VFS_PATH_SIZE + 1)));
    if (!path)
        return fail(VFS_E_OUT_OF_MEMORY);
    char* joined = path + VFS_PATH_SIZE + 1;

    path[0] = '\0';
    vfsPlatform.copy(path, e->name, VFS_PATH_SIZE);
    int added = static_cast<int>(strlen(e->name));
    // Put the parents' names in front while they fit; the bound guards
    // against a parent chain turned into a loop by out-of-order closes.
    VfsHandle p = e->parent;
    // Works outward from the object: path b.txt under C:\a.zip becomes C:\a.zip\b.txt in joined
    // and is copied back. A break keeps what path holds by then.
    for (int depth = 0; p != 0 && depth < VFS_MAX_OBJECTS; ++depth, p = vfsObjects[p].parent) {
        const char* parentName = vfsObjects[p].name;
        if (517 - static_cast<int>(strlen(path)) < added)
            break;
        joined[0] = '\0';
        vfsPlatform.copy(joined, parentName, VFS_PATH_SIZE);
        if (parentName[0] && !vfsPlatform.append(joined, "\\", VFS_PATH_SIZE))
            break;
        if (!vfsPlatform.append(joined, path, VFS_PATH_SIZE))
            break;
        vfsPlatform.copy(path, joined, VFS_PATH_SIZE);
        added = static_cast<int>(strlen(parentName));
    }
    for (char* c = path; *c; ++c)
        if (*c == '/')
            *c = '\\';
    vfsPlatform.copy(buffer, path, VFS_PATH_SIZE);
    vfsPlatform.release(path);
    return 1;
}

int VfsDecodeBudgetSpent(VfsHandle archive, int* spent)
{
    if (!spent)
        return fail(VFS_E_INVALID_PARAMETER);
    VfsObjectEntry* e = openedObject(archive);
    if (!e)
        return 0;
    // A plain object's context is non-null too, but points at driverHandle, so the driver test
    // must keep it from the container driver.
    if (e->formatDriver != vfsDriverSlot[VFS_DRIVER_CONTAINER] || !e->context)
        return fail(VFS_E_BAD_HANDLE);
    *spent = VfsContainerBudgetSpent(e->context);
    return 1;
}

int VfsSetOption(VfsHandle handle, uint32_t option, uint32_t value)
{
    VfsObjectEntry* e = openedObject(handle);
    if (!e)
        return 0;
    const VfsDriver& d = vfsDrivers[e->openerDriver];
    bool taken = false;
    // Turning the cache off goes to the opener and ignores value. The budget option goes to the
    // container's archive context and refuses 0.
    if (option == VFS_OPTION_CACHE_OFF)
        taken = d.setOption && d.setOption(e->driverHandle, option, 0);
    else if (option == VFS_OPTION_BUDGET_PARTS)
        taken = e->formatDriver == vfsDriverSlot[VFS_DRIVER_CONTAINER] && e->context && value > 0 &&
                VfsContainerBudgetParts(e->context, value);
    if (!taken)
        return fail(VFS_E_INVALID_PARAMETER);
    lastError = VFS_OK;
    return 1;
}

uint32_t VfsGetLastError(void) { return lastError; }
