# htfabric: build, test and demonstrate the module.
#
#   make demo      install what is missing, build the tool, run it on the built-in example
#   make test      install what is missing, build the host, sanitizer and firmware builds,
#                  run every test
#   make install   install the tool, the header, the firmware objects, pkg-config and CMake
#                  files, man pages, completion and docs under DESTDIR/PREFIX
#   make deb       the Debian packages htfabric-sim and libhtfabric-dev, in BUILD_DIR/packages
#   make sweep-image  the topology sweep with every machine also run by the firmware object
#                  on the image engine and held to the host build's run (too long for
#                  make test; CI runs it)
#   make firmware  the i386 firmware image and its footprint report
#   make qemu      boot the firmware image on a processor model under qemu (TCG) and check
#                  that the run stops safely; installs qemu when it is missing
#   make fuzz      build the libFuzzer targets (clang) and run each for FUZZ_SECONDS;
#                  installs clang and its runtime when missing
#   make format    reformat the sources with .clang-format
#
# Settings (make VAR=value):
#   HTFABRIC_MSR_ACCESS_CODE  EDI access code placed before RDMSR, for every build
#   HTFABRIC_FAMILY_FROM_DEVICE_ID  1: a node whose F3xFC names no family (older family 0Fh
#                  parts read 0 there) takes its family from its northbridge device ID;
#                  0 (default): the module stops there. For every build
#   BUILD_TYPE                build type of the host build (default RelWithDebInfo)
#   BUILD_DIR, ASAN_DIR, FIRMWARE_DIR  where the three builds go
#   FUZZ_DIR      build directory of the fuzz targets (default build-fuzz)
#   FUZZ_SECONDS  how long each fuzz target runs (default 60)
#   FUZZ_RUNS, FUZZ_SEED  with FUZZ_RUNS set, each target runs that many inputs from the
#                 mutation seed FUZZ_SEED (default 1), within FUZZ_SECONDS: the same inputs
#                 on every run of the same build, as CI wants them
#   PREFIX, DESTDIR  where make install puts the tree (default /usr/local, no DESTDIR)
#   HTFABRIC_NO_INSTALL  1: never install a package; a missing one stops the build, named
#
# What is missing is found by the tools themselves: CMake's configure looks for
# every library and program, the firmware build for its compiler. Only when one
# of them fails, and only where apt-get is there, are the packages of the list
# below that are not installed installed; then the step runs again.

# Debian packages the builds and tests need. g++-multilib: the 32-bit firmware build;
# python3: the firmware checks and footprint report; libbenchmark-dev: bench/;
# libcli11-dev: the tool's arguments; nlohmann-json3-dev: the JSON reports; graphviz: the
# tests render the DOT pictures to check them; nauty, libnauty2-dev: the topology sweep's
# graphs (geng) and canonical forms; the image engine (sim/run/image_*): libunicorn-dev (the
# x86 emulator), libelf-dev (reads and relocates the object), libcapstone-dev (its
# disassembly), nettle-dev (its SHA-256), pkg-config (finds them); pciutils: lspci, the second
# decoder the tests hold the tool's decode of the --format lspci dumps against;
# python3-jsonschema: the tests validate the JSON outputs against schemas/; help2man: the
# man pages, from the tool's help; man-db: the install test opens them.
PACKAGES ?= cmake g++ g++-multilib binutils python3 libgtest-dev libyaml-cpp-dev libbenchmark-dev \
            libcli11-dev nlohmann-json3-dev graphviz nauty libnauty2-dev libunicorn-dev libelf-dev \
            libcapstone-dev nettle-dev pkg-config pciutils python3-jsonschema help2man man-db
