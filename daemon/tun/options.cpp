/*
 * Parses option text into directives and gives checked access to their terms. The text is first
 * cut at commas outside quotes, then each chunk is cut at blanks with quotes and backslashes
 * resolved; the resulting options are indexed by name. Both passes charge the same
 * OptionTextLimits, so text that is short but splits into very many pieces is refused too. Errors
 * surface as option_error, usually labelled with the directive's name.
 */
#include "daemon/tun/options.h"

#include <cctype>

#include "daemon/tun/ipAddr.h"

namespace zvproxy {

namespace {
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

void OptionTextLimits::add_bytes(uint64_t n) {
    bytes += n;
    // Reaching the maximum exactly is already too much: 262144 bytes throw, 262143 pass.
    if (bytes >= max_bytes)
        throw option_error(err_text);
}

void Option::require_at_least(size_t n) const {
    // Size counts the name as term 0, so the message reports one less: n = 3 asks for two
    // arguments.
    if (data_.size() < n) {
        throw option_error(error_label() + " must have at least " + std::to_string(n - 1) + " arguments");
    }
}

void Option::require_exactly(size_t n) const {
    if (data_.size() != n) {
        throw option_error(error_label() + " must have exactly " + std::to_string(n) + " arguments");
    }
}

void Option::check_arg(size_t i, size_t max_len) const {
    if (max_len == 0 || i >= data_.size())
        return;
    const std::string& s = data_[i];
    // The limit and the MULTILINE bit share one number. MULTILINE | 64 allows line breaks and 64
    // characters; MULTILINE alone leaves a limit of 0, which skips the length test. Length is
    // counted in UTF-8 characters, not bytes.
    const size_t limit = max_len & (MULTILINE - 1);
    if (!(max_len & MULTILINE) && s.find_first_of("\r\n") != std::string::npos) {
        throw option_error(error_label() + " is multiline");
    }
    if (limit && utf8_char_count(s) > limit)
        throw option_error(error_label() + " is too long");
}

const std::string& Option::arg(size_t i, size_t max_len) const {
    // check_arg passes over a missing index silently, so this call is what keeps the access below
    // in bounds.
    require_at_least(i + 1);
    check_arg(i, max_len);
    return data_[i];
}

std::string Option::arg_optional(size_t i, size_t max_len) const {
    check_arg(i, max_len);
    return i < data_.size() ? data_[i] : std::string();
}

int Option::arg_int(size_t i) const {
    const std::string& s = arg(i, 64);
    uint32_t v = 0;
    // Only a lower-case "0x" prefix selects hex, though the digits may be of either case: "0x1F"
    // gives 1 * 16 + 15 = 31. A sign before the prefix fails as a decimal.
    if (s.size() >= 2 && s[0] == '0' && s[1] == 'x') {
        if (s.size() == 2)
            throw option_error(error_label() + "[" + std::to_string(i) + "] expecting a hex number");
        for (size_t k = 2; k < s.size(); ++k) {
            const char c = s[k];
            uint32_t d;
            if (c >= '0' && c <= '9') {
                d = static_cast<uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                d = static_cast<uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                d = static_cast<uint32_t>(c - 'A' + 10);
            } else {
                throw option_error(error_label() + "[" + std::to_string(i) + "] expecting a hex number");
            }
            v = v * 16 + d;
        }
        return static_cast<int>(v);
    }
    size_t k = 0;
    const bool neg = !s.empty() && s[0] == '-';
    if (neg)
        k = 1;
    if (k >= s.size())
        throw option_error(error_label() + "[" + std::to_string(i) + "] must be a number");
    for (; k < s.size(); ++k) {
        if (s[k] < '0' || s[k] > '9') {
            throw option_error(error_label() + "[" + std::to_string(i) + "] must be a number");
        }
        v = v * 10 + static_cast<uint32_t>(s[k] - '0');
    }
    return neg ? -static_cast<int>(v) : static_cast<int>(v);
}

int Option::arg_int(size_t i, int default_value) const {
    return i < data_.size() ? arg_int(i) : default_value;
}

int Option::arg_int(size_t i, int default_value, int min_value, int max_value) const {
    const int v = arg_int(i, default_value);
    // The default is accepted even when it lies outside the range, so a caller can use a value
    // such as -1 to mean "not given". The same value written in the text passes as well.
    if (v != default_value && (v < min_value || v > max_value))
        throw_range_error(i, min_value, max_value);
    return v;
}

void Option::throw_range_error(size_t i, int min_value, int max_value) const {
    throw option_error(error_label() + "[" + std::to_string(i) + "] must be in the range [" +
                       std::to_string(min_value) + "," + std::to_string(max_value) + "]");
}

std::string Option::error_label() const {
    if (data_.empty())
        return "option";
    std::string name;
    // This runs while another error is being reported, so a failure to print the name must not
    // replace that error.
    try {
        name = printable_text(data_[0], 32);
    } catch (...) {
        name = "[DIRECTIVE]";
    }
    return "option '" + name + "'";
}

std::string Option::render(unsigned flags) const {
    std::string out;
    for (size_t i = 0; i < data_.size(); ++i) {
        if (i)
            out += ' ';
        // The length limit and the flag bits travel in one word, as in check_arg.
        uint32_t pflags = (flags & RENDER_TRUNC_64) ? 64 : 0;
        if (flags & RENDER_PASS_FMT)
            pflags |= Printable::KEEP_CONTROL;
        const std::string t = printable_text(data_[i], pflags);
        if (flags & RENDER_BRACKET) {
            out += "[" + t + "]";
        } else {
            out += t;
        }
    }
    return out;
}

std::vector<std::string> OptionList::split_option_text(const std::string& text, OptionTextLimits* lim) {
    std::vector<std::string> chunks;
    std::string cur;
    bool in_quote = false, backslash = false;
    // The move leaves `cur` in an unspecified state, hence the explicit clear before it is reused.
    auto emit = [&]() {
        if (lim)
            lim->add_bytes(lim->extra_bytes_per_term);
        chunks.push_back(std::move(cur));
        cur.clear();
    };
    for (char c : text) {
        if (backslash) {
            // The mark keeps a quote from toggling, but never protects a
            // splitting comma.
            backslash = false;
            if (c == ',' && !in_quote) {
                emit();
            } else {
                cur += c;
            }
            continue;
        }
        if (c == '\\') {
            // Quotes and backslashes stay in the chunk, because split_option_terms needs them to
            // find the terms. `a "b,c",d` gives the chunks `a "b,c"` and `d`.
            backslash = true;
            cur += c;
        } else if (c == '"') {
            in_quote = !in_quote;
            cur += c;
        } else if (c == ',' && !in_quote) {
            emit();
        } else {
            cur += c;
        }
    }
    // The last chunk has no comma after it. Empty text therefore yields one empty chunk, which
    // parse_text skips.
    emit();
    return chunks;
}

Option OptionList::split_option_terms(const std::string& chunk, OptionTextLimits* lim) {
    Option opt;
    std::string term;
    // `started` is kept apart from the term's text so that a quoted empty string still counts as a
    // term: `dev ""` has two.
    bool in_quote = false, escape = false, started = false;
    auto add = [&]() {
        if (lim)
            lim->add_bytes(lim->extra_bytes_per_term);
        opt.push_back(std::move(term));
        term.clear();
        started = false;
    };
    for (char c : chunk) {
        if (!escape && c == '\\') {
            escape = true;
            if (in_quote)
                started = true;
            continue;
        }
        if (!escape && c == '"') {
            in_quote = !in_quote;
            if (in_quote)
                started = true;
            continue;
        }
        // The mark is cleared before the blank test, so a backslash does not join words; only
        // quotes do.
        escape = false;
        if (!in_quote && is_space(c)) {
            if (started)
                add();
            continue;
        }
        term += c;
        started = true;
    }
    if (started)
        add();
    return opt;
}

OptionList OptionList::parse_text(const std::string& text) {
    OptionTextLimits lim;
    // The raw size is charged before any splitting. "dev tun0" costs 8 bytes, 16 for its chunk, 32
    // for two terms and 64 for the option, 120 in all.
    lim.add_bytes(text.size());
    OptionList list;
    for (const auto& chunk : split_option_text(text, &lim)) {
        Option opt = split_option_terms(chunk, &lim);
        if (opt.empty())
            continue;
        lim.add_bytes(lim.extra_bytes_per_opt);
        // The name may have at most 64 characters and no line break; the other terms are checked
        // when they are read.
        opt.check_arg(0, lim.max_directive_len);
        list.options_.push_back(std::move(opt));
    }
    list.rebuild_index();
    return list;
}

const OptionList::IndexList* OptionList::lookup(const std::string& name) const {
    auto it = map_.find(name);
    return it == map_.end() ? nullptr : &it->second;
}

const Option* OptionList::get_last(const std::string& name) const {
    const IndexList* il = lookup(name);
    // Positions are recorded in ascending order, so the back of the list is the latest option of
    // that name.
    return il && !il->empty() ? &options_[il->back()] : nullptr;
}

void OptionList::rebuild_index() {
    map_.clear();
    for (size_t i = 0; i < options_.size(); ++i) {
        if (!options_[i].empty())
            map_[options_[i][0]].push_back(static_cast<uint32_t>(i));
    }
}

void OptionList::append(const Option& opt) {
    if (opt.empty())
        return;
    // The index is extended in step with the list, giving the same result as rebuild_index.
    // Growing the vector can invalidate pointers obtained from get_last.
    options_.push_back(opt);
    map_[opt[0]].push_back(static_cast<uint32_t>(options_.size() - 1));
}

}  // namespace zvproxy
