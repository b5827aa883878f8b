/*
 * Builds a repeatable set of routing patterns and query names from a seed, and reads and writes
 * such sets as text files. GenerateCorpus takes all its random values from one generator, so an
 * added, removed or moved draw shifts whatever comes after it. Patterns are made first, because
 * the hit queries are assembled from them and the candidate misses are checked against them. The
 * readers append to the caller's lists and accept the line format that WriteCorpus produces.
 */
#include "bench/router/corpus.h"

#include <filesystem>
#include <fstream>
#include <unordered_set>

namespace routerbench {

namespace {

// The state just steps by an odd constant, so it passes through all 2^64 values before repeating,
// and any seed will do, zero included. The mixing in next() works on a copy and is not fed back
// into the state.
class SplitMix64 {
  public:
    explicit SplitMix64(uint64_t seed) : m_state(seed) {}
    uint64_t next() {
        uint64_t z = (m_state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // The result lies in 0 to n - 1, and n must not be zero. The modulo bias is negligible for
    // ranges this small against 64 bits. below(1) returns 0 but still uses up a draw.
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }

  private:
    uint64_t m_state;
};

const char* const kSyllables[] = {"ka", "lo", "mi", "ne", "po", "ru", "si", "ta", "vo", "xe", "ya", "zu",
                                  "an", "el", "in", "on", "ur", "ba", "de", "fi", "go", "hu", "ji", "qo"};
const char* const kTlds[] = {"com", "net",   "org",    "cn", "io", "jp",
                             "de",  "co.uk", "com.cn", "tv", "me", "app"};
const char* const kSubs[] = {"www", "api", "cdn", "img", "m", "static", "a1", "edge-3", "login", "v2.media"};

std::string label(SplitMix64& rng, uint32_t minSyl, uint32_t maxSyl) {
    std::string out;
    // Both bounds are inclusive: 2 and 4 give 2 + below(3), so 2, 3 or 4 syllables. maxSyl must
    // not be less than minSyl, or the unsigned difference wraps.
    uint32_t n = minSyl + rng.below(maxSyl - minSyl + 1);
    for (uint32_t i = 0; i < n; ++i) {
        out += kSyllables[rng.below(sizeof(kSyllables) / sizeof(kSyllables[0]))];
    }
    // About one label in four ends in a number from 0 to 99, as in "kalo7".
    if (rng.below(4) == 0) {
        out += std::to_string(rng.below(100));
    }
    return out;
}

std::string tld(SplitMix64& rng) {
    return kTlds[rng.below(sizeof(kTlds) / sizeof(kTlds[0]))];
}

std::string sub(SplitMix64& rng) {
    return kSubs[rng.below(sizeof(kSubs) / sizeof(kSubs[0]))];
}

// Category sizes fall off like those of real category files: a few large
// ones and a long tail.
uint32_t pickCategory(SplitMix64& rng, uint32_t categories) {
    // The smaller of two even draws favours low numbers: with 50 categories, 0 comes out of 99 of
    // the 2500 possible pairs and 49 out of just one.
    uint32_t a = rng.below(categories);
    uint32_t b = rng.below(categories);
    return a < b ? a : b;
}

std::string categoryName(uint32_t i) {
    return "cat" + std::to_string(i);
}

}  // namespace

Corpus GenerateCorpus(const CorpusSize& size, uint64_t seed) {
    SplitMix64 rng(seed);
    Corpus corpus;
    std::unordered_set<std::string> names;
    std::vector<std::string> domains;
    std::vector<std::string> fulls;
    // A repeated name is thrown away and drawn again, so the loop ends only if the syllables and
    // suffixes can form that many distinct names. The category is drawn after the name is
    // accepted, so a rejected name costs no category draw.
    while (domains.size() < size.domains) {
        std::string name = label(rng, 2, 4) + "." + tld(rng);
        if (names.insert(name).second) {
            domains.push_back(name);
            corpus.patterns.push_back({"domain", name, categoryName(pickCategory(rng, size.categories))});
        }
    }
    while (fulls.size() < size.fulls) {
        std::string name = sub(rng) + "." + label(rng, 2, 3) + "." + tld(rng);
        if (names.insert(name).second) {
            fulls.push_back(name);
            corpus.patterns.push_back({"full", name, categoryName(pickCategory(rng, size.categories))});
        }
    }
    // Keywords are long enough that random names rarely hold one by chance.
    std::vector<std::string> keywords;
    std::unordered_set<std::string> seenKeywords;
    while (keywords.size() < size.keywords) {
        // No syllable ends in x, so a random label can hold a keyword only where the same letters
        // are followed by the syllable "xe".
        std::string kw = label(rng, 3, 4) + "x";
        if (seenKeywords.insert(kw).second) {
            keywords.push_back(kw);
            corpus.patterns.push_back({"keyword", kw, categoryName(pickCategory(rng, size.categories))});
        }
    }
    // Regular expressions sit in a few categories, as in real category files.
    std::vector<std::string> regexStems;
    for (uint32_t i = 0; i < size.regexps; ++i) {
        std::string stem = label(rng, 3, 3) + "q";
        regexStems.push_back(stem);
        // The suffix follows the parity of i, and the hit queries rebuild it from the same parity,
        // so both places must change together. With 50 categories the formula yields 0, 10, 20, 30
        // and 40; i = 7 gives 2 * 10 % 50, so cat20.
        corpus.patterns.push_back({"regexp", "(.+\\.)?" + stem + "[0-9]+\\." + (i % 2 ? "com" : "net"),
                                   categoryName((i % 5) * 10 % size.categories)});
    }

    QuerySet hits{"hits", {}};
    for (uint32_t i = 0; i < size.queriesPerSet; ++i) {
        // Shares out of 100: 60 for domains, 30 for full names, 9 for keywords and 1 for regular
        // expressions. Each branch picks from its own list, so none of the four lists may be empty
        // when queries are wanted.
        uint32_t pick = rng.below(100);
        if (pick < 60) {
            const std::string& d = domains[rng.below(static_cast<uint32_t>(domains.size()))];
            hits.names.push_back(rng.below(3) == 0 ? d : sub(rng) + "." + d);
        } else if (pick < 90) {
            hits.names.push_back(fulls[rng.below(static_cast<uint32_t>(fulls.size()))]);
        } else if (pick < 99) {
            // The one-syllable label is joined to the keyword without a dot, so the keyword sits
            // inside a longer label.
            hits.names.push_back(sub(rng) + "." + label(rng, 1, 1) + keywords[rng.below(size.keywords)] +
                                 "." + tld(rng));
        } else {
            uint32_t r = rng.below(size.regexps);
            hits.names.push_back(sub(rng) + "." + regexStems[r] + std::to_string(rng.below(1000)) +
                                 (r % 2 ? ".com" : ".net"));
        }
    }
    // Misses look like the hits (same syllables and suffixes) but match no
    // pattern of the corpus.
    QuerySet misses{"misses", {}};
    while (misses.names.size() < size.queriesPerSet) {
        std::string base = label(rng, 2, 4) + "." + tld(rng);
        std::string name = rng.below(2) == 0 ? base : sub(rng) + "." + base;
        bool holdsKeyword = false;
        for (const auto& kw : keywords) {
            holdsKeyword = holdsKeyword || name.find(kw) != std::string::npos;
        }
        // The base is looked up too, since a name below a listed domain would match that domain.
        // Regular expressions need no test: they want a digit right after the q, while in these
        // names q occurs only in the syllable "qo".
        if (names.count(base) != 0 || names.count(name) != 0 || holdsKeyword) {
            continue;
        }
        misses.names.push_back(std::move(name));
    }
    corpus.querySets.push_back(std::move(hits));
    corpus.querySets.push_back(std::move(misses));
    return corpus;
}

// Appends to out. Only a file that cannot be opened gives false; an empty file or one with skipped
// lines still succeeds.
bool ReadPatternFile(const std::string& path, std::vector<PatternLine>& out, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    std::string line;
    size_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Files with Windows line endings leave a carriage return here, which would otherwise
        // become part of the category name.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        // The first colon and the last tab are the separators, so a value may itself hold colons
        // or tabs: "regexp:a:b<TAB>cat1" gives the value "a:b".
        size_t colon = line.find(':');
        size_t tab = line.rfind('\t');
        if (colon == std::string::npos || tab == std::string::npos || tab < colon) {
            fprintf(stderr, "%s:%zu: not kind:value<TAB>category, skipped\n", path.c_str(), number);
            continue;
        }
        PatternLine p{line.substr(0, colon), line.substr(colon + 1, tab - colon - 1), line.substr(tab + 1)};
        if (p.kind != "domain" && p.kind != "full" && p.kind != "keyword" && p.kind != "regexp") {
            fprintf(stderr, "%s:%zu: unknown kind \"%s\", skipped\n", path.c_str(), number, p.kind.c_str());
            continue;
        }
        out.push_back(std::move(p));
    }
    return true;
}

bool ReadQueryFile(const std::string& path, QuerySet& out, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    // The extension stays in the name, so a set written as "hits" comes back as "hits.txt".
    out.name = std::filesystem::path(path).filename().string();
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty()) {
            out.names.push_back(line);
        }
    }
    return true;
}

bool WriteCorpus(const Corpus& corpus, const std::string& dir, std::string& error) {
    std::error_code ec;
    // The error code overload does not throw. If the directory is missing afterwards, opening the
    // patterns file fails and that is what gets reported.
    std::filesystem::create_directories(dir, ec);
    std::ofstream patterns(dir + "/patterns.txt");
    if (!patterns) {
        error = "cannot write " + dir + "/patterns.txt";
        return false;
    }
    for (const auto& p : corpus.patterns) {
        patterns << p.kind << ':' << p.value << '\t' << p.category << '\n';
    }
    for (const auto& set : corpus.querySets) {
        std::ofstream q(dir + "/" + set.name + ".txt");
        for (const auto& name : set.names) {
            q << name << '\n';
        }
    }
    return true;
}

}  // namespace routerbench
