/*
 * Turns named categories of a parsed protobuf site list into index matchers and asks them one
 * after another. GeoSiteMatch only forwards to GeoSiteMatchImpl, which holds the parsed list and
 * the compiled categories as separate state. A file has to be loaded before Add can compile from
 * it; queries look at the compiled categories alone, so the list may be released once the wanted
 * names are in.
 */
#include "daemon/router/geoSiteMatch.h"

#include <fstream>
#include <map>
#include <regex>
#include <utility>

#include "daemon/common/plumoLog.h"
#include "daemon/proto/routercommon.pb.h"
#include "daemon/router/indexMatcher.h"
#include "daemon/router/matcher.h"

namespace Router {

class GeoSiteMatchImpl {
  public:
    GeoSiteMatchImpl(const std::string& mode, const std::string& path);
    ~GeoSiteMatchImpl();

    void Load(const std::string& path);
    bool Add(const std::string& name);
    bool Match(std::string_view domain, std::string& category) const;
    bool MatchAny(std::string_view domain) const;
    bool Remove(const std::string& name);
    void Clear();
    void ReleaseGeoSite();

    // Throws std::regex_error for an expression that does not compile.
    std::shared_ptr<IMatcher> CreateMatcher(int32_t kind, const std::string& text) const;

  private:
    std::shared_ptr<IIndexMatcher> newIndexMatcher() const;
    const std::shared_ptr<IIndexMatcher>* find(const std::string& name) const;

    // Keyed by the raw kind stored in the file; a number absent from this map yields no matcher.
    std::map<int32_t, MatcherKind> m_kinds;
    // In order of adding, so that a domain in several categories always gets
    // the same answer.
    std::vector<std::pair<std::string, std::shared_ptr<IIndexMatcher>>> m_categories;
    std::shared_ptr<routercommon::GeoSiteList> m_list;
    std::string m_mode;
};

GeoSiteMatchImpl::GeoSiteMatchImpl(const std::string& mode, const std::string& path)
    : m_kinds{{routercommon::Domain::Plain, MatcherKind::Substr},
              {routercommon::Domain::Regex, MatcherKind::Regex},
              {routercommon::Domain::RootDomain, MatcherKind::Domain},
              {routercommon::Domain::Full, MatcherKind::Full}},
      m_mode(mode) {
    Load(path);
}

GeoSiteMatchImpl::~GeoSiteMatchImpl() {
    m_kinds.clear();
    ReleaseGeoSite();
    Clear();
}

void GeoSiteMatchImpl::Load(const std::string& path) {
    if (m_list) {
        return;
    }
    // The list is created before the file is opened, so a path that cannot be opened leaves an
    // empty list: Add then returns false, and another Load does nothing until ReleaseGeoSite.
    m_list = std::make_shared<routercommon::GeoSiteList>();
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in.is_open()) {
        return;
    }
    // A file that stops parsing at a fault keeps what was read before it,
    // which is then used as if the file had ended there.
    (void)m_list->ParseFromIstream(&in);
}

std::shared_ptr<IIndexMatcher> GeoSiteMatchImpl::newIndexMatcher() const {
    // The comparison is exact, so "MPH" gives a linear matcher.
    if (m_mode == "mph" || m_mode == "hybrid") {
        return std::make_shared<MphIndexMatcher>();
    }
    return std::make_shared<LinearIndexMatcher>();
}

// The pointer refers into m_categories and holds only until that vector changes.
const std::shared_ptr<IIndexMatcher>* GeoSiteMatchImpl::find(const std::string& name) const {
    for (const auto& entry : m_categories) {
        if (entry.first == name) {
            return &entry.second;
        }
    }
    return nullptr;
}

std::shared_ptr<IMatcher> GeoSiteMatchImpl::CreateMatcher(int32_t kind, const std::string& text) const {
    auto it = m_kinds.find(kind);
    if (it == m_kinds.end()) {
        return nullptr;
    }
    switch (it->second) {
        case MatcherKind::Full:
            return std::make_shared<FullMatcher>(text);
        case MatcherKind::Substr:
            return std::make_shared<SubstrMatcher>(text);
        case MatcherKind::Regex:
            return std::make_shared<RegexMatcher>(text);
        case MatcherKind::Domain: {
            // Only domain patterns are folded and checked here. "Example.COM" becomes example.com,
            // while "my_host" normalises to nothing and gives no matcher; the other kinds keep
            // their text as it is.
            std::string normal = NormalizeDomainPattern(text);
            if (normal.empty()) {
                return nullptr;
            }
            return std::make_shared<DomainMatcher>(std::move(normal));
        }
    }
    return nullptr;
}

