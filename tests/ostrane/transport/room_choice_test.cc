// Which connection gives way: for a newcomer at the connection cap, one
// that does nothing useful whatever its address, then one of an address
// over its share of those in use, then one of its own address in its
// order (a call stalled by its age); and which is shed when a call takes
// the server past its bound of open calls.
#include "ostrane/transport/room_choice.h"

#include <optional>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "ostrane/transport/transport_limits.h"

namespace ostrane::transport {
namespace {

// Every age below is taken back from this fixed reading in uint32_t. An age above 100'000
// therefore wraps to a time near the top of the range, which the case about the clock's wrap uses
// on purpose.
constexpr uint32_t now = 100'000;

// Builds a loopback IPv4 address in its IPv4-mapped IPv6 form. Two results differ in the last byte
// alone, so equal arguments mean the same holder.
PeerAddress address(uint8_t last) {
  PeerAddress a{};
  a[10] = a[11] = 0xff;
  a[12] = 127;
  a[15] = last;
  return a;
}
const PeerAddress head_unit = address(1);
const PeerAddress peer = address(2);

// Opening and last activity fall on the same moment, and the call counters keep their defaults:
// this connection never had a call.
Standing silent(uint32_t age_ms) {
  Standing s;
  s.opened_ms = s.last_activity_ms = now - age_ms;
  return s;
}
// Three calls answered, the last `idle_ms` ago.
Standing idle(uint32_t idle_ms) {
  // The opening stays 60 s back whatever `idle_ms` is, so idle connections differ in their last
  // activity and last answer, not in their age.
  Standing s = silent(60'000);
  s.calls_completed = 3;
  s.last_activity_ms = s.last_answered_ms = now - idle_ms;
  return s;
}
// A call answered before; now one whose request began `since_ms` ago and
// has not ended, fed a frame just now.
Standing waiting(uint32_t since_ms) {
  // Starting from idle(0) sets the last activity to now, so only the waiting times can show that
  // the call has stalled.
  Standing s = idle(0);
  s.calls_open = s.calls_waiting = 1;
  s.oldest_waiting_ms = s.newest_waiting_ms = now - since_ms;
  return s;
}
// Never a call ended: one whose request never ends.
Standing half_open(uint32_t age_ms) {
  // Unlike waiting(), this leaves `calls_completed` at its default. That difference puts it among
  // the connections that never had a call ended.
  Standing s = silent(age_ms);
  s.calls_open = s.calls_waiting = 1;
  s.oldest_waiting_ms = s.newest_waiting_ms = now - age_ms;
  return s;
}
// Adds a call in progress to whatever the connection already holds: busy(waiting(x)) has two open
// calls, one waiting and one in progress. The activity times stay as they were, so
// busy(idle(90'000)) is a long quiet stream.
Standing busy(Standing s) {
  s.calls_in_progress += 1;
  s.calls_open += 1;
  return s;
}

std::vector<Candidate> at(const PeerAddress& a, std::vector<Standing> standing) {
  std::vector<Candidate> out;
  for (const Standing& s : standing) out.push_back({s, a});
  return out;
}
// Appends b after a, so an expected index counts through the joined lists from left to right.
std::vector<Candidate> operator+(std::vector<Candidate> a, const std::vector<Candidate>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RoomChoiceTest, WithinOneAddressTheConnectionThatDoesTheLeastGivesWay) {
  struct Case {
    const char* name;
    std::vector<Standing> standing;
    std::optional<size_t> chosen;
  };
  // The rows pin both sides of the stall bound: a call waiting exactly stalled_call_ms counts as
  // stalled, one a millisecond younger does not. In the last row idle(now + 20) is stored as a
  // number far above idle(now - 20), yet its distance from now is 100'020 ms against 99'980, so
  // index 0 is the longer idle.
  const Case cases[] = {
      {"no call ever ended goes first, the oldest, however young",
       {idle(50'000), silent(3), half_open(5), waiting(30'000), silent(1)}, 2},
      {"then a call whose request has not ended a while after its HEADERS, the longest first",
       {idle(50'000), waiting(stalled_call_ms + 10), waiting(stalled_call_ms + 500), waiting(stalled_call_ms - 1)}, 2},
      {"a stalled call beside a call in progress", {idle(50'000), busy(waiting(stalled_call_ms))}, 1},
      {"then the one idle longest", {idle(10), idle(4'000), waiting(stalled_call_ms - 1), idle(300)}, 1},
      {"never one with a call in progress and none stalled",
       {busy(silent(90'000)), busy(idle(90'000)), busy(waiting(10)), waiting(20)}, 3},
      {"then one whose calls still arrive, the longest waiting first",
       {busy(silent(90'000)), waiting(10), waiting(stalled_call_ms - 1), busy(idle(1))}, 2},
      {"none when each has a call in progress", {busy(silent(90'000)), busy(waiting(10)), busy(idle(1))},
       std::nullopt},
      {"ages across the clock's wrap", {idle(now + 20), idle(now - 20)}, 0},
  };
  // All candidates and the newcomer share one address, so only the order within an address can
  // decide.
  for (const Case& c : cases) EXPECT_EQ(choose_for_room(at(head_unit, c.standing), head_unit, now), c.chosen) << c.name;
}

// One connection from each of `count` addresses from `first` on.
std::vector<Candidate> one_each(uint8_t first, size_t count, const Standing& s) {
  // The last byte is narrowed to uint8_t, so first + count must stay within 256 for the addresses
  // to differ. one_each(2, 126, ...) uses 2 to 127, clear of the 200 and 201 used beside it.
  std::vector<Candidate> out;
  for (size_t i = 0; i < count; ++i) out.push_back({s, address(uint8_t(first + i))});
  return out;
}

// The connection chosen for a newcomer from `newcomer` among `open`.
struct Case {
  const char* name;
  std::vector<Candidate> open;
  PeerAddress newcomer;
  std::optional<size_t> chosen;
};
void expect_chosen(std::span<const Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(choose_for_room(c.open, c.newcomer, now), c.chosen) << c.name;
}

// In the first two rows one_each fills indexes 0 to 125, so 126 is the single connection of
// address(200), which wins by its age alone. In the third, a half-open connection of 20 ms goes
// before a stalled call and one idle for 90 s.
TEST(RoomChoiceTest, WhatDoesNothingUsefulGoesFirstWhoeverHoldsIt) {
  const Case cases[] = {
      {"a silent connection of each of the cap's addresses, the oldest first",
       one_each(2, 126, silent(30'000)) + at(address(200), {silent(40'000)}) + at(head_unit, {idle(10)}), head_unit,
       126},
      {"a stalled call of each, the longest stalled first",
       one_each(2, 126, waiting(stalled_call_ms + 10)) + at(address(200), {waiting(stalled_call_ms + 900)}) +
           at(head_unit, {idle(10)}),
       address(201), 126},
      {"never answered before stalled, before any in use, busy or idle, of any address",
       at(peer, {busy(idle(90'000)), waiting(stalled_call_ms + 5), idle(90'000)}) + at(address(3), {half_open(20)}),
       head_unit, 3},
      {"a call still arriving, not yet stalled, is in use",
       at(peer, {waiting(stalled_call_ms - 1)}) + at(address(3), {busy(idle(1))}), head_unit, std::nullopt},
  };
  expect_chosen(cases);
}

TEST(RoomChoiceTest, EachAddressHasItsShareOfTheConnectionsInUse) {
  // Streams held a minute, the last call answered before them.
  const std::vector<Standing> streams(4, busy(idle(60'000)));
  // Where an address is over its part, being busy protects nothing: idle(9'000) with a call in
  // progress goes before idle(7'000) without one. A recent answer does protect, up to
  // max_kept_answered connections: with one more than that, the least recently active goes, here
  // the idle(30) placed after the head unit's connection and the kept ones. Equal standings, as in
  // `streams`, give the first of them.
  const Case cases[] = {
      {"an address over its fair part gives way, busy or not",
       at(head_unit, {idle(90'000)}) + at(peer, streams), head_unit, 1},
      {"its connections least recently active first, busy or not",
       at(head_unit, {idle(90'000)}) +
           at(peer, {busy(idle(6'000)), busy(idle(9'000)), idle(7'000), busy(idle(8'000))}),
       head_unit, 2},
      {"a new address likewise", at(head_unit, {idle(90'000)}) + at(peer, {busy(idle(6'000)), busy(idle(9'000))}),
       address(3), 2},
      {"the address holding the most over its part first",
       at(address(3), {idle(90'000), idle(90'000)}) + at(peer, {idle(10'000), idle(10'000), idle(10'000)}) +
           at(address(4), {idle(60'000)}),
       head_unit, 2},
      {"never one that had a call answered lately",
       at(head_unit, {idle(90'000)}) +
           at(peer, {busy(idle(1)), idle(recent_answer_ms - 1), busy(idle(recent_answer_ms + 1)), idle(10)}),
       address(3), 3},
      {"four clients of one address calling, beside as many addresses as the cap holds: refused",
       at(head_unit, {idle(50), busy(idle(50)), idle(100), idle(20)}) + one_each(2, 124, idle(400)), address(200),
       std::nullopt},
      {"an address of more than a few answered lately gives way all the same",
       at(head_unit, {busy(idle(1))}) + at(peer, std::vector<Standing>(max_kept_answered, idle(20))) +
           at(peer, {idle(30)}),
       head_unit, max_kept_answered + 1},
      {"and when all of the largest had one answered lately, the newcomer's own address gives way",
       at(head_unit, {idle(90'000), idle(60'000)}) + at(peer, std::vector<Standing>(4, busy(idle(1)))), head_unit, 0},
      {"the head unit's one connection never for another address",
       at(head_unit, {idle(90'000)}) + at(peer, streams), peer, std::nullopt},
      {"the newcomer's own address otherwise, in its order",
       at(head_unit, {idle(90'000)}) + at(peer, {busy(idle(5)), idle(10), idle(20), waiting(30)}), peer, 3},
      {"an address within its fair part gives none",
       at(head_unit, {busy(idle(1)), idle(90'000)}) + at(peer, {idle(90'000), idle(90'000)}), head_unit, 1},
      {"one connection each, in use, from many addresses: none for a newcomer",
       at(address(4), {busy(idle(1))}) + at(address(5), {idle(90'000)}) + at(address(6), {busy(waiting(10))}),
       address(7), std::nullopt},
  };
  expect_chosen(cases);
}

TEST(RoomChoiceTest, ACallPastTheServersBoundShedsTheLargestHolder) {
  // Each call is in progress and none is waiting, so no stall can affect the result; the counts
  // alone differ.
  auto holding = [](uint32_t calls) {
    Standing s = idle(0);
    s.calls_open = s.calls_in_progress = calls;
    return s;
  };
  struct Case {
    const char* name;
    std::vector<Candidate> open;
    // The index in `open` of the connection whose call passed the bound, not an address.
    size_t asker;
    std::optional<size_t> chosen;
  };
  // Addresses are compared by their sums first. In the first row the head unit holds 22 calls and
  // the peer 33, so the peer's 12 at index 3 is shed although the head unit has a single
  // connection with 20. In the last row the head unit's 33 outweigh the peer's 20, and its
  // connection with 25 goes in place of the asker with 5.
  const Case cases[] = {
      {"the one holding the most, of the address holding the most",
       at(head_unit, {holding(2), holding(20)}) + at(peer, {holding(10), holding(12), holding(11)}), 0, 3},
      {"the asker's own when it holds the most", at(head_unit, {holding(30)}) + at(peer, {holding(10), holding(12)}),
       0, std::nullopt},
      {"as many as the asker is not more", at(head_unit, {holding(12), holding(12)}), 1, std::nullopt},
      {"another of the asker's address holding more",
       at(head_unit, {holding(3), holding(25), holding(5)}) + at(peer, {holding(20)}), 2, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_for_calls(c.open, c.asker), c.chosen) << c.name;
}

}  // namespace
}  // namespace ostrane::transport
