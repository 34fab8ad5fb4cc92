BUILD ?= build
JOBS  ?= $(shell nproc)

.PHONY: all setup configure build test sanitize demo clean fuzz

# ccache is used when present (configure and sanitize both pass it to CMake).
LAUNCHER := $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# The sanitizer run has a build folder of its own; any finding stops the test.
SANITIZE_BUILD ?= build-sanitize
SANITIZE_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer

all: build

setup:
	@scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER) > /dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && OPENBLAS_NUM_THREADS=1 ctest --output-on-failure -j $(JOBS)

# Tests that cap their address space or raise signals on purpose carry the ctest
# label no_sanitize: the sanitizers' shadow memory and signal handlers defeat them.
# The two long phantom accuracy runs carry it too.
sanitize: setup
	@cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER) \
	  -DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)" -DDRAVEL_DEBUG_INFO=-g1 -DDRAVEL_BENCH=OFF -DDRAVEL_HIPCC_CHECK=OFF > /dev/null
	@cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	@cd $(SANITIZE_BUILD) && OPENBLAS_NUM_THREADS=1 \
	  UBSAN_OPTIONS=print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
	  ctest --output-on-failure -j $(JOBS) -LE no_sanitize

# Each fuzz target for FUZZ_SECONDS, built with clang in a folder of its own.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz: setup
	@JOBS=$(JOBS) scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The demo runs the program alone: it builds that target only, not the tests and
# benchmarks that `make build` and `make test` build.
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target dravel_cpu
	@scripts/demo $(BUILD)

clean:
	rm -rf $(BUILD)
	rm -rf $(FUZZ_BUILD)
