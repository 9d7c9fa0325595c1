// The image engine: the firmware object executed instruction by instruction
// in an x86 emulator (unicorn) in 32-bit flat protected mode, its port
// accesses, CPUID, RDMSR and WRMSR answered by the simulated machine, and its
// hook calls answered by the host's own hook functions, the arguments taken
// from the guest stack by the i386 calling convention.
//
// Guest memory is guarded: only the object's sections (code and constant
// data read-only), the stack, the host block and the hook data are mapped,
// each with unmapped pages around it. Any other access, a write into
// read-only memory, an invalid instruction, a processor exception, a run
// past the instruction limit, a hook pointer outside the caller's stack or a
// return that does not restore the caller's registers stops the run with an
// ImageFault that names the guest address and the instruction.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "htfabric/htfabric.h"
#include "model/machine.h"
#include "run/image_coverage.h"
#include "run/image_object.h"

namespace sim {

class ImageFault : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A run the engine cannot give the object although the module could take
// it: what the host hands over does not fit the room the engine lays out for
// it. The message names the limit.
class ImageLimit : public ImageFault {
  public:
    using ImageFault::ImageFault;
};

// What one run of the image measured.
struct ImageRun {
    uint64_t instructions = 0;  // of the object's code; the start stub and hooks not counted;
                                // 0 in the fast mode, which does not count
    uint32_t stack_depth = 0;   // bytes below the caller's stack pointer at the call, the
                                // return address included; a hook's own stack is the host's
};

// How the engine runs the object.
//  - exact: a callback at every block counts the instructions (a block with
//    no instruction start the disassembly knows counts one) and keeps the
//    lowest stack pointer, and the emulator keeps the instruction pointer
//    exact at every memory access, so that a fault names its instruction;
//  - fast: neither; the run is bounded by the time limit alone, the stack
//    measured from the painted words. A fast run that faults is run again
//    from the same machine in the exact mode, and that run's fault is the
//    one reported.
enum class ImageMode { exact, fast };

struct ImageOptions {
    // The most that fabric_init executes on any machine of the tests is
    // 1,362,447 instructions (an eight-node ladder with doubled links, of the
    // topology sweep); about ten times that stops a runaway loop within a
    // second.
    static constexpr uint64_t DEFAULT_INSTRUCTION_LIMIT = 14'000'000;
    static constexpr uint32_t DEFAULT_TIME_LIMIT_MS = 5000;

    ImageMode mode = ImageMode::exact;
    uint64_t instruction_limit = DEFAULT_INSTRUCTION_LIMIT;  // exact mode
    uint32_t time_limit_ms = DEFAULT_TIME_LIMIT_MS;          // wall clock, either mode
};

class ImageEngine {
  public:
    // Guest addresses of the regions the engine maps besides the object.
    static constexpr uint32_t STUB = 0x00001000;        // start stub, then the hook entries
    static constexpr uint32_t HOST_BLOCK = 0x01000000;  // HostParams, topology list, templates
    static constexpr uint32_t HOOK_DATA = 0x01400000;   // what hooks hand back (unit-ID lists)
    static constexpr uint32_t STACK_END = 0x02000000;   // the stack grows down from here
    static constexpr uint32_t STACK_SIZE = 0x10000;
    // Where a linked object finds the platform's event function of the
    // generated hooks (board_fabric_event): load the objects with it provided.
    static constexpr uint32_t PLATFORM_EVENT_ENTRY = STUB + 0x1C0;

    // The object must define fabric_init in one of its code sections.
    // Throws ImageError otherwise, or when the emulator cannot be set up.
    // The emulator is opened and the object mapped once; every run resets
    // the stack, the registers and the host block.
    explicit ImageEngine(std::shared_ptr<const ImageObject> object, ImageOptions options = {});
    ~ImageEngine();
    ImageEngine(const ImageEngine &) = delete;
    ImageEngine &operator=(const ImageEngine &) = delete;

    const ImageObject &object() const { return *object_; }
    const ImageOptions &options() const { return options_; }

    // Runs the object's fabric_init once on `machine`, with a guest copy of
    // `params`: its numbers, its topology list copied into guest memory, and
    // a guest entry for each hook that is not null, answered by that hook.
    // Throws ImageFault when the run is stopped, ImageLimit when the host's
    // data does not fit the engine's room for it. In the fast mode a faulted
    // run is run again in the exact mode from a copy of `machine` taken
    // before it: the host's hooks see the calls of both runs, and the
    // machine's trace the accesses of both.
    ImageRun run(Machine &machine, const HostParams &params);

    // Runs fabric_init with a HostParams block of the guest's own, at guest
    // address `block` (the generated hooks' board_host_params, linked with
    // the image): its hooks run in the emulator too, and the platform's
    // event function they call is answered by `platform_event`.
    ImageRun run_linked(Machine &machine, uint32_t block, HookNotify platform_event);

    // Coverage mode: every block the emulator runs from now on is marked in
    // `coverage` (null: off, the default), by a block hook of its own.
    void set_coverage(ImageCoverage *coverage);

    struct State;  // the emulator and the run in progress

  private:
    std::shared_ptr<const ImageObject> object_;
    ImageOptions options_;
    std::unique_ptr<State> state_;
    size_t coverage_hook_ = 0;      // the emulator's handle of the coverage hook; 0: none
    std::unique_ptr<State> exact_;  // the fast mode's replays, opened at the first
};

}  // namespace sim
