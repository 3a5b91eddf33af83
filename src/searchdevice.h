#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "controlledsearch.h"
#include "delivery.h"
#include "udp/udphelper.h"

// The process-wide entry to searching. The first search starts the transport
// and the callback threads; shutdown stops them, and the next search starts
// them again.
class SearchDevice {
public:
    static SearchDevice& getInstance();

    // Starts one search whose descriptions reach callBack on a callback thread,
    // one at a time and in arrival order; request errors reach it before this
    // returns. The class interface hosts were built against.
    void searchDevice(const char* data, SearchCallback callBack);
    // The same, for the host function hostCallback (may be null). The callbacks
    // of all these searches never overlap, across shutdown and restart too.
    SearchId searchDevice(const char* data, SearchCallback callBack, const void* hostCallback);
    // Starts one search whose replies go to sink.
    SearchId searchDevice(const char* data, std::shared_ptr<ReplySink> sink);
    // Starts a search that ends by itself, as plan says (UdpHelper::startPlanned).
    SearchId startPlanned(const SearchPlan& plan, std::shared_ptr<ReplySink> sink);
    // The same for a search whose descriptions and end go to host callbacks;
    // search receives it, before it starts.
    SearchId startPlanned(const SearchPlan& plan, ControlledSearch::DeviceCall onDevice,
                          ControlledSearch::EndCall onEnd, std::shared_ptr<ControlledSearch>& search);
    // Ends a search: no reply reaches it afterwards.
    void endSearch(SearchId search);
    // Ends every search, closes the socket and waits for every thread of ours to
    // end, also for a callback that is running, and for an end call that another
    // thread is making. Does nothing on a callback thread, which cannot wait for
    // itself.
    void shutdown();

    // Around fork (Linux): no lifecycle change is under way while the process is
    // copied, and a child forgets the parent's transport and threads, closing its
    // copies of the parent's sockets, so its next search starts afresh.
    void lockForFork();
    void unlockAfterFork(bool inChild);

private:
    SearchDevice();
    ~SearchDevice();
    SearchDevice(const SearchDevice&);
    SearchDevice& operator=(const SearchDevice&);

    // waitForCallbacks false: a callback still running is left to finish on its
    // own (the process is ending).
    // Keeps both alive for good, where destroying them would wait for threads
    // that no longer exist (a forked child, a Windows process that is ending).
    static void leak(std::shared_ptr<UdpHelper> stopped, std::shared_ptr<CallbackThreads> callbackThreads);
    void stop(bool waitForCallbacks);
    // The running helper and callback threads, started when stopped.
    std::shared_ptr<UdpHelper> running(std::shared_ptr<CallbackThreads>* callbackThreads = nullptr);
    // Under m_lifecycle: the host-controlled searches not yet let go, for
    // shutdown to end each of them, or wait for the end another thread makes.
    std::vector<std::shared_ptr<ControlledSearch>> controlledSearches() const;

    std::mutex m_lifecycle;  // guards the members below; never held while they work
    // Declared first, so it outlives the helper whose searches post to it.
    std::shared_ptr<CallbackThreads> m_callbackThreads;
    std::shared_ptr<UdpHelper> helper;
    // The turn of the fixed API's callbacks, kept across shutdown and restart.
    std::shared_ptr<CallbackLane> m_fixedApiLane = std::make_shared<CallbackLane>();
    std::vector<std::weak_ptr<ControlledSearch>> m_controlled;
};
