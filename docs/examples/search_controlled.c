/* Searches the host controls, from C (C11 threads for the wait).
 *   search_controlled [INTERFACE [REQUEST]]
 * INTERFACE limits every search to one interface ("" or none: all of them);
 * REQUEST is the address list of the blocking search at the end ("" or none:
 * a broadcast). */
#include <stdio.h>
#include <threads.h>

#include <Vestra_kit/exports.h>

/* One search's own state, reached through the context pointer. */
typedef struct Found {
    const char* label;
    VestraSearch* search;
    unsigned stopAfter; /* cancel once this many devices came; 0: never */
    unsigned count;
    int ended;
    mtx_t lock;
    cnd_t endCame;
} Found;

static const char* reasonName(int32_t reason)
{
    switch (reason) {
    case VESTRA_END_TIMED_OUT:
        return "timed out";
    case VESTRA_END_ALL_ANSWERED:
        return "all answered";
    case VESTRA_END_CANCELLED:
        return "cancelled";
    case VESTRA_END_SHUT_DOWN:
        return "shut down";
    case VESTRA_END_REQUEST_ERROR:
        return "request error";
    case VESTRA_END_NO_SOCKET:
        return "no socket";
    default:
        return "unknown";
    }
}

/* On a library thread. The texts are lent: copy what you keep. */
static void onDevice(void* context, const VestraDevice* device)
{
    Found* found = context;
    printf("%s: %s %s\n", found->label, device->ip, device->description);
    if (++found->count == found->stopAfter)
        vestraSearchCancel(found->search); /* returns at once; onEnd follows when this returns */
}

/* Once per started search, after its last onDevice. */
static void onEnd(void* context, const VestraSearchEnd* end)
{
    Found* found = context;
    printf("%s: ended, %s, delivered %u", found->label, reasonName(end->reason), (unsigned)end->delivered);
    if (end->code != TK_OK)
        printf(": %s (code %d)", end->text, (int)end->code);
    printf("\n");
    mtx_lock(&found->lock);
    found->ended = 1;
    cnd_signal(&found->endCame);
    mtx_unlock(&found->lock);
}

/* A broadcast search until timeoutMs, or until stopAfter devices answered. */
static void searchAndWait(const char* label, const char* interfaceName, uint32_t timeoutMs, unsigned stopAfter)
{
    Found found = {.label = label, .search = vestraSearchNew(""), .stopAfter = stopAfter};
    mtx_init(&found.lock, mtx_plain);
    cnd_init(&found.endCame);

    vestraSearchSetTimeout(found.search, timeoutMs);
    vestraSearchSetRepeats(found.search, 5, 250); /* a poor Wi-Fi: ask five times, 250 ms apart */
    vestraSearchSetInterface(found.search, interfaceName);
    vestraSearchSetCallbacks(found.search, onDevice, onEnd, &found);
    vestraSearchStart(found.search); /* an error reaches onEnd too */

    mtx_lock(&found.lock);
    while (!found.ended)
        cnd_wait(&found.endCame, &found.lock);
    mtx_unlock(&found.lock);

    vestraSearchFree(found.search); /* found may go only after onEnd */
    cnd_destroy(&found.endCame);
    mtx_destroy(&found.lock);
}

/* The blocking form: returns the array, like searchDevice, when the search ends. */
static void runSearch(const char* request, const char* interfaceName)
{
    VestraSearch* search = vestraSearchNew(request);
    vestraSearchSetTimeout(search, 1000);
    vestraSearchSetInterface(search, interfaceName);
    SearchResult result = vestraSearchRun(search);
    vestraSearchFree(search);
    printf("run: code %d %s\n", (int)result.code, result.data);
    releaseSearchResult(result.data);
}

int main(int argc, char** argv)
{
    const char* interfaceName = argc > 1 ? argv[1] : "";
    setTraceOutput(TRACE_OUTPUT_OFF);
    printf("library %s\n", vestraVersion());

    searchAndWait("all", interfaceName, 1500, 0);
    searchAndWait("first", interfaceName, 10000, 1);
    runSearch(argc > 2 ? argv[2] : "", interfaceName);
    return 0;
}