# dpkg-dev (dpkg-shlibdeps) and file: CPack's Debian packages, for make deb and the package
# test (which is skipped where there is no dpkg).
DEB_PACKAGES ?= dpkg-dev file
FORMAT_PACKAGES ?= clang-format
# qemu-system-i386, for the boot test of the firmware image.
QEMU_PACKAGES ?= qemu-system-x86
# clang and its runtime (libFuzzer, sanitizers), for the fuzz targets only.
FUZZ_PACKAGES ?= clang-14 libclang-rt-14-dev
FUZZ_CC ?= clang-14
FUZZ_CXX ?= clang++-14

HTFABRIC_MSR_ACCESS_CODE ?= 0x9C5A203A
HTFABRIC_FAMILY_FROM_DEVICE_ID ?= 0
BUILD_TYPE ?= RelWithDebInfo
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
FIRMWARE_DIR ?= build-firmware
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_RUNS ?=
FUZZ_SEED ?= 1
FUZZ_BOUND = -max_total_time=$(FUZZ_SECONDS) $(if $(FUZZ_RUNS),-runs=$(FUZZ_RUNS) -seed=$(FUZZ_SEED))
FUZZ_TARGETS = loader run fabric explained
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Per-test limit, so that a hang fails the run instead of stalling it.
TEST_TIMEOUT ?= 300
PREFIX ?= /usr/local
DESTDIR ?=
HTFABRIC_NO_INSTALL ?= 0

# make firmware builds the objects of both family settings (firmware/build.py
# names them); the tool runs the one of HTFABRIC_FAMILY_FROM_DEVICE_ID by
# default, and the image tests run it.
FIRMWARE_OBJECT = $(if $(filter 1 ON on,$(HTFABRIC_FAMILY_FROM_DEVICE_ID)),htfabric-family-from-device-id.o,htfabric.o)

CMAKE_SETTINGS = -DHTFABRIC_MSR_ACCESS_CODE=$(HTFABRIC_MSR_ACCESS_CODE) \
                 -DHTFABRIC_FAMILY_FROM_DEVICE_ID=$(HTFABRIC_FAMILY_FROM_DEVICE_ID)
CTEST = ctest --output-on-failure -j$(JOBS) --timeout $(TEST_TIMEOUT)
# ctest's output goes into ctest.log in the build directory; make test prints one
# line per test program, the output of each test that failed, and ctest's
# closing line ("100% tests passed, 0 tests failed out of N").
CTEST_SUMMARY = python3 $(CURDIR)/tests/ctest_summary.py
SANITIZER_OPTIONS = UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# What make install and make deb need built: the tool, its man pages, the objects.
INSTALL_TARGETS = htfabric-sim htfabric_man htfabric_firmware

.PHONY: demo test sweep-image deps configure host asan firmware qemu test-tools deb-tools install deb fuzz \
        format clean

# Only the tool: the demo needs no test program.
demo: configure
	cmake --build $(BUILD_DIR) -j$(JOBS) --target htfabric-sim
	$(BUILD_DIR)/htfabric-sim run

test: firmware qemu host asan test-tools deb-tools
	@echo "test: $(BUILD_DIR) (log: $(BUILD_DIR)/ctest.log)"
	@$(CTEST_SUMMARY) --dir $(BUILD_DIR) --log $(abspath $(BUILD_DIR))/ctest.log -- $(CTEST)
	@echo "test: $(ASAN_DIR) (log: $(ASAN_DIR)/ctest.log)"
	@ASAN_OPTIONS="$$(cat $(ASAN_DIR)/asan-options)" $(SANITIZER_OPTIONS) \
	    $(CTEST_SUMMARY) --dir $(ASAN_DIR) --log $(abspath $(ASAN_DIR))/ctest.log -- $(CTEST)

# The topology sweep's 80,229 machines, each on the host build and on the firmware object.
sweep-image: firmware host
	$(BUILD_DIR)/htfabric_image_sweep --gtest_filter='TopologySweep.EveryShape*'

deps: configure

