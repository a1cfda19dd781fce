// Table pool for programs that run the inflate core without the container
// driver: plain allocations, with a countdown to a failing one for tests.
#include <cstdint>
#include <cstdlib>

struct VfsTablePool;

namespace qvtest {
int tablePoolFailAfter = -1;   // allocations left before one fails; -1 never
}

void* VfsTablePoolAllocate(VfsTablePool*, uint32_t size)
{
    if (qvtest::tablePoolFailAfter == 0)
        return nullptr;
    if (qvtest::tablePoolFailAfter > 0)
        qvtest::tablePoolFailAfter--;
    return std::malloc(size);
}

void VfsTablePoolFree(VfsTablePool*, void* block)
{
    std::free(block);
}
