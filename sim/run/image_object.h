// The firmware image as the image engine runs it: the i386 relocatable
// object that the firmware build made, placed at fixed guest addresses and
// relocated here, with no tool run and nothing recompiled. Objects linked
// with it (the generated hooks) are placed after it and resolve against it.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

// An object the engine refuses: missing, not an i386 relocatable, needing a
// symbol that nothing provides, or holding what the engine cannot place.
// The message names the file and the problem.
class ImageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One allocated section of an object, at its guest address.
struct ImageSection {
    std::string name;  // "htfabric.o .text"
    uint32_t address = 0;
    std::vector<uint8_t> bytes;  // relocated; zeros for a NOBITS section
    bool writable = false;
    bool executable = false;
};

// The build settings that the firmware build records in an object, in a
// section that is not loaded (SETTINGS_SECTION), as lines of "key=value".
struct ObjectSettings {
    bool family_from_device_id = false;  // HTFABRIC_FAMILY_FROM_DEVICE_ID
    std::string msr_access_code;         // "0x9C5A203A"
    std::string version;                 // "1.0.0"
    std::string revision;  // the sources' git commit ("-modified" after it), or "unknown"
};

class ImageObject {
  public:
    static constexpr const char *SETTINGS_SECTION = ".htfabric.settings";

    // Where the objects go: the first section of the first object at
    // IMAGE_BASE, every section in pages of its own with an unmapped page
    // after it, its end at the end of its last page (a run past a section's
    // end leaves the mapped memory).
    static constexpr uint32_t IMAGE_BASE = 0x00100000;
    static constexpr uint32_t PAGE = 0x1000;

    // Loads `paths` (the image first) and links them at fixed addresses.
    // `provided`: symbols the engine itself defines (name, address), for
    // objects that call into the platform.
    static ImageObject load(const std::vector<std::string> &paths,
                            const std::vector<std::pair<std::string, uint32_t>> &provided = {});

    const std::string &path() const { return path_; }      // the first object
    const std::string &sha256() const { return sha256_; }  // of the first object's bytes
    const std::vector<ImageSection> &sections() const { return sections_; }
    // The first object's build settings; nullopt when it records none (an
    // object not made by the firmware build). Settings that are there but
    // not in the firmware build's form are refused at load.
    const std::optional<ObjectSettings> &settings() const { return settings_; }
    // A global symbol's address; nullopt when no object defines it.
    std::optional<uint32_t> symbol(const std::string &name) const;

    // Instructions that start in [begin, end) of the code (counted by a
    // linear disassembly of every executable section at load).
    uint64_t instructions_in(uint32_t begin, uint32_t end) const;
    // Addresses of every RDMSR and WRMSR instruction.
    const std::vector<uint32_t> &rdmsr_sites() const { return rdmsr_; }
    const std::vector<uint32_t> &wrmsr_sites() const { return wrmsr_; }

    // "0x00101A2C (fabric_init+0x1C: mov dword ptr [eax + 0x10], ecx)"; an
    // address outside the code gives the address alone.
    std::string describe(uint32_t address) const;

  private:
    struct Function {
        uint32_t address = 0;
        uint32_t size = 0;
        std::string name;
    };
    struct Global {
        std::string name;
        uint32_t address = 0;
    };

    void disassemble();

    std::string path_;
    std::string sha256_;
    std::optional<ObjectSettings> settings_;
    std::vector<ImageSection> sections_;
    std::vector<Global> globals_;
    std::vector<Function> functions_;  // by address
    std::vector<uint32_t> starts_;     // instruction starts, ascending
    // For each address from code_begin_ to code_end_, the instructions that
    // start below it: a block's count is two lookups (the engine asks for
    // every block it runs).
    uint32_t code_begin_ = 0, code_end_ = 0;
    std::vector<uint32_t> starts_below_;
    std::vector<uint32_t> rdmsr_, wrmsr_;
};

}  // namespace sim
