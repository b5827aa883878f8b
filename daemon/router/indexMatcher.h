#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "daemon/router/acAutomatonMatcherGroup.h"
#include "daemon/router/matcher.h"
#include "daemon/router/matcherGroup.h"
#include "daemon/router/mphMatcherGroup.h"

namespace Router {

// All patterns of one category. Indices start at 1 in order of addition.
class IIndexMatcher {
  public:
    virtual ~IIndexMatcher() = default;
    virtual uint32_t Size() const = 0;
    virtual uint32_t Add(std::shared_ptr<IMatcher> matcher) = 0;
    virtual bool Build() = 0;
    // The indices group by group in asking order, each group in its own order.
    virtual MatchList Match(std::string_view domain) const = 0;
    virtual bool MatchAny(std::string_view domain) const = 0;
};

// Groups that need no build: exact, domain, keyword, then the rest one by one.
class LinearIndexMatcher : public IIndexMatcher {
  public:
    uint32_t Size() const override { return m_count; }
    uint32_t Add(std::shared_ptr<IMatcher> matcher) override;
    bool Build() override { return true; }
    MatchList Match(std::string_view domain) const override;
    bool MatchAny(std::string_view domain) const override;

  private:
    uint32_t m_count = 0;
    std::shared_ptr<FullMatcherGroup> m_full;
    std::shared_ptr<DomainMatcherGroup> m_domain;
    std::shared_ptr<SubstrMatcherGroup> m_substr;
    std::shared_ptr<SimpleMatcherGroup> m_simple;
};

// Exact and domain patterns in a minimal perfect hash table, keywords in an
// Aho-Corasick automaton, the rest one by one. Asked only once built.
class MphIndexMatcher : public IIndexMatcher {
  public:
    explicit MphIndexMatcher(MphBuildLimits limits = MphBuildLimits()) : m_limits(limits) {}
    uint32_t Size() const override { return m_count; }
    uint32_t Add(std::shared_ptr<IMatcher> matcher) override;
    bool Build() override;
    MatchList Match(std::string_view domain) const override;
    bool MatchAny(std::string_view domain) const override;

    const MphMatcherGroup* HashGroup() const { return m_hash.get(); }

  private:
    MphBuildLimits m_limits;
    uint32_t m_count = 0;
    std::shared_ptr<MphMatcherGroup> m_hash;
    std::shared_ptr<ACAutomatonMatcherGroup> m_automaton;
    std::shared_ptr<SimpleMatcherGroup> m_simple;
};

}  // namespace Router
