#!/usr/bin/env bash
# Hosts reach the search functions by their plain C names, initLog by its C++ name,
# and the class interface's operations through the library's dynamic symbol table.
# (export_list_test checks that nothing else is there.)
set -euo pipefail
library=$1

symbols=$(nm -D --defined-only "$library")
demangled=$(c++filt <<<"$symbols")
missing=0
expect() {
    if ! grep -qE "$2" <<<"$1"; then
        echo "missing: $3"
        missing=1
    fi
}

for name in searchDevice searchDeviceAsync searchDeviceShutdown releaseSearchResult setTraceOutput main _Z7initLogv \
    vestraVersion vestraSearchNew vestraSearchSetTimeout vestraSearchSetRepeats vestraSearchSetInterface \
    vestraSearchSetCallbacks vestraSearchStart vestraSearchRun vestraSearchCancel vestraSearchFree \
    vestraLogInit vestraLogWrite vestraLogSetLevel; do
    expect "$symbols" " T $name\$" "$name"
done
for operation in \
    'BitConverter::IntToBytes' 'BitConverter::ByteToInt' 'BitConverter::ByteToASCIIToShort' \
    'ProtocolAnalysis::getAlphaByteArray' 'ProtocolAnalysis::analysisRcvData' 'ProtocolAnalysis::serializeSendData' \
    'ProtocolAnalysis::getPackageHeaderCheckSum' 'ProtocolAnalysis::getSendArg2' 'ProtocolAnalysis::getAlphaParam' \
    'SpdLogger::init' 'SpdLogger::setLogLevel' 'SpdLogger::getSpdLog' 'SpdLogger::releaseSpdLogger' \
    'LogToolCtrl::init' 'LogToolCtrl::getInstance' 'SearchDevice::getInstance' 'UdpHelper::serchTerminal' \
    'UdpSocket::sendData' 'XUdp::Bind' 'XUdp::Send' 'XUdp::StrIp4ToValue' 'stringToVectorIP' 'isValidIPv4'; do
    expect "$demangled" " T $operation\(" "$operation"
done
# The class interface's search with two arguments, beside the one that also
# names the host's function.
expect "$demangled" " T SearchDevice::searchDevice\(char const\*, std::function<void \(unsigned char, std::[^()]* const&\)>\)\$" \
    "SearchDevice::searchDevice(const char*, std::function<...>)"
# The transport's and the coordinator's operations in the class interface's
# forms, and the endpoint's type for typeid and dynamic_cast.
expect "$demangled" " T UdpSocket::onReceive\(std::function<void \(std::vector<unsigned char, std::allocator<unsigned char> >, std::[^()]*\)>\)\$" \
    "UdpSocket::onReceive(std::function<void(std::vector<uint8_t>, std::string)>)"
expect "$demangled" " T UdpSocket::recvData\(XUdp\*\)\$" "UdpSocket::recvData(XUdp*)"
expect "$demangled" " T UdpHelper::UdpHelper\(\)\$" "UdpHelper::UdpHelper()"
expect "$demangled" " [DV] typeinfo for XUdp\$" "typeinfo for XUdp"
exit $missing
