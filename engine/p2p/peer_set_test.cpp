/*
 * Checks PeerSet through its public calls, with the order of List() as the main evidence of how
 * entries are stored. One test runs a table of adds and removes, one holds snapshots across later
 * changes, and one puts two peers under the same key. Peers are compared by pointer where identity
 * matters and by Key where order does.
 */
#include "engine/p2p/peer_set.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/p2p/peer.h"

namespace p2p {
namespace {

std::shared_ptr<Peer> testPeer(const std::string& key) {
  return std::make_shared<Peer>(Peer::Token{}, true, types::NodeInfo{}, key);
}

std::vector<std::string> keys(const PeerList& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->Key);
  return out;
}

TEST(PeerSetTest, RemovalMovesTheLastPeerIntoTheGap) {
  struct Case {
    std::vector<std::string> add;
    std::vector<std::string> remove;
    std::vector<std::string> want;
  };
  // Fourth row traced: removing A from A B C D moves D to the front, giving D B C; removing D, now
  // at index 0, moves C there, giving C B. It passes only if the index of a moved peer is updated.
  const Case cases[] = {
      {{"A", "B", "C"}, {"B"}, {"A", "C"}},
      {{"A", "B", "C"}, {"A"}, {"C", "B"}},
      {{"A", "B", "C"}, {"C"}, {"A", "B"}},
      {{"A", "B", "C", "D"}, {"A", "D"}, {"C", "B"}},
      {{"A", "B", "C", "D"}, {"B", "A"}, {"C", "D"}},
      {{"A"}, {"A"}, {}},
      {{"A", "B"}, {"X"}, {"A", "B"}},  // an absent key changes nothing
  };
  for (const auto& c : cases) {
    PeerSet set;
    std::map<std::string, std::shared_ptr<Peer>> byKey;
    for (const auto& k : c.add) {
      byKey[k] = testPeer(k);
      ASSERT_TRUE(set.Add(byKey[k]));
    }
    // A key that was never added gets a fresh peer, since Remove needs a non-null one.
    for (const auto& k : c.remove) set.Remove(byKey.count(k) ? byKey[k] : testPeer(k));
    EXPECT_EQ(keys(*set.List()), c.want)
        << testing::PrintToString(c.add) << " minus " << testing::PrintToString(c.remove);
    EXPECT_EQ(set.Size(), static_cast<int64_t>(c.want.size()));
    // Every peer left is found under its key, and later removals still land right.
    for (const auto& k : c.want) EXPECT_EQ(set.Get(k), byKey[k]);
    for (const auto& k : c.want) set.Remove(byKey[k]);
    EXPECT_EQ(set.Size(), 0);
  }
}

TEST(PeerSetTest, SnapshotsNeverChange) {
  PeerSet set;
  auto a = testPeer("A"), b = testPeer("B"), c = testPeer("C");
  set.Add(a);
  set.Add(b);
  // Taking the list here marks it as handed out, so the next Add has to copy it.
  auto beforeAdd = set.List();
  set.Add(c);
  auto beforeRemove = set.List();
  set.Remove(a);
  auto afterRemove = set.List();
  set.Add(testPeer("D"));
  EXPECT_EQ(keys(*beforeAdd), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(keys(*beforeRemove), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(keys(*afterRemove), (std::vector<std::string>{"C", "B"}));
  EXPECT_EQ(keys(*set.List()), (std::vector<std::string>{"C", "B", "D"}));
}

TEST(PeerSetTest, OnePeerPerKey) {
  PeerSet set;
  auto first = testPeer("10.0.0.1");
  auto second = testPeer("10.0.0.1");  // same IP, another connection
  EXPECT_TRUE(set.Add(first));
  EXPECT_FALSE(set.Add(second));
  EXPECT_EQ(set.Size(), 1);
  EXPECT_EQ(set.Get("10.0.0.1"), first);
  EXPECT_TRUE(set.Has("10.0.0.1"));
  EXPECT_FALSE(set.Has("10.0.0.2"));
  EXPECT_EQ(set.Get("10.0.0.2"), nullptr);

  // A late removal of a peer that is not the one under its key leaves the present one.
  set.Remove(second);
  EXPECT_EQ(set.Get("10.0.0.1"), first);
  set.Remove(first);
  EXPECT_FALSE(set.Has("10.0.0.1"));
  // Once first is gone the key is free again, so the peer refused earlier is accepted.
  EXPECT_TRUE(set.Add(second));
}

}  // namespace
}  // namespace p2p
