#include "searchdevice.h"

#include "commondefine.h"

SearchDevice& SearchDevice::getInstance()
{
    static SearchDevice instance;
    return instance;
}

SearchDevice::SearchDevice() : helper(std::make_shared<UdpHelper>())
{
    helper->init();
}

SearchId SearchDevice::searchDevice(const char* data, SearchCallback callBack)
{
    return helper->serchTerminal(data, DEVICE_LISTENING_PORT, std::move(callBack));
}

void SearchDevice::endSearch(SearchId search, const std::function<void()>& whileLocked)
{
    helper->endSearch(search, whileLocked);
}
