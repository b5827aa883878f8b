// Domain matcher benchmark: a generated category-file-sized corpus, or one read
// from files (--patterns=FILE --queries=FILE[,FILE...]). --write-corpus=DIR
// dumps the generated corpus in the file format.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <regex>
#include <string>
#include <vector>

#include "bench/router/corpus.h"
#include "daemon/proto/routercommon.pb.h"
#include "daemon/router/acAutomatonMatcherGroup.h"
#include "daemon/router/geoSiteMatch.h"
#include "daemon/router/indexMatcher.h"
#include "daemon/router/matcherGroup.h"

// Live heap bytes, for the memory column. The replacements pair malloc with
// free themselves, which GCC cannot see once they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<int64_t> g_liveBytes{0};

// Counts the usable size of the block and not n, because the matching delete can ask malloc for
// the same figure and the two cancel exactly. A request for 0 bytes becomes 1, since malloc(0) may
// return null and that would look like a failure. Relaxed order is enough for a plain tally that
// guards no other data.
void* operator new(size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    g_liveBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}
void operator delete(void* p) noexcept {
    if (p != nullptr) {
        // The size has to be read before free, as the block may not be touched afterwards.
        g_liveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
        std::free(p);
    }
}
// Ignores the size it is given and forwards, so sized and unsized deletes subtract the same usable
// size, and do it once.
void operator delete(void* p, size_t) noexcept {
    operator delete(p);
}

