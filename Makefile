# Thin wrapper over CMake. `make test` installs what is missing, builds and runs every test.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
# Builds use every core; the test run keeps two jobs, since the fleet suites
# pin timings that an overloaded machine stretches.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
TEST_JOBS ?= 2
CMAKE_FLAGS ?=
CTEST_FLAGS ?=
FUZZ_SECONDS ?= 60
# Compiles through ccache when it is installed: rebuilds on 2 cores are slow.
CCACHE ?= $(shell command -v ccache 2>/dev/null)
LAUNCHER := $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE),)

.PHONY: all deps configure build test demo bench clean clang-check asan tsan fuzz install package product-configure \
	format check-format tidy check-layers

all: build

deps:
	bash scripts/install-deps

configure:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(LAUNCHER) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: deps build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(TEST_JOBS) $(CTEST_FLAGS)

# install and package use a product-only build (no tests, simulator or
# benchmarks, so none of their packages are needed) in PRODUCT_BUILD_DIR,
# with any CMake generator (GENERATOR="Unix Makefiles" works as well).
PRODUCT_BUILD_DIR ?= build-product
GENERATOR ?= Ninja
product-configure:
	cmake -S . -B $(PRODUCT_BUILD_DIR) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DBUILD_TESTING=OFF \
		$(LAUNCHER) $(CMAKE_FLAGS)

# The program, its manual page, completions and documentation under PREFIX
# (stripped); DESTDIR works as usual.
# Only what is installed is built (the program and the files made from it).
PREFIX ?= /usr/local
install: product-configure
	cmake --build $(PRODUCT_BUILD_DIR) -j $(JOBS) --target install-files
	DESTDIR=$(DESTDIR) cmake --install $(PRODUCT_BUILD_DIR) --prefix $(PREFIX) --strip

# The Debian package and its debug symbols:
# $(PRODUCT_BUILD_DIR)/orvane-provision_<version>_<arch>.deb and
# orvane-provision-dbgsym_<version>_<arch>.ddeb.
package: product-configure
	cmake --build $(PRODUCT_BUILD_DIR) -j $(JOBS) --target install-files
	cd $(PRODUCT_BUILD_DIR) && cpack -G DEB

# The main job against a simulated 20-host fleet (as root). Only the program
# and the simulated fleet are built; DEMO_PREFIX and DEMO_STATE choose the
# fleet's addresses and state folder (see scripts/demo).
demo: deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target orvane-provision sim
	BUILD_DIR=$(CURDIR)/$(BUILD_DIR) bash scripts/demo

# Every target must also compile with clang++-16 (CI builds them all).
CLANG_BUILD_DIR ?= build-clang
clang-check:
	$(MAKE) build BUILD_DIR=$(CLANG_BUILD_DIR) CMAKE_FLAGS="-DCMAKE_CXX_COMPILER=clang++-16 $(CMAKE_FLAGS)"

# Formatting is clang-format-16's with the repository's .clang-format, over
# every C++ file git tracks.
CLANG_FORMAT ?= clang-format-16
CXX_FILES = $(shell git ls-files '*.cpp' '*.h')
format:
	$(CLANG_FORMAT) -i $(CXX_FILES)

check-format:
	$(CLANG_FORMAT) --dry-run --Werror $(CXX_FILES)

# clang-tidy-16 with .clang-tidy over the program's sources (their headers
# through the header filter), from the clang build's compile commands; each
# file bounded (scripts/clang-tidy-bounded).
tidy:
	cmake -S . -B $(CLANG_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCMAKE_CXX_COMPILER=clang++-16 \
		$(LAUNCHER) $(CMAKE_FLAGS) >/dev/null
	run-clang-tidy-16 -clang-tidy-binary $(CURDIR)/scripts/clang-tidy-bounded -p $(CLANG_BUILD_DIR) -quiet \
		-j $(JOBS) '^$(CURDIR)/src/'

# Module layering and where the C libraries may be used.
check-layers:
	python3 scripts/check-layers --strict-public

asan:
	$(MAKE) test BUILD_DIR=build-asan BUILD_TYPE=Debug CMAKE_FLAGS="-DORVANE_SANITIZE=address $(CMAKE_FLAGS)"

tsan:
	$(MAKE) test BUILD_DIR=build-tsan BUILD_TYPE=Debug CMAKE_FLAGS="-DORVANE_SANITIZE=thread $(CMAKE_FLAGS)"

# libFuzzer targets (clang++-16, ASan and UBSan), each run for FUZZ_SECONDS.
fuzz:
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
		-DORVANE_FUZZ=ON -DBUILD_TESTING=OFF $(CMAKE_FLAGS)
	cmake --build build-fuzz --target fuzzers -j $(JOBS)
	bash scripts/fuzz -b build-fuzz -t $(FUZZ_SECONDS)

# The fleet commands against the plain OpenSSH fan-out on a 200-host simulated
# fleet (needs root); bench/README.md has the figures and the other benchmarks.
bench: configure
	bash bench/fleet-compare --build $(BUILD_DIR)

clean:
	rm -rf build build-clang build-asan build-tsan build-fuzz $(PRODUCT_BUILD_DIR)
