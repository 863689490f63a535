// Where a receiving thread's time goes while it reads nothing: the thread
// marks each step of its loop (Side::on_mark), and at each mark the probe
// notes the wall clock, the thread's own processor time, the time it spent
// runnable but waiting for a processor (the scheduler's run delay) and its
// page faults. Over a stretch in which the thread read nothing while
// datagrams waited (PathTrace's stalls), the wall time is then split into
// work (its processor time), waiting to run (the scheduler gave the
// processor to another thread) and asleep (a wait of its own: the poll, a
// lock, a system call that blocks), by the step of the loop it was in.
// Which threads held the processor meanwhile the scheduler's trace says
// (perf's sched_switch and sched_wakeup events, on the run's processors).
//
// Each mark costs the thread a few system calls: the probe is for finding
// out, not for figures of speed.
//
// Only the thread that marks may call mark(), and only one thread per run
// (the next run's thread opens its own counters); account() once it stopped.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "path_trace.hpp"
#include "utp_side.hpp"

namespace utpbench {

class StallProbe {
 public:
  // The steps a stretch of the loop is in, named by the mark that ends it.
  enum Step : uint8_t { kLoop, kWait, kRecv, kEngine, kAcks, kTimers, kPump, kSendto, kSteps };
  static constexpr const char* kStepNames[kSteps] = {"loop",   "wait",   "recv", "engine",
                                                     "acks",   "timers", "pump", "sendto"};
  // What took most of a stall's time.
  enum Cause : uint8_t { kWorking, kWaitingToRun, kAsleep, kCauses };
  static constexpr const char* kCauseNames[kCauses] = {"working", "waiting_to_run", "asleep"};

  struct Split {
    uint64_t wall_us = 0, cpu_us = 0, runq_us = 0, faults = 0;
    uint64_t asleep_us() const {
      return wall_us > cpu_us + runq_us ? wall_us - cpu_us - runq_us : 0;
    }
  };
  struct Summary {
    Split all;              // over every stall
    Split by_step[kSteps];  // the same, by step
    // Stalls, and the datagrams lost in them, by what took most of their time.
    uint64_t stalls[kCauses] = {};
    uint64_t lost[kCauses] = {};
  };

  // The marks' room is touched before the run: a page first touched costs
  // the thread a fault, which is one of the things the probe looks for.
  StallProbe() {
    marks_.resize(1 << 20);
    marks_.clear();
  }
  ~StallProbe() {
    if (schedstat_ >= 0) close(schedstat_);
  }
  StallProbe(const StallProbe&) = delete;
  StallProbe& operator=(const StallProbe&) = delete;

  // `at_us` is the mark's time when the caller has it (a read's, as the
  // trace has it), else 0.
  void mark(Side::Mark m, int got, uint64_t at_us) {
    if (schedstat_ < 0) schedstat_ = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    Mark r;
    r.kind = m;
    r.got = got;
    timespec cpu;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    r.cpu_ns = uint64_t(cpu.tv_sec) * 1'000'000'000 + uint64_t(cpu.tv_nsec);
    r.runq_ns = run_delay_ns();
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    r.faults = uint64_t(ru.ru_minflt + ru.ru_majflt);
    r.us = at_us != 0 ? at_us : mono_us();
    marks_.push_back(r);
  }

