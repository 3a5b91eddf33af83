#include "searchdevice.h"

#include "commondefine.h"

SearchDevice& SearchDevice::getInstance()
{
    static SearchDevice instance;
    return instance;
}

SearchDevice::SearchDevice()
    : m_callbackThreads(std::make_shared<CallbackThreads>()), helper(std::make_shared<UdpHelper>())
{
    helper->init();
}

SearchDevice::~SearchDevice()
{
    // Receiving stops first, so nothing is posted to the callback threads afterwards.
    helper.reset();
    m_callbackThreads->stop();
}

SearchId SearchDevice::searchDevice(const char* data, SearchCallback callBack)
{
    return searchDevice(data, std::make_shared<AsyncSearch>(m_callbackThreads, std::move(callBack)));
}

SearchId SearchDevice::searchDevice(const char* data, std::shared_ptr<ReplySink> sink)
{
    return helper->serchTerminal(data, DEVICE_LISTENING_PORT, std::move(sink));
}

void SearchDevice::endSearch(SearchId search)
{
    helper->endSearch(search);
}
