// Reading and linking the i386 objects: libelf reads the sections, symbols
// and relocations; capstone disassembles the code once, for the instruction
// count, the MSR instructions and the instruction named in a failure; nettle
// hashes the image.
#include "run/image_object.h"

#include <capstone/capstone.h>
#include <cxxabi.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <nettle/sha2.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>

namespace sim {

namespace {

std::string hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// Names that are not mangled C++ symbols, such as the plain C name fabric_init, make the demangler
// report a nonzero status and come back unchanged. The demangler allocates its result with malloc,
// so the unique_ptr releases it with free instead of delete.
std::string demangled(const std::string &name) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> text(
        abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
    return status == 0 && text ? std::string(text.get()) : name;
}

std::string sha256_hex(const std::vector<uint8_t> &bytes) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, bytes.size(), bytes.data());
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    std::string text;
    for (uint8_t b : digest) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

// An object is a regular file: a directory cannot be read as one, and a
// device or a pipe might never end (a FIFO not even open).
std::vector<uint8_t> read_file(const std::string &path) {
    // The error_code form of status reports a failure in `error` instead of throwing, so that a
    // failed lookup falls through to the open below.
    std::error_code error;
    const auto type = std::filesystem::status(path, error).type();
    if (type == std::filesystem::file_type::directory) {
        throw ImageError(path + ": is a directory, not a firmware object");
    }
    // A name that is not there, or cannot be looked at, is left to the open
    // below, which gives the system's reason.
    if (type != std::filesystem::file_type::regular &&
        type != std::filesystem::file_type::not_found && !error) {
        throw ImageError(path + ": not a regular file, so not a firmware object");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw ImageError(path + ": cannot read the firmware object: " + std::strerror(errno));
    }
    // The braces matter: with parentheses this line would declare a function instead of a vector.
    // The iterators do not convert to uint8_t, so the range constructor is chosen and reads to the
    // end of the stream.
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
    if (in.bad()) {
        throw ImageError(path + ": cannot read the firmware object: " + std::strerror(errno));
    }
    return bytes;
}

// libelf's handle of one object in memory.
class ElfFile {
  public:
    // libelf works directly on the caller's buffer and takes no copy, so `bytes` must stay
    // allocated and keep its size for as long as this handle lives. The checks run from the
    // general to the particular, so that the message names the first thing that is wrong: ELF at
    // all, then i386, then relocatable.
    ElfFile(const std::string &path, std::vector<uint8_t> &bytes) : path_(path) {
        if (elf_version(EV_CURRENT) == EV_NONE) {
            throw ImageError(path + ": libelf cannot be initialised");
        }
        elf_ = elf_memory(reinterpret_cast<char *>(bytes.data()), bytes.size());
        GElf_Ehdr header;
        if (elf_ == nullptr || elf_kind(elf_) != ELF_K_ELF ||
            gelf_getehdr(elf_, &header) == nullptr) {
            fail("not an ELF object");
        }
        if (gelf_getclass(elf_) != ELFCLASS32 || header.e_machine != EM_386 ||
            header.e_ident[EI_DATA] != ELFDATA2LSB) {
            fail("not an i386 object (ELF32, little-endian, machine 386)");
        }
        if (header.e_type != ET_REL) {
            fail("not a relocatable object (the firmware build's htfabric.o is one)");
        }
        if (elf_getshdrstrndx(elf_, &names_) != 0) {
            fail("no section name table");
        }
    }
    ~ElfFile() { elf_end(elf_); }
    ElfFile(const ElfFile &) = delete;
    ElfFile &operator=(const ElfFile &) = delete;

    [[noreturn]] void fail(const std::string &problem) const {
        throw ImageError(path_ + ": " + problem);
    }

