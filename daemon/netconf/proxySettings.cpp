/*
 * Sets or reverts the automatic proxy URL of the primary service in the store. A ProxyAction
 * carries the direction: execute prints the step and calls set_proxy, which finds the service,
 * saves the prior values in its Proxies dictionary before an apply and reads them back from there
 * for a revert.
 */
#include "daemon/netconf/proxySettings.h"

#include "daemon/tun/tunLog.h"

namespace zvproxy {

void ProxySettings::ProxyAction::execute(std::ostream& os) {
    os << to_string() << std::endl;
    if (parent_)
        parent_->set_proxy(remove_);
}

std::string ProxySettings::ProxyAction::to_string() const {
    if (parent_ && !parent_->url.empty())
        return "ProxyAction: auto config: " + parent_->url;
    return {};
}

void MacProxySettings::set_proxy(bool remove) {
    if (url.empty())
        return;
    DynamicStore& store = DSDict::store_create(client_name);
    DSDict global(store, client_name, "State:/Network/Global/IPv4");
    DSDict info(store, client_name, "State:/Network/Service/" + client_name + "/Info");
    std::string p = DSDict::dict_get_text(&global.snapshot, "PrimaryService");
    if (p.empty())
        p = DSDict::dict_get_text(&info.snapshot, "PrimaryService");
    if (p.empty())
        throw macproxy_error("no primary service");
    DSDict proxies(store, client_name, "Setup:/Network/Service/" + p + "/Proxies");
    proxies.begin_modify();
    if (!remove) {
        // Each prior value is recorded before its entry is overwritten, otherwise the revert would
        // bring back the tunnel's own value.
        proxies.save_prior("ProxyAutoConfigEnable");
        proxies.set("ProxyAutoConfigEnable", int32_t{1});
        proxies.save_prior("ProxyAutoConfigURLString");
        proxies.set("ProxyAutoConfigURLString", url);
    } else {
        proxies.restore_prior();
    }
    proxies.write_to_store();
    TUN_LOG_INFO("MacProxy: set_proxy " << global.to_string() << info.to_string() << proxies.to_string());
}

}  // namespace zvproxy
