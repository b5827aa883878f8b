#include "daemon/session/tunnelSupport.h"

#include <boost/system/system_error.hpp>
#include <exception>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"
#include "daemon/common/session.h"

namespace zvproxy {

void protectNewSocket(int fd, bool basicFlow) {
    const auto& hook = ClientConfigure::instance()->protectSocket;
    if (!hook) {
        return;
    }
    if (!hook(fd, basicFlow)) {
        PLOG_ERROR("protect socket %d failed", fd);
        throw boost::system::system_error(
            boost::system::errc::make_error_code(boost::system::errc::operation_not_permitted),
            "protect socket");
    }
}

std::unique_ptr<boost::asio::ip::address> localBindAddress() {
    const std::string& text = ClientConfigure::instance()->localAddress;
    if (text.empty()) {
        return nullptr;
    }
    // make_address throws boost::system::system_error for a bad text.
    return std::make_unique<boost::asio::ip::address>(boost::asio::ip::make_address(text));
}

void closeFlowSession(const std::weak_ptr<Session>& session, const char* missing) {
    try {
        if (auto locked = session.lock()) {
            locked->close();
        }
    } catch (const std::bad_weak_ptr&) {
        PLOG_ERROR("%s", missing);
    } catch (const std::exception& error) {
        PLOG_ERROR("close session failed:%s", error.what());
    }
}

}  // namespace zvproxy