namespace {

using routerbench::Corpus;
using routerbench::PatternLine;
using routerbench::QuerySet;

// Each layout gets its own set of benchmarks. The names also go to GeoSiteMatch, and newMatcher
// treats whatever is not "mph" as linear.
const std::vector<std::string> kLayouts = {"mph", "linear"};

struct Category {
    std::string name;
    std::shared_ptr<Router::IIndexMatcher> matcher;
};

// Returns null for a pattern that cannot be used: a malformed regular expression or a domain that
// normalizes to nothing. The caller skips these without adding them. A kind not tested for here is
// handled as a domain.
std::shared_ptr<Router::IMatcher> makePattern(const PatternLine& p) {
    if (p.kind == "full") {
        return std::make_shared<Router::FullMatcher>(p.value);
    }
    if (p.kind == "keyword") {
        return std::make_shared<Router::SubstrMatcher>(p.value);
    }
    if (p.kind == "regexp") {
        try {
            return std::make_shared<Router::RegexMatcher>(p.value);
        } catch (const std::regex_error&) {
            return nullptr;
        }
    }
    std::string normal = Router::NormalizeDomainPattern(p.value);
    return normal.empty() ? nullptr : std::make_shared<Router::DomainMatcher>(normal);
}

std::shared_ptr<Router::IIndexMatcher> newMatcher(const std::string& layout) {
    if (layout == "mph") {
        return std::make_shared<Router::MphIndexMatcher>();
    }
    return std::make_shared<Router::LinearIndexMatcher>();
}

// Categories in order of first appearance; indices in file order among the
// patterns that make a pattern (the same rule as the category file's).
std::vector<Category> buildCategories(const std::vector<PatternLine>& patterns, const std::string& layout) {
    std::vector<Category> categories;
    // Holds positions and not pointers, because the vector moves its elements as it grows.
    std::map<std::string, size_t> byName;
    for (const auto& p : patterns) {
        // emplace leaves an existing entry alone, so it->second is the category's position whether
        // it is new or old: categories a, b, a give 0, 1, 0. A category is created even if its
        // first pattern turns out to be unusable.
        auto [it, fresh] = byName.emplace(p.category, categories.size());
        if (fresh) {
            categories.push_back({p.category, newMatcher(layout)});
        }
        if (auto pattern = makePattern(p)) {
            categories[it->second].matcher->Add(std::move(pattern));
        }
    }
    // Build runs once per matcher, after its last Add, so callers receive matchers that are ready
    // for Match.
    for (auto& c : categories) {
        c.matcher->Build();
    }
    return categories;
}

// Writes the patterns as a serialized GeoSiteList to a temporary file and returns its path; the
// caller removes it. names receives each category once, in order of first appearance, which is
// also the order of buildCategories. Values are stored as they are, without the checks of
// makePattern.
std::string writeCategoryFile(const std::vector<PatternLine>& patterns, std::vector<std::string>& names) {
    routercommon::GeoSiteList list;
    // The pointers stay valid while sites are added, since a repeated message field allocates its
    // elements separately and moves only its pointer array.
    std::map<std::string, routercommon::GeoSite*> byName;
    for (const auto& p : patterns) {
        auto it = byName.find(p.category);
        if (it == byName.end()) {
            auto* site = list.add_sites();
            site->set_country_code(p.category);
            it = byName.emplace(p.category, site).first;
            names.push_back(p.category);
        }
        auto* domain = it->second->add_domains();
        domain->set_value(p.value);
        domain->set_kind(p.kind == "full"      ? routercommon::Domain::Full
                         : p.kind == "keyword" ? routercommon::Domain::Plain
                         : p.kind == "regexp"  ? routercommon::Domain::Regex
                                               : routercommon::Domain::RootDomain);
    }
    // The process id keeps the files of two simultaneous runs apart.
    std::string path = "/tmp/router_bench_" + std::to_string(getpid()) + ".dat";
    std::ofstream out(path, std::ios::binary);
    list.SerializeToOstream(&out);
    return path;
}

// FNV-1a over "query number, then category:indices for every category that
// matched" for the whole set, in the layout's own report order.
uint64_t digestOf(const std::vector<Category>& categories, const QuerySet& set, size_t& matched) {
    uint64_t h = 1469598103934665603ull;
    auto feed = [&h](const std::string& text) {
        for (unsigned char c : text) {
            h = (h ^ c) * 1099511628211ull;
        }
    };
    // Counts queries that matched at least one category, so a query found in three categories adds
    // one.
    matched = 0;
    for (size_t q = 0; q < set.names.size(); ++q) {
        // The query number and the separators keep neighbouring results from running together.
        // Query 0 with indices 1 and 4 in cat3 feeds "0|", "cat3:1,4,;" and a newline. Indices in
        // another order change the digest.
        feed(std::to_string(q) + "|");
        bool any = false;
        for (const auto& c : categories) {
            Router::MatchList list = c.matcher->Match(set.names[q]);
            if (list.empty()) {
                continue;
            }
            any = true;
            std::string text = c.name + ":";
            for (uint32_t i : list) {
                text += std::to_string(i) + ",";
            }
            feed(text + ";");
        }
        matched += any ? 1 : 0;
        feed("\n");
    }
    return h;
}

struct GeoSiteSetup {
    std::string path;
    std::vector<std::string> names;
};

// For each layout, registers one build benchmark and one match benchmark per query set. The
// lambdas run after this function has returned, so they capture values and shared pointers and no
// references.
void registerGeoSite(const Corpus& corpus, const GeoSiteSetup& setup) {
    for (const std::string& layout : kLayouts) {
        benchmark::RegisterBenchmark(
            ("geosite_build/" + layout).c_str(),
            [layout, setup](benchmark::State& state) {
                int64_t bytes = 0;
                for (auto _ : state) {
                    // The difference is taken while the matcher is alive and after ReleaseGeoSite,
                    // so it shows what stays allocated for matching and not the peak during
                    // loading. The value of the last iteration is the one reported.
                    int64_t before = g_liveBytes.load();
                    auto geo = std::make_unique<Router::GeoSiteMatch>(layout, setup.path);
                    geo->Add(setup.names);
                    geo->ReleaseGeoSite();
                    bytes = g_liveBytes.load() - before;
                    // Destroying the matcher is kept out of the measured build time.
                    state.PauseTiming();
                    geo.reset();
                    state.ResumeTiming();
                }
                state.counters["mem_MB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
            })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);

        // Built once outside any timing and shared by the match benchmarks of this layout; their
        // captured pointers keep it alive.
        auto geo = std::make_shared<Router::GeoSiteMatch>(layout, setup.path);
        geo->Add(setup.names);
        geo->ReleaseGeoSite();
        auto categories = std::make_shared<std::vector<Category>>(buildCategories(corpus.patterns, layout));
        for (const QuerySet& set : corpus.querySets) {
            size_t matched = 0;
            // The digest is worked out at registration, so it costs the timed loop nothing. It
            // comes from the matchers of buildCategories and not from geo, which the loop
            // measures.
            uint64_t digest = digestOf(*categories, set, matched);
            char label[96];
            // The longest text is 73 characters: 17 of fixed text, two 20-digit counts and 16 hex
            // digits, so 96 is enough.
            snprintf(label, sizeof(label), "matched %zu/%zu digest %016llx", matched, set.names.size(),
                     static_cast<unsigned long long>(digest));
            std::string text = label;
            auto names = std::make_shared<std::vector<std::string>>(set.names);
            benchmark::RegisterBenchmark(("geosite_match/" + layout + "/" + set.name).c_str(),
                                         [geo, names, text](benchmark::State& state) {
                                             std::string category;
                                             size_t i = 0;
                                             for (auto _ : state) {
                                                 bool hit = geo->Match((*names)[i], category);
                                                 benchmark::DoNotOptimize(hit);
                                                 // Wraps to the start by comparison, which spares the
                                                 // timed loop a division: with three names i runs 0,
                                                 // 1, 2, 0.
                                                 i = i + 1 == names->size() ? 0 : i + 1;
                                             }
                                             state.SetLabel(text);
                                         });
        }
    }
}

// One index matcher with every domain and full pattern of the corpus, and the
// Aho-Corasick group against the keyword scan with every keyword.
void registerGroups(const Corpus& corpus) {
    std::vector<PatternLine> hashed;
    std::vector<std::string> keywords;
    for (const auto& p : corpus.patterns) {
        if (p.kind == "domain" || p.kind == "full") {
            hashed.push_back(p);
            // One shared category makes buildCategories return a single matcher that holds all of
            // these patterns, which is why element 0 is used below.
            hashed.back().category = "all";
        } else if (p.kind == "keyword") {
            keywords.push_back(p.value);
        }
    }
    // The linear matcher decides which queries count as hits, so both layouts are timed on the
    // same two lists.
    auto reference = buildCategories(hashed, "linear");
    // Sorts the names of all query sets by the given test and ignores which set they came from. A
    // name from the hits set that matches just a keyword is therefore a miss for the hash
    // matchers.
    auto split = [&](auto&& hits) {
        auto yes = std::make_shared<std::vector<std::string>>();
        auto no = std::make_shared<std::vector<std::string>>();
        for (const auto& set : corpus.querySets) {
            for (const auto& name : set.names) {
                (hits(name) ? yes : no)->push_back(name);
            }
        }
        return std::make_pair(yes, no);
    };
    auto [hashHits, hashMisses] =
        split([&](const std::string& n) { return reference[0].matcher->MatchAny(n); });

    for (const std::string& layout : kLayouts) {
        // The time and memory figures cover making the pattern objects as well as adding and
        // building them, as all of it happens inside buildCategories.
        int64_t before = g_liveBytes.load();
        auto start = std::chrono::steady_clock::now();
        auto built = std::make_shared<std::vector<Category>>(buildCategories(hashed, layout));
        double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        double mb = static_cast<double>(g_liveBytes.load() - before) / (1024.0 * 1024.0);
        if (layout == "mph") {
            // The cast is valid because newMatcher creates an MphIndexMatcher for this layout; for
            // another layout it would be undefined behaviour.
            const auto* group = static_cast<const Router::MphIndexMatcher&>(*(*built)[0].matcher).HashGroup();
            printf(
                "mph: %zu keys, %zu seeds, %zu slots, %zu keys in the fallback map, %llu hashes in the seed "
                "search\n",
                group->KeyCount(), group->SeedTableSize(), group->SlotTableSize(), group->FallbackKeyCount(),
                static_cast<unsigned long long>(group->BuildHashCount()));
        }
        std::string tag = "/" + std::to_string(hashed.size()) + "_patterns";
        // Two lists and two calls give four benchmarks per layout. With the default corpus one is
        // named "hash/120000_patterns/mph/MatchAny/hit", from 100000 domains plus 20000 full
        // names.
        for (auto [setName, names] : {std::make_pair("hit", hashHits), std::make_pair("miss", hashMisses)}) {
            for (bool any : {true, false}) {
                std::string name =
                    std::string("hash") + tag + "/" + layout + "/" + (any ? "MatchAny/" : "Match/") + setName;
                benchmark::RegisterBenchmark(
                    name.c_str(), [built, names, any, ms, mb](benchmark::State& state) {
                        const auto& matcher = *(*built)[0].matcher;
                        size_t i = 0;
                        for (auto _ : state) {
                            if (any) {
                                benchmark::DoNotOptimize(matcher.MatchAny((*names)[i]));
                            } else {
                                benchmark::DoNotOptimize(matcher.Match((*names)[i]));
                            }
                            i = i + 1 == names->size() ? 0 : i + 1;
                        }
                        // Measured once at registration, so the four benchmarks of a layout show
                        // the same build time and memory.
                        state.counters["build_ms"] = ms;
                        state.counters["mem_MB"] = mb;
                        state.counters["queries"] = static_cast<double>(names->size());
                    });
            }
        }
    }

    auto automaton = std::make_shared<Router::ACAutomatonMatcherGroup>();
    auto scan = std::make_shared<Router::SubstrMatcherGroup>();
    // Read after both empty groups exist and before the scan group is filled, so the difference
    // belongs to the automaton's patterns and its Build alone.
    int64_t before = g_liveBytes.load();
    uint32_t index = 0;
    for (const auto& k : keywords) {
        // Numbering starts at 1 and is repeated for the scan below, so a keyword has the same
        // index in both groups.
        automaton->Add(Router::SubstrMatcher(k), ++index);
    }
    automaton->Build();
    double acMb = static_cast<double>(g_liveBytes.load() - before) / (1024.0 * 1024.0);
    index = 0;
    for (const auto& k : keywords) {
        scan->Add(Router::SubstrMatcher(k), ++index);
    }
    // The scan sorts the queries for both groups, so automaton and scan are timed on equal input.
    auto [kwHits, kwMisses] = split([&](const std::string& n) { return scan->MatchAny(n); });
    std::string tag = "/" + std::to_string(keywords.size()) + "_keywords";
    for (auto [setName, names] : {std::make_pair("hit", kwHits), std::make_pair("miss", kwMisses)}) {
        for (bool ac : {true, false}) {
            // The two pointer types do not convert to each other, so one side is cast to the
            // common base to give the conditional a single type.
            std::shared_ptr<Router::IMatcherGroup> group =
                ac ? std::static_pointer_cast<Router::IMatcherGroup>(automaton) : scan;
            std::string name = std::string("keyword") + tag + (ac ? "/automaton/" : "/scan/") + setName;
            benchmark::RegisterBenchmark(name.c_str(), [group, names, ac, acMb](benchmark::State& state) {
                size_t i = 0;
                for (auto _ : state) {
                    benchmark::DoNotOptimize(group->Match((*names)[i]));
                    i = i + 1 == names->size() ? 0 : i + 1;
                }
                // Memory was measured for the automaton only, so the scan rows leave the column
                // out.
                if (ac) {
                    state.counters["mem_MB"] = acMb;
                }
                state.counters["queries"] = static_cast<double>(names->size());
            });
        }
    }
}

// Accepts just the form flag=value: "--queries=a,b" yields "a,b". Without the equals sign it
// returns false and leaves value alone, and the argument goes on to the benchmark library.
bool takeFlag(const std::string& arg, const char* flag, std::string& value) {
    std::string prefix = std::string(flag) + "=";
    if (arg.rfind(prefix, 0) != 0) {
        return false;
    }
    value = arg.substr(prefix.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string patternFile, queryFiles, writeDir;
    std::vector<char*> rest;
    // The program name is passed through untested, because the benchmark library expects it at
    // index 0. If a flag is repeated, the last one wins.
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (i > 0 && (takeFlag(arg, "--patterns", patternFile) || takeFlag(arg, "--queries", queryFiles) ||
                      takeFlag(arg, "--write-corpus", writeDir))) {
            continue;
        }
        rest.push_back(argv[i]);
    }

    Corpus corpus;
    std::string error;
    // The pattern file alone decides the source: without it the generated corpus is used, even if
    // query files were named.
    bool fromFiles = !patternFile.empty();
    if (fromFiles) {
        if (!routerbench::ReadPatternFile(patternFile, corpus.patterns, error)) {
            fprintf(stderr, "%s\n", error.c_str());
            return 2;
        }
        // Splits at commas: for "a.txt,b.txt" the first path ends at 5 and the next starts at 6. A
        // trailing comma adds nothing, but an empty piece between two commas is tried as a path
        // and fails to open.
        size_t start = 0;
        while (start < queryFiles.size()) {
            size_t comma = queryFiles.find(',', start);
            std::string path =
                queryFiles.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            QuerySet set;
            if (!routerbench::ReadQueryFile(path, set, error)) {
                fprintf(stderr, "%s\n", error.c_str());
                return 2;
            }
            corpus.querySets.push_back(std::move(set));
            start = comma == std::string::npos ? queryFiles.size() : comma + 1;
        }
    } else {
        corpus = routerbench::GenerateCorpus(routerbench::CorpusSize(), 0x5eed2026);
    }
    // Writing the corpus does not end the run; the benchmarks follow as usual.
    if (!writeDir.empty()) {
        if (!routerbench::WriteCorpus(corpus, writeDir, error)) {
            fprintf(stderr, "%s\n", error.c_str());
            return 2;
        }
        printf("corpus written to %s\n", writeDir.c_str());
    }

    GeoSiteSetup setup;
    // Has to come before registerGeoSite, which loads this file while registering and fills its
    // matchers from setup.names.
    setup.path = writeCategoryFile(corpus.patterns, setup.names);
    printf("%zu patterns in %zu categories, %zu query sets\n", corpus.patterns.size(), setup.names.size(),
           corpus.querySets.size());
    // Registration already builds matchers and runs the query sets. That happens before the
    // library reads its options, so a benchmark filter does not shorten this part.
    registerGeoSite(corpus, setup);
    registerGroups(corpus);

    int n = static_cast<int>(rest.size());
    // Takes the options it knows out of the list and lowers n, so what remains beyond the program
    // name is unrecognized.
    benchmark::Initialize(&n, rest.data());
    if (benchmark::ReportUnrecognizedArguments(n, rest.data())) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The build benchmarks load the file again in each iteration, so it can go only after the run.
    std::filesystem::remove(setup.path);
    return 0;
}
