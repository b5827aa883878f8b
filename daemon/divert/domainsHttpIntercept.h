#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "daemon/common/endPointAdapter.h"

namespace zvproxy {

class DnsManager;

// Addresses of the configured HTTP-intercept domains, learned from DNS
// answers. Domains are compared exactly.
class DomainsHttpIntercept {
  public:
    void init(const std::shared_ptr<DnsManager>& dnsManager);
    void reload();
    // addresses in network byte order.
    void addDomainIps(const std::string& domain, const std::vector<uint32_t>& addresses);
    bool isIntercept(const std::shared_ptr<EndPointAdapter>& destination);
    void clear();

  private:
    std::unordered_set<std::string> m_interceptDomains;
    std::unordered_set<uint32_t> m_interceptIps;
    std::shared_ptr<DnsManager> m_dnsManager;
};

}  // namespace zvproxy
