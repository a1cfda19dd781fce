// Stand-ins for launcher parts that other tests cover.
#include "ProcessCreation.h"

void CheckGUIState(bool) {}
