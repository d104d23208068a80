# The two commands: `make run` and `make test`. Both install what is missing first.
JOBS ?= 2
CMAKE_QUIET = -DCMAKE_RULE_MESSAGES=OFF --log-level=WARNING

.PHONY: setup build run test test-unit test-tsan test-e2e test-fuzz bench fuzz soak clean

setup:
	@scripts/setup.sh

build: setup
	@cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQUORRIN_TESTS=OFF $(CMAKE_QUIET) >/dev/null
	@cmake --build build -j$(JOBS) -- --no-print-directory

# tools/ holds the Linux folder picker the service runs as "SelectFolder.exe".
run: build
	@echo "Quorrin: open http://127.0.0.1:38889/index1.html"
	@PATH="$(CURDIR)/tools:$$PATH" ./build/quorrin

test: build test-unit test-tsan test-e2e test-fuzz

# Unit and HTTP tests under AddressSanitizer and UBSan.
test-unit: setup
	@cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQUORRIN_SANITIZE=address $(CMAKE_QUIET) >/dev/null
	@cmake --build build-asan -j$(JOBS) --target unit_tests -- --no-print-directory
	@cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest -j$(JOBS) -L unit --output-on-failure --timeout 600

# Concurrency tests under ThreadSanitizer.
test-tsan: setup
	@cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DQUORRIN_SANITIZE=thread $(CMAKE_QUIET) >/dev/null
	@cmake --build build-tsan -j$(JOBS) --target concurrency_tests -- --no-print-directory
	@cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest -j$(JOBS) -L concurrency --output-on-failure --timeout 900

# Browser tests against the real executable on 127.0.0.1:38889.
test-e2e: build
	@if [ -d tests/e2e ] && ls tests/e2e/*.test.mjs >/dev/null 2>&1; then node --test --test-concurrency=1 tests/e2e/; fi

# The benchmark against the peer duplicate finders; never part of `make test`.
bench: build
	@scripts/bench.sh

# Every fuzz target for a few seconds over its committed seeds (fuzz/corpus/); a
# crash or a broken property fails the step. Built with clang++ in build-fuzz.
test-fuzz: setup
	@scripts/fuzz.sh check

# Every fuzz target for FUZZ_SECONDS (default 600) each, one after another, at low
# priority; what they learn stays in build-fuzz/corpus/.
fuzz: setup
	@scripts/fuzz.sh run

# The real service under load for SOAK_SECONDS (default 600), built with ASan and
# then with TSan; never part of `make test`.
soak: setup
	@scripts/soak.sh

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz build-soak-asan build-soak-release build-soak-tsan
