// A host block that records every hook call, with the values behind the
// pointers before and after, and passes it on to another block's hook: so
// that any host (the fuzz cases' hooks too) can be compared call by call
// between the two engines.
#pragma once

#include <string>
#include <vector>

#include "board/host.h"
#include "htfabric/htfabric.h"

namespace test {

class HookRecorder {
  public:
    // The recorder is active (its hooks reach it) while it lives; one per thread.
    explicit HookRecorder(const HostParams &inner);
    ~HookRecorder();
    HookRecorder(const HookRecorder &) = delete;
    HookRecorder &operator=(const HookRecorder &) = delete;

    const HostParams *params() const { return &outer_; }
    const std::vector<sim::HookCall> &calls() const { return calls_; }

    static HookRecorder &active();
    const HostParams &inner() const { return inner_; }
    void record(sim::HookCall call) { calls_.push_back(std::move(call)); }

  private:
    HostParams inner_;
    HostParams outer_;
    std::vector<sim::HookCall> calls_;
    HookRecorder *previous_;
};

}  // namespace test
