/*
 * Numbers the patterns of one category and sorts them into groups by kind, so that a query asks
 * whole groups. Add picks the group and creates it at its first pattern; Match joins the groups'
 * answers in a fixed order, and MatchAny stops at the first group that says yes. The hashed
 * variant needs Build between the last Add and the first query.
 */
#include "daemon/router/indexMatcher.h"

#include <utility>
#include <vector>

namespace Router {

namespace {

template <typename Group, typename... Args>
Group& ensure(std::shared_ptr<Group>& group, Args&&... args) {
    // args count only for the call that creates the group; later calls ignore them.
    if (!group) {
        group = std::make_shared<Group>(std::forward<Args>(args)...);
    }
    return *group;
}

template <typename Pattern>
const Pattern* asKind(const IMatcher& matcher, MatcherKind kind) {
    return matcher.Type() == kind ? dynamic_cast<const Pattern*>(&matcher) : nullptr;
}

// Appends the group's list to out: the same answer as JoinMatches of the
// non-empty lists in asking order, without a list of lists on every query.
template <typename Group>
void collect(const std::shared_ptr<Group>& group, std::string_view domain, MatchList& out) {
    if (!group) {
        return;
    }
    MatchList found = group->Match(domain);
    if (found.empty()) {
        return;
    }
    if (out.empty()) {
        out = std::move(found);
    } else {
        out.insert(out.end(), found.begin(), found.end());
    }
}

template <typename Group>
bool any(const std::shared_ptr<Group>& group, std::string_view domain) {
    return group && group->MatchAny(domain);
}

}  // namespace

// matcher must not be null, since its kind is read before it reaches a group.
uint32_t LinearIndexMatcher::Add(std::shared_ptr<IMatcher> matcher) {
    // One counter serves all groups. If an exact, a regex and a keyword pattern are added in this
    // order and all match, Match gives 1, 3, 2, because keywords are asked before the rest.
    uint32_t index = ++m_count;
    // A foreign IMatcher that claims one of the compiled kinds is asked one by
    // one like any other pattern.
    if (const auto* full = asKind<FullMatcher>(*matcher, MatcherKind::Full)) {
        ensure(m_full).Add(*full, index);
    } else if (const auto* domain = asKind<DomainMatcher>(*matcher, MatcherKind::Domain)) {
        ensure(m_domain).Add(*domain, index);
    } else if (const auto* substr = asKind<SubstrMatcher>(*matcher, MatcherKind::Substr)) {
        ensure(m_substr).Add(*substr, index);
    } else {
        ensure(m_simple).Add(std::move(matcher), index);
    }
    return index;
}

MatchList LinearIndexMatcher::Match(std::string_view domain) const {
    MatchList out;
    collect(m_full, domain, out);
    collect(m_domain, domain, out);
    collect(m_substr, domain, out);
    collect(m_simple, domain, out);
    return out;
}

bool LinearIndexMatcher::MatchAny(std::string_view domain) const {
    return any(m_full, domain) || any(m_domain, domain) || any(m_substr, domain) || any(m_simple, domain);
}

uint32_t MphIndexMatcher::Add(std::shared_ptr<IMatcher> matcher) {
    uint32_t index = ++m_count;
    if (const auto* full = asKind<FullMatcher>(*matcher, MatcherKind::Full)) {
        // Exact and domain patterns share this one group, so whichever comes first creates it with
        // m_limits.
        ensure(m_hash, m_limits).AddFullMatcher(*full, index);
    } else if (const auto* domain = asKind<DomainMatcher>(*matcher, MatcherKind::Domain)) {
        ensure(m_hash, m_limits).AddDomainMatcher(*domain, index);
    } else if (const auto* substr = asKind<SubstrMatcher>(*matcher, MatcherKind::Substr)) {
        ensure(m_automaton).Add(*substr, index);
    } else {
        ensure(m_simple).Add(std::move(matcher), index);
    }
    return index;
}

bool MphIndexMatcher::Build() {
    // A group without patterns does not exist and is skipped; the simple group takes no build
    // step.
    if (m_hash) {
        m_hash->Build();
    }
    if (m_automaton) {
        m_automaton->Build();
    }
    return true;
}

MatchList MphIndexMatcher::Match(std::string_view domain) const {
    MatchList out;
    collect(m_hash, domain, out);
    collect(m_automaton, domain, out);
    collect(m_simple, domain, out);
    return out;
}

bool MphIndexMatcher::MatchAny(std::string_view domain) const {
    // The order of the groups decides only how soon the answer is known, not what it is.
    return any(m_hash, domain) || any(m_automaton, domain) || any(m_simple, domain);
}

}  // namespace Router