    // The count includes the reserved section 0, which holds nothing; the loops over sections
    // therefore start at 1.
    size_t count() const {
        size_t n = 0;
        elf_getshdrnum(elf_, &n);
        return n;
    }
    GElf_Shdr header(size_t index) const {
        GElf_Shdr h;
        Elf_Scn *scn = elf_getscn(elf_, index);
        if (scn == nullptr || gelf_getshdr(scn, &h) == nullptr) {
            fail("section " + std::to_string(index) + " cannot be read");
        }
        return h;
    }
    // A null result is let through only for a section whose header gives size 0, so a caller that
    // has ruled out empty sections may use the pointer unchecked.
    Elf_Data *data(size_t index) const {
        Elf_Data *d = elf_getdata(elf_getscn(elf_, index), nullptr);
        if (d == nullptr && header(index).sh_size != 0) {
            fail("the data of section " + std::to_string(index) + " cannot be read");
        }
        return d;
    }
    // An offset that names no string gives an empty name, not a failure; callers treat an empty
    // name as "unnamed".
    std::string name(size_t strtab, size_t offset) const {
        const char *text = elf_strptr(elf_, strtab, offset);
        return text ? text : "";
    }
    std::string section_name(size_t index) const { return name(names_, header(index).sh_name); }

  private:
    std::string path_;
    Elf *elf_ = nullptr;
    size_t names_ = 0;
};

struct Symbol {
    std::string name;
    GElf_Sym sym;
};

// The place in the returned vector is the symbol's index in the ELF table, the null symbol 0
// included, because relocations refer to symbols by that index. Dropping or reordering entries
// here would make load() patch in the wrong addresses. An entry size of zero gives an empty list
// instead of a division by zero.
std::vector<Symbol> symbols_of(const ElfFile &elf, size_t symtab) {
    const GElf_Shdr h = elf.header(symtab);
    Elf_Data *d = elf.data(symtab);
    std::vector<Symbol> symbols;
    const size_t n = h.sh_entsize ? h.sh_size / h.sh_entsize : 0;
    for (size_t i = 0; i < n; ++i) {
        GElf_Sym s;
        if (gelf_getsym(d, static_cast<int>(i), &s) == nullptr) {
            elf.fail("symbol " + std::to_string(i) + " cannot be read");
        }
        symbols.push_back({elf.name(h.sh_link, s.st_name), s});
    }
    return symbols;
}

// Little-endian whatever the host: the bytes 78 56 34 12 give 0x12345678. The casts come before
// the shifts so that a high top byte does not shift into the sign bit of an int. The caller checks
// that four bytes are there.
uint32_t read32(const std::vector<uint8_t> &b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The inverse of read32, with the same precondition: at + 3 must lie inside the vector.
void write32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// The settings section's text, as the firmware build writes it: "key=value"
// lines, each key once, in a fixed set; every value checked against the form
// the build gives it, since the report prints them.
ObjectSettings parse_settings(const ElfFile &elf, const std::string &text) {
    const std::string where = std::string("section ") + ImageObject::SETTINGS_SECTION + ": ";
    // This ends in ElfFile::fail, which throws, so the code after a call to it runs only when the
    // check passed.
    const auto fail = [&](const std::string &problem) { elf.fail(where + problem); };
    if (text.size() > 4096) {
        fail("longer than 4 KiB");
    }
    std::map<std::string, std::string> values;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // Each line must end in a newline, the last one too, so a text cut off in the middle of a
        // line is refused instead of being read as a shorter value.
        if (end == std::string::npos) {
            fail("its last line has no end");
        }
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        // The split is at the first '=', so a further one would belong to the value and be judged
        // by that key's form.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            fail("a line without '=': not key=value");
        }
        const std::string key = line.substr(0, eq);
        // emplace leaves an existing entry alone and returns false in `second`, which is how a
        // repeated key shows.
        if (!values.emplace(key, line.substr(eq + 1)).second) {
            fail("the key " + key + " is given twice");
        }
    }
    // regex_match must match the whole value, so the patterns need no anchors: "1.2.3" passes as a
    // version, while "1.2" and "1.2.3-x" do not. The msr_access_code form limits the digits but
    // not the number, which stays text here.
    const std::pair<const char *, std::regex> forms[] = {
        {"format", std::regex("htfabric-settings-1")},
        {"family_from_device_id", std::regex("[01]")},
        {"msr_access_code", std::regex("0[xX][0-9a-fA-F]{1,8}|[0-9]{1,10}")},
        {"version", std::regex("[0-9]{1,5}\\.[0-9]{1,5}\\.[0-9]{1,5}")},
        {"revision", std::regex("unknown|[0-9a-f]{7,64}(-modified)?")},
    };
    for (const auto &[key, form] : forms) {
        const auto found = values.find(key);
        if (found == values.end()) {
            fail(std::string("no ") + key);
        }
        if (!std::regex_match(found->second, form)) {
            fail(std::string(key) + " is not in the form the firmware build writes");
        }
    }
    // All the required keys have been found by now and keys are unique, so a different size can
    // only mean extra ones. The loop then looks for the first of them, in the map's sorted order,
    // to name it in the message.
    if (values.size() != std::size(forms)) {
        for (const auto &entry : values) {
            const std::string &key = entry.first;
            if (std::none_of(std::begin(forms), std::end(forms),
                             [&](const auto &f) { return key == f.first; })) {
                fail("an unknown key " + key);
            }
        }
    }
    // The keys are known to exist, so operator[] does not insert empty entries here. "format" is
    // checked but not handed on.
    return {values["family_from_device_id"] == "1", values["msr_access_code"], values["version"],
            values["revision"]};
}

