/*
 * Tests the insertion-ordered map: setting an existing key keeps its slot while new and re-added
 * keys go to the end, removal compacts only past its threshold, and removals during a visit wait
 * until the visit ends.
 */
#include "controller/ordered.h"

#include <gtest/gtest.h>

namespace corvantis::controller {
namespace {

// Collects the live keys through the const visit, so the result shows insertion order.
std::vector<std::string> keys(const ordered<int>& m) {
  std::vector<std::string> out;
  m.each([&](const std::string& k, const int&) { out.push_back(k); });
  return out;
}

TEST(ControllerOrdered, SetKeepsPositionOfExistingKeysAndAppendsNewOnes) {
  ordered<int> m;
  EXPECT_EQ(m.oldest(), nullptr);
  m.set("a", 1);
  m.set("b", 2);
  m.set("c", 3);
  m.set("a", 10);
  EXPECT_EQ(keys(m), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(*m.get("a"), 10);
  EXPECT_EQ(m.get("z"), nullptr);
  EXPECT_EQ(m.len(), 3u);

  EXPECT_TRUE(m.remove("a"));
  // The second removal finds no index entry and reports false.
  EXPECT_FALSE(m.remove("a"));
  EXPECT_EQ(*m.oldest(), "b");
  m.set("a", 4);  // a deleted key comes back at the end
  EXPECT_EQ(keys(m), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(m.len(), 3u);
}

TEST(ControllerOrdered, CompactsOnceTwiceTheLiveCountPlusSixteenIsBelowTheSlots) {
  ordered<int> m;
  for (int i = 0; i < 40; ++i) m.set("k" + std::to_string(i), i);
  // 40 slots: compaction waits until 2 * live + 16 < 40, that is until 11 are live.
  for (int i = 0; i < 28; ++i) {
    m.remove("k" + std::to_string(i));
    // At 12 live after the 28th removal, 2 * 12 + 16 = 40 is not below 40, so no compaction yet.
    EXPECT_EQ(m.slots(), 40u) << "after removing " << i + 1;
  }
  m.remove("k28");  // 11 live: 38 < 40
  EXPECT_EQ(m.len(), 11u);
  EXPECT_EQ(m.slots(), 11u);
  EXPECT_EQ(*m.oldest(), "k29");
  EXPECT_EQ(*m.get("k39"), 39);
  m.set("k30", -30);
  EXPECT_EQ(keys(m).front(), "k29");
  EXPECT_EQ(keys(m)[1], "k30");
  EXPECT_EQ(*m.get("k30"), -30);
}

TEST(ControllerOrdered, EachMayRemoveWhileVisiting) {
  ordered<int> m;
  for (int i = 0; i < 100; ++i) m.set("k" + std::to_string(i), i);
  std::vector<int> visited;
  m.each([&](const std::string& k, int& v) {
    visited.push_back(v);
    if (v % 10 != 0) m.remove(k);
  });
  // All 100 are visited, because slots stay in place during the visit and removals never shift the
  // entries still to come.
  EXPECT_EQ(visited.size(), 100u);
  EXPECT_EQ(m.len(), 10u);
  EXPECT_EQ(m.slots(), 10u);  // compacted once the visit ended
  EXPECT_EQ(keys(m), (std::vector<std::string>{"k0", "k10", "k20", "k30", "k40", "k50", "k60", "k70", "k80", "k90"}));
}

}  // namespace
}  // namespace corvantis::controller
