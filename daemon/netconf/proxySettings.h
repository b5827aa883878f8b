#pragma once

#include <string>

#include "daemon/common/rc.h"
#include "daemon/netconf/dsDict.h"
#include "daemon/tun/action.h"

namespace zvproxy {

class ProxySettings : public RC<thread_unsafe_refcount> {
  public:
    using Ptr = RCPtr<ProxySettings>;

    ProxySettings(std::string client, std::string u) : client_name(std::move(client)), url(std::move(u)) {}
    virtual void set_proxy(bool remove) = 0;

    class ProxyAction : public Action {
      public:
        ProxyAction(const ProxySettings::Ptr& parent, bool remove) : parent_(parent), remove_(remove) {}
        void execute(std::ostream& os) override;
        std::string to_string() const override;

      private:
        ProxySettings::Ptr parent_;
        bool remove_;
    };

    const std::string client_name;
    const std::string url;
};

// Automatic proxy configuration of the primary service, with the prior values
// saved inside the same dictionary. Nothing on Linux reads this key; it is kept
// so that a caller that pushes a configuration URL sees it applied and reverted.
class MacProxySettings : public ProxySettings {
  public:
    ZV_EXCEPTION_TYPE(macproxy_error, Exception);
    explicit MacProxySettings(const std::string& url) : ProxySettings("VintrelConnect", url) {}
    void set_proxy(bool remove) override;
};

}  // namespace zvproxy