// One object while it is linked: its bytes, where each section went.
struct Loaded {
    std::string path;
    std::vector<uint8_t> bytes;
    // Declared after `bytes` so that it is destroyed before the buffer libelf reads from. When the
    // vector of Loaded grows, moving `bytes` keeps its heap buffer, so the handle stays valid.
    std::unique_ptr<ElfFile> elf;
    std::map<size_t, size_t> placed;  // section index -> index into the image's sections
    // 0 means none found yet; section 0 is reserved and cannot be a symbol table.
    size_t symtab = 0;
    std::vector<Symbol> symbols;
};

}  // namespace

// Linking goes in passes that depend on each other: all the objects' sections are read and given
// addresses, then the symbols are turned into addresses, then the relocations are applied, and
// last the patched code is disassembled. An object may refer to one later in the list, so no
// relocation can be applied before all are placed. The path, the hash and the settings come from
// the first object alone.
ImageObject ImageObject::load(const std::vector<std::string> &paths,
                              const std::vector<std::pair<std::string, uint32_t>> &provided) {
    ImageObject image;
    if (paths.empty()) {
        throw ImageError("no firmware object given");
    }
    image.path_ = paths.front();
    std::vector<Loaded> objects;
    uint32_t cursor = IMAGE_BASE;
    for (const std::string &path : paths) {
        // The reference holds until the next emplace_back, which may move the elements; it is used
        // within this turn of the loop only.
        Loaded &o = objects.emplace_back();
        o.path = path;
        o.bytes = read_file(path);
        // The hash covers the first file as read. Relocations are later written into the sections'
        // own copies, not into these bytes.
        if (objects.size() == 1) {
            image.sha256_ = sha256_hex(o.bytes);
        }
        o.elf = std::make_unique<ElfFile>(path, o.bytes);
        const ElfFile &elf = *o.elf;
        for (size_t i = 1; i < elf.count(); ++i) {
            const GElf_Shdr h = elf.header(i);
            if (h.sh_type == SHT_SYMTAB) {
                if (o.symtab != 0) {
                    elf.fail("more than one symbol table");
                }
                o.symtab = i;
            }
            // This stands before the test for loaded sections, so the settings are read whether or
            // not their section takes up memory in the image.
            if (objects.size() == 1 && elf.section_name(i) == SETTINGS_SECTION) {
                if (image.settings_) {
                    elf.fail(std::string("two sections ") + SETTINGS_SECTION);
                }
                const Elf_Data *d = h.sh_type == SHT_NOBITS ? nullptr : elf.data(i);
                const char *text = d ? static_cast<const char *>(d->d_buf) : "";
                image.settings_ = parse_settings(elf, std::string(text, d ? d->d_size : 0));
            }
            if (h.sh_type == SHT_RELA) {
                elf.fail("section " + elf.section_name(i) +
                         " holds RELA relocations, which i386 objects do not use");
            }
            // Sections left out here get no entry in `placed`. Their symbols therefore have no
            // address, and relocations that apply to them are passed over.
            if (!(h.sh_flags & SHF_ALLOC) || h.sh_size == 0) {
                continue;
            }
            // Besides bounding memory, this limit makes the cast to 32 bits and the rounding up to
            // pages below free of overflow.
            if (h.sh_size > 16 * 1024 * 1024) {
                elf.fail("section " + elf.section_name(i) + " is larger than 16 MiB");
            }
            ImageSection s;
            s.name = path.substr(path.find_last_of('/') + 1) + " " + elf.section_name(i);
            s.writable = (h.sh_flags & SHF_WRITE) != 0;
            s.executable = (h.sh_flags & SHF_EXECINSTR) != 0;
            const auto size = static_cast<uint32_t>(h.sh_size);
            const uint32_t pages = (size + PAGE - 1) / PAGE;
            const uint32_t align = h.sh_addralign > 1 ? static_cast<uint32_t>(h.sh_addralign) : 1;
            if (align > PAGE) {
                elf.fail("section " + elf.section_name(i) + " asks for an alignment above 4 KiB");
            }
            // The section is pushed against the end of its pages, so that running off its end soon
            // meets the unmapped page. With size 0x1234, alignment 16 and cursor 0x10000 it takes
            // two pages: 0x12000 - 0x1234 = 0x10DCC, rounded down to 0x10DC0, and it ends at
            // 0x11FF4. The alignment is at most a page, so rounding down does not fall below the
            // cursor.
            s.address = (cursor + pages * PAGE - size) / align * align;
            if (h.sh_type == SHT_NOBITS) {
                s.bytes.assign(size, 0);
            } else {
                const Elf_Data *d = elf.data(i);
                const auto *p = static_cast<const uint8_t *>(d->d_buf);
                s.bytes.assign(p, p + d->d_size);
                // Makes the byte count equal to the header's size, from which the address was
                // worked out.
                s.bytes.resize(size, 0);
            }
            // The extra page stays unused as the gap before the next section; the cursor of the
            // example above moves from 0x10000 to 0x13000.
            cursor += (pages + 1) * PAGE;
            // The index must be taken before the push_back: the current size is the place the new
            // section is about to get.
            o.placed[i] = image.sections_.size();
            image.sections_.push_back(std::move(s));
        }
        if (o.symtab == 0) {
            elf.fail("no symbol table: the engine cannot find fabric_init");
        }
        o.symbols = symbols_of(elf, o.symtab);
    }

    // Symbols: every object's defined globals, then the engine's own.
    auto address_of = [&](const Loaded &o, const GElf_Sym &s) -> std::optional<uint32_t> {
        // An absolute symbol's value is already its address; in a relocatable object the value of
        // the others is an offset into their section. Undefined symbols carry section index 0,
        // which is not in `placed`, so they come back without an address, as do symbols of
        // sections that are not loaded.
        if (s.st_shndx == SHN_ABS) {
            return static_cast<uint32_t>(s.st_value);
        }
        const auto at = o.placed.find(s.st_shndx);
        if (at == o.placed.end()) {
            return std::nullopt;
        }
        return image.sections_[at->second].address + static_cast<uint32_t>(s.st_value);
    };
    for (const Loaded &o : objects) {
        for (const Symbol &s : o.symbols) {
            if (s.sym.st_shndx == SHN_COMMON) {
                o.elf->fail("symbol " + s.name +
                            " is a common symbol, which the engine does not "
                            "place (the firmware build refuses them too)");
            }
            const auto address = address_of(o, s.sym);
            if (!address) {
                continue;
            }
            // Local functions are listed too, since describe() needs them to name an address. Only
            // non-local names go into the globals below, as two objects may each have a local
            // symbol of the same name.
            if (GELF_ST_TYPE(s.sym.st_info) == STT_FUNC) {
                image.functions_.push_back(
                    {*address, static_cast<uint32_t>(s.sym.st_size), demangled(s.name)});
            }
            // Weak definitions count like global ones, so a second definition of a name is refused
            // even if one of the two is weak.
            if (GELF_ST_BIND(s.sym.st_info) != STB_LOCAL && !s.name.empty()) {
                if (image.symbol(s.name)) {
                    o.elf->fail("symbol " + s.name + " is defined twice");
                }
                image.globals_.push_back({s.name, *address});
            }
        }
    }
    // A definition in a linked object wins over a provided address of the same name, which is why
    // these are added last.
    for (const auto &[name, address] : provided) {
        if (!image.symbol(name)) {
            image.globals_.push_back({name, address});
        }
    }
    // describe() searches this list by bisection and needs it in address order.
    std::sort(image.functions_.begin(), image.functions_.end(),
              [](const Function &a, const Function &b) { return a.address < b.address; });

    // Relocations: the two kinds an i386 -fno-pic object holds.
    for (Loaded &o : objects) {
        const ElfFile &elf = *o.elf;
        for (size_t i = 1; i < elf.count(); ++i) {
            const GElf_Shdr h = elf.header(i);
            if (h.sh_type != SHT_REL) {
                continue;
            }
            const auto target = o.placed.find(h.sh_info);
            if (target == o.placed.end()) {
                continue;  // relocations of a section that is not loaded (debug information)
            }
            // Symbol numbers in a relocation count within the table that sh_link names, and only
            // the object's one table has been read into `symbols`.
            if (h.sh_link != o.symtab) {
                elf.fail("section " + elf.section_name(i) + " uses another symbol table");
            }
            ImageSection &section = image.sections_[target->second];
            Elf_Data *d = elf.data(i);
            const size_t n = h.sh_entsize ? h.sh_size / h.sh_entsize : 0;
            for (size_t r = 0; r < n; ++r) {
                GElf_Rel rel;
                if (gelf_getrel(d, static_cast<int>(r), &rel) == nullptr) {
                    elf.fail("relocation " + std::to_string(r) + " of " + elf.section_name(i) +
                             " cannot be read");
                }
                const auto type = GELF_R_TYPE(rel.r_info);
                const auto sym = GELF_R_SYM(rel.r_info);
                if (type == R_386_NONE) {
                    continue;
                }
                if (type != R_386_32 && type != R_386_PC32) {
                    elf.fail("relocation type " + std::to_string(type) + " in " +
                             elf.section_name(i) +
                             " is not one the engine applies (only R_386_32 and R_386_PC32)");
                }
                // Four bytes are patched, so in a section of 0x20 bytes the last offset accepted
                // is 0x1C. This check is what lets read32 and write32 go without their own.
                if (sym >= o.symbols.size() || rel.r_offset + 4 > section.bytes.size()) {
                    elf.fail("relocation " + std::to_string(r) + " of " + elf.section_name(i) +
                             " is out of range");
                }
                const Symbol &s = o.symbols[sym];
                // The object's own table is asked first, which settles local and section symbols
                // by index. Only an undefined symbol is looked up by name among the globals of all
                // objects and the provided ones.
                std::optional<uint32_t> value = address_of(o, s.sym);
                if (!value && s.sym.st_shndx == SHN_UNDEF) {
                    value = image.symbol(s.name);
                    if (!value) {
                        elf.fail("needs the symbol " + s.name +
                                 ", which neither the engine nor a linked object provides");
                    }
                }
                if (!value) {
                    elf.fail("relocation against " + (s.name.empty() ? "a section" : s.name) +
                             " that is not loaded");
                }
                const auto at = static_cast<size_t>(rel.r_offset);
                // REL entries keep the addend in the place to be patched, so it must be read
                // before the write, and each place may be patched only once.
                const uint32_t addend = read32(section.bytes, at);
                const uint32_t place = section.address + static_cast<uint32_t>(at);
                // R_386_PC32 stores a distance from the patched place. For a call whose operand
                // lies at 0x1001, with target 0x2000 and addend -4, it is 0x2000 - 4 - 0x1001 =
                // 0xFFB; the processor adds that to the next instruction's address, 0x1005, and
                // arrives at 0x2000. Unsigned arithmetic wraps, so backward targets work the same
                // way.
                write32(section.bytes, at,
                        type == R_386_32 ? *value + addend : *value + addend - place);
            }
        }
    }
    image.disassemble();
    return image;
}

