// Placeholder until the explode decoder lands: imploded members do not open.
#include "../container/decoder.h"

int ExplodeInit(int32_t, VfsMember*)
{
    return 0;
}

int32_t ExplodeStep(int32_t, VfsMember*)
{
    return -1;
}
