#include "udpsocket.h"

namespace {

// Holds the largest UDP datagram, so every datagram is delivered whole.
constexpr size_t DATAGRAM_BUFFER_BYTES = 65536;
// Bounds the memory a flood can take while delivery falls behind; a burst of ten
// thousand replies needs a few megabytes.
constexpr size_t MAX_BACKLOG_DATAGRAMS = 100000;

}  // namespace

UdpSocket::UdpSocket()
{
    try {
        for (auto& entry : openEndpoints()) {
            addEndpoint(entry.first, std::move(entry.second));
        }
    } catch (...) {
        stopReceiving();
        throw;
    }
}

UdpSocket::~UdpSocket()
{
    stopReceiving();
}

void UdpSocket::stopReceiving()
{
    m_stop = true;
    for (const auto& entry : m_sockets) {
        entry.second->WakeReceiver();
    }
    for (auto& entry : m_threads) {
        endReceiver(entry.second);
    }
    m_sockets.clear();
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

void UdpSocket::addEndpoint(const std::string& key, std::shared_ptr<XUdp> udp)
{
    std::lock_guard<std::mutex> lock(m_endpointsMutex);
    if (m_sockets.count(key)) {
        return;
    }
    m_threads.emplace(udp.get(), std::thread(&UdpSocket::receiveLoop, this, udp));
    m_sockets.emplace(key, std::move(udp));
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
        udp = entry->second;
        m_sockets.erase(entry);
        const auto receiver = m_threads.find(udp.get());
        thread = std::move(receiver->second);
        m_threads.erase(receiver);
    }
    // Out of the set first, so no search sends through it while it closes.
    udp->WakeReceiver();
    endReceiver(thread);
}

EnumUdpInitState UdpSocket::sendData(const std::string& ip, uint32_t port, std::vector<uint8_t> str)
{
    const std::vector<unsigned> interfaces = outgoingInterfaces(ip);
    std::lock_guard<std::mutex> lock(m_endpointsMutex);
    for (const auto& entry : m_sockets) {
        for (const unsigned outInterface : interfaces) {
            entry.second->Send(str.data(), int(str.size()), ip.c_str(), uint16_t(port), outInterface);
        }
    }
    return normal;
}

void UdpSocket::onReceive(ReceiveCallback resultCallBack)
{
    auto callback = resultCallBack ? std::make_shared<const ReceiveCallback>(std::move(resultCallBack)) : nullptr;
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    m_resultCallBack = std::move(callback);
}

bool UdpSocket::recvData(XUdp* udp, std::vector<uint8_t>& buffer, std::deque<Datagram>& backlog)
{
    if (!udp) {
        return false;
    }
    sockaddr_in from{};
    const int n = udp->Recv(buffer.data(), int(buffer.size()), from);
    if (n <= 0) {
        return false;
    }
    if (currentCallback() && backlog.size() < MAX_BACKLOG_DATAGRAMS) {
        backlog.push_back({std::vector<uint8_t>(buffer.begin(), buffer.begin() + n), XUdp::AddressText(from.sin_addr)});
    }
    return true;
}

std::shared_ptr<const ReceiveCallback> UdpSocket::currentCallback() const
{
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    return m_resultCallBack;
}

void UdpSocket::deliver(Datagram& datagram)
{
    if (const std::shared_ptr<const ReceiveCallback> callback = currentCallback()) {
        (*callback)(std::move(datagram.bytes), std::move(datagram.sender));
    }
}

void UdpSocket::receiveLoop(std::shared_ptr<XUdp> udp)
{
    std::vector<uint8_t> buffer(DATAGRAM_BUFFER_BYTES);
    std::deque<Datagram> backlog;
    while (!m_stop && !udp->Woken()) {
        try {
            // Receiving comes first whenever the socket holds more: delivering
            // costs more than receiving, and a burst must not wait in the kernel.
            if (backlog.empty() || udp->HasPendingDatagram()) {
                if (recvData(udp.get(), buffer, backlog)) {
                    continue;
                }
                if (backlog.empty()) {
                    // Pause only after a failure, so a failing socket does not spin.
                    if (!m_stop) {
                        std::this_thread::sleep_for(FAILED_RECEIVE_PAUSE);
                    }
                    continue;
                }
            }
            Datagram datagram = std::move(backlog.front());
            backlog.pop_front();
            deliver(datagram);
        } catch (...) {
            // Nothing thrown while receiving or delivering may end the thread
            // that serves the socket.
        }
    }
}
