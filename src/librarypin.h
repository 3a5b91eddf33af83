#pragma once

// A reference that keeps this library loaded while a thread of ours may run
// host code. Without it, a host that unloads the library (dlclose) while a
// callback is blocked would either wait for that callback for ever or have its
// thread return into unmapped code.
//
// Taking one asks the loader, which an unload holds for as long as our
// destructors run, and those join every thread of ours. So a reference is taken
// only on a thread that is itself covered by one: a host thread inside one of
// our calls (the host holds the library while it calls us), or a thread of ours
// while it runs a task under a reference already held (CallbackThreads).
//
// Linux: a dlopen of our own file. Windows: nothing to hold, the DLL pins itself
// once the first search has started its threads. A library linked into the
// program: nothing either.
using LibraryPin = void*;

// Whether this library can be unloaded at all, so that threads of ours must
// hold a reference before they run host code. Asks the loader: call it where
// pinLibrary may be called.
bool libraryCanBeUnloaded();
// Takes a reference; null when there is nothing to hold.
LibraryPin pinLibrary();
// From the library's destructor on: an unload (or the process's end) is under
// way, and no reference may be let go any more.
void refusePins();
// Drops it so that no code of this library runs on the dropping thread
// afterwards: if it was the last reference, the unload runs elsewhere. Kept
// once refusePins was called: the process is ending.
void unpinLibrary(LibraryPin pin);
