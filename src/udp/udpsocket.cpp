#include "udpsocket.h"

#include "../replymemory.h"

UdpSocket::UdpSocket()
{
    try {
        openAll();
    } catch (...) {
        stopReceiving();
        throw;
    }
}

void UdpSocket::openAll()
{
    Endpoints endpoints = openEndpoints();
    for (auto& group : openListeners(endpoints)) {
        addListeners(std::move(group));
    }
    for (auto& entry : endpoints) {
        addEndpoint(entry.first, std::move(entry.second));
    }
}

bool UdpSocket::hasEndpoint()
{
    std::lock_guard<std::mutex> lock(m_endpointsMutex);
    return !m_sockets.empty();
}

UdpSocket::~UdpSocket()
{
    stopReceiving();
}

void UdpSocket::stopReceiving()
{
    m_stop = true;
    for (const auto& entry : m_sockets) {
        entry.second.udp->WakeReceiver();
    }
    for (const auto& listener : m_listeners) {
        listener->WakeReceiver();
    }
    for (auto& entry : m_threads) {
        endReceiver(entry.second);
    }
    m_sockets.clear();
    m_listeners.clear();
}

void UdpSocket::endReceiver(std::thread& thread)
{
    // A host callback that ends the process runs on a receive thread; that
    // thread cannot wait for itself.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

void UdpSocket::addEndpoint(const std::string& key, Endpoint endpoint)
{
    std::lock_guard<std::mutex> lock(m_endpointsMutex);
    if (m_sockets.count(key)) {
        return;
    }
    m_threads.emplace(endpoint.udp.get(),
                      std::thread(&UdpSocket::receiveLoop, this, endpoint.udp, endpoint.boundInterface));
    m_sockets.emplace(key, std::move(endpoint));
}

void UdpSocket::addListeners(ListenerGroup group)
{
    if (group.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_endpointsMutex);
    m_listeners.insert(m_listeners.end(), group.begin(), group.end());
    const XUdp* key = group.front().get();
    // A thread of one listener waits in the receive itself: a poll first would
    // cost every datagram a system call.
    std::thread receiver = group.size() == 1 ? std::thread(&UdpSocket::receiveLoop, this, group.front(), ANY_INTERFACE)
                                             : std::thread(&UdpSocket::listenLoop, this, std::move(group));
    m_threads.emplace(key, std::move(receiver));
}

void UdpSocket::retireEndpoint(const std::string& key)
{
    std::shared_ptr<XUdp> udp;
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_endpointsMutex);
        const auto entry = m_sockets.find(key);
        if (entry == m_sockets.end()) {
            return;
        }
        udp = entry->second.udp;
        m_sockets.erase(entry);
        const auto receiver = m_threads.find(udp.get());
        thread = std::move(receiver->second);
        m_threads.erase(receiver);
    }
    // Out of the set first, so no later query goes through it while it closes.
    udp->WakeReceiver();
    endReceiver(thread);
}

// The class interface's form reports nothing: with no endpoint nothing is
// sent, and the search simply gets no reply.
EnumUdpInitState UdpSocket::sendData(const std::string& ip, uint32_t port, std::vector<uint8_t> str)
{
    sendData(ip, port, std::move(str), ANY_INTERFACE);
    return normal;
}

EnumUdpInitState UdpSocket::sendData(const std::string& ip, uint32_t port, std::vector<uint8_t> str, InterfaceIndex via)
{
    const Endpoints endpoints = endpointsFor(via);
    for (const auto& entry : endpoints) {
        for (const unsigned outInterface : outgoingInterfaces(ip, via)) {
            entry.second.udp->Send(str.data(), int(str.size()), ip.c_str(), uint16_t(port), outInterface);
        }
    }
    return endpoints.empty() ? error : normal;
}

bool UdpSocket::trySendData(const std::string& ip, uint32_t port, const std::vector<uint8_t>& bytes, InterfaceIndex via)
{
    const Endpoints endpoints = endpointsFor(via);
    for (const auto& entry : endpoints) {
        for (const unsigned outInterface : outgoingInterfaces(ip, via)) {
            if (!entry.second.udp->TrySend(bytes.data(), int(bytes.size()), ip.c_str(), uint16_t(port), outInterface)) {
                return false;
            }
        }
    }
    return !endpoints.empty();
}

// A copy, so a search that follows address changes never waits for a send; an
// endpoint retired meanwhile fails its send. An endpoint bound to another
// interface than via is left out.
UdpSocket::Endpoints UdpSocket::endpointsFor(InterfaceIndex via)
{
    std::lock_guard<std::mutex> lock(m_endpointsMutex);
    Endpoints endpoints;
    for (const auto& entry : m_sockets) {
        const InterfaceIndex bound = entry.second.boundInterface;
        if (via == ANY_INTERFACE || bound == ANY_INTERFACE || bound == via) {
            endpoints.insert(entry);
        }
    }
    return endpoints;
}

