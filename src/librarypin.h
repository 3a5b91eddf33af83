#pragma once

#include <optional>
#include <thread>

// A reference that keeps this library loaded while a thread of ours runs host
// code. Without it, a host that unloads the library (dlclose) while a callback
// is blocked would either wait for that callback for ever or have its thread
// return into unmapped code. Idle threads hold none, so an unload between
// callbacks really unloads.
//
// Linux: a dlopen of our own file. Windows: nothing to hold, the DLL pins itself
// once the first search has started its threads; a library linked into the
// program: nothing either.
using LibraryPin = void*;

// Takes a reference; null when there is nothing to hold, nothing at all once
// refusePins was called. While it waits for the loader, the calling thread may
// be ended by cancelWhilePinning.
std::optional<LibraryPin> pinLibrary();
// From the library's destructor on: an unload (or the process's end) is under
// way, and a thread that has no reference yet must not start host code.
void refusePins();
// Drops it so that no code of this library runs on the dropping thread
// afterwards: if it was the last reference, the unload runs elsewhere. Kept
// once refusePins was called: the process is ending.
void unpinLibrary(LibraryPin pin);
// Ends a thread that waits in pinLibrary for a loader that is itself unloading
// this library (and so will never let it go on).
void cancelWhilePinning(std::thread& thread);
