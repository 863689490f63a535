// A trace of one transfer over a path, to tell who lost the datagrams a
// receiver's socket dropped: every data datagram the sender put on the wire
// (when, and what the sender was doing: sending before it knew the round
// trip, in slow start, sending again, regrowing its window after a loss,
// or in its steady state), and every datagram the receiver read (when the
// kernel took it in, when the thread read it). A sent datagram that never
// reached the receiver's socket was dropped there (the path loses nothing
// else). From these: the sender's largest bursts against its mean pace,
// the same at the receiver's socket (what the forwarder made of them), the
// receiving thread's and the forwarder's worst lateness, and the lost
// datagrams by what the sender was doing when it sent them.
//
// One thread records the sends and another the reads; the summary is made
// once both have stopped.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "engine.hpp"
#include "utp_side.hpp"

namespace utpbench {

class PathTrace {
 public:
  // The records' room is touched before the run: pages first touched while
  // the threads record would cost them faults in the middle of a transfer.
  PathTrace() {
    sends_.resize(kRoom);
    sends_.clear();
    reads_.resize(kRoom);
    reads_.clear();
  }

  // What the sender was doing when a datagram left.
  enum Phase : uint8_t { kUnpaced, kSlowStart, kResend, kRegrowing, kSteady, kPhases };
  static constexpr const char* kPhaseNames[kPhases] = {"unpaced", "slow_start", "resend", "regrowing", "steady"};

  // Sums and maxima over the runs summarised into it.
  struct Summary {
    uint64_t sent = 0;                 // data datagrams
    uint64_t lost[kPhases] = {};       // of them, never read by the receiver
    uint64_t socket_drops = 0;         // what the receiver's socket says it dropped
    uint64_t send_burst_1ms = 0;       // the most datagrams the sender put out within a millisecond
    uint64_t arrive_burst_1ms = 0;     // the most that reached the receiver's socket within one
    uint64_t lost_burst_1ms = 0;       // the most sent within the millisecond up to a lost one
    double sends_per_ms = 0;           // the sender's mean pace, over the slowest run
    uint64_t receiver_late_us = 0;     // the longest a datagram waited in the socket to be read
    uint64_t forwarder_late_us = 0;    // the longest a datagram took beyond the path's delay
    // Of the lost datagrams, those due at the receiver (sent, plus the
    // path's delay) while its thread had datagrams waiting and read
    // nothing for a millisecond or more: the host held the reader up, and
    // what arrived meanwhile overflowed its socket. The rest overflowed it
    // while the reader kept reading (a sender, or a forwarder that let a
    // backlog go at once, outran it).
    uint64_t lost_in_reader_stall = 0;
    uint64_t reader_stalls = 0;  // such stretches of a millisecond or more
    // Each such stretch (mono_us, the reads before and after it), with the
    // lost datagrams due in it.
    struct Stall {
      uint64_t from_us, to_us, lost;
    };
    std::vector<Stall> stalls;
    uint64_t first_loss_ms = UINT64_MAX;   // after the connection opened
    uint64_t slow_start_end_ms = 0;        // when slow start first ended (the latest run)
    uint32_t halvings = 0;
    uint64_t loss_episodes = 0;  // runs of lost datagrams, each sent within kEpisodeGapUs of the last
    // The sender's measure of the path's narrowest point when slow start
    // first ended (the latest run), bytes per second; 0 when none was taken.
    uint64_t narrowest_at_slow_start_end = 0;
  };
  static constexpr uint64_t kEpisodeGapUs = 5000;

  // Watchers for the sender's and the receiver's sides.
  void sent(utp_socket* s, const uint8_t* buf, size_t len) {
    if (s == nullptr || len <= UTP_HEADER_SIZE || (buf[0] >> 4) != UTP_ST_DATA) return;
    uint16_t seq = uint16_t((buf[16] << 8) | buf[17]);
    Phase phase;
    if (started_ && int16_t(uint16_t(seq - highest_)) <= 0)
      phase = kResend;
    else if (s->rtt_us < 2000)
      phase = kUnpaced;
    else if (s->slow_start)
      phase = kSlowStart;
    else if (s->cwnd < s->recover_to)
      phase = kRegrowing;
    else
      phase = kSteady;
    if (phase != kResend) highest_ = seq;
    started_ = true;
    uint64_t now = mono_us();
    if (!s->slow_start && slow_start_end_us_ == 0 && s->rtt_us >= 0) {
      slow_start_end_us_ = now;
      narrowest_ = s->spread_rate;
      for (uint32_t r : s->spread_rates) narrowest_ = std::max<uint64_t>(narrowest_, r);
    }
    halvings_ = s->halvings;
    sends_.push_back({now, seq, phase, false});
  }

  void read(const uint8_t* buf, size_t len, uint64_t arrived_us, uint64_t read_us, uint32_t dropped) {
    dropped_ = dropped;
    if (len <= UTP_HEADER_SIZE || (buf[0] >> 4) != UTP_ST_DATA) return;
    reads_.push_back({arrived_us != 0 ? arrived_us : read_us, read_us, uint16_t((buf[16] << 8) | buf[17])});
  }

