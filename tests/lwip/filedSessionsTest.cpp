// The data plane's table of sessions by id: order, lookup and release as a tree would give them, with the
// gaps that released sessions leave passed over and closed.

#include <gtest/gtest.h>

#include <vector>

#include "daemon/lwip/filedSessions.h"

namespace zvproxy {
namespace {

// Each entry's due value is its id times ten, so that an entry found is known to be its own.
void fileIds(FiledSessions& table, uint64_t first, uint64_t last) {
    for (uint64_t id = first; id <= last; ++id) {
        ASSERT_TRUE(table.emplace(id, FiledSession{nullptr, id * 10}).second);
    }
}

std::vector<uint64_t> idsOf(const FiledSessions& table) {
    std::vector<uint64_t> ids;
    for (const auto& [id, filed] : table) {
        EXPECT_EQ(filed.due, id * 10);
        ids.push_back(id);
    }
    return ids;
}

std::vector<uint64_t> idsBackwards(const FiledSessions& table) {
    std::vector<uint64_t> ids;
    for (auto it = table.rbegin(); it != table.rend(); ++it) {
        ids.push_back(it->first);
    }
    return ids;
}

TEST(FiledSessions, FilesInIdOrderAndRefusesAnIdNotAboveTheLast) {
    FiledSessions table;
    EXPECT_TRUE(table.empty());
    EXPECT_TRUE(table.begin() == table.end());
    fileIds(table, 3, 6);
    EXPECT_EQ(idsOf(table), (std::vector<uint64_t>{3, 4, 5, 6}));
    EXPECT_EQ(idsBackwards(table), (std::vector<uint64_t>{6, 5, 4, 3}));
    EXPECT_EQ(table.begin()->first, 3u);
    EXPECT_EQ(table.rbegin()->first, 6u);
    // A filed id gives back its entry, unchanged; a lower one that is not filed gives nothing.
    auto again = table.emplace(5, FiledSession{nullptr, 1});
    EXPECT_FALSE(again.second);
    ASSERT_TRUE(again.first != table.end());
    EXPECT_EQ(again.first->second.due, 50u);
    EXPECT_TRUE(table.emplace(1, FiledSession{nullptr, 1}).first == table.end());
    EXPECT_EQ(table.size(), 4u);
    EXPECT_TRUE(table.find(2) == table.end());
    EXPECT_TRUE(table.find(7) == table.end());
    ASSERT_TRUE(table.find(4) != table.end());
    EXPECT_EQ(table.find(4)->second.due, 40u);
}

TEST(FiledSessions, ReleasedSessionsAreNeitherFoundNorVisited) {
    struct Case {
        const char* name;
        std::vector<uint64_t> released;
        std::vector<uint64_t> left;
    };
    const Case cases[] = {
        {"the middle", {4, 6}, {1, 2, 3, 5, 7, 8}},
        {"the oldest and the newest", {1, 8}, {2, 3, 4, 5, 6, 7}},
        {"a run up to the newest", {5, 6, 7, 8}, {1, 2, 3, 4}},
        {"all", {3, 1, 8, 2, 7, 4, 6, 5}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FiledSessions table;
        fileIds(table, 1, 8);
        for (uint64_t id : c.released) {
            table.erase(table.find(id));
            EXPECT_TRUE(table.find(id) == table.end());
        }
        EXPECT_EQ(table.size(), c.left.size());
        EXPECT_EQ(idsOf(table), c.left);
        std::vector<uint64_t> backwards(c.left.rbegin(), c.left.rend());
        EXPECT_EQ(idsBackwards(table), backwards);
        for (uint64_t id : c.left) {
            ASSERT_TRUE(table.find(id) != table.end());
            EXPECT_EQ(table.find(id)->second.due, id * 10);
        }
        // Ids keep growing after a release, whatever was released.
        EXPECT_TRUE(table.emplace(9, FiledSession{nullptr, 90}).second);
        EXPECT_EQ(table.rbegin()->first, 9u);
    }
}

TEST(FiledSessions, ManyReleasesInAnyOrderKeepEveryOtherSessionFound) {
    FiledSessions table;
    fileIds(table, 1, 5000);
    // Every id but the multiples of seven goes, from the middle out, so that the gaps are closed more than
    // once on the way.
    std::vector<uint64_t> left;
    for (uint64_t id = 2500; id >= 1; --id) {
        if (id % 7 != 0) {
            table.erase(table.find(id));
        }
        const uint64_t mirror = 5001 - id;
        if (mirror % 7 != 0) {
            table.erase(table.find(mirror));
        }
    }
    for (uint64_t id = 7; id <= 5000; id += 7) {
        left.push_back(id);
    }
    EXPECT_EQ(table.size(), left.size());
    EXPECT_EQ(idsOf(table), left);
    for (uint64_t id = 1; id <= 5000; ++id) {
        EXPECT_EQ(table.find(id) != table.end(), id % 7 == 0) << id;
    }
}

TEST(FiledSessions, IterationCarriesOnOverSessionsFiledMeanwhile) {
    FiledSessions table;
    fileIds(table, 1, 3);
    FiledSession& first = table.find(1)->second;
    std::vector<uint64_t> seen;
    uint64_t next = 4;
    for (auto& [id, filed] : table) {
        seen.push_back(id);
        // Each visit files one more session, up to ten: the table grows under the walk.
        if (next <= 10) {
            table.emplace(next, FiledSession{nullptr, next * 10});
            ++next;
        }
        filed.due = id * 10;
    }
    EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    // Filing moved no entry.
    EXPECT_EQ(&first, &table.find(1)->second);
    EXPECT_EQ(first.due, 10u);
}

}  // namespace
}  // namespace zvproxy
