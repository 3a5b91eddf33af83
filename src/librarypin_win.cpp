#include "librarypin.h"

// The DLL pins itself once a search has started its threads (udpsocket_win.cpp):
// nothing to hold, nothing to let go.

bool libraryCanBeUnloaded()
{
    return false;
}

LibraryPin pinLibrary()
{
    return nullptr;
}

void refusePins() {}

void unpinLibrary(LibraryPin) {}