  // Splits the stalls of this run (stalls[first..]) into *into, prints each
  // to `detail` when that is not null, and starts afresh for the next run.
  void account(const std::vector<PathTrace::Summary::Stall>& stalls, size_t first, FILE* detail, Summary* into) {
    // The step of each stretch between two marks: named by the mark that
    // ends it, except a send's start, which ends a stretch of the step the
    // send was made in.
    std::vector<Step> step(marks_.size(), kLoop);
    Step next = kLoop;
    for (size_t i = marks_.size(); i-- > 0;) {
      switch (marks_[i].kind) {
        case Side::kPassStart: next = kLoop; break;
        case Side::kPolled: next = kWait; break;
        case Side::kRead: next = kRecv; break;
        case Side::kFed: next = kEngine; break;
        case Side::kAcked: next = kAcks; break;
        case Side::kTimed: next = kTimers; break;
        case Side::kPumped: next = kPump; break;
        case Side::kSendEnd: step[i] = kSendto; continue;
        default: break;
      }
      step[i] = next;
    }
    // A stall runs from the read before it to the read after it, both marked.
    size_t i = 0;
    for (size_t k = first; k < stalls.size(); ++k) {
      const PathTrace::Summary::Stall& st = stalls[k];
      while (i < marks_.size() && !(is_read(marks_[i]) && marks_[i].us >= st.from_us)) ++i;
      if (i >= marks_.size() || marks_[i].us != st.from_us) continue;
      Split all, by_step[kSteps];
      uint64_t datagrams = 0, sends = 0;
      size_t j = i + 1;
      for (; j < marks_.size(); ++j) {
        const Mark &a = marks_[j - 1], &b = marks_[j];
        const Split d = between(a, b);
        add(&by_step[step[j]], d);
        add(&all, d);
        if (b.kind == Side::kFed) datagrams += uint64_t(b.got);
        if (b.kind == Side::kSendEnd) ++sends;
        if (is_read(b) && b.us >= st.to_us) break;
      }
      Cause cause = kWorking;
      if (all.runq_us > all.cpu_us) cause = kWaitingToRun;
      if (all.asleep_us() > all.cpu_us && all.asleep_us() > all.runq_us) cause = kAsleep;
      ++into->stalls[cause];
      into->lost[cause] += st.lost;
      add(&into->all, all);
      for (int s = 0; s < kSteps; ++s) add(&into->by_step[s], by_step[s]);
      if (detail != nullptr) {
        fprintf(detail,
                "stall at %" PRIu64 ".%06" PRIu64 " %.2f ms, %" PRIu64 " lost, mostly %s: processor %.2f ms, waiting "
                "to run %.2f, asleep %.2f, %" PRIu64 " faults; %" PRIu64 " datagrams in, %" PRIu64
                " sent | by step (wall/processor/waiting ms, faults):",
                st.from_us / 1000000, st.from_us % 1000000, double(all.wall_us) / 1000, st.lost, kCauseNames[cause],
                double(all.cpu_us) / 1000, double(all.runq_us) / 1000, double(all.asleep_us()) / 1000, all.faults,
                datagrams, sends);
        for (int s = 0; s < kSteps; ++s)
          if (by_step[s].wall_us >= 100)
            fprintf(detail, " %s %.2f/%.2f/%.2f/%" PRIu64, kStepNames[s], double(by_step[s].wall_us) / 1000,
                    double(by_step[s].cpu_us) / 1000, double(by_step[s].runq_us) / 1000, by_step[s].faults);
        fprintf(detail, "\n");
      }
      i = j;
    }
    marks_.clear();
    if (schedstat_ >= 0) close(schedstat_);
    schedstat_ = -1;
  }

 private:
  struct Mark {
    uint64_t us, cpu_ns, runq_ns, faults;
    int got;
    Side::Mark kind;
  };

  static bool is_read(const Mark& m) { return m.kind == Side::kRead && m.got > 0; }

  static Split between(const Mark& a, const Mark& b) {
    Split d;
    d.wall_us = b.us > a.us ? b.us - a.us : 0;
    d.cpu_us = (b.cpu_ns - a.cpu_ns) / 1000;
    d.runq_us = (b.runq_ns - a.runq_ns) / 1000;
    d.faults = b.faults - a.faults;
    return d;
  }

  static void add(Split* to, const Split& d) {
    to->wall_us += d.wall_us;
    to->cpu_us += d.cpu_us;
    to->runq_us += d.runq_us;
    to->faults += d.faults;
  }

  // The second field of the thread's schedstat: nanoseconds it waited,
  // runnable, for a processor.
  uint64_t run_delay_ns() {
    char buf[96];
    ssize_t n = schedstat_ >= 0 ? pread(schedstat_, buf, sizeof buf - 1, 0) : -1;
    if (n <= 0) return 0;
    buf[n] = '\0';
    char* end = nullptr;
    strtoull(buf, &end, 10);
    return strtoull(end, nullptr, 10);
  }

  std::vector<Mark> marks_;
  int schedstat_ = -1;
};

}  // namespace utpbench
