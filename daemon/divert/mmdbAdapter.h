#pragma once

#include <maxminddb.h>

#include <string>
#include <string_view>

namespace zvproxy {

// Location codes of IPv4 addresses from a MaxMind DB file inside the staging
// directory. The codes are stored scrambled: hex pairs, the first a key that
// every following byte is combined with by exclusive or.
class MmdbAdapter {
  public:
    explicit MmdbAdapter(const std::string& path);
    ~MmdbAdapter();
    MmdbAdapter(const MmdbAdapter&) = delete;
    MmdbAdapter& operator=(const MmdbAdapter&) = delete;

    bool isOpen() const { return m_open; }
    // Empty when the database is not open or has no usable entry.
    std::string lookupCode(const std::string& dottedAddress);

    // At most this many code bytes are kept; longer codes are cut.
    static constexpr size_t kMaxCodeLength = 31;
    static std::string unscramble(std::string_view stored);

  private:
    MMDB_s m_db{};
    bool m_open = false;
};

}  // namespace zvproxy
