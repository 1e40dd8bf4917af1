# Top-level entry points. `make demo` runs the walk-through, `make test` runs
# every test. Both first make sure the Debian packages the build needs are
# installed.

BUILD      ?= build
SAN_BUILD  ?= build-sanitize
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=

# Debian packages the build, the tests and kmctl need (libtss2-dev for the
# TPM back end, swtpm for its tests and the demo, tpm2-tools to change its
# PCRs; p11-kit's header for the PKCS#11 module, and the programs its tests
# point at it: OpenSSH, GnuTLS, OpenSC, NSS, PyKCS11).
DEB_PACKAGES := g++ cmake pkg-config libssl-dev openssl libgtest-dev libgmock-dev \
                libcli11-dev nlohmann-json3-dev help2man systemd libtss2-dev swtpm swtpm-tools \
                tpm2-tools \
                libp11-kit-dev p11-kit gnutls-bin opensc libnss3-tools openssh-client \
                openssh-server python3-pykcs11
# The Python package's tests: Debian's interpreter and the libraries it is
# used with.
PYTHON_PACKAGES := python3 python3-cryptography python3-pytest python3-jwt
DEB_PACKAGES += $(PYTHON_PACKAGES)
# Real servers and clients the provider's tests use TA keys with.
SERVER_PACKAGES := nginx haproxy stunnel4 lighttpd curl
DEB_PACKAGES += $(SERVER_PACKAGES)
# Extra packages for the fuzzers and the static analysis.
FUZZ_PACKAGES := clang libclang-rt-14-dev
LINT_PACKAGES := clang-tidy cppcheck
# Extra package for the benchmarks.
BENCH_PACKAGES := libbenchmark-dev softhsm2
# Cross builds: Debian's cross compiler per target, qemu-user where the
# machine cannot run the target natively, valgrind for the constant-time
# checks on i386. The target's glibc, libstdc++, OpenSSL and GoogleTest are
# unpacked into build-<arch>/root by cross/target-root.sh (for i386 with
# glibc's symbols, which valgrind needs), so no package of the target
# architecture is installed on the machine.
CROSS_i386_PACKAGES  := g++-i686-linux-gnu valgrind
CROSS_armhf_PACKAGES := g++-arm-linux-gnueabihf qemu-user
CROSS_s390x_PACKAGES := g++-s390x-linux-gnu qemu-user
CROSS_i386_TOOLCHAIN  := cross/i686.cmake
CROSS_armhf_TOOLCHAIN := cross/armhf.cmake
CROSS_s390x_TOOLCHAIN := cross/s390x.cmake
CROSS_i386_ROOT_EXTRA := libc6-dbg

# make demo and make test print the build's progress and their own output,
# not the directory of every recursive make (CMake's generated makefiles).
MAKEFLAGS += --no-print-directory

.PHONY: all deps build install bench-cli test test-sanitize ct demo load fuzz fuzz-build fuzz-ci lint bench bench-tls clean

all: build

# Installs missing packages with apt-get as root; otherwise names the command.
# $(2): extra apt-get install options.
define check_packages
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = "0" ]; then \
	    echo "Installing missing packages:$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $(2) $$missing || exit 1; \
	  else \
	    echo "Missing Debian packages. Run: sudo apt-get install -y $(2)$$missing"; exit 1; \
	  fi; \
	fi
endef

deps:
	$(call check_packages,$(DEB_PACKAGES))

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# Installs under PREFIX, staged under DESTDIR when that is set (packaging:
# make install PREFIX=/usr DESTDIR=/tmp/pkg): kmctl, its man page and bash
# completion, the systemd user units, the client library, the Python
# package, and the OpenSSL provider module in LIBDIR/ossl-modules, or with
# MODULES_DIR=system in libcrypto's own modules directory (`openssl version
# -m`), where -provider orvik finds it as it is.
PREFIX      ?= /usr/local
DESTDIR     ?=
MODULES_DIR ?=
# The prefix is set when configuring, then built in: the installed files
# name each other by their installed paths (the service its kmctl, the
# client library the kmctl it starts).
install: deps
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX="$(PREFIX)" -DORVIK_MODULES_DIR="$(MODULES_DIR)" \
	  $(CMAKE_ARGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -DKM_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_ARGS)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# The whole suite built for another architecture with Debian's cross
# compiler: i386 runs natively, armhf and s390x (big-endian; not part of CI)
# under qemu-user. Build directory build-<arch>. test-s390x then moves key
# blobs and the state directory between the big-endian kmctl and this
# machine's (cross/blob-exchange.sh).
define cross_test
	$(call check_packages,$(CROSS_$(1)_PACKAGES),--no-install-recommends)
	bash cross/target-root.sh $(1) build-$(1)/root $(CROSS_$(1)_ROOT_EXTRA)
	cmake -S . -B build-$(1) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/$(CROSS_$(1)_TOOLCHAIN) \
	  -DKM_TARGET_ROOT=$(CURDIR)/build-$(1)/root $(CMAKE_ARGS)
	cmake --build build-$(1) -j $(JOBS)
	cd build-$(1) && ctest --output-on-failure -j $(JOBS)