// Also used while linking, to detect double definitions and to resolve undefined names, so it has
// to work on a partly filled list. The search is linear.
std::optional<uint32_t> ImageObject::symbol(const std::string &name) const {
    for (const Global &g : globals_) {
        if (g.name == name) {
            return g.address;
        }
    }
    return std::nullopt;
}

// Sweeps each executable section from its start and records where instructions begin, which of
// them are RDMSR or WRMSR, and a running count by address for instructions_in(). Sections were
// given rising addresses, so `starts_` comes out sorted; the counting below relies on that.
void ImageObject::disassemble() {
    csh handle;
    if (cs_open(CS_ARCH_X86, CS_MODE_32, &handle) != CS_ERR_OK) {
        throw ImageError(path_ + ": the disassembler cannot be opened");
    }
    cs_insn *insn = cs_malloc(handle);
    for (const ImageSection &s : sections_) {
        if (!s.executable) {
            continue;
        }
        const uint8_t *code = s.bytes.data();
        size_t size = s.bytes.size();
        uint64_t address = s.address;
        while (size > 0) {
            // On success cs_disasm_iter moves code, size and address past the instruction, so its
            // start has to be saved first. On failure they are not moved, and the loop must step
            // on itself or it would not end.
            const uint64_t at = address;
            if (!cs_disasm_iter(handle, &code, &size, &address, insn)) {
                ++code;  // a byte that starts no instruction (padding): passed over
                --size;
                ++address;
                continue;
            }
            starts_.push_back(static_cast<uint32_t>(at));
            if (insn->id == X86_INS_RDMSR) {
                rdmsr_.push_back(static_cast<uint32_t>(at));
            } else if (insn->id == X86_INS_WRMSR) {
                wrmsr_.push_back(static_cast<uint32_t>(at));
            }
        }
    }
    cs_free(insn, 1);
    cs_close(&handle);
    if (!starts_.empty()) {
        code_begin_ = starts_.front();
        for (const ImageSection &s : sections_) {
            if (s.executable) {
                code_end_ = std::max(code_end_, s.address + static_cast<uint32_t>(s.bytes.size()));
            }
        }
        // One entry for each address from the first instruction to the end of the code, plus one
        // for the end itself, so that a range reaching code_end_ can be looked up.
        starts_below_.assign(code_end_ - code_begin_ + 1, 0);
        size_t next = 0;
        for (uint32_t a = code_begin_; a <= code_end_; ++a) {
            // The entry is stored before `next` moves on, so it counts the starts strictly below
            // `a`. With starts at 0x100, 0x102 and 0x105 and the end at 0x106, the entries are 0,
            // 1, 1, 2, 2, 2, 3.
            starts_below_[a - code_begin_] = static_cast<uint32_t>(next);
            next += next < starts_.size() && starts_[next] == a;
        }
    }
}

