#pragma once

#include <string>

namespace zvproxy {

// What the host monitor needs of the domain tables: the outTag a domain
// gets (isQuery true: where its DNS query goes).
class DomainQueryMatcher {
  public:
    virtual ~DomainQueryMatcher() = default;
    virtual std::string matchDomain(const std::string& domain, bool isQuery) = 0;
};

}  // namespace zvproxy