endef

.PHONY: test-i386 test-armhf test-s390x
test-i386 test-armhf: test-%: deps
	$(call cross_test,$*)

test-s390x: build
	$(call cross_test,s390x)
	bash cross/blob-exchange.sh $(BUILD)/kmctl/kmctl build-s390x/kmctl/kmctl-emulated

# The TA as an enclave toolchain builds it: the TA libraries alone for i686
# with -fno-exceptions -fno-rtti, checked to read no host header, and a static
# image of the TA over a stub platform whose run measures the stack and
# checks the build-time bounds it was built with (enclave/report.sh prints
# the figures). ENCLAVE_LIMITS sets those bounds.
ENCLAVE_BUILD  ?= build-enclave
ENCLAVE_LIMITS ?= -DKM_MAX_REQUEST_BYTES=65536 -DKM_MAX_RSA_KEY_BITS=4096
.PHONY: ta-enclave
ta-enclave: deps
	$(call check_packages,$(CROSS_i386_PACKAGES),--no-install-recommends)
	bash cross/target-root.sh i386 build-i386/root $(CROSS_i386_ROOT_EXTRA)
	cmake -S . -B $(ENCLAVE_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/$(CROSS_i386_TOOLCHAIN) \
	  -DKM_TARGET_ROOT=$(CURDIR)/build-i386/root -DKM_ENCLAVE=ON -DKM_BUILD_TESTS=OFF \
	  -DCMAKE_BUILD_TYPE=MinSizeRel $(ENCLAVE_LIMITS)
	cmake --build $(ENCLAVE_BUILD) -j $(JOBS)
	bash enclave/report.sh $(ENCLAVE_BUILD) build-i386/root i686-linux-gnu

# Constant-time checks: the secret comparisons under valgrind memcheck with
# their secret inputs marked undefined (also part of `make test`).
ct: build
	cd $(BUILD) && ctest --output-on-failure -R '^ct_'

# The socket daemon under load for LOAD_SECONDS with LOAD_CLIENTS clients
# (`make test` runs the same test for 12 s with 8 clients).
LOAD_SECONDS ?= 120
LOAD_CLIENTS ?= 8
load: build
	KMCTL=$(BUILD)/kmctl/kmctl KM_LOAD_SECONDS=$(LOAD_SECONDS) KM_LOAD_CLIENTS=$(LOAD_CLIENTS) \
	  $(BUILD)/tests/kmctl_load_test

demo: build
	@state=$$(mktemp -d); trap 'rm -rf "$$state"' EXIT; \
	  $(BUILD)/kmctl/kmctl --state "$$state" demo && provider/demo.sh $(BUILD) "$$state" && \
	  pkcs11/demo.sh $(BUILD) "$$state" && contrib/demo/tpm.sh $(BUILD)

# Fuzzing: libFuzzer targets under ASan and UBSan, built with clang in their
# own directory. `make fuzz FUZZ_SECONDS=300` runs each target that long on a
# corpus seeded from valid messages; `make fuzz-ci` replays every corpus and
# committed regression input, then runs each target briefly.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_CI_SECONDS ?= 15
FUZZ_TARGETS = $(patsubst fuzz/%.cpp,%,$(wildcard fuzz/fuzz_*.cpp))

fuzz-build: deps
	$(call check_packages,$(FUZZ_PACKAGES))
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DKM_FUZZ=ON -DKM_BUILD_TESTS=OFF \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZ_BUILD) --target fuzzers -j $(JOBS)
	rm -rf $(FUZZ_BUILD)/seeds && $(FUZZ_BUILD)/fuzz/make_fuzz_seeds $(FUZZ_BUILD)/seeds