void UdpSocket::closeInheritedSockets()
{
    for (const auto& entry : m_sockets) {
        entry.second.udp->Close();
    }
    for (const auto& listener : m_listeners) {
        listener->Close();
    }
}

void UdpSocket::onReceive(ReceiveCallback resultCallBack)
{
    auto callback = resultCallBack ? std::make_shared<const ReceiveCallback>(std::move(resultCallBack)) : nullptr;
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    m_resultCallBack = std::move(callback);
}

void UdpSocket::onReceive(DatagramCallback resultCallBack)
{
    if (!resultCallBack) {
        onReceive(ReceiveCallback());
        return;
    }
    onReceive([each = std::move(resultCallBack)](const std::vector<ReceivedDatagram>& datagrams) {
        for (const ReceivedDatagram& datagram : datagrams) {
            if (datagram.size > 0) {
                each(std::vector<uint8_t>(datagram.bytes, datagram.bytes + datagram.size), datagram.sender);
            }
        }
    });
}

void UdpSocket::recvData(XUdp* udp)
{
    if (!udp) {
        return;
    }
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[DatagramBatch::SLOT_BYTES]);
    // Per thread, so a failed receive's trace line names this thread's previous sender.
    thread_local sockaddr_in from{};
    const int received = udp->Recv(buffer.get(), int(DatagramBatch::SLOT_BYTES), from);
    const std::shared_ptr<const ReceiveCallback> callback = currentCallback();
    if (received > 0 && callback) {
        (*callback)(
            {ReceivedDatagram{buffer.get(), size_t(received), XUdp::AddressText(from.sin_addr), ANY_INTERFACE}});
    }
}

bool UdpSocket::recvData(XUdp* udp, DatagramBatch& batch, std::vector<ReceivedDatagram>& datagrams,
                         InterfaceIndex boundInterface)
{
    if (!udp) {
        return false;
    }
    const bool received = udp->RecvBatch(batch) > 0;
    // Traced after routing: writing the lines then delays no callback.
    try {
        if (received) {
            route(batch, datagrams, boundInterface);
        }
    } catch (...) {
        udp->TraceBatch(batch);
        throw;
    }
    udp->TraceBatch(batch);
    return received;
}

void UdpSocket::route(const DatagramBatch& batch, std::vector<ReceivedDatagram>& datagrams,
                      InterfaceIndex boundInterface) const
{
    const std::shared_ptr<const ReceiveCallback> callback = currentCallback();
    if (!callback) {
        return;
    }
    datagrams.resize(batch.count);
    for (size_t i = 0; i < batch.count; ++i) {
        ReceivedDatagram& datagram = datagrams[i];
        datagram.bytes = batch.slot(i);
        datagram.size = size_t(batch.sizes[i]);
        datagram.sender = XUdp::AddressText(batch.senders[i].sin_addr);
        datagram.arrival = boundInterface == ANY_INTERFACE ? batch.arrivals[i] : boundInterface;
    }
    (*callback)(datagrams);
}

std::shared_ptr<const ReceiveCallback> UdpSocket::currentCallback() const
{
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    return m_resultCallBack;
}

void UdpSocket::receiveLoop(std::shared_ptr<XUdp> udp, InterfaceIndex boundInterface)
{
    const ReplyMemory::Owner replyMemory;
    DatagramBatch batch;  // kept across receives: a failed one traces the previous sender
    std::vector<ReceivedDatagram> datagrams;
    while (!m_stop && !udp->Woken()) {
        bool received = false;
        ReplyMemory::waiting();
        try {
            received = recvData(udp.get(), batch, datagrams, boundInterface);
        } catch (const std::exception&) {
            // Out of memory for one datagram must not end the thread that serves the socket.
            received = true;
        }
        if (!received && !m_stop) {
            // Pause only after a failure, so a failing socket does not spin.
            std::this_thread::sleep_for(FAILED_RECEIVE_PAUSE);
        }
    }
}

void UdpSocket::listenLoop(ListenerGroup group)
{
    const ReplyMemory::Owner replyMemory;
    DatagramBatch batch;
    std::vector<ReceivedDatagram> datagrams;
    std::vector<pollfd> sockets;
    for (const std::shared_ptr<XUdp>& udp : group) {
        sockets.push_back(pollfd{decltype(pollfd::fd)(udp->usock.load()), POLLIN, 0});
    }
    while (!m_stop) {
        ReplyMemory::waiting();
        bool failed = pollSockets(sockets.data(), unsigned(sockets.size())) < 0;
        for (size_t i = 0; i < sockets.size() && !m_stop; ++i) {
            if (sockets[i].revents == 0) {
                continue;
            }
            try {
                // Readable, so the batch receive takes what is queued without waiting.
                failed = !recvData(group[i].get(), batch, datagrams) || failed;
            } catch (const std::exception&) {
                // Out of memory for one datagram must not end the thread that serves the sockets.
            }
        }
        if (failed && !m_stop) {
            std::this_thread::sleep_for(FAILED_RECEIVE_PAUSE);
        }
    }
}