// Counts the instructions that start in [begin, end) by subtracting two table entries, without a
// loop. In the example of disassemble(), 0x101 to 0x106 gives 3 - 1 = 2. Addresses outside the
// code are clamped to its bounds, and an empty or reversed range, or an image without
// instructions, gives 0.
uint64_t ImageObject::instructions_in(uint32_t begin, uint32_t end) const {
    const auto below = [&](uint32_t a) {
        return a <= code_begin_ || starts_below_.empty()
                   ? 0u
                   : starts_below_[std::min(a, code_end_) - code_begin_];
    };
    return end > begin ? below(end) - below(begin) : 0;
}

// Builds the text for a guest address, of the form "0x00101003 (name+0x3: instruction)". Each part
// in the brackets is left out if it cannot be found, and the brackets go too if both are missing,
// so an address outside the image still gives a usable text.
std::string ImageObject::describe(uint32_t address) const {
    std::string where;
    // upper_bound gives the first function above the address, so the candidate is the one before
    // it. It counts only if the address lies within its size; a symbol of size 0 is taken as one
    // byte long and so matches just its own address.
    auto f = std::upper_bound(functions_.begin(), functions_.end(), address,
                              [](uint32_t a, const Function &fn) { return a < fn.address; });
    if (f != functions_.begin() &&
        address < std::prev(f)->address + std::max(std::prev(f)->size, 1u)) {
        --f;
        char offset[16];
        std::snprintf(offset, sizeof offset, "+0x%X", address - f->address);
        where = f->name + offset;
    }
    for (const ImageSection &s : sections_) {
        if (!s.executable || address < s.address || address >= s.address + s.bytes.size()) {
            continue;
        }
        csh handle;
        if (cs_open(CS_ARCH_X86, CS_MODE_32, &handle) == CS_ERR_OK) {
            cs_insn *insn = nullptr;
            const size_t at = address - s.address;
            // Decodes a single instruction from the relocated bytes, starting exactly at the
            // address. If none is decoded, capstone allocates nothing, so the free belongs to the
            // success branch alone.
            if (cs_disasm(handle, s.bytes.data() + at, s.bytes.size() - at, address, 1, &insn) ==
                1) {
                std::string text = std::string(insn->mnemonic) +
                                   (insn->op_str[0] ? std::string(" ") + insn->op_str : "");
                where += (where.empty() ? "" : ": ") + text;
                cs_free(insn, 1);
            }
            cs_close(&handle);
        }
    }
    return hex32(address) + (where.empty() ? "" : " (" + where + ")");
}

}  // namespace sim