  // Adds this run (which opened its connection at `opened_us`) to *into,
  // and starts afresh.
  void summarise(uint64_t opened_us, int delay_ms, Summary* into) {
    // A read is the latest transmission of its sequence number that left
    // the path's delay before it arrived (the forwarder holds each datagram
    // that long at least); a run's sequence numbers do not wrap.
    const uint64_t delay = uint64_t(delay_ms) * 1000;
    std::vector<std::vector<uint32_t>> by_seq(65536);
    for (uint32_t i = 0; i < sends_.size(); ++i) by_seq[sends_[i].seq].push_back(i);
    std::vector<uint64_t> arrivals;
    for (const Read& r : reads_) {
      arrivals.push_back(r.arrived_us);
      into->receiver_late_us = std::max(into->receiver_late_us, r.read_us - std::min(r.read_us, r.arrived_us));
      const std::vector<uint32_t>& tx = by_seq[r.seq];
      Send* match = nullptr;
      for (uint32_t i : tx)
        if (sends_[i].us + delay <= r.arrived_us + kClockSlackUs && !sends_[i].arrived) match = &sends_[i];
      if (match == nullptr) continue;
      match->arrived = true;
      uint64_t took = r.arrived_us > match->us ? r.arrived_us - match->us : 0;
      if (took > delay) into->forwarder_late_us = std::max(into->forwarder_late_us, took - delay);
    }
    // The reader's stalls: a read that came a millisecond or more after the
    // one before it, of a datagram that had waited half of that or more.
    std::vector<std::pair<uint64_t, uint64_t>> stalls;
    for (size_t i = 1; i < reads_.size(); ++i) {
      const uint64_t from = reads_[i - 1].read_us, to = reads_[i].read_us;
      if (to >= from + kStallUs && to >= reads_[i].arrived_us + kStallUs / 2) stalls.push_back({from, to});
    }
    into->reader_stalls += stalls.size();
    const size_t first_stall = into->stalls.size();
    for (const auto& [from_us, to_us] : stalls) into->stalls.push_back({from_us, to_us, 0});
    for (const Send& s : sends_) {
      if (s.arrived) continue;
      const uint64_t due = s.us + delay;
      auto after = std::upper_bound(stalls.begin(), stalls.end(), std::make_pair(due, UINT64_MAX));
      if (after != stalls.begin() && due <= std::prev(after)->second) {
        ++into->lost_in_reader_stall;
        ++into->stalls[first_stall + size_t(std::prev(after) - stalls.begin())].lost;
      }
    }
    std::vector<uint64_t> times;
    for (const Send& s : sends_) times.push_back(s.us);
    into->send_burst_1ms = std::max(into->send_burst_1ms, burst(times, 1000));
    std::sort(arrivals.begin(), arrivals.end());
    into->arrive_burst_1ms = std::max(into->arrive_burst_1ms, burst(arrivals, 1000));
    size_t from = 0;
    uint64_t last_lost_us = 0;
    for (size_t i = 0; i < sends_.size(); ++i) {
      while (sends_[from].us + 1000 <= sends_[i].us) ++from;
      if (sends_[i].arrived) continue;
      if (last_lost_us == 0 || sends_[i].us > last_lost_us + kEpisodeGapUs) ++into->loss_episodes;
      last_lost_us = sends_[i].us;
      ++into->lost[sends_[i].phase];
      into->lost_burst_1ms = std::max<uint64_t>(into->lost_burst_1ms, i - from + 1);
      into->first_loss_ms = std::min(into->first_loss_ms, (sends_[i].us - opened_us) / 1000);
    }
    if (sends_.size() > 1) {
      double ms = double(sends_.back().us - sends_.front().us) / 1000;
      double pace = double(sends_.size()) / ms;
      if (into->sends_per_ms == 0 || pace < into->sends_per_ms) into->sends_per_ms = pace;
    }
    into->sent += sends_.size();
    into->socket_drops += dropped_;
    into->halvings += halvings_;
    if (slow_start_end_us_ != 0) {
      into->slow_start_end_ms = (slow_start_end_us_ - opened_us) / 1000;
      into->narrowest_at_slow_start_end = narrowest_;
    }
    *this = PathTrace();
  }

 private:
  struct Send {
    uint64_t us;
    uint16_t seq;
    Phase phase;
    bool arrived;
  };
  struct Read {
    uint64_t arrived_us, read_us;
    uint16_t seq;
  };

  // Records a run of 64 MiB makes, with room for resends.
  static constexpr size_t kRoom = 1 << 17;
  // The kernel's stamp and our clock, read apart, may differ by this much.
  static constexpr uint64_t kClockSlackUs = 200;
  // A reader that read nothing for this long while datagrams waited was
  // held up: a default socket buffer holds about a millisecond of them at
  // 100 MB/s.
  static constexpr uint64_t kStallUs = 1000;

  // The most of the sorted times that fall within any `span_us`.
  static uint64_t burst(const std::vector<uint64_t>& t, uint64_t span_us) {
    uint64_t most = 0;
    size_t from = 0;
    for (size_t i = 0; i < t.size(); ++i) {
      while (t[from] + span_us <= t[i]) ++from;
      most = std::max<uint64_t>(most, i - from + 1);
    }
    return most;
  }

  std::vector<Send> sends_;
  std::vector<Read> reads_;
  bool started_ = false;
  uint16_t highest_ = 0;
  uint64_t slow_start_end_us_ = 0;
  uint64_t narrowest_ = 0;
  uint32_t halvings_ = 0;
  uint32_t dropped_ = 0;
};

}  // namespace utpbench
