#include "udpsocket.h"

namespace {

// Holds the largest UDP datagram, so every datagram is delivered whole.
constexpr size_t DATAGRAM_BUFFER_BYTES = 65536;

}  // namespace

UdpSocket::UdpSocket()
{
    openEndpoints();
    try {
        for (const auto& entry : m_sockets) {
            m_threads.emplace_back(&UdpSocket::receiveLoop, this, entry.second);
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
    for (std::thread& thread : m_threads) {
        // A host callback that ends the process runs on a receive thread; that
        // thread cannot wait for itself.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
    m_sockets.clear();
}

EnumUdpInitState UdpSocket::sendData(const std::string& ip, uint32_t port, std::vector<uint8_t> str)
{
    for (const auto& entry : m_sockets) {
        entry.second->Send(str.data(), int(str.size()), ip.c_str(), uint16_t(port));
    }
    return normal;
}

void UdpSocket::closeInheritedSockets()
{
    for (const auto& entry : m_sockets) {
        entry.second->Close();
    }
}

void UdpSocket::onReceive(ReceiveCallback resultCallBack)
{
    auto callback = resultCallBack ? std::make_shared<const ReceiveCallback>(std::move(resultCallBack)) : nullptr;
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    m_resultCallBack = std::move(callback);
}

bool UdpSocket::recvData(XUdp* udp, std::vector<uint8_t>& buffer, sockaddr_in& from)
{
    if (!udp) {
        return false;
    }
    const int n = udp->Recv(buffer.data(), int(buffer.size()), from);
    if (n <= 0) {
        return false;
    }
    if (const std::shared_ptr<const ReceiveCallback> callback = currentCallback()) {
        (*callback)(std::vector<uint8_t>(buffer.begin(), buffer.begin() + n), XUdp::AddressText(from.sin_addr));
    }
    return true;
}

std::shared_ptr<const ReceiveCallback> UdpSocket::currentCallback() const
{
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    return m_resultCallBack;
}

void UdpSocket::receiveLoop(std::shared_ptr<XUdp> udp)
{
    std::vector<uint8_t> buffer(DATAGRAM_BUFFER_BYTES);
    sockaddr_in from{};  // kept across receives: a failed one traces the previous sender
    while (!m_stop) {
        bool received = false;
        try {
            received = recvData(udp.get(), buffer, from);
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