bool GeoSiteMatchImpl::Add(const std::string& name) {
    // This comes before the lookup, so after ReleaseGeoSite even a category already compiled gets
    // false.
    if (name.empty() || !m_list || m_list->sites_size() == 0) {
        return false;
    }
    if (find(name) != nullptr) {
        return true;
    }
    for (const routercommon::GeoSite& site : m_list->sites()) {
        // Names compare byte for byte. An entry without domains is passed over, and the first one
        // with domains wins; later entries of the same name are not merged.
        if (site.country_code() != name || site.domains_size() == 0) {
            continue;
        }
        std::shared_ptr<IIndexMatcher> matcher = newIndexMatcher();
        for (const routercommon::Domain& domain : site.domains()) {
            std::shared_ptr<IMatcher> pattern;
            try {
                pattern = CreateMatcher(domain.kind(), domain.value());
            } catch (const std::regex_error& e) {
                // One bad expression must not cost the category its other patterns.
                PLOG_ERROR("geosite category %s: regular expression \"%s\" does not compile (%s), left out",
                           name.c_str(), domain.value().c_str(), e.what());
                continue;
            }
            if (pattern) {
                matcher->Add(std::move(pattern));
            }
        }
        // A hashed matcher may be asked only once built, so this comes after the last pattern and
        // before the category becomes visible to queries.
        matcher->Build();
        m_categories.emplace_back(name, std::move(matcher));
        return true;
    }
    // No usable entry was found and nothing is stored, so a later call with this name searches the
    // list again.
    return true;
}

bool GeoSiteMatchImpl::MatchAny(std::string_view domain) const {
    for (const auto& entry : m_categories) {
        if (entry.second->MatchAny(domain)) {
            return true;
        }
    }
    return false;
}

bool GeoSiteMatchImpl::Match(std::string_view domain, std::string& category) const {
    // Clearing first leaves no stale name behind when nothing matches.
    category.clear();
    for (const auto& entry : m_categories) {
        if (entry.second->MatchAny(domain)) {
            category = entry.first;
            return true;
        }
    }
    return false;
}

bool GeoSiteMatchImpl::Remove(const std::string& name) {
    // Add keeps names unique, so one erase is enough. The rest keep their order, and a category
    // added again goes to the end and is asked last.
    for (auto it = m_categories.begin(); it != m_categories.end(); ++it) {
        if (it->first == name) {
            m_categories.erase(it);
            return true;
        }
    }
    return false;
}

void GeoSiteMatchImpl::Clear() {
    m_categories.clear();
}

// Matchers hold their own copies of the pattern text and do not refer to the list, which is why
// compiled categories outlive it.
void GeoSiteMatchImpl::ReleaseGeoSite() {
    if (!m_list) {
        return;
    }
    m_list->clear_sites();
    m_list.reset();
}

GeoSiteMatch::GeoSiteMatch(const std::string& mode, const std::string& path)
    : m_impl(std::make_unique<GeoSiteMatchImpl>(mode, path)) {}

// Defined here, where GeoSiteMatchImpl is complete, since unique_ptr needs the full type to delete
// it.
GeoSiteMatch::~GeoSiteMatch() = default;

void GeoSiteMatch::Load(const std::string& path) {
    m_impl->Load(path);
}

bool GeoSiteMatch::Add(const std::string& name) {
    return m_impl->Add(name);
}

void GeoSiteMatch::Add(const std::vector<std::string>& names) {
    // The order of names becomes the order of asking, and a name that fails does not stop the
    // rest.
    for (const std::string& name : names) {
        (void)m_impl->Add(name);
    }
}

bool GeoSiteMatch::Match(std::string_view domain, std::string& category) const {
    return m_impl->Match(domain, category);
}

bool GeoSiteMatch::MatchAny(std::string_view domain) const {
    return m_impl->MatchAny(domain);
}

bool GeoSiteMatch::Remove(const std::string& name) {
    return m_impl->Remove(name);
}

void GeoSiteMatch::Clear() {
    m_impl->Clear();
}

void GeoSiteMatch::ReleaseGeoSite() {
    m_impl->ReleaseGeoSite();
}

}  // namespace Router
