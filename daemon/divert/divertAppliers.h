#pragma once

#include <cstdint>
#include <string>

namespace zvproxy {

// Copy the engine-wide settings of a divert document into ClientConfigure.
// Each parses the whole text itself; a missing or malformed setting is
// logged or skipped and never fails the start of divert.
namespace divertAppliers {

void getDivertRpcInfo(const std::string& text);
void getGeoDataPaths(const std::string& text);
void getCn2Info(const std::string& text);
void getExclusiveInfo(const std::string& text);
void getHaProxyInfo(const std::string& text);
void getLocalDivertInfo(const std::string& text);
void getAreaServerInfo(const std::string& text);
void getNatOpenPortInfo(const std::string& text);

// Port 0 changes nothing; any other port marks NAT-open ports as configured.
void addNatOpenDstPort(uint32_t port);
void addNatOpenSrcPort(uint32_t port);

// Merges the start configuration's mobile_cdn lists (dnsResponseReplace and
// dnsCache) into the divert text; an empty mobile_cdn leaves it untouched.
void getDnsCacheInfo(std::string& text);

}  // namespace divertAppliers

// What the runtime processing operations need of the data-plane input.
class ProcessingOperationsTarget {
  public:
    virtual ~ProcessingOperationsTarget() = default;
    virtual bool applyDivertOptions(const std::string& text) = 0;
    virtual void closeRemotePorts(const std::string& text) = 0;
};

// Hands each kind of runtime operation to its handler ("dup", "divert",
// "closeSessions") and stores the "startDetection" settings.
void setConfigProcessing(const std::string& text, ProcessingOperationsTarget* target);

}  // namespace zvproxy
