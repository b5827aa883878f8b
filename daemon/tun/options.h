/*
 * Holds parsed option text as a list of directives, each a vector of terms, with an index from
 * name to positions. OptionList::parse_text builds the list under the budget of OptionTextLimits,
 * and callers then find an Option by name and read its terms through the checking accessors.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/tun/exception.h"

namespace zvproxy {

// One comma-separated directive of the option text: term 0 is its name.
class Option {
  public:
    // Bit 27 of a length limit permits line breaks; the low 27 bits are the limit.
    static constexpr size_t MULTILINE = size_t{1} << 27;
    enum RenderFlags : unsigned { RENDER_TRUNC_64 = 1, RENDER_PASS_FMT = 2, RENDER_BRACKET = 8 };

    Option() = default;
    explicit Option(std::vector<std::string> terms) : data_(std::move(terms)) {}
    Option(std::initializer_list<std::string> terms) : data_(terms) {}

    size_t size() const { return data_.size(); }
    bool empty() const { return data_.empty(); }
    // Neither this nor operator[] checks the index; arg() throws when the term is missing.
    const std::string& term(size_t i) const { return data_[i]; }
    const std::string& operator[](size_t i) const { return data_[i]; }
    void push_back(std::string s) { data_.push_back(std::move(s)); }

    // The counts passed here include the name, so a directive with one argument has size 2.
    void require_at_least(size_t n) const;
    void require_exactly(size_t n) const;
    void check_arg(size_t i, size_t max_len) const;
    const std::string& arg(size_t i, size_t max_len) const;
    std::string arg_optional(size_t i, size_t max_len) const;
    int arg_int(size_t i) const;
    int arg_int(size_t i, int default_value) const;
    int arg_int(size_t i, int default_value, int min_value, int max_value) const;
    [[noreturn]] void throw_range_error(size_t i, int min_value, int max_value) const;

    std::string error_label() const;
    std::string render(unsigned flags) const;

  private:
    std::vector<std::string> data_;
};

// The size budget of one parse of option text.
struct OptionTextLimits {
    uint64_t bytes = 0;
    uint64_t max_bytes = 262144;
    // Flat charges per option and per term stand for storage overhead, so many tiny terms use up
    // the budget as well.
    uint64_t extra_bytes_per_opt = 64;
    uint64_t extra_bytes_per_term = 16;
    size_t max_directive_len = 64;
    const char* err_text = "server-pushed options data too large";

    void add_bytes(uint64_t n);
};

class OptionList {
  public:
    using IndexList = std::vector<uint32_t>;

    static OptionList parse_text(const std::string& text);
    // Exposed for tests of the grammar.
    static std::vector<std::string> split_option_text(const std::string& text,
                                                      OptionTextLimits* lim = nullptr);
    static Option split_option_terms(const std::string& chunk, OptionTextLimits* lim = nullptr);

    // Returns null for an unknown name. The pointer refers into the index and does not outlast
    // rebuild_index().
    const IndexList* lookup(const std::string& name) const;
    // The last option with the name, or null.
    const Option* get_last(const std::string& name) const;
    void rebuild_index();
    void append(const Option& opt);

    size_t size() const { return options_.size(); }
    const Option& operator[](size_t i) const { return options_[i]; }

  private:
    std::vector<Option> options_;
    // Stores positions rather than pointers, so the entries remain valid when options_
    // reallocates.
    std::unordered_map<std::string, IndexList> map_;
};

}  // namespace zvproxy
