# The two commands of the README:
#   make demo   builds both programs and runs them on a fresh sample BBS
#   make test   builds everything and runs every test
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX ?= /usr/local
CONSOLE ?= auto
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 180
CASES ?= 3000
TRIALS ?= 200
ARM64_BUILD ?= build-arm64
ARMHF_BUILD ?= build-armhf
WINDOWS_BUILD ?= build-windows
# The build tree's make runs below this one: no "Entering directory" lines.
MAKEFLAGS += --no-print-directory
# The sample BBS by absolute path, whether BUILD is relative or absolute.
SAMPLE = $(abspath $(BUILD))/sample

.PHONY: all deps build demo test arm64 test-arm64 armhf test-armhf deb windows test-windows dist dist-check sanitize-build check-sanitize install uninstall bench fuzz fuzz-ci property crash faults powerloss clean

all: build

deps:
	@sh tools/install-deps.sh

$(BUILD)/Makefile: CMakeLists.txt tests/CMakeLists.txt | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null

build: deps $(BUILD)/Makefile
	cmake --build $(BUILD) -j $(JOBS)

# Builds only the two programs and the sample writer.
demo: deps $(BUILD)/Makefile
	cmake --build $(BUILD) --target quorel halvorne make_sample_bbs -j $(JOBS)
	@rm -rf $(SAMPLE)
	@$(BUILD)/make_sample_bbs $(SAMPLE)
	@echo "Sample BBS written to $(SAMPLE)/bbs (drive C: is $(SAMPLE))"
	BBS=$(SAMPLE)/bbs BBS_CONSOLE=$(CONSOLE) BBS_UNDO=$(SAMPLE)/quorel.undo $(BUILD)/quorel "*ALL*" /U1 /I
	@# Halvorne clears the screen as it starts: on a terminal, wait for Enter first.
	@if [ -t 0 ] && [ -t 1 ]; then printf 'Press Enter to run Halvorne on the same BBS... '; read -r _; fi
	BBS=$(SAMPLE)/bbs BBS_CONSOLE=$(CONSOLE) BBS_UNDO=$(SAMPLE)/halvorne.undo $(BUILD)/halvorne "*ALL*"

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

sanitize-build: deps
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=Debug -DBBS_SANITIZE=ON >/dev/null
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)

check-sanitize: sanitize-build
	cd $(SANITIZE_BUILD) && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# The end-to-end property fuzzer over the sanitizer-built programs; replay a
# failing case with: $(SANITIZE_BUILD)/tests/property_fuzz --replay SEED
property: sanitize-build
	UBSAN_OPTIONS=halt_on_error=1 $(SANITIZE_BUILD)/tests/property_fuzz --cases $(CASES) --seed $(or $(SEED),1)

# Every open, read, write and close of a run made to fail in turn.
faults: build
	$(BUILD)/tests/fault_test

# Crash and rerun: the programs killed at random moments, then run again;
# then interrupted by SIGINT, SIGTERM and SIGHUP, on a pipe and a terminal;
# then killed with an undo journal, and bbs-undo killed, each tree undone.
crash: build
	$(BUILD)/tests/crash_rerun --trials $(TRIALS) --seed $(or $(SEED),1)
	$(BUILD)/tests/crash_rerun --signals --trials $(TRIALS) --seed $(or $(SEED),1)
	$(BUILD)/tests/crash_rerun --undo --trials $(TRIALS) --seed $(or $(SEED),1)

# Power cuts: every crash state of the programs' recorded runs (and of
# bbs-undo's) laid out and checked; STATES= checks a seeded sample of that
# many states of each case.  Replay a failing state with the command it
# prints.
powerloss: build
	$(BUILD)/tests/powerloss --seed $(or $(SEED),1) $(if $(STATES),--max-states $(STATES))

bench: build
	@WANT_BENCH=1 sh tools/install-deps.sh
	cmake --build $(BUILD) --target micro_bench bench_measure bench_floor -j $(JOBS)
	$(BUILD)/micro_bench
	sh bench/run_bench.sh $(BUILD)

