/*
 * Turns the blocks that runs executed into per-function instruction coverage. ImageCoverage holds
 * one byte of mark per address from the lowest to the highest executable section, gaps included,
 * and mark() sets them while the emulator runs. Afterwards summarize() disassembles the functions
 * of the image's own sections and looks up each instruction's address in those marks, collecting
 * totals and the stretches that were not executed.
 */
#include "run/image_coverage.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <limits>

namespace sim {

namespace {

// The executable sections of the first object (the image itself).
std::vector<const ImageSection *> own_code(const ImageObject &object) {
    // A path without a slash gives npos, and npos + 1 wraps to 0, so the whole path is kept. The
    // trailing space makes the file name match in full: "out/a.o" gives "a.o ", which "a.o .text"
    // starts with.
    const std::string prefix = object.path().substr(object.path().find_last_of('/') + 1) + " ";
    std::vector<const ImageSection *> code;
    for (const ImageSection &s : object.sections()) {
        if (s.executable && s.name.rfind(prefix, 0) == 0) {
            code.push_back(&s);
        }
    }
    return code;
}

}  // namespace

ImageCoverage::ImageCoverage(const ImageObject &object) {
    begin_ = std::numeric_limits<uint32_t>::max();
    for (const ImageSection &s : object.sections()) {
        if (s.executable) {
            begin_ = std::min(begin_, s.address);
            end_ = std::max(end_, s.address + static_cast<uint32_t>(s.bytes.size()));
        }
    }
    // Without an executable section begin_ would still be the maximum, and the length below would
    // wrap instead of being 0.
    if (end_ == 0) {
        begin_ = 0;
    }
    marks_ = std::make_unique<std::atomic<uint8_t>[]>(end_ - begin_);
}

void ImageCoverage::mark(uint32_t address, uint32_t size) {
    const uint32_t from = std::max(address, begin_);
    const uint32_t to = std::min(address + size, end_);
    for (uint32_t a = from; a < to; ++a) {
        // Relaxed order is enough: a mark only goes from 0 to 1 and guards no other data.
        marks_[a - begin_].store(1, std::memory_order_relaxed);
    }
}

bool ImageCoverage::executed(uint32_t address) const {
    return address >= begin_ && address < end_ &&
           marks_[address - begin_].load(std::memory_order_relaxed) != 0;
}

CoverageSummary summarize(const ImageObject &object, const ImageCoverage &coverage) {
    CoverageSummary summary;
    csh handle;
    if (cs_open(CS_ARCH_X86, CS_MODE_32, &handle) != CS_ERR_OK) {
        throw ImageError(object.path() + ": the disassembler cannot be opened");
    }
    cs_insn *insn = cs_malloc(handle);
    for (const ImageSection *section : own_code(object)) {
        const uint32_t section_end =
            section->address + static_cast<uint32_t>(section->bytes.size());
        // This relies on functions() going up by address. In a section 0x1000 to 0x1100, a
        // function at 0x1010 of 0x20 bytes adds 0x10 bytes outside and moves this to 0x1030; the
        // tail then adds 0xD0.
        uint32_t covered_to = section->address;  // the end of the functions so far
        for (const ImageObject::Function &f : object.functions()) {
            // One function per address (aliases share their code), inside this section.
            if (f.address < covered_to || f.address >= section_end || f.size == 0) {
                continue;
            }
            summary.bytes_outside_functions += f.address - covered_to;
            const uint32_t end = std::min(f.address + f.size, section_end);
            covered_to = end;
            FunctionCoverage fc{f.name, f.address, end - f.address, 0, 0};
            const uint8_t *code = section->bytes.data() + (f.address - section->address);
            size_t size = end - f.address;
            uint64_t address = f.address;
            // Null whenever a range is added, so growth of the vector leaves no stale pointer in
            // use.
            UnexecutedRange *open = nullptr;
            while (size > 0) {
                const auto at = static_cast<uint32_t>(address);
                // Success moves code, size and address past the instruction, which is why its
                // start was saved in `at`.
                if (!cs_disasm_iter(handle, &code, &size, &address, insn)) {
                    ++code;  // not an instruction: passed over, and ends a range
                    --size;
                    ++address;
                    open = nullptr;
                    continue;
                }
                ++fc.instructions;
                if (coverage.executed(at)) {
                    ++fc.executed;
                    open = nullptr;
                    continue;
                }
                if (open == nullptr) {
                    open = &summary.unexecuted.emplace_back();
                    open->function = f.name;
                    open->section = section->name;
                    open->offset = at - section->address;
                    open->address = at;
                    open->first = std::string(insn->mnemonic) +
                                  (insn->op_str[0] ? std::string(" ") + insn->op_str : "");
                }
                // `address` is already the instruction's end, so unexecuted instructions of 2 and
                // 3 bytes give 2, then 5.
                open->size = static_cast<uint32_t>(address) - open->address;
                ++open->instructions;
            }
            summary.instructions += fc.instructions;
            summary.executed += fc.executed;
            summary.functions.push_back(std::move(fc));
        }
        summary.bytes_outside_functions += section_end - covered_to;
    }
    cs_free(insn, 1);
    cs_close(&handle);
    return summary;
}

}  // namespace sim
