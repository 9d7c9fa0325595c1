// Which instructions of the firmware object runs executed: the image
// engine's coverage mode marks every block the emulator runs, byte by byte
// over the object's code, and the summary reads the marks per function by
// its own disassembly (capstone), from each function's first byte.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "run/image_object.h"

namespace sim {

class ImageCoverage {
  public:
    // Marks for every byte of the object's executable sections.
    explicit ImageCoverage(const ImageObject &object);

    // The block [address, address + size) ran; addresses outside the
    // object's code (the start stub, the hook entries) are passed over. Safe
    // from several threads, so that engines of several threads share one.
    void mark(uint32_t address, uint32_t size);
    bool executed(uint32_t address) const;

  private:
    uint32_t begin_ = 0, end_ = 0;
    std::unique_ptr<std::atomic<uint8_t>[]> marks_;
};

struct FunctionCoverage {
    std::string name;
    uint32_t address = 0, size = 0;
    uint32_t instructions = 0, executed = 0;
};

// A run of instructions of one function that no run executed.
struct UnexecutedRange {
    std::string function;
    std::string section;  // the object's section, "htfabric.o .text"
    uint32_t offset = 0;  // of the first instruction, in its section
    uint32_t address = 0, size = 0;
    uint32_t instructions = 0;
    std::string first;  // the first instruction, disassembled
};

struct CoverageSummary {
    std::vector<FunctionCoverage> functions;  // by address
    std::vector<UnexecutedRange> unexecuted;  // by address
    uint32_t instructions = 0, executed = 0;  // of the whole object
    // Bytes of executable sections that no function symbol covers.
    uint32_t bytes_outside_functions = 0;
};

// The executed share of each function of `object` (the first object of the
// image: the firmware object itself) by `coverage`.
CoverageSummary summarize(const ImageObject &object, const ImageCoverage &coverage);

}  // namespace sim
