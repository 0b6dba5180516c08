# The commands of the README: `make demo` builds only the tools, in a folder of its own with no
# test suite (so GoogleTest is not needed), and runs them on the bundled samples; `make build`,
# the install route, builds the three programs and their man pages, again with no test suite,
# in build/ (what `cmake --install build` and `cpack` take); `make check`, the daily loop, builds
# them with the plain test suite in a folder of its own and runs that suite; `make test` builds everything and
# runs the whole test suite, plain, sanitized, as Windows programs under Wine and as ARM Linux
# programs under qemu-user, fuzzes the picture loader (BMP and PNG) and both writers for
# FUZZ_SECONDS (default 60) each, and runs lumbrix on real serial drivers in QEMU machines;
# `make windows` cross-builds only the Windows programs and their zip (their tests are
# `make test-windows`), `make arm64` and `make armhf` the ARM Linux programs and their Debian
# packages. The Linux suites (the ARM ones too) run through tools/serial-safe, and Wine through
# tools/wine-run, out of reach of the machine's serial devices.
BUILD := build
CHECK_BUILD := build-check
SANITIZE_BUILD := build-sanitize
DEMO_BUILD := build-demo
WINDOWS_BUILD := build-windows
ARM64_BUILD := build-arm64
ARMHF_BUILD := build-armhf
JOBS := $(shell nproc)
# Added to every configure, e.g. CMAKE_OPTIONS=-DTOOLKIT_PNG_LIBRARIES=source.
CMAKE_OPTIONS ?=

.PHONY: all build check-build demo check test test-plain test-sanitize test-windows test-fuzz test-serial-vm \
	windows clean arm64 armhf test-arm64 test-armhf

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DTOOLKIT_TESTS=OFF $(CMAKE_OPTIONS)
	cmake --build $(BUILD) -j $(JOBS)

demo:
	cmake -S . -B $(DEMO_BUILD) -DCMAKE_BUILD_TYPE=Release -DTOOLKIT_TESTS=OFF $(CMAKE_OPTIONS)
	cmake --build $(DEMO_BUILD) -j $(JOBS) --target pelvane quorvet lumbrix
	bash tools/demo $(DEMO_BUILD)

check: test-plain

test:
	bash tools/install-test-deps
	$(MAKE) test-plain test-sanitize test-windows test-fuzz test-serial-vm test-arm64 test-armhf

# The plain build with its test suite.
check-build:
	cmake -S . -B $(CHECK_BUILD) -DCMAKE_BUILD_TYPE=Release -DTOOLKIT_TESTS=ON $(CMAKE_OPTIONS)
	cmake --build $(CHECK_BUILD) -j $(JOBS)

test-plain: check-build
	bash tools/serial-safe ctest --test-dir $(CHECK_BUILD) -j $(JOBS) --output-on-failure

test-sanitize:
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOOLKIT_SANITIZE=ON \
	    $(CMAKE_OPTIONS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	bash tools/serial-safe --no-trace ctest --test-dir $(SANITIZE_BUILD) -j $(JOBS) --output-on-failure

test-fuzz:
	bash fuzz/run

# lumbrix on the serial drivers of Debian's own kernels (8250, USB adapter, PL011), in QEMU.
test-serial-vm:
	python3 tools/serial-vm --build-dir build-serial-vm

windows:
	cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	    -DCMAKE_BUILD_TYPE=Release -DTOOLKIT_TESTS=OFF $(CMAKE_OPTIONS)
	cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target windows_zip

# The Windows programs are also compared with the Linux programs of the plain build.
test-windows: check-build
	cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	    -DCMAKE_BUILD_TYPE=Release -DTOOLKIT_TESTS=ON -DTOOLKIT_LINUX_BUILD=$(CURDIR)/$(CHECK_BUILD) \
	    $(CMAKE_OPTIONS)
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)
	ctest --test-dir $(WINDOWS_BUILD) -j $(JOBS) --output-on-failure

# ARM Linux: the programs and their Debian package (`make arm64` gives
# build-arm64/imagetools_1.0_arm64.deb), and the Linux test suite under qemu-user.
arm64: ARM_BUILD := $(ARM64_BUILD)
arm64: ARM_TOOLCHAIN := aarch64-linux-gnu
armhf: ARM_BUILD := $(ARMHF_BUILD)
armhf: ARM_TOOLCHAIN := arm-linux-gnueabihf
arm64 armhf:
	cmake -S . -B $(ARM_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/$(ARM_TOOLCHAIN).cmake \
	    -DCMAKE_BUILD_TYPE=Release -DTOOLKIT_TESTS=OFF $(CMAKE_OPTIONS)
	cmake --build $(ARM_BUILD) -j $(JOBS)
	cpack --config $(ARM_BUILD)/CPackConfig.cmake -G DEB -B $(ARM_BUILD)

test-arm64: ARM_BUILD := $(ARM64_BUILD)
test-arm64: ARM_TOOLCHAIN := aarch64-linux-gnu
test-arm64: QEMU_CPU := aarch64
test-armhf: ARM_BUILD := $(ARMHF_BUILD)
test-armhf: ARM_TOOLCHAIN := arm-linux-gnueabihf
test-armhf: QEMU_CPU := arm
test-arm64 test-armhf:
	bash tools/qemu-user-setup $(QEMU_CPU)
	cmake -S . -B $(ARM_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/$(ARM_TOOLCHAIN).cmake \
	    -DCMAKE_BUILD_TYPE=Release -DTOOLKIT_TESTS=ON $(CMAKE_OPTIONS)
	cmake --build $(ARM_BUILD) -j $(JOBS)
	bash tools/serial-safe ctest --test-dir $(ARM_BUILD) -j $(JOBS) --output-on-failure

clean:
	rm -rf $(BUILD) $(CHECK_BUILD) $(SANITIZE_BUILD) $(DEMO_BUILD) $(WINDOWS_BUILD) $(ARM64_BUILD) $(ARMHF_BUILD) \
	    build-fuzz build-serial-vm
