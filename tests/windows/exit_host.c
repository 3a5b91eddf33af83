/* A Windows host that leaves while replies are still arriving:
 *   exit    returns from main during an asynchronous search;
 *   unload  calls FreeLibrary during the search and runs on: the DLL must stay
 *           mapped, since its receive threads still run its code;
 *   idle    loads and frees the DLL without searching: then it must really unload.
 * With "-slow" (exit-slow, unload-slow) each callback takes 20 ms, so callbacks
 * are running and waiting when the host leaves. With "exit-waiting" the first
 * callback waits for the main thread (as one that calls SendMessage does), and
 * main returns meanwhile.
 * It exits 0 only when all went as described. */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef void (*ToolkitCallback)(uint16_t code, const char* data);
typedef void (*SearchAsync)(const char* data, ToolkitCallback callBack);

static const char* const LIBRARY = "Vestra_kit.dll";
static volatile LONG replies;
static int slow;
static int waiting;
static volatile LONG callbackWaits;
static HANDLE neverAnswered;

static void onReply(uint16_t code, const char* data)
{
    (void)code;
    (void)data;
    InterlockedIncrement(&replies);
    if (slow) {
        Sleep(20);
    }
    if (waiting && InterlockedExchange(&callbackWaits, 1) == 0) {
        WaitForSingleObject(neverAnswered, INFINITE);
    }
}

static int unloaded(void)
{
    return GetModuleHandleA(LIBRARY) == NULL;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s exit|unload|idle|exit-slow|unload-slow|exit-waiting\n", argv[0]);
        return 2;
    }
    slow = strstr(argv[1], "-slow") != NULL;
    waiting = strstr(argv[1], "-waiting") != NULL;
    neverAnswered = CreateEventA(NULL, TRUE, FALSE, NULL);
    HMODULE library = LoadLibraryA(LIBRARY);
    SearchAsync search = library ? (SearchAsync)(void (*)(void))GetProcAddress(library, "searchDeviceAsync") : NULL;
    if (!search) {
        fprintf(stderr, "cannot load %s\n", LIBRARY);
        return 2;
    }
    if (strcmp(argv[1], "idle") == 0) {
        FreeLibrary(library);
        if (!unloaded()) {
            fprintf(stderr, "a DLL that never searched stayed loaded\n");
            return 1;
        }
        printf("host done: unloaded\n");
        return 0;
    }
    search("", onReply);
    for (int waited = 0; replies == 0 && waited < 3000; waited += 10) {
        Sleep(10);
    }
    if (replies == 0) {
        fprintf(stderr, "no reply arrived\n");
        return 3;
    }
    for (int waited = 0; waiting && !callbackWaits && waited < 3000; waited += 10) {
        Sleep(10);
    }
    if (strncmp(argv[1], "unload", 6) == 0) {
        FreeLibrary(library);
        Sleep(300); /* replies go on arriving on the receive threads */
        if (unloaded()) {
            fprintf(stderr, "the DLL was unmapped under its receive threads\n");
            return 1;
        }
    }
    printf("host done after %ld replies\n", (long)replies);
    fflush(stdout);
    return 0;
}
