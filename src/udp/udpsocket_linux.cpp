#include "udpsocket.h"

const std::chrono::milliseconds FAILED_RECEIVE_PAUSE{20};

// Linux: one endpoint on the any-address and a system-chosen port, keyed "1".
void UdpSocket::openEndpoints()
{
    m_sockets.clear();
    auto udp = std::make_shared<XUdp>();
    if (udp->CreateSocket() != 0 || !udp->Bind("", 0)) {
        return;
    }
    udp->SetRecvBufferSize(RECEIVE_BUFFER_BYTES);
    m_sockets.emplace("1", udp);
}
