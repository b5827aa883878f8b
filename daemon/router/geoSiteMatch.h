#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Router {

class GeoSiteMatchImpl;

// Compiles chosen categories of a domain category file and tells whether a
// domain lies in one of them. Categories are asked in the order they were added.
class GeoSiteMatch {
  public:
    // mode "mph" or "hybrid": hashed index matchers; any other text: linear ones.
    GeoSiteMatch(const std::string& mode, const std::string& path);
    ~GeoSiteMatch();
    GeoSiteMatch(const GeoSiteMatch&) = delete;
    GeoSiteMatch& operator=(const GeoSiteMatch&) = delete;

    // Reads a category file; does nothing while one is loaded.
    void Load(const std::string& path);
    // Compiles the category of that name. False for an empty name or when no
    // file is loaded; true otherwise, also when the file has no such category.
    bool Add(const std::string& name);
    void Add(const std::vector<std::string>& names);
    // On true, category holds the name of the first added category that matched.
    bool Match(std::string_view domain, std::string& category) const;
    bool MatchAny(std::string_view domain) const;
    bool Remove(const std::string& name);
    void Clear();
    // Drops the loaded file; compiled categories keep working.
    void ReleaseGeoSite();

  private:
    std::unique_ptr<GeoSiteMatchImpl> m_impl;
};

}  // namespace Router
