#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace routerbench {

// One pattern line of a corpus: kind is "domain", "full", "keyword" or "regexp".
struct PatternLine {
    std::string kind;
    std::string value;
    std::string category;
};

struct QuerySet {
    std::string name;
    std::vector<std::string> names;
};

struct Corpus {
    std::vector<PatternLine> patterns;
    std::vector<QuerySet> querySets;
};

struct CorpusSize {
    uint32_t domains = 100000;
    uint32_t fulls = 20000;
    uint32_t keywords = 500;
    uint32_t regexps = 50;
    uint32_t categories = 50;
    uint32_t queriesPerSet = 20000;
};

// The same corpus on every run and every machine: its own generator, no
// library distributions.
Corpus GenerateCorpus(const CorpusSize& size, uint64_t seed);

// Pattern file: "kind:value<TAB>category" per line. Query files: one name per
// line. Empty lines are skipped; a malformed pattern line is reported and skipped.
bool ReadPatternFile(const std::string& path, std::vector<PatternLine>& out, std::string& error);
bool ReadQueryFile(const std::string& path, QuerySet& out, std::string& error);
bool WriteCorpus(const Corpus& corpus, const std::string& dir, std::string& error);

}  // namespace routerbench
