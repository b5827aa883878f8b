/*
 * Remembers the addresses that DNS answers give for configured domains, so that a connection can
 * later be recognised by its destination address alone. init or reload must load the domains
 * before addDomainIps can learn anything, and isIntercept then consults only the learned
 * addresses.
 */
#include "daemon/divert/domainsHttpIntercept.h"

#include <arpa/inet.h>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"
#include "daemon/common/stringHelpers.h"

namespace zvproxy {

void DomainsHttpIntercept::init(const std::shared_ptr<DnsManager>& dnsManager) {
    m_dnsManager = dnsManager;
    reload();
}

// Replaces the domain set but keeps the addresses learned so far, even those of domains no longer
// configured; only clear drops them.
void DomainsHttpIntercept::reload() {
    m_interceptDomains = Singleton<ClientConfigure>::instance()->httpInterceptDomains;
    PLOG_INFO("config http intercept success!");
}

void DomainsHttpIntercept::addDomainIps(const std::string& domain, const std::vector<uint32_t>& addresses) {
    if (m_interceptDomains.count(domain) == 0) {
        return;
    }
    PLOG_DEBUG("add domain ip, domain:%s", domain.c_str());
    for (uint32_t network : addresses) {
        uint32_t host = ntohl(network);
        PLOG_DEBUG("add domain ip, ip:%u str:%s", host, ipToDottedString(host).c_str());
        m_interceptIps.insert(host);
    }
}

bool DomainsHttpIntercept::isIntercept(const std::shared_ptr<EndPointAdapter>& destination) {
    uint32_t host = destination ? destination->getIpv4HostOrder() : 0;
    std::string text = destination ? destination->getAddressString() : std::string();
    PLOG_DEBUG("check domain is in http filter ip:%u str:%s", host, text.c_str());
    if (host == 0) {
        return false;
    }
    bool found = m_interceptIps.count(host) != 0;
    PLOG_DEBUG("check domain is in http filter bool:%d", found ? 1 : 0);
    return found;
}

void DomainsHttpIntercept::clear() {
    m_interceptDomains.clear();
    m_interceptIps.clear();
    m_dnsManager.reset();
}

}  // namespace zvproxy
