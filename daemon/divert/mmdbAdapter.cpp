/*
 * Looks up an IPv4 or IPv6 address text in a MaxMind database and returns the code stored for it
 * in scrambled form. The constructor opens the database, lookupCode finds the record and takes its
 * first string, and unscramble turns that into plain text. Failures are reported as an empty
 * string.
 */
#include "daemon/divert/mmdbAdapter.h"

#include "daemon/common/plumoLog.h"
#include "daemon/divert/divertFiles.h"

namespace zvproxy {

// A failed open does not throw: m_open stays false and later lookups return an empty code. The
// descriptor is needed only during the open, as the database remains mapped.
MmdbAdapter::MmdbAdapter(const std::string& path) {
    ScopedFd fd(openStagedFile(path));
    if (fd.get() >= 0 && MMDB_open(fd.procPath().c_str(), MMDB_MODE_MMAP, &m_db) == MMDB_SUCCESS) {
        m_open = true;
        PLOG_DEBUG("open %s success.", path.c_str());
    } else {
        PLOG_ERROR("open %s failed, init mmdb failed.", path.c_str());
    }
}

MmdbAdapter::~MmdbAdapter() {
    // The handle may be closed only if MMDB_open succeeded.
    if (m_open) {
        MMDB_close(&m_db);
    }
    PLOG_DEBUG("delete MmdbAdapter.");
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Both characters must be hex digits; no sign, space or prefix is taken.
bool hexPair(std::string_view text, size_t at, uint8_t& out) {
    int high = hexValue(text[at]);
    int low = hexValue(text[at + 1]);
    if (high < 0 || low < 0) {
        return false;
    }
    out = static_cast<uint8_t>(high * 16 + low);
    return true;
}

}  // namespace

// The first hex pair is a key that is XORed with each later pair. For 014043 the key is 01, 40
// becomes 41 and 43 becomes 42, giving AB. One invalid pair discards the whole text, while a
// single leftover character at the end is ignored.
std::string MmdbAdapter::unscramble(std::string_view stored) {
    uint8_t key = 0;
    if (stored.size() < 2 || !hexPair(stored, 0, key)) {
        return {};
    }
    std::string code;
    for (size_t at = 2; at + 1 < stored.size(); at += 2) {
        uint8_t byte = 0;
        if (!hexPair(stored, at, byte)) {
            return {};
        }
        code.push_back(static_cast<char>(byte ^ key));
    }
    // The text is cut at the first NUL before the length limit is applied.
    size_t nul = code.find('\0');
    if (nul != std::string::npos) {
        code.resize(nul);
    }
    if (code.size() > kMaxCodeLength) {
        code.resize(kMaxCodeLength);
    }
    return code;
}

std::string MmdbAdapter::lookupCode(const std::string& dottedAddress) {
    if (!m_open) {
        PLOG_ERROR("mmdb is not open.");
        return {};
    }
    int gaiError = 0;
    int mmdbError = MMDB_SUCCESS;
    MMDB_lookup_result_s result = MMDB_lookup_string(&m_db, dottedAddress.c_str(), &gaiError, &mmdbError);
    // The library reports a bad address text and a database error separately, and an address
    // without a record as neither, so all three are tested.
    if (gaiError != 0 || mmdbError != MMDB_SUCCESS || !result.found_entry) {
        return {};
    }
    MMDB_entry_data_list_s* list = nullptr;
    if (MMDB_get_entry_data_list(&result.entry, &list) != MMDB_SUCCESS) {
        MMDB_free_entry_data_list(list);
        return {};
    }
    std::string code;
    for (MMDB_entry_data_list_s* item = list; item != nullptr; item = item->next) {
        if (item->entry_data.has_data && item->entry_data.type == MMDB_DATA_TYPE_UTF8_STRING) {
            // Database strings are not NUL-terminated, so the length must be passed along. The
            // result is an own copy, which lets the list be freed below.
            code = unscramble(std::string_view(item->entry_data.utf8_string, item->entry_data.data_size));
            break;
        }
    }
    MMDB_free_entry_data_list(list);
    return code;
}

}  // namespace zvproxy