# Runs each target for $(1) seconds, then replays what it found.
define run_fuzzers
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t fuzz/regressions/$$t; \
	  seeds=$(FUZZ_BUILD)/seeds/$$t; [ -d $$seeds ] || seeds=; \
	  if ls fuzz/regressions/$$t/* >/dev/null 2>&1; then \
	    echo "== $$t: replaying regression inputs"; \
	    $(FUZZ_BUILD)/fuzz/$$t -runs=0 -artifact_prefix=$(FUZZ_BUILD)/crash-$$t- \
	      fuzz/regressions/$$t; \
	  fi; \
	  extra=; [ $$t != fuzz_boot_block ] || extra=-max_len=2052; \
	  echo "== $$t: fuzzing for $(1)s"; \
	  $(FUZZ_BUILD)/fuzz/$$t $$extra -max_total_time=$(1) -timeout=10 -rss_limit_mb=4096 \
	    -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/crash-$$t- \
	    $(FUZZ_BUILD)/corpus/$$t $$seeds 2>&1 | grep -E '^(stat::|==|INFO: (seed|Running))|ERROR|SUMMARY|Test unit' || true; \
	  if ls $(FUZZ_BUILD)/crash-$$t-* >/dev/null 2>&1; then \
	    echo "$$t: findings in $(FUZZ_BUILD)/crash-$$t-*"; exit 1; \
	  fi; \
	done
endef

fuzz: fuzz-build
	$(call run_fuzzers,$(FUZZ_SECONDS))

fuzz-ci: fuzz-build
	$(call run_fuzzers,$(FUZZ_CI_SECONDS))

# Static analysis of the TA, the host and the client library: clang-tidy
# (checks and reviewed exclusions in .clang-tidy) and cppcheck; both must be
# clean.
lint: build
	$(call check_packages,$(LINT_PACKAGES))
	run-clang-tidy -quiet -p $(BUILD) -j $(JOBS) '$(CURDIR)/(ta|host|client|daemon|kmctl)/.*\.cpp$$'
	cppcheck --quiet --error-exitcode=1 --enable=warning,portability --inline-suppr \
	  --std=c++17 --language=c++ -I ta/include -I ta/wire -I ta/framework -I ta/device -I ta/symmetric \
	  -I ta/asymmetric -I ta/core -I platform -I host -I client -I daemon -I kmctl \
	  --suppress=missingIncludeSystem ta host client daemon kmctl
	@# A set-user-id program must not let its caller steer it: every
	@# environment variable is read with secure_getenv.
	@! grep -rnE '(^|[^_a-z])getenv *\(' --include='*.cpp' --include='*.c' --include='*.h' \
	  --exclude-dir=tests host client daemon kmctl provider || { echo "lint: read the environment with secure_getenv"; exit 1; }

# Benchmarks of the TA against OpenSSL doing the same work on the same keys,
# each case alternating both sides in one run; prints the ratio table and
# fails when a target ratio is missed (the machine is shared, so absolute
# times mean little). Repetitions run in random order and the table uses
# their medians. Extra arguments for the benchmark program go in BENCH_ARGS,
# e.g. BENCH_ARGS=--benchmark_filter='Gcm|Hmac'. The heap-use report, TLS handshakes,
# the Python package, the device back ends and C_Sign through the PKCS#11
# module against SoftHSM2 (through the daemon, then with the TA in process)
# follow.
BENCH_BUILD ?= build-bench
BENCH_RUN   := --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
               --benchmark_display_aggregates_only=true
BENCH_ARGS  ?= --benchmark_min_time=0.2
# Passed through the environment and split into words there, unglobbed, so
# that a filter's | or * reaches the program as it was written.
export BENCH_ARGS

bench: deps
	$(call check_packages,$(BENCH_PACKAGES))
	cmake -S . -B $(BENCH_BUILD) -DKM_BUILD_BENCH=ON -DKM_BUILD_TESTS=OFF \
	  -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	set -f; $(BENCH_BUILD)/bench/ta_bench --benchmark_out=$(BENCH_BUILD)/bench.json \
	  --benchmark_out_format=json $(BENCH_RUN) $$BENCH_ARGS
	@status=0; python3 bench/ratios.py $(BENCH_BUILD)/bench.json || status=1; \
	  echo; $(BENCH_BUILD)/bench/ta_memory || status=1; \
	  bench/tls_handshakes.sh $(BENCH_BUILD) || status=1; \
	  echo; /usr/bin/python3 bench/python_bench.py $(BENCH_BUILD) || status=1; \
	  echo; python3 bench/device_backends.py $(BENCH_BUILD)/kmctl/kmctl || status=1; \
	  for mode in daemon embedded; do \
	    echo; set -f; $(BENCH_BUILD)/bench/pkcs11_bench $(BENCH_BUILD)/pkcs11/liborvik-pkcs11.so \
	      $(BENCH_BUILD)/kmctl/kmctl $$([ $$mode = embedded ] && echo --embedded) \
	      --benchmark_out=$(BENCH_BUILD)/pkcs11-$$mode.json --benchmark_out_format=json \
	      $(BENCH_RUN) $$BENCH_ARGS >/dev/null && \
	    python3 bench/ratios.py $(BENCH_BUILD)/pkcs11-$$mode.json || status=1; \
	  done; exit $$status

# TLS 1.3 handshakes per second with the server key in the TA (embedded and
# through the daemon) against the same key in a PEM file; also the last part
# of `make bench`.
bench-tls: deps
	cmake -S . -B $(BENCH_BUILD) -DKM_BUILD_BENCH=ON -DKM_BUILD_TESTS=OFF \
	  -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target kmctl orvik
	bench/tls_handshakes.sh $(BENCH_BUILD)

# kmctl against the openssl CLI in paired runs on this machine: encrypt and
# decrypt of a BENCH_CLI_MIB file (AES-256-GCM against openssl enc
# -aes-256-ctr), and one kmctl sign process against one openssl pkeyutl
# -sign process; prints each ratio with its target and fails on a miss.
BENCH_CLI_MIB    ?= 1024
BENCH_CLI_ROUNDS ?= 5
bench-cli: build
	python3 bench/cli_bench.py $(BUILD)/kmctl/kmctl --mib $(BENCH_CLI_MIB) --rounds $(BENCH_CLI_ROUNDS)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD) build-i386 build-armhf build-s390x \
	  $(ENCLAVE_BUILD)
