# Two entry points do all the set-up: `make run` and `make test`.
.PHONY: run test bench deps build build-release fuzz screenshots clean

JOBS ?= $(shell nproc)

deps:
	@bash scripts/install-deps

build: deps
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS)

build-release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

run: build-release
	@bash scripts/run-hollin build/release

test: build
	ctest --preset debug -j $(JOBS)

bench: deps
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	@bash scripts/run-benchmarks build/bench

# The first-run journey under Xvfb, saving pictures of its views in both themes.
screenshots: deps
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS) --target e2e_journey_first_run_test
	@bash scripts/take-screenshots build/debug docs/screenshots

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)

clean:
	rm -rf build
