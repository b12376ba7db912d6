# The two commands of the README do all set-up on a fresh machine:
#   make run   installs what is missing, builds in release mode, runs the relay
#   make test  installs what is missing, builds, runs every test with ctest
.PHONY: deps build run test asan tsan fuzz bench package image clean

WERROR ?= OFF
JOBS ?= $(shell nproc)
RELEASE := build/release

deps:
	@bash scripts/install-deps.sh

$(RELEASE)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_WERROR=$(WERROR)

build: deps
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_WERROR=$(WERROR)
	cmake --build $(RELEASE) -j $(JOBS)

run: build
	$(RELEASE)/src/vorn/vorn

test: build
	cd $(RELEASE) && ctest --output-on-failure -j $(JOBS) --timeout 300

# Sanitizer builds: AddressSanitizer with UBSan, and ThreadSanitizer. Each
# builds only what its suite runs: asan every test program (and the
# programs they start) but no benchmark, and every test but the ops checks
# of files and of the release package (make test runs those) and the fuzz
# corpus replays (make fuzz runs each corpus under ASan first); tsan only the
# programs of the tests labelled concurrency. Debug information is line
# tables only (-g1): the sanitizers' reports still name file and line, and
# compiling takes a fifth less CPU time, with objects a third the size.
# Optimisation is -O1, the level the sanitizers are meant to run at: it
# checks the same, and compiling a relay source takes a third less CPU time
# than at -O2 under ASan and UBSan (src/relay/conn.cc: 12.7 s against
# 19.0 s), a sixth less under TSan (6.6 s against 7.8 s).
SANITIZE_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
asan: deps
	cmake -S . -B build/asan -G Ninja $(SANITIZE_FLAGS) -DVORN_SANITIZE=address -DVORN_WERROR=$(WERROR)
	cmake --build build/asan -j $(JOBS) --target test-programs
	cd build/asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS) --timeout 600 -LE 'ops|fleet|fuzz'

tsan: deps
	cmake -S . -B build/tsan -G Ninja $(SANITIZE_FLAGS) -DVORN_SANITIZE=thread -DVORN_WERROR=$(WERROR)
	cmake --build build/tsan -j $(JOBS) --target concurrency-test-programs
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) --timeout 600 -L concurrency

# libFuzzer targets (clang 19), each run FUZZ_SECONDS seconds; one line per
# target, non-zero exit when any crashed. Reproducers land in fuzz/corpus/.
FUZZ_SECONDS ?= 60
fuzz:
	@bash scripts/install-deps.sh --fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(JOBS) bash scripts/fuzz.sh

bench: build
	bash bench/relay-throughput.sh

# The Debian package: build/package/vorn_<version>_amd64.deb
package: build
	cd $(RELEASE) && cpack -G DEB -B $(CURDIR)/build/package

# The container image vorn:<version> (Containerfile), built with podman and
# checked under chroot; see scripts/build-image.sh.
image:
	@bash scripts/install-deps.sh --image
	bash scripts/build-image.sh

clean:
	rm -rf build
