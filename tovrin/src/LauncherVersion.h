// The launcher's version (file version; the fourth number is always 0).
// Read by the program's version resource too.
#pragma once

#define TOVRIN_VERSION_MAJOR 4
#define TOVRIN_VERSION_MINOR 30
#define TOVRIN_VERSION_BUILD 1
#define TOVRIN_VERSION_TEXT "4.30.1.0"