# The host build's configure, which finds what the builds and tests need. The
# image tests run the object of the family setting that make firmware builds, and
# add the measured stack to its footprint.txt; the install takes the objects from
# there.
configure:
	@$(call needing,$(PACKAGES),cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	    $(CMAKE_SETTINGS) -DHTFABRIC_IMAGE=$(abspath $(FIRMWARE_DIR))/$(FIRMWARE_OBJECT) \
	    -DHTFABRIC_FIRMWARE_DIR=$(abspath $(FIRMWARE_DIR)))

# The objects are built with the tool, so that a build with a setting leaves the
# tool and both objects consistent.
host: configure firmware
	cmake --build $(BUILD_DIR) -j$(JOBS)

install: configure
	cmake --build $(BUILD_DIR) -j$(JOBS) --target $(INSTALL_TARGETS)
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

# CPack builds every target before it packs: the host build first, in parallel.
deb: host deb-tools
	cd $(BUILD_DIR) && cpack -G DEB -B packages
	@ls $(BUILD_DIR)/packages/*.deb

# What the tests run that the configure does not look for: the schema test's
# validator (the system's python3 has it once python3-jsonschema is installed).
test-tools:
	@$(call needing,$(PACKAGES),python3 -c 'import jsonschema' 2>/dev/null || \
	    /usr/bin/python3 -c 'import jsonschema')

# dpkg-shlibdeps and file, where apt-get can install them; elsewhere the
# package test is skipped and make deb names what is missing.
deb-tools:
	@$(call needing,$(DEB_PACKAGES),! command -v apt-get >/dev/null 2>&1 || \
	    { command -v dpkg-shlibdeps && command -v file; } >/dev/null)

# AddressSanitizer and UndefinedBehaviorSanitizer. Leak detection is on where it can
# work: LeakSanitizer cannot run under a debugger or where ptrace is refused. The
# options apply to the test discovery at build time as well.
asan:
	@$(call needing,$(PACKAGES),cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug \
	    -DHTFABRIC_SANITIZE=ON $(CMAKE_SETTINGS) -DHTFABRIC_FIRMWARE_DIR=$(abspath $(FIRMWARE_DIR)))
	@printf 'int main() { return 0; }\n' > $(ASAN_DIR)/lsan-probe.cpp
	@if g++ -fsanitize=address -o $(ASAN_DIR)/lsan-probe $(ASAN_DIR)/lsan-probe.cpp && \
	    ASAN_OPTIONS=detect_leaks=1 $(ASAN_DIR)/lsan-probe >/dev/null 2>&1; then \
	    echo detect_leaks=1 > $(ASAN_DIR)/asan-options; \
	else \
	    echo "asan: leak detection does not work here; the tests run without it"; \
	    echo detect_leaks=0 > $(ASAN_DIR)/asan-options; \
	fi
	ASAN_OPTIONS="$$(cat $(ASAN_DIR)/asan-options)" $(SANITIZER_OPTIONS) \
	    cmake --build $(ASAN_DIR) -j$(JOBS)

firmware:
	@$(call needing,$(PACKAGES),python3 firmware/build.py --out $(FIRMWARE_DIR) \
	    --msr-access-code $(HTFABRIC_MSR_ACCESS_CODE) --jobs $(JOBS))

qemu: firmware
	@$(call needing,$(QEMU_PACKAGES),command -v qemu-system-i386 >/dev/null)
	python3 firmware/qemu/run.py --firmware $(FIRMWARE_DIR)/$(FIRMWARE_OBJECT)

# Each target starts from its seed corpus (fuzz/corpus/<target>), copied into
# the build directory, and writes what it finds (new inputs, crashes) only
# there. A crash or a failed check stops the run with the input saved in
# $(FUZZ_DIR)/artifacts/<target>/.
fuzz:
	@$(call needing,$(FUZZ_PACKAGES),command -v $(FUZZ_CXX) >/dev/null)
	@$(call needing,$(PACKAGES) $(FUZZ_PACKAGES),CC=$(FUZZ_CC) CXX=$(FUZZ_CXX) cmake -S . \
	    -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHTFABRIC_FUZZ=ON $(CMAKE_SETTINGS))
	cmake --build $(FUZZ_DIR) -j$(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	@set -e; for t in $(FUZZ_TARGETS); do \
	    rm -rf $(FUZZ_DIR)/corpus/$$t; mkdir -p $(FUZZ_DIR)/corpus/$$t $(FUZZ_DIR)/artifacts/$$t; \
	    cp fuzz/corpus/$$t/* $(FUZZ_DIR)/corpus/$$t/; \
	    echo "fuzz: $$t for $(FUZZ_SECONDS) s$(if $(FUZZ_RUNS), or $(FUZZ_RUNS) inputs from seed $(FUZZ_SEED))"; \
	    $(SANITIZER_OPTIONS) ASAN_OPTIONS=detect_leaks=0 $(FUZZ_DIR)/fuzz/fuzz_$$t \
	        $(FUZZ_BOUND) -timeout=10 -rss_limit_mb=4096 -max_len=4096 \
	        -print_final_stats=1 -artifact_prefix=$(FUZZ_DIR)/artifacts/$$t/ \
	        $(FUZZ_DIR)/corpus/$$t > $(FUZZ_DIR)/fuzz_$$t.log 2>&1 \
	        || { tail -n 60 $(FUZZ_DIR)/fuzz_$$t.log; echo "fuzz: $$t failed; input in $(FUZZ_DIR)/artifacts/$$t/"; exit 1; }; \
	    grep -E '^#[0-9]+ +DONE|stat::number_of_executed_units' $(FUZZ_DIR)/fuzz_$$t.log; \
	done

format:
	@$(call needing,$(FORMAT_PACKAGES),command -v clang-format >/dev/null)
	git ls-files -co --exclude-standard -- '*.h' '*.cpp' '*.c' | xargs -r clang-format -i

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(FIRMWARE_DIR) $(FUZZ_DIR)

# $(call needing,packages,command): runs the command, which finds out by itself whether
# what it needs is there (a configure, a build, a look for a program). When it fails,
# installs the packages that are missing and runs it again.
define needing
if ! ( $(2) ); then \
    echo "deps: that step failed; something it needs may be missing"; \
    $(call install_missing,$(1)); \
    $(2); \
fi
endef

# $(call install_missing,packages): apt-get update and install of those of the packages
# that are not installed (all of them where there is no dpkg-query to tell). As root
# directly; otherwise through sudo, if there is one. Never with HTFABRIC_NO_INSTALL=1,
# nor where there is no apt-get: then it stops, naming the packages.
define install_missing
if [ "$(HTFABRIC_NO_INSTALL)" = 1 ]; then \
    echo "deps: HTFABRIC_NO_INSTALL=1: nothing installed. Install what the messages above"; \
    echo "      name (Debian packages: $(strip $(1)); README.md names them elsewhere)"; exit 1; \
fi; \
if ! command -v apt-get >/dev/null 2>&1; then \
    echo "deps: no apt-get here: install what the messages above name by hand"; \
    echo "      (Debian packages: $(strip $(1)); README.md names them elsewhere)"; exit 1; \
fi; \
missing=""; \
for p in $(1); do \
    if command -v dpkg-query >/dev/null 2>&1; then \
        dpkg-query -W -f='$${Status}\n' "$$p" 2>/dev/null | grep -q '^install ok installed$$' \
            || missing="$$missing $$p"; \
    else missing="$$missing $$p"; fi; \
done; \
if [ -z "$$missing" ]; then \
    echo "deps: every package is installed; the failure above is not a missing package"; exit 1; \
fi; \
if [ "$$(id -u)" = 0 ]; then sudo=""; \
elif command -v sudo >/dev/null 2>&1; then sudo="sudo"; \
else echo "deps: missing packages:$$missing; run as root or install them by hand"; exit 1; fi; \
echo "deps: installing$$missing"; \
$$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q && \
$$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $$missing \
    || { echo "deps: could not install$$missing"; exit 1; }
endef