# Every libFuzzer target for FUZZ_SECONDS, two at a time; each one's line
# gives its runs and its peak memory (at half its runs and at the end).
fuzz: build
	@WANT_FUZZ=1 sh tools/install-deps.sh
	cmake -S . -B $(FUZZ_BUILD) -DBBS_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	sh fuzz/run.sh $(FUZZ_BUILD) $(BUILD)/make_sample_bbs $(FUZZ_SECONDS)

# The short bounded fuzz run of CI: about a minute in all.
fuzz-ci:
	$(MAKE) fuzz FUZZ_SECONDS=15

# ARM64 Linux: cross-built, the suites run under qemu-user, all but the
# fault-injection runner (slow, and run natively already).
arm64:
	@WANT_ARM64=1 sh tools/install-deps.sh
	cmake -S . -B $(ARM64_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(ARM64_BUILD) -j $(JOBS) --target quorel halvorne bbs-undo

test-arm64: arm64
	cmake --build $(ARM64_BUILD) -j $(JOBS)
	cd $(ARM64_BUILD) && ctest --output-on-failure -j $(JOBS) -E FaultInjection

# 32-bit ARM Linux (armhf, as 32-bit Raspberry Pi OS): the same as ARM64.
armhf:
	@WANT_ARMHF=1 sh tools/install-deps.sh
	cmake -S . -B $(ARMHF_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/arm-linux-gnueabihf.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(ARMHF_BUILD) -j $(JOBS) --target quorel halvorne bbs-undo

test-armhf: armhf
	cmake --build $(ARMHF_BUILD) -j $(JOBS)
	cd $(ARMHF_BUILD) && ctest --output-on-failure -j $(JOBS) -E FaultInjection

# Windows: statically linked executables from MinGW-w64; the tests built
# with GoogleTest from Debian's sources and run under Wine, in a Wine
# prefix of the build's own, made (and its server started) before the
# tests so that parallel tests do not race to set it up.
WINE_ENV = WINEPREFIX=$(abspath $(WINDOWS_BUILD))/wine-prefix WINEDEBUG=-all
windows:
	@WANT_WINDOWS=1 sh tools/install-deps.sh
	cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target quorel halvorne bbs-undo

test-windows: windows
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)
	$(WINE_ENV) wineboot -i >/dev/null 2>&1; $(WINE_ENV) wineserver -p 2>/dev/null || true
	cd $(WINDOWS_BUILD) && $(WINE_ENV) ctest --output-on-failure -j $(JOBS) --timeout 120; s=$$?; $(WINE_ENV) wineserver -k; exit $$s

# The archives a sysop downloads, in dist/: Linux x86-64, ARM64 and armhf,
# and Windows x86-64; the Debian packages for amd64, arm64 and armhf;
# dist-check lints the packages, unpacks each archive and package and runs
# it on the sample BBS.  The version is the one of CMakeLists.txt's project().
VERSION := $(shell sed -n 's/^project.* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
dist: build arm64 armhf windows
	@WANT_DIST=1 sh tools/install-deps.sh
	sh tools/make_dist.sh $(VERSION) dist $(BUILD) $(ARM64_BUILD) $(ARMHF_BUILD) $(WINDOWS_BUILD)

deb: build arm64 armhf
	@WANT_DEB=1 sh tools/install-deps.sh
	sh tools/make_deb.sh $(VERSION) dist amd64 $(BUILD) arm64 $(ARM64_BUILD) armhf $(ARMHF_BUILD)

dist-check: dist deb
	$(WINE_ENV) wineboot -i >/dev/null 2>&1 || true
	sh tools/dist_check.sh $(VERSION) dist $(BUILD) $(abspath $(WINDOWS_BUILD))/wine-prefix

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# Removes every file the last install from this build placed, as listed in
# the build's install_manifest.txt.
uninstall:
	@test -f $(BUILD)/install_manifest.txt || { echo "Nothing installed from $(BUILD)"; exit 1; }
	@tr '\n' '\0' <$(BUILD)/install_manifest.txt | xargs -0 -r sh -c \
	  'for f; do if [ -e "$$f" ] || [ -L "$$f" ]; then rm -f -- "$$f" && echo "Removed $$f"; fi; done' sh
	@rm -f $(BUILD)/install_manifest.txt

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD) $(ARM64_BUILD) $(ARMHF_BUILD) $(WINDOWS_BUILD)
